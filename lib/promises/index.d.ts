// Types of tarnwick/promises.
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { Readable, Writable } from 'node:stream';
import * as native from '../index.js';

/** How 64-bit integers are read: always numbers (unsafe ones throw), always bigints, or bigints only when unsafe. */
export type IntegerMode = 'number' | 'bigint' | 'mixed';
export type RowMode = 'object' | 'array';

/** The JavaScript type of an INTEGER under integer mode M. */
export type IntegerOf<M extends IntegerMode> = M extends 'bigint' ? bigint : M extends 'mixed' ? number | bigint : number;
/** A value read from a result column under integer mode M. */
export type ResultValue<M extends IntegerMode = 'number'> = null | IntegerOf<M> | number | string | Buffer;
/** A value that can be bound to a parameter. */
export type BindValue = null | undefined | number | bigint | boolean | string | Date | RegExp | ArrayBufferView | ArrayBuffer;
/** Positional values (an array or a readonly tuple), named values (bare names or with their prefix), or one single value. */
export type Params = readonly BindValue[] | { readonly [name: string]: BindValue } | BindValue;
/**
 * What a call accepts as `P`: Params, or an object of named values typed by an
 * interface (which has no index signature), each of its values bindable.
 */
export type ParamsOf<P> = Params | { readonly [K in keyof P]: BindValue };
/**
 * The parameters of a call whose type arguments are written out (`db.get<User>(...)`):
 * TypeScript then infers none, so an interface-typed object is accepted unchecked.
 */
export type AnyParams = Params | { readonly [name: string]: any };

export type ObjectRow<M extends IntegerMode = 'number'> = Record<string, ResultValue<M>>;
export type ArrayRow<M extends IntegerMode = 'number'> = ResultValue<M>[];
/**
 * The row type a call answers. Without a row type: an object row, or an array for
 * `rowMode: 'array'`. With one: an array or tuple type is the row of
 * `rowMode: 'array'`, any other the row of `rowMode: 'object'`.
 */
export type RowOf<Row, R extends RowMode, M extends IntegerMode> = R extends 'array'
  ? ([Row] extends [never] ? ArrayRow<M> : [Row] extends [readonly unknown[]] ? Row : ArrayRow<M>)
  : ([Row] extends [never] ? ObjectRow<M> : [Row] extends [readonly unknown[]] ? ObjectRow<M> : Row);
/** The rowMode that an explicit row type implies: 'array' for an array or tuple type. */
export type DefaultRowMode<Row> = [Row] extends [never] ? 'object' : [Row] extends [readonly unknown[]] ? 'array' : 'object';

export interface OpenOptions<M extends IntegerMode = 'number'> {
  readOnly?: boolean;
  /** Create the file when missing (default: true unless readOnly). */
  create?: boolean;
  /** Interpret the filename as a URI ("file:...?mode=ro"). */
  uri?: boolean;
  /** Open an in-memory database whatever the filename. */
  memory?: boolean;
  integers?: M;
  /** Milliseconds to wait for a locked database (default 1000). */
  busyTimeout?: number;
  foreignKeys?: boolean;
  /** Switch to WAL journal mode; rejects when the database cannot use it. */
  wal?: boolean;
  /**
   * Read-only connections (0 to 64) beside this one on a WAL database: get/all of
   * queries issued outside a transaction run on the least busy of them, unless
   * the writer holds state of its own (temp objects, attachments, a transaction,
   * pragmas; see the docs' read pool section); on one CPU such reads run on the
   * writer unless a transaction runs there. In memory, or without WAL, the
   * database stays one connection.
   */
  readers?: number;
  /**
   * SQL run on every connection when it opens, before any call: per-connection
   * settings such as `PRAGMA cache_size = -64000` (a read pool's readers get it too;
   * when it fails on any of them the open rejects and every connection is closed).
   */
  setup?: string;
}

