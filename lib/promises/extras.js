'use strict';
// The friendly Database methods on the promise Database, and its child objects:
// sessions, backups and blob handles (with Node streams).
//
// Registrations (function, aggregate, collation, table, progress, authorizer, attachGate)
// are synchronous, return the database and apply to every call issued after them
// (they are entries of the connection's queue, in order). The asynchronous ones
// and every child-object call are calls like any other of the layer, so they
// never land inside another caller's transaction and always answer.

const { Readable, Writable } = require('node:stream');
const {
  abortError, callbackRefused, ensureCode, invalidArgType, invalidArgValue, invalidState, outOfRange,
  readBoolean, readFunction, readOptionalString, readString,
} = require('../errors.js');
const { isPlainObject, readOptions, readSignal } = require('./options.js');
const { kBase } = require('./queries.js');

const binding = require('../index.js');

const FUNCTION_NAMES = new Set(['function', 'aggregate', 'removeFunction']);
const MAX_FUNCTION_NAME = 255;
const REGISTRATIONS = ['function', 'aggregate', 'collation', 'table', 'removeFunction', 'removeCollation', 'progress', 'authorizer', 'attachGate', 'warnLongReads'];

// name → index of its options object (which may also carry `signal`), or -1 when
// the method takes no object argument (a trailing { signal } is then the layer's).
const ASYNC_METHODS = {
  checkpoint: -1,
  walInfo: -1,
  tableInfo: -1,
  dbConfig: -1,
  serializeToBytes: -1,
  deserialize: 1,
  applyChangeset: 1,
};

function base(db) {
  const { connection } = db[kBase];
  return connection;
}

// Runs `start(finish)` as one call of the caller's scope; finish(err, value). An
// abort while it runs cancels the connection (these calls carry no ticket of a
// statement call). `work`: the ongoing work it is a later call of (a backup's step).
function asCall(connection, start, signal, work = null) {
  return connection.call(connection.scopeFor(connection.root), signal, (finish) => start(finish), undefined, true, work);
}

// Constructs a native child object as one call and resolves with
// wrap(native) once it is open; a constructor that throws rejects the call.
function openNative(connection, construct, wrap, signal) {
  return asCall(connection, (finish) => {
    let native;
    try {
      native = construct((err) => finish(err, err ? undefined : wrap(native)));
    } catch (error) {
      finish(ensureCode(error));
    }
  }, signal);
}

function installExtras(Database) {
  for (const name of REGISTRATIONS) {
    const method = function (...args) {
      const connection = base(this);
      const refusal = connection.refusal();
      if (refusal !== null) throw refusal;
      // SQLite refuses longer function names only when the registration runs,
      // which could then report it nowhere but an "error" event.
      if (FUNCTION_NAMES.has(name) && typeof args[0] === 'string' && Buffer.byteLength(args[0]) > MAX_FUNCTION_NAME) {
        throw invalidArgValue(`db.${name}()`, 'name', `must be at most ${MAX_FUNCTION_NAME} bytes long`, args[0]);
      }
      try {
        connection.tagged(connection.scopeFor(connection.root), () => connection.native[name](...args));
        // A read pool's readers run queries too: they get the same registrations.
        if (connection.pool !== null) connection.pool.register(name, args);
      } catch (error) {
        throw ensureCode(error);
      }
      return this;
    };
    define(Database, name, method);
  }
  for (const [name, optionsAt] of Object.entries(ASYNC_METHODS)) {
    const where = `db.${name}()`;
    const method = function (...args) {
      let signal;
      try {
        if (optionsAt < 0) {
          if (args.length > 0 && isPlainObject(args[args.length - 1])) {
            ({ signal } = readOptions(where, args.pop(), ['signal']));
          }
        } else if (isPlainObject(args[optionsAt]) && 'signal' in args[optionsAt]) {
          ({ signal, ...args[optionsAt] } = args[optionsAt]);
        }
        readSignal(where, signal);
        // An optional argument given as undefined is left out: the callback below
        // must stay the last argument, or the method would not see it at all.
        while (args.length > 0 && args[args.length - 1] === undefined) args.pop();
        if (args.some((arg) => typeof arg === 'function')) {
          throw callbackRefused(where, 'arguments', 'values', args.find((a) => typeof a === 'function'));
        }
      } catch (error) {
        return Promise.reject(error);
      }
      const connection = base(this);
      // A deserialized image or a connection option set is the writer's alone.
      if (connection.pool !== null && (name === 'deserialize' || (name === 'dbConfig' && args.length > 1))) {
        connection.pool.retire();
      }
      return asCall(connection, (finish) => {
        connection.native[name](...args, finish);
      }, signal);
    };
    define(Database, name, method);
  }
  define(Database, 'loadExtension', function (path, options) {
    const connection = base(this);
    try {
      readString('db.loadExtension()', 'path', path);
      const { signal } = readOptions('db.loadExtension()', options, ['signal']);
      if (connection.pool !== null) connection.pool.retire();  // its functions are the writer's alone
      return asCall(connection, (finish) => connection.native.loadExtension(path, finish), readSignal('db.loadExtension()', signal));
    } catch (error) {
      return Promise.reject(error);
    }
  });
  define(Database, 'interrupt', function () {
    base(this).interrupt();
    return this;
  });
  define(Database, 'createSession', createSession);
  define(Database, 'backup', backup);
  define(Database, 'openBlob', openBlob);
}

