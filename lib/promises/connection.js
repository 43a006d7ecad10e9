'use strict';
// Connection: the layer's record of one native connection — its state, root
// scope, the statements made through the layer and the statement cache of
// db.run/get/all(sql). Every asynchronous call goes through submit(), which picks
// the scope's lane; routing an operation to a connection is scopeFor().

const { Statement, kInternal } = require('./statement.js');
const { prepare, prepareSync } = require('./prepared.js');
const { Scope, asyncScope, syncScopeOf } = require('./scope.js');
const { Job } = require('./lane.js');
const { abortError, ensureCode, invalidState } = require('../errors.js');
const { QUERY_OPTIONS, RUN_OPTIONS, readOptions, readQueryOptions, readSignal, readSql } = require('./options.js');

const { refuseAsyncInSync } = require('./transaction.js');

const CACHE_SIZE = 64;
const EXEC_OPTIONS = ['signal'];

function iterating(where) {
  return invalidState(`${where}: the statement is being iterated; finish or leave that loop first`);
}

function rejected(error) {
  return Promise.reject(ensureCode(error));
}

// The parameters of an asynchronous call as the add-on takes them. One plain value
// goes as it is (the add-on reads it as the first position): no array per call.
function callParams(prepared, where, params) {
  const type = typeof params;
  if (type === 'number' || type === 'string' || type === 'bigint') return params;
  return prepared.params(where, params);
}

// The start of every job submitted through a connection: the late check, then its task.
function beginJob(job) {
  const scope = job.scope;
  const connection = scope.connection;
  const late = job.waited ? scope.refusal(true) : null;
  if (late !== null) {
    job.lane.finish(job, late);
  } else if (connection.barrier) {
    // Registrations (functions, authorizer, ...) go through the native queue,
    // which statement calls do not wait for: let them land first. No later call
    // may join this one's train: it would start before this one.
    connection.barrier = false;
    job.lane.train = null;
    connection.native.wait(() => {
      try {
        job.task(job);
      } catch (error) {
        job.lane.finish(job, ensureCode(error));
      }
    });
  } else {
    job.task(job);
  }
}

class Connection {
  constructor(binding, native) {
    this.binding = binding;
    this.native = native;
    this.state = 'opening';  // opening, open, closing, closed
    this.openError = null;
    this.root = new Scope(this, null);
    this.statements = new Set();  // Statements made by prepare()
    this.loose = new Set();       // Prepared of running db.iterate() calls
    this.cache = new Map();       // sql → Prepared, oldest first
    this.newest = null;           // the sql last in `cache` (a repeated text needs no move)
    this.preparing = new Map();   // sql → callbacks waiting for its preparation
    this.control = new Map();     // BEGIN/COMMIT/... of synchronous transactions
    this.barrier = false;         // native work was queued beside the lanes
    this.closing = null;
    this.preparations = new Set();  // prepare() calls not yet answered (close waits for them)
    this.pool = null;             // read-only connections beside this writer (pool.js)
  }

  // Why a call cannot be made now (`late`: why a queued job cannot start; work
  // issued before the close still runs).
  refusal(late = false) {
    if (this.state === 'open' || this.state === 'opening') return null;
    if (this.state === 'closing') return late ? null : invalidState('The database is closing');
    if (this.openError !== null) return this.openError;
    return invalidState('The database is closed');
  }

  // Cancels what runs on the connection now (on) until the aborted call has ended
  // (off). Unlike sqlite3_interrupt it leaves nothing behind: an open iteration
  // keeps SQLite's interrupt flag set, failing every later statement.
  cancelRunning(on) {
    try {
      if (this.native.open) this.native._cancelRunning(on);
    } catch {
      // closing or closed: nothing runs that could be stopped
    }
  }

  interrupt() {
    try {
      if (this.native.open) this.native.interrupt();
    } catch {
      // closing or closed: nothing runs that could be stopped
    }
  }