export interface CallOptions {
  signal?: AbortSignal;
}
export interface QueryOptions<R extends RowMode = 'object'> extends CallOptions {
  rowMode?: R;
}
export interface SyncQueryOptions<R extends RowMode = 'object'> {
  rowMode?: R;
}
export interface RunResult<M extends IntegerMode = 'number'> {
  changes: number;
  lastInsertRowid: IntegerOf<M>;
}
export interface TransactionOptions extends CallOptions {
  mode?: 'deferred' | 'immediate' | 'exclusive';
}

export interface ColumnInfo {
  name: string;
  declaredType?: string;
  database?: string;
  table?: string;
  origin?: string;
}
export interface ParameterInfo {
  /** The name with its prefix ("$id"), or null for a bare "?". */
  name: string | null;
  position: number;
}

/** The query methods of a Database and of a transaction's `tx`. */
export interface Queries<M extends IntegerMode = 'number'> {
  exec(sql: string, options?: CallOptions): Promise<void>;
  run<P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: CallOptions): Promise<RunResult<M>>;
  get<Row = never, R extends RowMode = DefaultRowMode<Row>, P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: QueryOptions<R>): Promise<RowOf<Row, R, M> | undefined>;
  all<Row = never, R extends RowMode = DefaultRowMode<Row>, P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: QueryOptions<R>): Promise<RowOf<Row, R, M>[]>;
  iterate<Row = never, R extends RowMode = DefaultRowMode<Row>, P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: QueryOptions<R>): AsyncGenerator<RowOf<Row, R, M>, void, undefined>;
  prepare<Row = ObjectRow<M>, P extends ParamsOf<P> = Params>(sql: string, options?: CallOptions): Promise<Statement<Row, P, M>>;
  prepareSync<Row = ObjectRow<M>, P extends ParamsOf<P> = Params>(sql: string): Statement<Row, P, M>;
  runSync<P extends ParamsOf<P> = AnyParams>(sql: string, params?: P): RunResult<M>;
  getSync<Row = never, R extends RowMode = DefaultRowMode<Row>, P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: SyncQueryOptions<R>): RowOf<Row, R, M> | undefined;
  allSync<Row = never, R extends RowMode = DefaultRowMode<Row>, P extends ParamsOf<P> = AnyParams>(sql: string, params?: P, options?: SyncQueryOptions<R>): RowOf<Row, R, M>[];
  transaction<T>(fn: (tx: Transaction<M>) => T | PromiseLike<T>, options?: TransactionOptions): Promise<Awaited<T>>;
  transactionSync<T>(fn: (tx: Transaction<M>) => T, options?: Omit<TransactionOptions, 'signal'>): T;
}

export declare class Transaction<M extends IntegerMode = 'number'> {
  private constructor();
  /** False once committed or rolled back. */
  readonly active: boolean;
  readonly db: Database<M>;
}
export interface Transaction<M extends IntegerMode = 'number'> extends Queries<M> {}

export declare class Statement<Row = ObjectRow, P extends ParamsOf<P> = Params, M extends IntegerMode = 'number'> implements Disposable {
  private constructor();
  readonly sql: string;
  readonly native: native.Statement;
  readonly finalized: boolean;
  readonly readonly: boolean;
  readonly columns: ColumnInfo[];
  readonly parameters: ParameterInfo[];
  run(params?: P, options?: CallOptions): Promise<RunResult<M>>;
  get<R extends RowMode = DefaultRowMode<Row>>(params?: P, options?: QueryOptions<R>): Promise<RowOf<Row, R, M> | undefined>;
  all<R extends RowMode = DefaultRowMode<Row>>(params?: P, options?: QueryOptions<R>): Promise<RowOf<Row, R, M>[]>;
  iterate<R extends RowMode = DefaultRowMode<Row>>(params?: P, options?: QueryOptions<R>): AsyncGenerator<RowOf<Row, R, M>, void, undefined>;
  runSync(params?: P): RunResult<M>;
  getSync<R extends RowMode = DefaultRowMode<Row>>(params?: P, options?: SyncQueryOptions<R>): RowOf<Row, R, M> | undefined;
  allSync<R extends RowMode = DefaultRowMode<Row>>(params?: P, options?: SyncQueryOptions<R>): RowOf<Row, R, M>[];
  finalize(): void;
  [Symbol.dispose](): void;
}

