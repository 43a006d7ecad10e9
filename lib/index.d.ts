// Types of tarnwick, the callback API. The Promise-first API is tarnwick/promises.
/// <reference types="node" />
import { EventEmitter } from 'node:events';

/**
 * The error a callback is given: a SQLite failure (a SqliteError, with its codes) or,
 * for a value the add-on could not convert, an Error whose code is Node's.
 */
export interface CallbackError extends Error {
  code?: string;
  errno?: number;
  primaryCode?: string;
  cause?: unknown;
}
export type Callback<T extends unknown[] = []> = (this: any, err: CallbackError | null, ...results: T) => void;
export type BindValue = null | undefined | number | bigint | boolean | string | Date | RegExp | ArrayBufferView | ArrayBuffer;
export type Row = Record<string, unknown>;

/** A SQLite failure: the message starts with the result code's name. */
export interface SqliteError extends Error {
  errno: number;
  code: string;
  primaryCode: string;
  cause?: unknown;
}

export interface PreupdateChange {
  op: 'insert' | 'update' | 'delete';
  database: string;
  table: string;
  oldRowid: number | bigint | null;
  rowid: number | bigint | null;
  oldRow: unknown[] | null;
  newRow: unknown[] | null;
}

/** A column of db.table(): its name, or its name with a declared type. */
export type TableDefinitionColumn = string | { name: string; type?: string };
/** A row yielded by a table's generator: values by column position or by column name. */
export type TableRow = readonly BindValue[] | Readonly<Record<string, BindValue>>;
export interface TableDefinition {
  /** The columns, in order (at least one). */
  columns: readonly TableDefinitionColumn[];
  /** Hidden columns bound from name(arg, ...); by default $1, $2, ... (rows.length of them). */
  parameters?: readonly string[];
  /** Called with the parameters (undefined for one not given); yields the rows. */
  rows: (...args: any[]) => Iterable<TableRow> | Iterator<TableRow>;
  /** Refuse use of the table inside triggers and views. */
  directOnly?: boolean;
  /** How 64-bit integer parameters reach `rows`; the connection's mode by default. */
  integers?: 'number' | 'bigint' | 'mixed';
}

export interface DatabaseState {
  readonly open: boolean;
  readonly closing: boolean;
  readonly locked: boolean;
  readonly serialized: boolean;
  readonly pending: number;
  readonly queued: number;
}

export declare class Database extends EventEmitter {
  constructor(filename: string, callback?: Callback);
  constructor(filename: string, mode?: number, callback?: Callback);
  readonly filename: string;
  readonly mode: number;
  readonly state: DatabaseState;
  readonly integerMode: 'number' | 'bigint' | 'mixed';
  readonly changes: number | bigint;
  readonly totalChanges: number | bigint;
  close(callback?: Callback): this;
  exec(sql: string, callback?: Callback): this;
  wait(callback?: Callback): this;
  loadExtension(path: string, callback?: Callback): this;
  serialize(callback?: () => void): this;
  parallelize(callback?: () => void): this;
  configure(option: string, value: unknown, value2?: unknown): this;
  interrupt(): this;
  function(name: string, fn: (...args: any[]) => unknown): this;
  function(name: string, options: object, fn: (...args: any[]) => unknown): this;
  aggregate(name: string, options: object): this;
  collation(name: string, compare: (a: string, b: string) => number): this;
  table(name: string, definition: TableDefinition): this;
  removeFunction(name: string): this;
  removeCollation(name: string): this;
  progress(handler: (() => unknown) | Int32Array | null, options?: { period?: number }): this;
  authorizer(policy: object | null): this;
  attachGate(allowed: readonly string[] | boolean | null): this;
  checkpoint(mode?: string | number, schema?: string): Promise<{ busy: boolean; logFrames: number; checkpointedFrames: number }>;
  walInfo(schema?: string): Promise<WalInfo>;
  warnLongReads(thresholdMs: number | false): this;
  tableInfo(table: string, schema?: string): Promise<object[]>;
  dbConfig(option: number, value?: boolean): Promise<boolean>;
  serializeToBytes(schema?: string): Promise<Uint8Array>;
  deserialize(bytes: ArrayBufferView | ArrayBuffer, options?: { readOnly?: boolean; resizable?: boolean }): Promise<void>;
  applyChangeset(changeset: ArrayBufferView | ArrayBuffer, options?: object): Promise<void>;
  _queueBusy(): boolean;
}

