'use strict';
// Database of the promise layer: one native connection behind the calling
// convention (sql, params?, options?), with transactions, iteration, AbortSignals
// and hook events. `open()` resolves with one once it is open; `new Database()`
// returns at once and every call waits for the open (or fails with its error).
//
// Ordering, the one rule: every call of the layer on a database is one native
// call, issued when it is made, and the connection's queue starts them in that
// order, each once everything issued before it has started, and calls that must
// run alone (exec, a transaction's hold, registrations, close) once everything
// before them has ended. So a call issued after another never starts before it:
// consecutive calls of one statement run one after another (in one batch), and
// the calls that hold the connection's SQLite mutex while they run (preparations,
// get, run, all, the pages of a loop) take it in the order they started. A transaction holds the connection from its BEGIN to its
// end: only its own calls start meanwhile (those made through `tx` or a statement
// prepared on it, from anywhere, and those made through `db` from inside its
// function); every other call waits its turn behind it. A read pool's
// readers follow the same rule on their own connections. Work issued directly on
// `db.native` joins the same queue outside every hold: while a transaction of the
// layer runs it waits for the transaction's end (awaited from inside the
// transaction's function, it would wait for ever).
//
// close() follows it too: what was issued before it completes (a transaction to
// its end, a backup through its steps), what is issued after it is refused, the
// pages a loop asks for after it included.
//
// Aborting a waiting call withdraws it from the queue (it never starts); aborting
// a running call stops it through the progress handler (not sqlite3_interrupt,
// whose flag would stay set while an iteration is open and fail later calls): a
// statement call alone, by its native ticket, so the calls running beside it go
// on; an exec (which runs alone), a transaction's work and the extras' calls by
// cancelling the connection until they have ended. Inside a transaction a write
// is not stopped (SQLite would roll the whole transaction back): it runs to its
// end. A call that completed before the cancellation took effect resolves normally.

const { EventEmitter } = require('node:events');
const { Connection } = require('./connection.js');
const { ReadPool, configureNative, openReadPool } = require('./pool.js');
const { installQueries, kBase, makeTx } = require('./queries.js');
const { callbackRefused, invalidArgType, invalidArgValue, readBoolean, readEnum, readInteger, readString } = require('../errors.js');
const { readOptions } = require('./options.js');
const { createTagStore } = require('./tag-store.js');
const { rejectWithCallerFrames } = require('./caller-frames.js');

const binding = require('../index.js');

const OPEN_OPTIONS = ['readOnly', 'create', 'uri', 'memory', 'integers', 'busyTimeout', 'foreignKeys', 'wal', 'readers', 'setup'];
const MAX_READERS = 64;
const INT32_MAX = 2147483647;
const INTEGER_MODES = ['number', 'bigint', 'mixed'];
const HOOK_EVENTS = new Set(['trace', 'profile', 'change', 'commit', 'rollback', 'wal', 'preupdate', 'error', 'longread']);

function readOpenOptions(filename, options) {
  const where = 'open()';
  readString(where, 'filename', filename);
  const opts = readOptions(where, options, OPEN_OPTIONS);
  const readOnly = readBoolean(where, 'options.readOnly', opts.readOnly, false);
  const create = readBoolean(where, 'options.create', opts.create, !readOnly);
  if (readOnly && create) throw invalidArgValue(where, 'options.create', 'cannot be true together with readOnly');
  const uri = readBoolean(where, 'options.uri', opts.uri, false);
  const memory = readBoolean(where, 'options.memory', opts.memory, false);
  const integers = readEnum(where, 'options.integers', opts.integers, INTEGER_MODES, 'number');
  const busyTimeout = opts.busyTimeout === undefined ? undefined
    : readInteger(where, 'options.busyTimeout', opts.busyTimeout, 0, INT32_MAX, 'milliseconds');
  const foreignKeys = readBoolean(where, 'options.foreignKeys', opts.foreignKeys, undefined);
  const wal = readBoolean(where, 'options.wal', opts.wal, false);
  const readers = opts.readers === undefined ? 0 : readInteger(where, 'options.readers', opts.readers, 0, MAX_READERS);
  let mode = binding.OPEN_FULLMUTEX | (readOnly ? binding.OPEN_READONLY : binding.OPEN_READWRITE);
  if (create) mode |= binding.OPEN_CREATE;
  if (uri) mode |= binding.OPEN_URI;
  if (memory) mode |= binding.OPEN_MEMORY;
  let setup = opts.setup;
  if (setup !== undefined && typeof setup !== 'string') throw invalidArgType(where, 'options.setup', 'of type string (SQL)', setup);
  if (setup !== undefined && setup.trim() === '') setup = undefined;  // nothing to run, on any connection
  return { mode, integers, busyTimeout, foreignKeys, wal, readers: readOnly ? 0 : readers, setup };
}