/**
 * The store of db.createTagStore(): get, all, iterate and run are template tags
 * whose values are bound by position (``sql.get<User>`SELECT * FROM users WHERE id = ${id}` ``).
 * `Row` is the row type of its tags unless a tag gives its own.
 */
export interface TagStore<Row = ObjectRow, M extends IntegerMode = 'number'> {
  readonly db: Database<M>;
  /** The most statements the store keeps (maxSize). */
  readonly capacity: number;
  /** The number of texts in the store now. */
  readonly size: number;
  run(strings: TemplateStringsArray, ...values: BindValue[]): Promise<RunResult<M>>;
  get<R = Row>(strings: TemplateStringsArray, ...values: BindValue[]): Promise<R | undefined>;
  all<R = Row>(strings: TemplateStringsArray, ...values: BindValue[]): Promise<R[]>;
  iterate<R = Row>(strings: TemplateStringsArray, ...values: BindValue[]): AsyncGenerator<R, void, undefined>;
  /** Empties the store; its statements are finalized once their calls have settled. */
  clear(): void;
}

export interface FunctionOptions {
  argumentCount?: number;
  varargs?: boolean;
  deterministic?: boolean;
  directOnly?: boolean;
  innocuous?: boolean;
}
export interface AggregateOptions<A> extends FunctionOptions {
  start?: A | (() => A);
  step: (accumulator: A, ...args: any[]) => A;
  result?: (accumulator: A) => unknown;
  inverse?: (accumulator: A, ...args: any[]) => A;
}
export type Decision = 'ok' | 'deny' | 'ignore' | number;
export interface AuthorizerRule {
  action?: number;
  verdict: Decision;
  arg1?: string | null;
  arg2?: string | null;
  database?: string | null;
  trigger?: string | null;
}
export interface TableColumn {
  cid: number;
  name: string;
  type: string;
  notNull: boolean;
  defaultValue?: unknown;
  primaryKey: number;
  collate: string;
  autoIncrement: boolean;
}
export type ChangesetDecision = 'omit' | 'replace' | 'abort' | number;
/** What an onConflict handler is called with: one object per conflict. */
export interface ChangesetConflict {
  op: 'insert' | 'update' | 'delete';
  table: string;
  conflict: 'data' | 'notFound' | 'conflict' | 'constraint' | 'foreignKey';
  columnCount: number;
  primaryKey: boolean[];
  conflictRow?: ResultValue<IntegerMode>[];
  oldRow?: ResultValue<IntegerMode>[];
  newRow?: ResultValue<IntegerMode>[];
}
export interface ApplyChangesetOptions extends CallOptions {
  onConflict?: ChangesetDecision | ((conflict: ChangesetConflict) => ChangesetDecision);
  filter?: (table: string) => boolean;
}

export declare class Session implements AsyncDisposable {
  private constructor();
  readonly native: native.Session;
  readonly closed: boolean;
  changeset(options?: CallOptions): Promise<Uint8Array>;
  patchset(options?: CallOptions): Promise<Uint8Array>;
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

export declare class Blob implements AsyncDisposable {
  private constructor();
  readonly native: native.Blob;
  readonly closed: boolean;
  readonly size: number;
  read(target: ArrayBufferView, offset?: number, options?: CallOptions): Promise<number>;
  write(source: ArrayBufferView, offset?: number, options?: CallOptions): Promise<number>;
  reopen(rowid: number | bigint, options?: CallOptions): Promise<void>;
  close(): Promise<void>;
  createReadStream(options?: { start?: number; end?: number; highWaterMark?: number; signal?: AbortSignal }): Readable;
  createWriteStream(options?: { start?: number; signal?: AbortSignal }): Writable;
  [Symbol.asyncDispose](): Promise<void>;
}

export interface BackupProgress {
  remaining: number;
  pageCount: number;
}

export declare class Database<M extends IntegerMode = 'number'> extends EventEmitter implements AsyncDisposable {
  /** Opens in the background; calls wait for the open. Prefer `await open()`. */
  constructor(filename: string, options?: OpenOptions<M>);
  /** Resolves with the database once it is open (rejects with the open's error). */
  readonly ready: Promise<this>;
  /** The callback Database underneath. */
  readonly native: native.Database;
  readonly isOpen: boolean;
  readonly inTransaction: boolean;
  /** The read-only connections of a read pool (0 without one). */
  readonly readers: number;
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
  /** A store of at most maxSize (default 1000) prepared statements whose methods are template tags. */
  createTagStore<Row = ObjectRow<M>>(maxSize?: number): TagStore<Row, M>;