/** The state getters (open, closing, locked, serialized, pending, queued). */
export interface Database extends DatabaseState {}

export declare class Statement extends EventEmitter {
  constructor(db: Database, sql: string, callback?: Callback, sync?: boolean);
  readonly sql: string;
  readonly lastID: number | bigint | undefined;
  readonly lastIDBigInt: bigint | undefined;
  readonly changes: number | undefined;
  readonly finalized: boolean;
  readonly readonly: boolean | undefined;
  /** The SQL after the first statement that was not compiled ('' when only whitespace, comments and `;` follow). */
  readonly tail: string | undefined;
  /** BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE. */
  readonly transactionControl: boolean | undefined;
  readonly parameterCount: number | undefined;
  readonly parameterNames: (string | null)[] | undefined;
  readonly columns: { name: string; declaredType?: string; database?: string; table?: string; origin?: string }[] | undefined;
  bind(...args: unknown[]): this;
  get(...args: unknown[]): this;
  run(...args: unknown[]): this;
  all(...args: unknown[]): this;
  each(...args: unknown[]): this;
  fetch(count: number, ...args: unknown[]): this;
  reset(callback?: Callback): this;
  finalize(callback?: () => void): Database;
  getSync(...args: unknown[]): unknown;
  runSync(...args: unknown[]): this;
  allSync(...args: unknown[]): unknown[];
  status(op: number, reset?: boolean): number;
  /**
   * The row shape of later asynchronous calls, whether get/run reset the statement after their step,
   * and whether the calls are made as the promise layer makes them (a run calls back with
   * (null, changes, lastID); the calls of a batch complete in one callback scope).
   */
  _setRowMode(mode: 'object' | 'array', resetAfterStep?: boolean, promiseCalls?: boolean): this;
}

export declare class Backup extends EventEmitter {
  constructor(db: Database, filename: string, sourceName: string, destName: string, filenameIsDest: boolean, callback?: Callback);
  readonly idle: boolean;
  readonly completed: boolean;
  readonly failed: boolean;
  readonly remaining: number;
  readonly pageCount: number;
  retryErrors: number[] | undefined;
  step(pages: number, callback?: Callback<[boolean]>): this;
  finish(callback?: () => void): this;
}

export declare class Session extends EventEmitter {
  constructor(db: Database, database: string, table: string, indirect: boolean, callback?: Callback);
  readonly closed: boolean;
  changeset(callback?: Callback<[Uint8Array]>): this;
  patchset(callback?: Callback<[Uint8Array]>): this;
  close(callback?: Callback): this;
}

export declare class Blob extends EventEmitter {
  constructor(db: Database, database: string, table: string, column: string, rowid: number, readOnly: boolean, callback?: Callback);
  readonly size: number;
  readonly closed: boolean;
  read(target: ArrayBufferView, offset?: number, callback?: Callback<[number]>): this;
  write(source: ArrayBufferView, offset?: number, callback?: Callback<[number]>): this;
  reopen(rowid: number, callback?: Callback): this;
  close(callback?: Callback): this;
}

/** Opens a Database; resolves once the open completed. */
export declare function open(filename: string, mode?: number): Promise<Database>;
/**
 * Off by default. On, the errors handed to the callbacks (and the rejections of
 * the friendly methods' Promises) carry the frames of the call that issued the
 * operation. Returns whether it was on; without an argument it only answers.
 */
export declare function captureStacks(enabled?: boolean): boolean;
export declare function setRowFactoryGenerator(generator: (names: string[], array: boolean) => ((...values: unknown[]) => unknown) | undefined): void;
export interface ChangesetChange {
  op: 'insert' | 'update' | 'delete';
  table: string;
  indirect: boolean;
  primaryKey: boolean[];
  oldRow?: unknown[];
  newRow?: unknown[];
}
export declare function invertChangeset(changeset: ArrayBufferView | ArrayBuffer): Uint8Array;
export declare function concatChangeset(a: ArrayBufferView | ArrayBuffer, b: ArrayBufferView | ArrayBuffer): Uint8Array;
export declare function iterateChangeset(changeset: ArrayBufferView | ArrayBuffer): IterableIterator<ChangesetChange>;