  // Runs `start(job)` on `scope`'s lane. The scope is checked when the call is made
  // and again when the job starts (what was queued behind a failed open, or
  // behind the end of a transaction, is refused then).
  // A call of one statement without a signal of its own may give its
  // `prepared.trainKey(kind, rowMode)` as `key`: it then starts beside a running call
  // of the same key while nothing else waits (the native statement queue keeps them
  // one at a time and in order), inside a transaction as outside one. An abort of
  // the transaction stops the train's running call; its other calls complete (the
  // rollback undoes them) and nothing issued afterwards runs.
  submit(scope, start, signal, prepared = null, kind, rowMode) {
    const refusal = scope.sync ? refuseAsyncInSync(scope) : scope.refusal();
    if (refusal !== null) return Promise.reject(refusal);
    const job = new Job(scope.lane, beginJob, signal);
    job.scope = scope;
    job.task = start;
    if (prepared !== null && signal === undefined) job.key = prepared.trainKey(kind, rowMode);
    return scope.lane.enqueue(job);
  }

  // The scope an asynchronous call on `base` (a root or transaction scope) uses:
  // the one place that decides where an operation runs. A call made inside a
  // transaction's function joins that transaction; a call with SQL text runs on
  // the connection of the scope returned here.
  scopeFor(base) {
    // Only while a transaction holds the root lane can the caller be inside one of
    // this connection's: otherwise the asynchronous context need not be read.
    const holder = this.root.lane.running;
    if (holder === null || holder.childScope === undefined) return base;
    return asyncScope(base);
  }

  // ---- calls with SQL text --------------------------------------------------------

  exec(where, base, sql, options) {
    try {
      readSql(where, sql);
      const { signal } = readOptions(where, options, EXEC_OPTIONS);
      readSignal(where, signal);
      const scope = this.scopeFor(base);
      return this.submit(scope, (job) => {
        scope.connection.native.exec(sql, (err) => job.lane.finish(job, err));
      }, signal);
    } catch (error) {
      return rejected(error);
    }
  }

  // db.run/get/all(sql, params?, options?) through the statement cache.
  sqlCall(where, base, sql, params, options, kind) {
    try {
      readSql(where, sql);
      if (this.pool !== null) {
        const reader = this.pool.route(this, this.scopeFor(base), sql);
        if (reader !== null) return reader.sqlCall(where, reader.root, sql, params, options, kind);
      }
      const { signal, rowMode = 'object' } = readQueryOptions(where, options, kind === 'run' ? RUN_OPTIONS : QUERY_OPTIONS);
      const scope = this.scopeFor(base);
      // A text already prepared may join a train of its statement (nothing evicts it
      // while the train runs: only other calls, which wait, prepare anything).
      const known = this.cache.get(sql);
      return this.submit(scope, (job) => {
        const connection = scope.connection;
        const cached = connection.cache.get(sql);
        if (cached !== undefined && !cached.finalized) {
          if (connection.newest !== sql) {
            connection.cache.delete(sql);
            connection.cache.set(sql, cached);
            connection.newest = sql;
          }
          cached[kind](job, callParams(cached, where, params), rowMode);
          return;
        }
        connection.prepareShared(sql, (err, prepared) => {
          if (err) return job.lane.finish(job, err);
          try {
            prepared[kind](job, callParams(prepared, where, params), rowMode);
          } catch (error) {
            job.lane.finish(job, ensureCode(error));
          }
        });
      }, signal, known !== undefined && !known.finalized ? known : null, kind, rowMode);
    } catch (error) {
      return rejected(error);
    }
  }

  // Prepares `sql` for the statement cache once, also for calls that miss the cache
  // while its preparation runs (a read pool's reader runs calls side by side).
  prepareShared(sql, callback) {
    const waiting = this.preparing.get(sql);
    if (waiting !== undefined) {
      waiting.push(callback);
      return;
    }
    this.preparing.set(sql, [callback]);
    prepare(this.binding, this.native, sql, (err, prepared) => {
      const callbacks = this.preparing.get(sql);
      this.preparing.delete(sql);
      if (!err) this.remember(sql, prepared);
      for (const fn of callbacks) fn(err, prepared);
    });
  }

