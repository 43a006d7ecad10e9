// Types of tarnwick/drizzle.
import type { DrizzleConfig } from 'drizzle-orm';
import type { SqliteRemoteDatabase } from 'drizzle-orm/sqlite-proxy';
import type { IntegerMode, Queries } from './promises/index.js';

/**
 * drizzle-orm over a tarnwick/promises Database (or a transaction's `tx`). Its
 * `transaction()` runs in `db.transaction()`; `orm.run()` answers
 * `{ rows: [], changes, lastInsertRowid }`.
 */
export declare function drizzle<TSchema extends Record<string, unknown> = Record<string, never>>(
  db: Queries<IntegerMode>,
  config?: DrizzleConfig<TSchema>,
): SqliteRemoteDatabase<TSchema>;
