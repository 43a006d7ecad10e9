'use strict';
// Statement of the promise layer: a prepared statement whose calls are calls of its
// database like every other of the layer, with the calling convention
// (params?, options?). Created by db.prepare(); finalized by finalize(), by
// Symbol.dispose, or by db.close().

const { callbackRefused, invalidState } = require('../errors.js');
const { iterate } = require('./iterate.js');
const { tracedStatement } = require('./tracing.js');

const kInternal = Symbol('tarnwick.statement');

class Statement {
  // `base`: the scope it was prepared on (the database's root, or a transaction's).
  constructor(token, connection, prepared, sql, base) {
    if (token !== kInternal) {
      const error = new TypeError('Statement objects are made by db.prepare()');
      error.code = 'ERR_ILLEGAL_CONSTRUCTOR';
      throw error;
    }
    this.#connection = connection;
    this.#prepared = prepared;
    this.#base = base;
    this.sql = sql;
  }

  #connection;
  #prepared;
  #base;

  /** The native callback Statement underneath. */
  get native() {
    return this.#prepared.native;
  }

  /** True once finalized (by finalize(), dispose, or db.close()). */
  get finalized() {
    return this.#prepared.finalized;
  }

  /** Whether the statement leaves the database unchanged. */
  get readonly() {
    return this.#prepared.native.readonly;
  }

  /** The result columns: { name, declaredType?, database?, table?, origin? }. */
  get columns() {
    return this.#prepared.native.columns;
  }

  /** The parameters in position order: { name (with prefix) | null, position }. */
  get parameters() {
    const native = this.#prepared.native;
    const names = native.parameterNames;
    const out = [];
    for (let i = 0; i < native.parameterCount; i++) {
      out.push({ name: names === undefined ? null : names[i], position: i + 1 });
    }
    return out;
  }

  #refusal() {
    if (this.#prepared.finalized) return invalidState('The statement has been finalized');
    return null;
  }

  run(params, options) {
    return this.#connection.statementCall('stmt.run()', this, params, options, 'run');
  }

  get(params, options) {
    return this.#connection.statementCall('stmt.get()', this, params, options, 'get');
  }

  all(params, options) {
    return this.#connection.statementCall('stmt.all()', this, params, options, 'all');
  }

  iterate(params, options) {
    return iterate(this.#connection, 'stmt.iterate()', () => {
      const refusal = this.#refusal();
      if (refusal !== null) throw refusal;
      return { prepared: this.#prepared, owned: false };
    }, params, options, this.#base, this.sql);
  }

  // `options` takes none: it is read so that values passed one by one are refused.
  runSync(params, options) {
    return this.#connection.statementSync('stmt.runSync()', this, params, options, 'run');
  }

  getSync(params, options) {
    return this.#connection.statementSync('stmt.getSync()', this, params, options, 'get');
  }

  allSync(params, options) {
    return this.#connection.statementSync('stmt.allSync()', this, params, options, 'all');
  }

  /** Finalizes now (it is idle between the layer's calls). Idempotent. */
  finalize(callback) {
    if (typeof callback === 'function') {
      throw callbackRefused('stmt.finalize()', 'arguments', 'empty', callback, 'the statement is finalized when finalize() returns');
    }
    this.#connection.forget(this);
    if (!this.#prepared.finalized) this.#connection.letGo(this.#prepared);
  }

  [Symbol.dispose]() {
    this.finalize();
  }

  // The database file, for tracing.
  static filename(statement) {
    return statement.#connection.filename;
  }

  // For the connection: the Prepared, or the reason it cannot be used.
  static unwrap(statement) {
    const refusal = statement.#refusal();
    if (refusal !== null) throw refusal;
    return statement.#prepared;
  }

  // For the connection: the scope its calls are made on.
  static base(statement) {
    return statement.#base;
  }
}

for (const name of ['run', 'get', 'all', 'runSync', 'getSync', 'allSync']) {
  const sync = name.endsWith('Sync');
  const method = Statement.prototype[name];
  Object.defineProperty(Statement.prototype, name, {
    value: tracedStatement(sync ? name.slice(0, -4) : name, method, Statement.filename, sync),
    writable: true,
    configurable: true,
  });
}

module.exports = { Statement, kInternal };
