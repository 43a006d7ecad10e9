// Types of tarnwick/kysely.
import type { DatabaseIntrospector, Dialect, DialectAdapter, Driver, Kysely, QueryCompiler } from 'kysely';
import type { Database, IntegerMode } from './promises/index.js';

type AnyDatabase = Database<IntegerMode>;

export interface TarnwickDialectConfig {
  /** A tarnwick/promises Database, a Promise of one (`open(...)`), or a function that returns either. */
  database: AnyDatabase | PromiseLike<AnyDatabase> | (() => AnyDatabase | PromiseLike<AnyDatabase>);
  /** The BEGIN of Kysely's transactions (default 'deferred'). */
  transactionMode?: 'deferred' | 'immediate' | 'exclusive';
}

/** Kysely's SQLite dialect over tarnwick/promises; its transactions run in `db.transaction()`. */
export declare class TarnwickDialect implements Dialect {
  constructor(config: TarnwickDialectConfig);
  createAdapter(): DialectAdapter;
  createDriver(): Driver;
  createQueryCompiler(): QueryCompiler;
  createIntrospector(db: Kysely<any>): DatabaseIntrospector;
}