/** The SQLite library compiled in. */
export declare const VERSION: string, SOURCE_ID: string, VERSION_NUMBER: number;
// SQLite's numeric constants, without the SQLITE_ prefix.
/** Open flags. */
export declare const OPEN_READONLY: number, OPEN_READWRITE: number, OPEN_CREATE: number,
  OPEN_FULLMUTEX: number, OPEN_URI: number, OPEN_SHAREDCACHE: number, OPEN_PRIVATECACHE: number,
  OPEN_NOMUTEX: number, OPEN_MEMORY: number, OPEN_EXRESCODE: number;
/** Primary and extended result codes. */
export declare const OK: number, ERROR: number, INTERNAL: number, PERM: number, ABORT: number,
  BUSY: number, LOCKED: number, NOMEM: number, READONLY: number, INTERRUPT: number, IOERR: number,
  CORRUPT: number, NOTFOUND: number, FULL: number, CANTOPEN: number, PROTOCOL: number,
  EMPTY: number, SCHEMA: number, TOOBIG: number, CONSTRAINT: number, MISMATCH: number,
  MISUSE: number, NOLFS: number, AUTH: number, FORMAT: number, RANGE: number, NOTADB: number,
  ERROR_MISSING_COLLSEQ: number, ERROR_RETRY: number, ERROR_SNAPSHOT: number,
  ERROR_RESERVESIZE: number, ERROR_KEY: number, ERROR_UNABLE: number, IOERR_READ: number,
  IOERR_SHORT_READ: number, IOERR_WRITE: number, IOERR_FSYNC: number, IOERR_DIR_FSYNC: number,
  IOERR_TRUNCATE: number, IOERR_FSTAT: number, IOERR_UNLOCK: number, IOERR_RDLOCK: number,
  IOERR_DELETE: number, IOERR_BLOCKED: number, IOERR_NOMEM: number, IOERR_ACCESS: number,
  IOERR_CHECKRESERVEDLOCK: number, IOERR_LOCK: number, IOERR_CLOSE: number, IOERR_DIR_CLOSE: number,
  IOERR_SHMOPEN: number, IOERR_SHMSIZE: number, IOERR_SHMLOCK: number, IOERR_SHMMAP: number,
  IOERR_SEEK: number, IOERR_DELETE_NOENT: number, IOERR_MMAP: number, IOERR_GETTEMPPATH: number,
  IOERR_CONVPATH: number, IOERR_VNODE: number, IOERR_AUTH: number, IOERR_BEGIN_ATOMIC: number,
  IOERR_COMMIT_ATOMIC: number, IOERR_ROLLBACK_ATOMIC: number, IOERR_DATA: number,
  IOERR_CORRUPTFS: number, IOERR_IN_PAGE: number, IOERR_BADKEY: number, IOERR_CODEC: number,
  LOCKED_SHAREDCACHE: number, LOCKED_VTAB: number, BUSY_RECOVERY: number, BUSY_SNAPSHOT: number,
  BUSY_TIMEOUT: number, CANTOPEN_NOTEMPDIR: number, CANTOPEN_ISDIR: number,
  CANTOPEN_FULLPATH: number, CANTOPEN_CONVPATH: number, CANTOPEN_DIRTYWAL: number,
  CANTOPEN_SYMLINK: number, CORRUPT_VTAB: number, CORRUPT_SEQUENCE: number, CORRUPT_INDEX: number,
  READONLY_RECOVERY: number, READONLY_CANTLOCK: number, READONLY_ROLLBACK: number,
  READONLY_DBMOVED: number, READONLY_CANTINIT: number, READONLY_DIRECTORY: number,
  ABORT_ROLLBACK: number, CONSTRAINT_CHECK: number, CONSTRAINT_COMMITHOOK: number,
  CONSTRAINT_FOREIGNKEY: number, CONSTRAINT_FUNCTION: number, CONSTRAINT_NOTNULL: number,
  CONSTRAINT_PRIMARYKEY: number, CONSTRAINT_TRIGGER: number, CONSTRAINT_UNIQUE: number,
  CONSTRAINT_VTAB: number, CONSTRAINT_ROWID: number, CONSTRAINT_PINNED: number,
  CONSTRAINT_DATATYPE: number, AUTH_USER: number;
