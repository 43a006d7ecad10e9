'use strict';
// tarnwick/kysely: a Kysely dialect over a tarnwick/promises Database, through its
// public calls only. Queries go to db.all() / db.run(), so that reads outside a
// transaction use the read pool when the database has one. Kysely's transactions
// run inside db.transaction(): while one runs, every other caller's work (through
// Kysely or not) waits for it, and its rollback takes back only its own writes.
//
// Kysely (an ES module package the user installs) is loaded when the dialect is
// first used, so that loading this module never fails on its account.

const { invalidArgType, invalidState, readEnum } = require('./errors.js');
const { MODES } = require('./promises/transaction.js');

function kysely() {
  return require('kysely');
}

// A statement that answers rows: Kysely's select queries, anything with a RETURNING
// clause, and raw SQL that prepares to result columns.
function answersRows(node) {
  return node !== undefined && (node.kind === 'SelectQueryNode' || node.returning !== undefined);
}

// One Kysely connection: its calls go to the Database, or to the `tx` of the
// transaction begun on it. Kysely runs a transaction's queries on the connection
// it began the transaction on.
class TarnwickConnection {
  #db;
  #transaction = null;

  constructor(db) {
    this.#db = db;
  }

  // The transaction's calls go through its `tx`, which carries its hold from
  // wherever Kysely makes them.
  get #queries() {
    return this.#transaction === null ? this.#db : this.#transaction.tx;
  }

  // SAVEPOINT, RELEASE or ROLLBACK TO in the open transaction.
  savepointStatement(text) {
    if (this.#transaction === null) return Promise.reject(invalidState('Savepoints need a transaction open on this connection'));
    return this.#queries.exec(text);
  }

  async executeQuery(compiledQuery) {
    const { sql, parameters, query } = compiledQuery;
    const queries = this.#queries;
    const params = Array.from(parameters);
    let reader = answersRows(query);
    if (!reader && query !== undefined && query.kind === 'RawNode') {
      const statement = await queries.prepare(sql);
      reader = statement.columns.length > 0;
      statement.finalize();
    }
    if (reader) return { rows: await queries.all(sql, params) };
    const { changes, lastInsertRowid } = await queries.run(sql, params);
    return { rows: [], numAffectedRows: BigInt(changes), insertId: BigInt(lastInsertRowid) };
  }

  async *streamQuery(compiledQuery, chunkSize = 100) {
    let rows = [];
    for await (const row of this.#queries.iterate(compiledQuery.sql, Array.from(compiledQuery.parameters))) {
      rows.push(row);
      if (rows.length >= chunkSize) {
        yield { rows };
        rows = [];
      }
    }
    if (rows.length > 0) yield { rows };
  }

  // Runs db.transaction() until end() settles the Promise its function returned;
  // resolves once BEGIN has run (rejects with its error).
  async begin(mode) {
    if (this.#transaction !== null) throw invalidState('A transaction is already open on this connection');
    let entered;
    const inside = new Promise((resolve) => { entered = resolve; });
    const done = this.#db.transaction((tx) => new Promise((commit, rollback) => {
      entered({ tx, commit, rollback: () => rollback(ROLLBACK) });
    }), mode === undefined ? undefined : { mode });
    // A BEGIN that fails rejects `done` before the function ran.
    const transaction = await Promise.race([inside, done]);
    transaction.done = done;
    this.#transaction = transaction;
  }

  async end(commit) {
    const transaction = this.#transaction;
    if (transaction === null) return;
    this.#transaction = null;
    if (commit) transaction.commit();
    else transaction.rollback();
    try {
      await transaction.done;
    } catch (err) {
      if (err !== ROLLBACK) throw err;
    }
  }
}

// What the function of a transaction that Kysely rolls back rejects with.
const ROLLBACK = Symbol('rollback');

class TarnwickDriver {
  #config;
  #db = null;

  constructor(config) {
    this.#config = config;
  }

  async init() {
    const { database } = this.#config;
    this.#db = await (typeof database === 'function' ? database() : database);
  }

  async acquireConnection() {
    return new TarnwickConnection(this.#db);
  }

  // SQLite has no isolation levels or access modes: Kysely's settings are not used.
  async beginTransaction(connection) {
    await connection.begin(this.#config.transactionMode);
  }

  async commitTransaction(connection) {
    await connection.end(true);
  }

  async rollbackTransaction(connection) {
    await connection.end(false);
  }

  async savepoint(connection, name, compileQuery) {
    await raw(connection, compileQuery, `savepoint ${quoteName(name)}`);
  }

  async rollbackToSavepoint(connection, name, compileQuery) {
    await raw(connection, compileQuery, `rollback to savepoint ${quoteName(name)}`);
  }

  async releaseSavepoint(connection, name, compileQuery) {
    await raw(connection, compileQuery, `release savepoint ${quoteName(name)}`);
  }

  async releaseConnection() {}

  // As Kysely's own SQLite driver: destroying the Kysely instance closes the database.
  async destroy() {
    if (this.#db !== null) await this.#db.close();
  }
}

// Savepoints are statements of the transaction's own `tx`, which holds the
// connection: nobody else's work runs between them. They go through exec(), which
// runs savepoints inside a transaction (run() and prepare() refuse every
// transaction statement).
async function raw(connection, compileQuery, text) {
  await connection.savepointStatement(text);
}

function quoteName(name) {
  return `"${String(name).replace(/"/g, '""')}"`;
}

// new TarnwickDialect({ database, transactionMode? }): `database` is a
// tarnwick/promises Database, a Promise of one (open(...)), or a function that
// returns one; `transactionMode` the BEGIN of Kysely's transactions.
class TarnwickDialect {
  #config;

  constructor(config) {
    const where = 'new TarnwickDialect()';
    if (config === null || typeof config !== 'object') throw invalidArgType(where, 'config', 'of type object', config);
    const { database, transactionMode } = config;
    if (database === null || (typeof database !== 'object' && typeof database !== 'function')) {
      throw invalidArgType(where, 'config.database', 'a Database, a Promise of one or a function that returns one', database);
    }
    readEnum(where, 'config.transactionMode', transactionMode, MODES, undefined);
    this.#config = { database, transactionMode };
  }

  createAdapter() {
    return new (kysely().SqliteAdapter)();
  }

  createDriver() {
    return new TarnwickDriver(this.#config);
  }

  createQueryCompiler() {
    return new (kysely().SqliteQueryCompiler)();
  }

  createIntrospector(db) {
    return new (kysely().SqliteIntrospector)(db);
  }
}

module.exports = { TarnwickDialect };