function define(Class, name, value) {
  Object.defineProperty(Class.prototype, name, { value, writable: true, configurable: true });
}

// ---- sessions and blobs -------------------------------------------------------------

const kCall = Symbol('call');

// What a session and a blob handle share: the native object, close, and calls
// that are calls of the database and refuse once it is closed.
class Child {
  #connection;
  #native;
  #what;

  constructor(connection, native, what) {
    this.#connection = connection;
    this.#native = native;
    this.#what = what;
  }

  /** The callback object underneath. */
  get native() {
    return this.#native;
  }

  get closed() {
    return this.#native.closed;
  }

  [kCall](where, options, start) {
    try {
      const { signal } = readOptions(where, options, ['signal']);
      readSignal(where, signal);
      const closed = () => invalidState(`The ${this.#what} is closed`);
      if (this.#native.closed) throw closed();
      return asCall(this.#connection, (finish) => {
        if (this.#native.closed) return finish(closed());
        start(finish);
      }, signal);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** Idempotent. */
  close() {
    if (this.#native.closed) return Promise.resolve();
    const connection = this.#connection;
    return new Promise((resolve) => {
      connection.tagged(connection.scopeFor(connection.root), () => this.#native.close(() => resolve()));
    });
  }

  [Symbol.asyncDispose]() {
    return this.close();
  }
}

class Session extends Child {
  /** Resolves with the recorded changes as a changeset (Uint8Array). */
  changeset(options) {
    return this[kCall]('session.changeset()', options, (finish) => this.native.changeset(finish));
  }

  /** Resolves with the recorded changes as a patchset (Uint8Array). */
  patchset(options) {
    return this[kCall]('session.patchset()', options, (finish) => this.native.patchset(finish));
  }
}

const SESSION_OPTIONS = ['database', 'table', 'indirect', 'signal'];

function createSession(options) {
  const where = 'db.createSession()';
  const connection = base(this);
  try {
    const opts = readOptions(where, options, SESSION_OPTIONS);
    const database = readOptionalString(where, 'options.database', opts.database, 'main');
    const table = readOptionalString(where, 'options.table', opts.table, '');
    const indirect = readBoolean(where, 'options.indirect', opts.indirect, false);
    const signal = readSignal(where, opts.signal);
    return openNative(connection,
      (done) => new binding.Session(connection.native, database, table, indirect, done),
      (native) => new Session(connection, native, 'session'), signal);
  } catch (error) {
    return Promise.reject(error);
  }
}

// ---- backup -----------------------------------------------------------------------

// db.backup(filename, { pagesPerStep, progress, signal }): copies the database
// into `filename` a step at a time; other calls run between steps. Resolves with
// { pageCount } once done. A backup issued before a close runs to its end: its
// later steps still run, and the close waits for it.
function backup(destination, options) {
  const where = 'db.backup()';
  const connection = base(this);
  try {
    if (typeof destination !== 'string') throw invalidArgType(where, 'destination', 'of type string (a file name)', destination);
    const opts = readOptions(where, options, ['pagesPerStep', 'progress', 'signal', 'database']);
    const pages = opts.pagesPerStep === undefined ? 100 : opts.pagesPerStep;
    if (!Number.isInteger(pages) || pages === 0 || pages > 0x7fffffff || pages < -1) {
      throw outOfRange(where, 'options.pagesPerStep', 'a positive integer, or -1 for everything at once', pages);
    }
    const progress = opts.progress === undefined ? null : readFunction(where, 'options.progress', opts.progress);
    const database = readOptionalString(where, 'options.database', opts.database, 'main');
    const signal = readSignal(where, opts.signal);
    let native;
    const finishBackup = () => new Promise((resolve) => {
      connection.tagged(connection.scopeFor(connection.root), () => native.finish(() => resolve()));
    });
    const work = connection.continuing(connection.scopeFor(connection.root), {});
    const step = () => asCall(connection, (finish) => {
      native.step(pages, (err, completed) => finish(err, completed));
    }, signal, work);
    const copied = openNative(connection,
      (done) => new binding.Backup(connection.native, destination, database, 'main', true, done),
      (opened) => { native = opened; }, signal).then(async () => {
      try {
        for (;;) {
          const completed = await step();
          if (progress !== null) progress({ remaining: native.remaining, pageCount: native.pageCount });
          if (completed) return { pageCount: native.pageCount };
          if (signal !== undefined && signal.aborted) throw abortError(signal);
        }
      } finally {
        await finishBackup();
      }
    });
    if (work === null) return copied;
    return copied.finally(() => connection.ended(work));
  } catch (error) {
    return Promise.reject(error);
  }
}

// ---- blobs ------------------------------------------------------------------------

class Blob extends Child {
  /** The blob's size in bytes. */
  get size() {
    return this.native.size;
  }

  /** Reads target.byteLength bytes from `offset`; resolves with that count. */
  read(target, offset = 0, options) {
    return this[kCall]('blob.read()', options, (finish) => this.native.read(target, offset, finish));
  }

  /** Writes all of `source` at `offset` (a blob never grows); resolves with the count. */
  write(source, offset = 0, options) {
    return this[kCall]('blob.write()', options, (finish) => this.native.write(source, offset, finish));
  }

  /** Points the handle at another row of the same table and column. */
  reopen(rowid, options) {
    return this[kCall]('blob.reopen()', options, (finish) => this.native.reopen(rowid, finish));
  }

  /** A Readable of the bytes from `start` to `end` (inclusive, as fs streams). */
  createReadStream(options) {
    const where = 'blob.createReadStream()';
    const opts = readOptions(where, options, ['start', 'end', 'highWaterMark', 'signal']);
    const size = this.size;
    let position = readPosition(where, 'options.start', opts.start, 0);
    const end = opts.end === undefined ? size - 1 : Math.min(readPosition(where, 'options.end', opts.end, 0), size - 1);
    const chunk = opts.highWaterMark === undefined ? 64 * 1024 : readPosition(where, 'options.highWaterMark', opts.highWaterMark, 1);
    const blob = this;
    return new Readable({
      highWaterMark: chunk,
      signal: readSignal(where, opts.signal),
      read() {
        if (position > end) {
          this.push(null);
          return;
        }
        const buffer = Buffer.allocUnsafe(Math.min(chunk, end - position + 1));
        blob.read(buffer, position).then(() => {
          position += buffer.length;
          this.push(buffer);
        }, (error) => this.destroy(error));
      },
    });
  }

  /** A Writable that writes its chunks one after another from `start`. */
  createWriteStream(options) {
    const where = 'blob.createWriteStream()';
    const opts = readOptions(where, options, ['start', 'signal']);
    let position = readPosition(where, 'options.start', opts.start, 0);
    const blob = this;
    return new Writable({
      signal: readSignal(where, opts.signal),
      write(chunk, encoding, callback) {
        blob.write(chunk, position).then(() => {
          position += chunk.length;
          callback();
        }, callback);
      },
    });
  }
}

function readPosition(where, name, value, min) {
  if (value === undefined) return min;
  if (!Number.isSafeInteger(value) || value < min) throw outOfRange(where, name, `an integer >= ${min}`, value);
  return value;
}

const BLOB_OPTIONS = ['table', 'column', 'rowid', 'database', 'readOnly', 'signal'];

// db.openBlob({ table, column, rowid, database = 'main', readOnly = false }).
function openBlob(options) {
  const where = 'db.openBlob()';
  const connection = base(this);
  try {
    if (options === undefined) throw invalidArgType(where, 'options', 'of type object (with table, column and rowid)', options);
    const opts = readOptions(where, options, BLOB_OPTIONS);
    for (const key of ['table', 'column']) {
      readString(where, `options.${key}`, opts[key]);
    }
    const database = readOptionalString(where, 'options.database', opts.database, 'main');
    let rowid = opts.rowid;
    if (typeof rowid === 'bigint') rowid = Number(rowid);
    if (!Number.isSafeInteger(rowid)) throw invalidArgType(where, 'options.rowid', 'an integer (number or bigint)', opts.rowid);
    const readOnly = readBoolean(where, 'options.readOnly', opts.readOnly, false);
    const signal = readSignal(where, opts.signal);
    return openNative(connection,
      (done) => new binding.Blob(connection.native, database, opts.table, opts.column, rowid, readOnly, done),
      (native) => new Blob(connection, native, 'blob'), signal);
  } catch (error) {
    return Promise.reject(error);
  }
}

module.exports = { installExtras, Session, Blob };
