// Types of tarnwick/drizzle for ES modules. drizzle-orm ships one set of
// declarations for import and another for require, whose classes do not match:
// these name the ESM ones, which an importing program's own drizzle-orm imports
// take (lib/drizzle.d.ts, a CommonJS declaration file, names those of require).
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

declare const drizzleModule: { drizzle: typeof drizzle };
export default drizzleModule;