  remember(sql, prepared) {
    if (this.pool !== null) this.pool.learn(sql, prepared.native);
    this.cache.delete(sql);  // a text prepared again (its statement was finalized) moves last
    this.cache.set(sql, prepared);
    this.newest = sql;
    if (this.cache.size > CACHE_SIZE) {
      const [oldest, evicted] = this.cache.entries().next().value;
      this.cache.delete(oldest);
      evicted.finalize();
    }
  }

  // db.runSync/getSync/allSync(sql, params?, options?).
  sqlSync(where, base, sql, params, options, kind) {
    readSql(where, sql);
    const { rowMode = 'object' } = readQueryOptions(where, options, kind === 'run' ? [] : ['rowMode']);
    this.checkSync(where, base);
    let prepared = this.cache.get(sql);
    if (prepared === undefined || prepared.finalized) {
      prepared = this.syncCall(() => prepareSync(this.binding, this.native, sql));
      this.remember(sql, prepared);
    }
    return this.runSync(where, prepared, params, rowMode, kind);
  }

  runSync(where, prepared, params, rowMode, kind) {
    const args = prepared.params(where, params);
    return this.syncCall(() => (kind === 'run' ? prepared.runSync(args) : prepared[`${kind}Sync`](args, rowMode)));
  }

  syncCall(fn) {
    try {
      return fn();
    } catch (error) {
      throw ensureCode(error);
    }
  }

  // The statements of synchronous transactions, prepared once.
  execSync(sql) {
    let prepared = this.control.get(sql);
    if (prepared === undefined) {
      prepared = this.syncCall(() => prepareSync(this.binding, this.native, sql));
      this.control.set(sql, prepared);
    }
    this.syncCall(() => prepared.runSync([]));
  }

  // Synchronous calls need the lane of their scope idle: anything else would run
  // inside another caller's transaction or overtake queued work.
  checkSync(where, base) {
    const scope = syncScopeOf(base);
    const refusal = scope.refusal();
    if (refusal !== null) throw refusal;
    if (!scope.lane.idle) {
      throw invalidState(`${where}: other calls are running or waiting on this database; ` +
        'synchronous calls need it idle (await them first)');
    }
    return scope;
  }

  // ---- prepared statements ----------------------------------------------------------

  prepare(where, sql, options) {
    try {
      readSql(where, sql);
      const { signal } = readOptions(where, options, ['signal']);
      readSignal(where, signal);
      const refusal = this.scopeFor(this.root).refusal();
      if (refusal !== null) return Promise.reject(refusal);
      // Preparation does not wait on the lanes: it changes nothing and the native
      // queue orders it before a later close, which waits for its answer and then
      // finalizes the statement with every other.
      const preparation = new Promise((resolve, reject) => {
        if (signal !== undefined && signal.aborted) {
          reject(abortError(signal));
          return;
        }
        prepare(this.binding, this.native, sql, (err, prepared) => {
          if (err) return reject(err);
          if (signal !== undefined && signal.aborted) {
            prepared.finalize();
            return reject(abortError(signal));
          }
          const statement = new Statement(kInternal, this, prepared, sql);
          this.statements.add(statement);
          resolve(statement);
        });
      });
      return this.track(preparation);
    } catch (error) {
      return rejected(error);
    }
  }

  prepareSync(where, base, sql) {
    readSql(where, sql);
    this.checkSync(where, base);
    const prepared = this.syncCall(() => prepareSync(this.binding, this.native, sql));
    const statement = new Statement(kInternal, this, prepared, sql);
    this.statements.add(statement);
    return statement;
  }

  forget(statement) {
    this.statements.delete(statement);
  }

  release(prepared) {
    this.loose.delete(prepared);
  }