  function(name: string, fn: (...args: any[]) => unknown): this;
  function(name: string, options: FunctionOptions, fn: (...args: any[]) => unknown): this;
  aggregate<A>(name: string, options: AggregateOptions<A>): this;
  collation(name: string, compare: (a: string, b: string) => number): this;
  /** A table whose rows a generator yields (a table-valued function with parameters); on every connection of a read pool. */
  table(name: string, definition: native.TableDefinition): this;
  removeFunction(name: string): this;
  removeCollation(name: string): this;
  progress(handler: (() => unknown) | Int32Array | null, options?: { period?: number }): this;
  authorizer(policy: { default: Decision; rules?: AuthorizerRule[] } | null): this;
  attachGate(allowed: readonly string[] | boolean | null): this;
  interrupt(): this;

  checkpoint(mode?: 'passive' | 'full' | 'restart' | 'truncate' | number, schema?: string, options?: CallOptions): Promise<{ busy: boolean; logFrames: number; checkpointedFrames: number }>;
  walInfo(schema?: string, options?: CallOptions): Promise<native.WalInfo>;
  warnLongReads(thresholdMs: number | false): this;
  tableInfo(table: string, schema?: string, options?: CallOptions): Promise<TableColumn[]>;
  dbConfig(option: number, value?: boolean, options?: CallOptions): Promise<boolean>;
  serializeToBytes(schema?: string, options?: CallOptions): Promise<Uint8Array>;
  deserialize(bytes: ArrayBufferView | ArrayBuffer, options?: { readOnly?: boolean; resizable?: boolean; signal?: AbortSignal }): Promise<void>;
  applyChangeset(changeset: ArrayBufferView | ArrayBuffer, options?: ApplyChangesetOptions): Promise<void>;
  loadExtension(path: string, options?: CallOptions): Promise<void>;
  createSession(options?: { database?: string; table?: string; indirect?: boolean; signal?: AbortSignal }): Promise<Session>;
  backup(destination: string, options?: { pagesPerStep?: number; progress?: (progress: BackupProgress) => void; database?: string; signal?: AbortSignal }): Promise<{ pageCount: number }>;
  openBlob(options: { table: string; column: string; rowid: number | bigint; database?: string; readOnly?: boolean; signal?: AbortSignal }): Promise<Blob>;

  on(event: 'change', listener: (kind: 'insert' | 'update' | 'delete', database: string, table: string, rowid: number) => void): this;
  on(event: 'commit' | 'rollback', listener: () => void): this;
  on(event: 'trace', listener: (sql: string) => void): this;
  on(event: 'profile', listener: (sql: string, milliseconds: number) => void): this;
  on(event: 'wal', listener: (database: string, frames: number) => void): this;
  on(event: 'preupdate', listener: (change: native.PreupdateChange) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
}
export interface Database<M extends IntegerMode = 'number'> extends Queries<M> {}

/** Opens a database; resolves once it is open and its options are applied. */
export declare function open<M extends IntegerMode = 'number'>(filename: string, options?: OpenOptions<M>): Promise<Database<M>>;

export declare class AbortError extends Error {
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
}

export declare const constants: typeof native.constants;
export { native };