// The settings of open() that are statements, run before anything else.
function settingsScript(settings) {
  const script = [];
  if (settings.foreignKeys !== undefined) script.push(`PRAGMA foreign_keys = ${settings.foreignKeys ? 'ON' : 'OFF'}`);
  if (settings.setup !== undefined) script.push(settings.setup);
  return script.join('; ');
}

class Database extends EventEmitter {
  /**
   * Opens `filename` in the background; calls made meanwhile wait for the open.
   * Prefer `await open(filename, options)`, which resolves once it is open.
   */
  constructor(filename, options) {
    super();
    const settings = readOpenOptions(filename, options);
    const native = new binding.Database(filename, settings.mode, (err) => {
      if (err) connection.openError = err;
    });
    const connection = new Connection(binding, native);
    // Registrations made before the readers are open wait in the pool for them.
    if (settings.readers > 0) connection.pool = new ReadPool();
    connection.filename = filename;
    connection.db = this;
    this[kBase] = { connection, scope: connection.root };
    this.#forwarders = new Map();
    // The settings are applied in a hold taken before any call can be made: every
    // call waits for them.
    native._cancellable();  // an aborted call is stopped without sqlite3_interrupt
    this.#opening = new Promise((resolve, reject) => {
      native._hold((err, tag) => {
        if (err) {
          connection.openError = err;
          connection.state = 'closed';
          return reject(err);
        }
        return this.#configure(connection, settings, tag, (error) => {
          if (error) return reject(error);
          return resolve(this);
        });
      });
    });
    this.#opening.catch(() => {});
    this.#listen();
  }

  #listen() {
    this.on('newListener', (type) => this.#follow(type, 1));
    this.on('removeListener', (type) => this.#follow(type, 0));
  }

  removeAllListeners(type) {
    super.removeAllListeners(...arguments);
    // Without a type that took the listeners the hooks follow with it.
    if (arguments.length === 0) this.#listen();
    return this;
  }

  #opening;
  #forwarders;

  // Applies the settings inside hold `tag`, opens the read pool, then lets the
  // calls waiting behind it run; done(err) with the open's outcome.
  #configure(connection, settings, tag, done) {
    const native = connection.native;
    const hold = { tag };
    const inHold = (issue) => connection.tagged(hold, issue);
    const finish = (err) => {
      if (native.open) {
        native._release(tag);
        connection.released(tag);
      }
      done(err);
    };
    const fail = (err) => {
      connection.openError = err;
      connection.state = 'closing';
      inHold(() => native.close(() => {
        connection.state = 'closed';
        finish(err);
      }));
    };
    try {
      inHold(() => configureNative(native, settings));
    } catch (err) {
      return fail(err);
    }
    const script = settingsScript(settings);
    const afterScript = (err) => {
      if (err) return fail(err);
      if (!settings.wal) return opened();
      // journal_mode answers the mode in force: an in-memory database stays "memory".
      return inHold(() => {
        const statement = new binding.Statement(native, 'PRAGMA journal_mode = WAL', (err) => {
          if (err) fail(err);
        });
        statement.get((err, row) => {
          // A callback issues in the hold too: the tag in force may be another's now.
          inHold(() => statement.finalize(() => {
            if (err) return fail(err);
            if (row === undefined || String(row.journal_mode).toLowerCase() !== 'wal') {
              const error = new Error(`open(): WAL mode is not available for this database (journal mode is '${row && row.journal_mode}')`);
              error.code = 'ERR_INVALID_STATE';
              return fail(error);
            }
            return opened();
          }));
        });
      });
    };
    const opened = () => {
      if (connection.state === 'opening') connection.state = 'open';  // not when close() came first
      openReadPool(binding, connection, settings, hold, (err, readers) => {
        if (err) {
          connection.pool = null;
          return fail(err);
        }
        if (readers === null) connection.pool = null;
        else connection.pool.start(readers, settings.setup, connection.native._availableCpus());
        return finish(null);
      });
    };
    if (script === '') return afterScript(null);
    return inHold(() => native.exec(script, afterScript));
  }

  // Resolves with the database once open (open() uses it).
  get ready() {
    return this.#opening;
  }

  /**
   * The callback Database underneath. Work issued on it is never part of a
   * transaction of the layer: it waits for a running one to end.
   */
  get native() {
    return this[kBase].connection.native;
  }

  /** The number of read-only connections beside the writer (0 without a read pool). */
  get readers() {
    const { pool } = this[kBase].connection;
    return pool === null ? 0 : pool.readers.length;
  }

  /** True once the open succeeded, until close() has begun. */
  get isOpen() {
    return this[kBase].connection.state === 'open';
  }

  /** True while a transaction of the layer runs on this database. */
  get inTransaction() {
    const connection = this[kBase].connection;
    return connection.syncDepth > 0 || connection.transactions.length > 0;
  }

  /** Closes after everything issued before; finalizes the layer's statements first. Idempotent. */
  close(callback) {
    if (typeof callback === 'function') return Promise.reject(callbackRefused('db.close()', 'arguments', 'empty', callback));
    return this[kBase].connection.close();
  }

  [Symbol.asyncDispose]() {
    return this.close();
  }

  /** A store of prepared statements whose get, all, iterate and run are template tags. */
  createTagStore(maxSize) {
    return createTagStore(this, maxSize);
  }

  // Hook events follow their listeners on the native connection, which turns the
  // hook on for the first listener and off after the last; in the caller's scope
  // like a registration (from inside a transaction's function, inside it).
  #follow(type, adding) {
    if (!HOOK_EVENTS.has(type)) return;
    const connection = this[kBase].connection;
    // "newListener" comes before the listener is added, "removeListener" after.
    const wanted = adding === 1 || this.listenerCount(type) > 0;
    const forwarder = this.#forwarders.get(type);
    if (wanted && forwarder === undefined) {
      const relay = (...args) => this.emit(type, ...args);
      this.#forwarders.set(type, relay);
      // Switched on through the native queue, in order.
      connection.tagged(connection.scopeFor(connection.root), () => connection.native.on(type, relay));
    } else if (!wanted && forwarder !== undefined) {
      this.#forwarders.delete(type);
      connection.tagged(connection.scopeFor(connection.root), () => connection.native.removeListener(type, forwarder));
    }
  }
}

installQueries(Database, 'db', makeTx);
require('./extras.js').installExtras(Database);

/**
 * Opens a database; resolves with it once it is open and its options applied.
 * A failure rejects with the frames of the code that awaited open(), through a
 * Promise of its own: `ready` keeps the handler that spares a Database nobody
 * awaits an unhandled rejection, and V8 follows no Promise with two reactions
 * to its awaiting code.
 */
function open(filename, options) {
  let db;
  try {
    db = new Database(filename, options);
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise((resolve) => {
    db.ready.then(resolve, (error) => rejectWithCallerFrames(resolve, error));
  });
}

module.exports = { Database, open };
