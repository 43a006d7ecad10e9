'use strict';
// The query methods shared by Database and the `tx` object of a transaction:
// exec, run, get, all, iterate, prepare, the *Sync forms and transaction(). Each
// object keeps { connection, scope } under kBase; a call made inside a running
// transaction's function joins it (see scope.js).

const { transaction, transactionSync } = require('./transaction.js');
const { iterate } = require('./iterate.js');
const { readSql } = require('./options.js');
const { tracedQuery, tracedTransaction } = require('./tracing.js');

const kBase = Symbol('tarnwick.base');

function installQueries(Class, prefix, makeTx) {
  const methods = {
    /** Runs a script of SQL statements. Resolves with undefined. */
    exec(sql, options) {
      const { connection, scope } = this[kBase];
      return connection.exec(`${prefix}.exec()`, scope, sql, options);
    },
    /** Resolves with { changes, lastInsertRowid }. */
    run(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlCall(`${prefix}.run()`, scope, sql, params, options, 'run');
    },
    /** Resolves with the first row, or undefined. */
    get(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlCall(`${prefix}.get()`, scope, sql, params, options, 'get');
    },
    /** Resolves with an array of every row. */
    all(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlCall(`${prefix}.all()`, scope, sql, params, options, 'all');
    },
    /** An async iterator over the rows, read a page at a time. */
    iterate(sql, params, options) {
      const { connection, scope } = this[kBase];
      const where = `${prefix}.iterate()`;
      return iterate(connection, where, (at) => connection.prepareLoose(readSql(where, sql), at), params, options, scope, sql);
    },
    /** Resolves with a prepared Statement. */
    prepare(sql, options) {
      const { connection, scope } = this[kBase];
      return connection.prepare(`${prefix}.prepare()`, scope, sql, options);
    },
    prepareSync(sql) {
      const { connection, scope } = this[kBase];
      return connection.prepareSync(`${prefix}.prepareSync()`, scope, sql);
    },
    // `options` takes none: it is read so that values passed one by one are refused.
    runSync(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlSync(`${prefix}.runSync()`, scope, sql, params, options, 'run');
    },
    getSync(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlSync(`${prefix}.getSync()`, scope, sql, params, options, 'get');
    },
    allSync(sql, params, options) {
      const { connection, scope } = this[kBase];
      return connection.sqlSync(`${prefix}.allSync()`, scope, sql, params, options, 'all');
    },
    /** BEGIN … COMMIT around fn(tx); ROLLBACK (and rethrow) when it throws. */
    transaction(fn, options) {
      const { connection, scope } = this[kBase];
      return transaction(connection, makeTx, `${prefix}.transaction()`, scope, fn, options);
    },
    transactionSync(fn, options) {
      const { connection, scope } = this[kBase];
      return transactionSync(connection, makeTx, `${prefix}.transactionSync()`, scope, fn, options);
    },
  };
  for (const [name, method] of Object.entries(methods)) {
    Object.defineProperty(Class.prototype, name, { value: traced(name, method), writable: true, configurable: true });
  }
}

// The method as "tarnwick:query" / "tarnwick:transaction" trace it (iterate's
// pages are traced by the iterator).
function traced(name, method) {
  if (name === 'iterate') return method;
  if (name === 'transaction') return tracedTransaction(method, kBase);
  if (name === 'transactionSync') return tracedTransaction(method, kBase, true);
  const sync = name.endsWith('Sync');
  return tracedQuery(sync ? name.slice(0, -4) : name, method, kBase, sync);
}

// The `tx` handed to a transaction's function.
class Transaction {
  constructor(connection, scope) {
    this[kBase] = { connection, scope };
  }

  /** False once the transaction has committed or rolled back. */
  get active() {
    return this[kBase].scope.active;
  }

  /** The database this transaction belongs to. */
  get db() {
    return this[kBase].connection.db;
  }
}

function makeTx(scope) {
  return new Transaction(scope.connection, scope);
}

installQueries(Transaction, 'tx', makeTx);

module.exports = { installQueries, kBase, Transaction, makeTx };