  statementCall(where, statement, params, options, kind) {
    try {
      let signal;
      let rowMode = 'object';
      if (options !== undefined) {
        const read = readQueryOptions(where, options, kind === 'run' ? RUN_OPTIONS : QUERY_OPTIONS);
        signal = read.signal;
        if (read.rowMode !== undefined) rowMode = read.rowMode;
      }
      const prepared = Statement.unwrap(statement);
      if (prepared.iterating !== null) throw iterating(where);
      const scope = this.scopeFor(this.root);
      if (this.pool !== null) {
        this.pool.learn(statement.sql, prepared.native);
        const reader = this.pool.route(this, scope, statement.sql);
        if (reader !== null && !prepared.native.finalized) {
          return reader.sqlCall(where, reader.root, statement.sql, params, options, kind);
        }
      }
      return this.submit(scope, (job) => {
        if (prepared.finalized) return job.lane.finish(job, invalidState('The statement has been finalized'));
        prepared[kind](job, callParams(prepared, where, params), rowMode);
      }, signal, prepared, kind, rowMode);
    } catch (error) {
      return rejected(error);
    }
  }

  statementSync(where, statement, params, options, kind) {
    const { rowMode = 'object' } = readQueryOptions(where, options, kind === 'run' ? [] : ['rowMode']);
    const prepared = Statement.unwrap(statement);
    if (prepared.iterating !== null) throw iterating(where);
    this.checkSync(where, this.root);
    return this.runSync(where, prepared, params, rowMode, kind);
  }

  // What an iteration needs, read when it starts.
  readIteration(where, params, options, base = this.root) {
    const { signal, rowMode = 'object' } = readQueryOptions(where, options);
    return { scope: this.scopeFor(base), rowMode, signal, args: params };
  }

  // A statement of its own for db.iterate(sql) issued on `scope`.
  prepareLoose(sql, scope) {
    const refusal = scope.refusal();
    if (refusal !== null) return Promise.reject(refusal);
    return this.track(new Promise((resolve, reject) => {
      prepare(this.binding, this.native, sql, (err, prepared) => {
        if (err) return reject(err);
        this.loose.add(prepared);
        resolve({ prepared, owned: true });
      });
    }));
  }

  // Counts `preparation` among those a close waits for; returns it.
  track(preparation) {
    this.preparations.add(preparation);
    const done = () => this.preparations.delete(preparation);
    preparation.then(done, done);
    return preparation;
  }

  // ---- close --------------------------------------------------------------------

  // Runs behind everything issued before it (calls, transactions with their own
  // work, preparations); finalizes every statement of the layer so that the native
  // close does not fail with SQLITE_BUSY. Calls issued after it are refused.
  close() {
    if (this.closing !== null) return this.closing;
    if (this.state === 'closed') return Promise.resolve();
    if (this.scopeFor(this.root) !== this.root) {
      return Promise.reject(invalidState('db.close(): the database cannot be closed from inside its own transaction'));
    }
    this.state = 'closing';
    this.closing = this.root.lane.submit((job) => {
      if (this.openError !== null) {
        this.state = 'closed';
        return job.lane.finish(job);
      }
      if (this.preparations.size > 0) {
        const settled = () => job.start(job);
        Promise.allSettled([...this.preparations]).then(settled);
        return;
      }
      this.finalizeAll();
      const pool = this.pool;
      this.pool = null;
      if (pool !== null) {
        pool.close().then(() => this.native.close((err) => {
          this.state = err ? 'open' : 'closed';
          if (err) this.closing = null;
          job.lane.finish(job, err);
        }), (err) => job.lane.finish(job, err));
        return;
      }
      this.native.close((err) => {
        this.state = err ? 'open' : 'closed';
        if (err) this.closing = null;
        job.lane.finish(job, err);
      });
    }, undefined, true);
    return this.closing;
  }

  finalizeAll() {
    for (const statement of this.statements) statement.finalize();
    for (const prepared of this.cache.values()) prepared.finalize();
    for (const prepared of this.loose) prepared.finalize();
    for (const prepared of this.control.values()) prepared.finalize();
    this.control.clear();
    this.statements.clear();
    this.cache.clear();
    this.newest = null;
    this.loose.clear();
  }
}

module.exports = { Connection };