/** Limit ids. */
export declare const LIMIT_LENGTH: number, LIMIT_SQL_LENGTH: number, LIMIT_COLUMN: number,
  LIMIT_EXPR_DEPTH: number, LIMIT_COMPOUND_SELECT: number, LIMIT_VDBE_OP: number,
  LIMIT_FUNCTION_ARG: number, LIMIT_ATTACHED: number, LIMIT_LIKE_PATTERN_LENGTH: number,
  LIMIT_VARIABLE_NUMBER: number, LIMIT_TRIGGER_DEPTH: number, LIMIT_WORKER_THREADS: number;
/** Statement counters. */
export declare const STMTSTATUS_FULLSCAN_STEP: number, STMTSTATUS_SORT: number,
  STMTSTATUS_AUTOINDEX: number, STMTSTATUS_VM_STEP: number, STMTSTATUS_REPREPARE: number,
  STMTSTATUS_RUN: number, STMTSTATUS_FILTER_MISS: number, STMTSTATUS_FILTER_HIT: number;
/** Connection options. */
export declare const DBCONFIG_ENABLE_FKEY: number, DBCONFIG_ENABLE_TRIGGER: number,
  DBCONFIG_ENABLE_VIEW: number, DBCONFIG_ENABLE_LOAD_EXTENSION: number, DBCONFIG_DEFENSIVE: number,
  DBCONFIG_WRITABLE_SCHEMA: number, DBCONFIG_TRUSTED_SCHEMA: number;
/** Checkpoint modes. */
export declare const CHECKPOINT_PASSIVE: number, CHECKPOINT_FULL: number,
  CHECKPOINT_RESTART: number, CHECKPOINT_TRUNCATE: number;
/** Changeset decisions and conflict kinds. */
export declare const CHANGESET_OMIT: number, CHANGESET_REPLACE: number, CHANGESET_ABORT: number,
  CHANGESET_DATA: number, CHANGESET_NOTFOUND: number, CHANGESET_CONFLICT: number,
  CHANGESET_CONSTRAINT: number, CHANGESET_FOREIGN_KEY: number;
/** Authorizer actions and decisions. */
export declare const CREATE_INDEX: number, CREATE_TABLE: number, CREATE_TEMP_INDEX: number,
  CREATE_TEMP_TABLE: number, CREATE_TEMP_TRIGGER: number, CREATE_TEMP_VIEW: number,
  CREATE_TRIGGER: number, CREATE_VIEW: number, DELETE: number, DROP_INDEX: number,
  DROP_TABLE: number, DROP_TEMP_INDEX: number, DROP_TEMP_TABLE: number, DROP_TEMP_TRIGGER: number,
  DROP_TEMP_VIEW: number, DROP_TRIGGER: number, DROP_VIEW: number, INSERT: number, PRAGMA: number,
  READ: number, SELECT: number, TRANSACTION: number, UPDATE: number, ATTACH: number, DETACH: number,
  ALTER_TABLE: number, REINDEX: number, ANALYZE: number, CREATE_VTABLE: number, DROP_VTABLE: number,
  FUNCTION: number, SAVEPOINT: number, RECURSIVE: number, DENY: number, IGNORE: number;

type ModuleExports = typeof import('./index.js');
/** The names of the module's constants: its exports that are no functions. */
export type ConstantName = {
  [K in Exclude<keyof ModuleExports, 'constants'>]: ModuleExports[K] extends number | string ? K : never;
}[Exclude<keyof ModuleExports, 'constants'>];
/** The module's constants (OPEN_*, result codes, LIMIT_*, DBCONFIG_*, ...) as one frozen object. */
export declare const constants: Readonly<Pick<ModuleExports, ConstantName>>;

/** What db.walInfo() resolves with. */
export interface WalInfo {
  walMode: boolean;
  walFile: string | null;
  walBytes: number;
  /** null while this connection itself holds a transaction, and on a read-only connection */
  frames: number | null;
  checkpointedFrames: number | null;
  /** null on a read-only connection */
  checkpointBlocked: boolean | null;
  busy: boolean;
  heldStatements: { statement: Statement; sql: string; heldMs: number; since: number }[];
}

/** A "longread" event, and a message on the diagnostics channel "tarnwick:longread". */
export interface LongRead {
  database: Database;
  statement: Statement;
  sql: string;
  heldMs: number;
  thresholdMs: number;
}
