'use strict';
// tarnwick/drizzle: drizzle-orm over a tarnwick/promises Database, through
// drizzle's sqlite-proxy driver and the database's public calls. Rows travel as
// arrays (drizzle maps them by column position, so joined tables with equal column
// names stay apart). orm.transaction() runs in db.transaction() instead of sending
// BEGIN through the shared connection: while it runs, every other caller's work
// waits for it, and its rollback takes back only its own writes. Nested
// transactions are savepoints (tx.transaction()), orm.batch() is one transaction.

const { invalidArgType, invalidArgValue, readFunction } = require('./errors.js');

const ARRAY_ROWS = Object.freeze({ rowMode: 'array' });
const BEHAVIORS = ['deferred', 'immediate', 'exclusive'];

// The sqlite-proxy callback over `queries` (the Database, or a transaction's tx).
function client(queries) {
  return async (sql, params, method) => {
    if (method === 'run') {
      const { changes, lastInsertRowid } = await queries.run(sql, params);
      return { rows: [], changes, lastInsertRowid };
    }
    if (method === 'get') return { rows: await queries.get(sql, params, ARRAY_ROWS) };
    return { rows: await queries.all(sql, params, ARRAY_ROWS) };
  };
}

// orm.batch(): the queries in order, in one transaction (a savepoint inside one).
function batchClient(queries) {
  return (batch) => queries.transaction(async (tx) => {
    const call = client(tx);
    const results = [];
    for (const { sql, params, method } of batch) results.push(await call(sql, params, method));
    return results;
  });
}

function transactionOptions(config) {
  if (config === undefined) return undefined;
  const where = 'orm.transaction()';
  if (config === null || typeof config !== 'object') throw invalidArgType(where, 'config', 'of type object', config);
  if (config.behavior === undefined) return undefined;
  if (!BEHAVIORS.includes(config.behavior)) {
    throw invalidArgValue(where, 'config.behavior', `must be one of ${BEHAVIORS.map((b) => `'${b}'`).join(', ')}`, config.behavior);
  }
  return { mode: config.behavior };
}

function over(proxy, queries, config, nested) {
  const orm = proxy(client(queries), batchClient(queries), config);
  orm.transaction = async (fn, options) => {
    readFunction('orm.transaction()', 'transaction', fn);
    return queries.transaction((tx) => fn(over(proxy, tx, config, true)), transactionOptions(options));
  };
  if (nested) {
    // As drizzle's own transactions: rollback() throws, which rolls back and rejects
    // the transaction with that error.
    orm.rollback = () => {
      const { TransactionRollbackError } = require('drizzle-orm/errors');
      throw new TransactionRollbackError();
    };
  }
  return orm;
}

// drizzle(db, config?): `db` a tarnwick/promises Database (or a transaction's tx),
// `config` drizzle's ({ schema, logger, casing, cache }).
function drizzle(db, config = {}) {
  const where = 'drizzle()';
  if (db === null || typeof db !== 'object' || typeof db.transaction !== 'function' || typeof db.all !== 'function') {
    throw invalidArgType(where, 'db', 'a tarnwick/promises Database', db);
  }
  if (config === null || typeof config !== 'object') throw invalidArgType(where, 'config', 'of type object', config);
  return over(require('drizzle-orm/sqlite-proxy').drizzle, db, config, false);
}

module.exports = { drizzle };
