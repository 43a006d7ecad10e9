'use strict';
// Connection: the layer's record of one native connection — its state, root
// scope, the statements made through the layer and the statement cache of
// db.run/get/all(sql). Every asynchronous call is call(): one native call, issued
// at once in the scope's hold (the native queue, in ordered mode, decides when it
// starts); routing an operation to a connection is scopeFor().

const { Statement, kInternal } = require('./statement.js');
const { prepareQueued, prepareSync, dropHold, deferredByDrop, droppedAnswer, unsafeRowid } = require('./prepared.js');
const { ANSWER_SLOTS, Scope, asyncScope, syncScopeOf } = require('./scope.js');
const { abortError, ensureCode, invalidState } = require('../errors.js');
const { QUERY_OPTIONS, RUN_OPTIONS, readOptions, readQueryOptions, readSignal, readSql } = require('./options.js');
const { explainRefusal } = require('./single.js');
const { rejectWithCallerFrames, callerFramedRejection, framedRejection } = require('./caller-frames.js');
const { kLayer } = require('../tracing.js');

const CACHE_SIZE = 64;
const EXEC_OPTIONS = ['signal'];

function iterating(where) {
  return invalidState(`${where}: the statement is being iterated; finish or leave that loop first`);
}

const NO_OPTIONS = Object.freeze({ signal: undefined, rowMode: 'object' });

// { signal, rowMode } of a run/get/all call.
function callOptions(where, options, kind) {
  if (options === undefined) return NO_OPTIONS;
  const read = readQueryOptions(where, options, kind === 'run' ? RUN_OPTIONS : QUERY_OPTIONS);
  return { signal: read.signal, rowMode: read.rowMode === undefined ? 'object' : read.rowMode };
}

function rejected(error) {
  return Promise.reject(ensureCode(error));
}

// One call in flight: its Promise's resolve, and its abort. A failure its native
// callback reports rejects with the awaiting callers' frames. What a call issues
// is not kept on it (start's arguments): a queued call holds only what it needs
// to settle, and the flags that an abort sets.
const SETTLED = 1;
const ABORTED = 2;
const ALONE = 4;       // an abort while it runs cancels the connection (see call())
const STOPPING = 8;    // the connection is cancelled for it
const CANCELLED = 16;  // it is cancelled by its ticket
const ENCLOSING = 32;  // see `enclosing`

class Call {
  constructor(scope, signal, where) {
    this.scope = scope;
    this.where = where;        // the method, for the errors the layer words
    this.signal = signal;
    this.resolve = null;       // its Promise's (a rejection resolves with a rejected Promise)
    this.flags = 0;
    this.ticket = 0;
    this.onAbort = null;
    this.abortRunning = null;  // what an abort does once the call runs (a transaction's own rule)
  }

  get settled() {
    return (this.flags & SETTLED) !== 0;
  }

  get aborted() {
    return (this.flags & ABORTED) !== 0;
  }

  // It fails with what its inner calls failed with (a transaction).
  set enclosing(on) {
    this.flags = on ? this.flags | ENCLOSING : this.flags & ~ENCLOSING;
  }

  // Makes the native call: issue(done, call) for a call with its own function,
  // else call `kind` of `prepared` (or of the cached statement of `sql`), which
  // answers through its statement's shared callbacks (prepared.js). A `done` is
  // not kept on the call: a call and its callback referring to each other kept
  // the young objects they reach alive across collections (most of every call's
  // garbage was promoted).
  start(issue, prepared, sql, kind, params, rowMode) {
    if (issue !== null) {
      issue((err, value) => this.finish(err, value, true), this);
      return;
    }
    const target = sql === null ? prepared : this.scope.connection.cached(sql, this.scope);
    target.invoke(kind, this.where, params, rowMode, this);
  }

  // The abort of a waiting call withdraws it (it never starts); a running one is
  // cancelled until it has ended: by its ticket, so that the calls running beside
  // it go on, or, for a call that runs alone, on the whole connection. Inside a
  // transaction such a call may write, and SQLite answers the interruption of a
  // write by rolling back the whole transaction (the native side spares a
  // statement call's write by the same rule): it runs to its end.
  abort() {
    if ((this.flags & (SETTLED | ABORTED)) !== 0) return;
    this.flags |= ABORTED;
    const connection = this.scope.connection;
    const native = connection.native;
    if (this.ticket !== 0 && native._withdraw(this.ticket)) {
      this.finish(abortError(this.signal));
      return;
    }
    if (this.abortRunning !== null) {
      this.abortRunning();
      return;
    }
    if ((this.flags & ALONE) !== 0 || this.ticket === 0) {
      if (this.scope.parent !== null) return;
      this.flags |= STOPPING;
      connection.stop(1);
    } else {
      this.flags |= CANCELLED;
      native._cancelCall(this.ticket, true);
    }
  }

  finish(err, value, fromNative = false) {
    const flags = this.flags;
    if ((flags & SETTLED) !== 0 || (fromNative && deferredByDrop(this, err))) return;
    const connection = this.scope.connection;
    this.flags = flags | SETTLED;
    if (this.onAbort !== null) this.signal.removeEventListener('abort', this.onAbort);
    if ((flags & STOPPING) !== 0) connection.stop(-1);
    if ((flags & CANCELLED) !== 0) connection.native._cancelCall(this.ticket, false);
    connection.issued--;
    if (err !== undefined && err !== null) {
      const error = explainRefusal(this.where, connection.explain(this, ensureCode(err)));
      if (fromNative) rejectWithCallerFrames(this.resolve, error, (flags & ENCLOSING) !== 0);
      else this.resolve(Promise.reject(error));
    } else {
      this.resolve(value);
    }
    this.scope.settled();
  }
}

// The executor of every call's Promise: one shared function rather than a closure
// per call, handed its call through `capturing`. Only `resolve` is kept (the
// resolving functions are two closures; one less held per queued call).
let capturing = null;
function capture(resolve) {
  capturing.resolve = resolve;
}

class Connection {
  constructor(binding, native) {
    this.binding = binding;
    this.native = native;
    this.state = 'opening';       // opening, open, closing, closed
    this.openError = null;
    this.root = new Scope(this, null);
    this.statements = new Set();  // Statements made by prepare()
    this.loose = new Set();       // Prepared of running db.iterate() calls
    this.ongoing = new Set();     // calls made of several native calls, begun outside every transaction (backups)
    this.afterOngoing = null;     // what a close waiting for `ongoing` does once it is empty
    this.cache = new Map();       // sql → Prepared, oldest first
    this.newest = null;           // the sql last in `cache` (a repeated text needs no move)
    this.control = new Map();     // BEGIN/COMMIT/... of synchronous transactions
    this.transactions = [];       // the scopes of the running transactions, outermost first
    this.syncDepth = 0;           // synchronous transactions running
    this.running = 0;             // functions of transactions not settled yet
    this.tag = 0;                 // the native hold the calls issued now are tagged with
    this.issued = 0;              // calls issued, less those answered through JavaScript
    // [0]: the calls answered by the add-on's promises that succeeded (answered());
    // [d]: those of them issued in the transaction at depth d; [ANSWER_SLOTS + d]:
    // the count at which the add-on calls _promiseIdle(d) (Scope.checkIdle).
    this.answers = new Float64Array(2 * ANSWER_SLOTS);
    this.stops = 0;               // calls running alone (exec) being cancelled
    this.closing = null;
    this.pool = null;             // read-only connections beside this writer (pool.js)
    this.filename = '';           // as opened (the database of trace events)
    native[kLayer] = true;        // the layer traces its own calls
    native._ordered();
    native._promiseAnswers(this.answers);
    // A property, as the statements' _promiseFailure: the add-on keeps no reference
    // that would keep the connection alive.
    Object.defineProperty(native, '_promiseIdle', { value: (slot) => this.scopeAt(slot).checkIdle(), configurable: true });
    // The failures of answered() calls, with `this` the native statement and the
    // depth of the call's scope: the Promise the add-on made follows the one this
    // returns. A run whose rowid the 'number' mode cannot give answers no error
    // (undefined): it ran, and its statement's lastIDBigInt is that rowid. The
    // calls the drop of a transaction's hold fails settle in their order once the
    // drop has returned (dropHold).
    const connection = this;
    this.answerFailed = function answerFailed(err, slot) {
      const scope = connection.scopeAt(slot);
      connection.issued--;
      if (scope !== connection.root) scope.natives--;
      let error = err === undefined ? unsafeRowid(this.lastIDBigInt) : ensureCode(err);
      error = connection.explainIn(scope, error);
      if (scope === connection.root) return callerFramedRejection(error);
      // The transaction's idle wait learns of it with its rejection (as a Call's
      // settled() follows its finish()).
      const { rejection, open } = framedRejection(error, false);
      if (!droppedAnswer(scope, () => {
        open();
        scope.checkIdle();
      })) {
        queueMicrotask(open);
        scope.checkIdle();
      }
      return rejection;
    };
  }

  // The scope of the calls the add-on counts in slot `slot` (answerFailed): the
  // transaction at that depth, running while any of them is unanswered.
  scopeAt(slot) {
    const scope = slot > 0 ? this.transactions[slot - 1] : undefined;
    return scope !== undefined && scope.depth === slot ? scope : this.root;
  }

  // Calls issued and not yet answered.
  get inFlight() {
    return this.issued - this.answers[0];
  }

  // Why a call cannot be made now (`issuedBefore`: a call of work issued before a
  // close, which still runs).
  refusal(issuedBefore = false) {
    if (this.state === 'open' || this.state === 'opening') return null;
    if (this.state === 'closing') return issuedBefore ? null : invalidState('The database is closing');
    if (this.openError !== null) return this.openError;
    return invalidState('The database is closed');
  }

  // The error a call rejects with: the abort's, or the open's for calls the
  // connection failed once its settings could not be applied.
  explain(call, error) {
    if (call.aborted) return abortError(call.signal);
    return this.explainIn(call.scope, error);
  }

  explainIn(scope, error) {
    for (let s = scope; s !== null; s = s.parent) {
      if (s.abortSignal !== null) return abortError(s.abortSignal);
    }
    if (this.openError !== null && error !== this.openError && error.code === 'SQLITE_MISUSE') return this.openError;
    return error;
  }

  // Cancels what runs on the connection while any aborted call that runs alone
  // (exec, a transaction's work) is running (through the progress handler, not
  // sqlite3_interrupt, whose flag stays set while an iteration is open and would
  // fail later calls).
  stop(delta) {
    const before = this.stops;
    this.stops += delta;
    if ((before === 0) === (this.stops === 0)) return;
    try {
      if (this.native.open) this.native._cancelRunning(this.stops > 0);
    } catch {
      // closing or closed: nothing runs that could be stopped
    }
  }

  // Stops what runs on the connection now, and on a read pool's readers.
  interrupt() {
    try {
      if (this.native.open) this.native.interrupt();
    } catch {
      // closing or closed: nothing runs that could be stopped
    }
    if (this.pool !== null) this.pool.interrupt();
  }

  // Makes what `issue` issues belong to `scope`'s hold. The tag in force before
  // comes back afterwards: between the layer's calls it is none, so that work
  // issued directly on `native` never lands in a transaction's hold.
  tagged(scope, issue) {
    const previous = this.tag;
    if (previous === scope.tag) return issue();
    this.native._tag(scope.tag);
    this.tag = scope.tag;
    try {
      return issue();
    } finally {
      this.native._tag(previous);
      this.tag = previous;
    }
  }

  // For work issued from inside another call's issue (letting a statement go).
  aside(scope, issue) {
    return this.tagged(scope, issue);
  }

  // Drops the hold of `scope`: what waits in it fails now.
  drop(scope) {
    dropHold(this.native, scope);
  }

  // A hold ended natively.
  released(tag) {
    if (this.tag === tag) this.tag = 0;
  }

  // Issues one native call on `scope` now: issue(done, call), done(err, value)
  // being its callback. The scope is checked first; an AbortSignal withdraws the waiting
  // call or cancels the running one.
  // `alone`: an abort while it runs cancels the whole connection (an exec, which
  // runs alone; the calls of extras.js), not the call by its ticket. `work`: the
  // ongoing work (continuing()) this call is a later part of, or null.
  call(scope, signal, issue, where, alone = false, work = null) {
    const issuedBefore = work !== null && this.ongoing.has(work);
    const call = this.begin(scope, signal, where, issuedBefore);
    if (call === null) return this.refused(scope, signal, issuedBefore);
    if (alone) call.flags = ALONE;
    return this.issueCall(call, signal, issue, null, null, 'get', undefined, 'object');
  }

  // The same for call `kind` (run, get, all) of a prepared statement, or of the
  // cached statement of `sql` (prepared == null), without a function per call.
  statementCallOn(scope, signal, where, prepared, sql, kind, params, rowMode) {
    if (signal === undefined && this.state === 'open') {
      let target = null;
      if (scope === this.root) {
        // A run issued while others are in flight goes through the lane (see
        // answersIn).
        if (this.tag === 0 && (kind !== 'run' || this.inFlight === 0)) target = sql === null ? prepared : this.cached(sql, scope);
      } else if (this.answersIn(scope)) {
        // A text not prepared yet is prepared in the transaction's hold, on the
        // call's own path (Call.start, tagged).
        const cached = sql === null ? prepared : this.cache.get(sql);
        if (cached !== undefined && cached.ready && !cached.finalized) target = sql === null ? cached : this.cached(sql, scope);
      }
      if (target !== null && target.ready) return this.answered(scope, target, where, kind, params, rowMode);
    }
    const call = this.begin(scope, signal, where, false);
    if (call === null) return this.refused(scope, signal);
    return this.issueCall(call, signal, null, prepared, sql, kind, params, rowMode);
  }

  // A run, get or all of a prepared statement on an open connection, without a
  // signal, on the root or in a transaction that takes calls (answersIn): the
  // add-on answers it with a Promise of its own, which it resolves with the result
  // itself (no JavaScript runs between the completion and the awaiting code); the
  // counts of such answers tell inFlight and the transaction's idle wait that the
  // call ended, and a failure comes to answerFailed. Such a call needs no Call:
  // nothing can withdraw it, its statement prepared (no refusal of its SQL can
  // come), and the drop of its transaction's hold fails it natively, in its place
  // among the others (answerFailed).
  answered(scope, prepared, where, kind, params, rowMode) {
    const args = prepared.args(where, params);
    const inTransaction = scope !== this.root;
    this.issued++;
    if (inTransaction) scope.natives++;
    const previous = this.tag;
    try {
      if (previous !== scope.tag) {
        this.native._tag(scope.tag);
        this.tag = scope.tag;
      }
      return prepared.answered(kind, args, rowMode, this.answerFailed);
    } catch (error) {
      this.issued--;
      if (inTransaction) scope.natives--;
      throw error;
    } finally {
      if (previous !== this.tag) {
        this.native._tag(previous);
        this.tag = previous;
      }
    }
  }

  // A call in transaction `scope` may be answered by the add-on (answered()): the
  // transaction holds the connection, refuses nothing now, and has no call
  // unanswered. Calls issued together go through the lane: 100 runs issued at
  // once took 12-15 % more time and CPU answered by the add-on's Promises than
  // by the lane, whose runs wait packed behind one request (packed_calls.h) and
  // are answered in one pass (W8); a call awaited one by one is cheaper answered
  // by the add-on.
  answersIn(scope) {
    return scope.depth < ANSWER_SLOTS && !scope.sync && scope.active && scope.idle() && scope.refusal() === null;
  }

  // A new Call on `scope`, or null when the scope or signal refuses it.
  begin(scope, signal, where, issuedBefore = false) {
    // The root of an open connection refuses nothing itself (most calls).
    const open = scope.parent === null && this.state === 'open' && scope.abortSignal === null && scope.active;
    if (!open && ((scope.sync && scope.active) || scope.refusal(issuedBefore) !== null)) return null;
    if (signal !== undefined && signal.aborted) return null;
    return new Call(scope, signal, where);
  }

  refused(scope, signal, issuedBefore = false) {
    if (scope.sync && scope.active) return Promise.reject(asyncInSync());
    const refusal = scope.refusal(issuedBefore);
    return Promise.reject(refusal !== null ? refusal : abortError(signal));
  }

  // One call of the caller made of several native calls (a backup, its steps),
  // begun on `scope` now: begun outside every transaction, a close issued
  // meanwhile lets its later calls run and waits until ended(work) (inside a
  // transaction, the transaction is what a close waits for). Answers `work`, or
  // null when there is nothing to wait for. A loop's pages are not such work:
  // each is a call the caller asked for.
  continuing(scope, work) {
    if (scope !== this.root || this.refusal() !== null) return null;
    this.ongoing.add(work);
    return work;
  }

  ended(work) {
    if (!this.ongoing.delete(work) || this.ongoing.size > 0 || this.afterOngoing === null) return;
    const after = this.afterOngoing;
    this.afterOngoing = null;
    after();
  }

  // Issues `call` (Call.start's arguments after it), tagged with its scope's hold.
  issueCall(call, signal, issue, prepared, sql, kind, params, rowMode) {
    capturing = call;
    const promise = new Promise(capture);
    capturing = null;
    const scope = call.scope;
    scope.outstanding++;
    this.issued++;
    try {
      if (this.tag === scope.tag) {
        call.start(issue, prepared, sql, kind, params, rowMode);
      } else {
        // tagged(), without a closure per call
        const previous = this.tag;
        this.native._tag(scope.tag);
        this.tag = scope.tag;
        try {
          call.start(issue, prepared, sql, kind, params, rowMode);
        } finally {
          this.native._tag(previous);
          this.tag = previous;
        }
      }
    } catch (error) {
      call.finish(error);
      return promise;
    }
    if (signal !== undefined && !call.settled) {
      call.ticket = this.native._ticket();
      call.onAbort = () => call.abort();
      signal.addEventListener('abort', call.onAbort, { once: true });
    }
    return promise;
  }

  // The scope an asynchronous call on `base` (a root or transaction scope) uses:
  // the one place that decides where an operation runs. A call made inside a
  // transaction's function joins that transaction.
  scopeFor(base) {
    // Only while a transaction (or the function of one) runs can the caller be
    // inside one.
    if (this.transactions.length === 0 && this.running === 0) return base;
    return asyncScope(base);
  }

  // ---- calls with SQL text --------------------------------------------------------

  exec(where, base, sql, options) {
    try {
      readSql(where, sql);
      const { signal } = readOptions(where, options, EXEC_OPTIONS);
      readSignal(where, signal);
      if (this.pool !== null) this.pool.wrote(sql);
      // Guarded: the script cannot leave a transaction open or end the layer's.
      return this.call(this.scopeFor(base), signal, (done) => this.native._execGuarded(sql, done), where, true);
    } catch (error) {
      return rejected(error);
    }
  }

  // db.run/get/all(sql, params?, options?) through the statement cache.
  sqlCall(where, base, sql, params, options, kind) {
    try {
      readSql(where, sql);
      const scope = this.scopeFor(base);
      if (this.pool !== null) {
        const reader = this.pool.route(this, scope, sql, kind);
        if (reader !== null) return reader.sqlCall(where, reader.root, sql, params, options, kind);
      }
      const { signal, rowMode } = callOptions(where, options, kind);
      return this.statementCallOn(scope, signal, where, null, sql, kind, params, rowMode);
    } catch (error) {
      return rejected(error);
    }
  }

  // The cached statement of `sql`, prepared now when there is none. One whose
  // preparation waits in another hold cannot serve this scope (it would wait for
  // it): this call prepares its own.
  cached(sql, scope) {
    let prepared = this.cache.get(sql);
    if (prepared !== undefined && !prepared.finalized && (prepared.ready || prepared.tag === scope.tag)) {
      if (this.newest !== sql) {
        this.cache.delete(sql);
        this.cache.set(sql, prepared);
        this.newest = sql;
      }
      return prepared;
    }
    prepared = prepareQueued(this.binding, this.native, sql, scope.tag, (err, answered) => {
      if (err) {
        if (this.cache.get(sql) === answered) this.cache.delete(sql);
        answered.finalized = true;
      } else if (this.pool !== null) {
        this.pool.learn(sql, answered.native);
      }
    }, true);
    this.remember(sql, prepared);
    return prepared;
  }

  remember(sql, prepared) {
    const replaced = this.cache.get(sql);
    this.cache.delete(sql);  // a text prepared again moves last
    if (replaced !== undefined && replaced !== prepared) this.letGo(replaced);
    this.cache.set(sql, prepared);
    this.newest = sql;
    if (this.cache.size > CACHE_SIZE) {
      const [oldest, evicted] = this.cache.entries().next().value;
      this.cache.delete(oldest);
      this.letGo(evicted);
    }
  }

  // Finalizes a statement the layer let go of, behind every call issued on it
  // (outside any hold: the holds in force end first).
  letGo(prepared) {
    this.aside(this.root, () => prepared.finalize());
  }

  // db.runSync/getSync/allSync(sql, params?, options?).
  sqlSync(where, base, sql, params, options, kind) {
    readSql(where, sql);
    const { rowMode = 'object' } = readQueryOptions(where, options, kind === 'run' ? [] : ['rowMode']);
    this.checkSync(where, base);
    if (this.pool !== null) this.pool.wrote(sql);
    let prepared = this.cache.get(sql);
    if (prepared === undefined || prepared.finalized || !prepared.ready) {
      prepared = this.syncCall(() => prepareSync(this.binding, this.native, sql, true), where);
      this.remember(sql, prepared);
      if (this.pool !== null) this.pool.learn(sql, prepared.native);
    }
    return this.runSync(where, prepared, params, rowMode, kind);
  }

  runSync(where, prepared, params, rowMode, kind) {
    const args = prepared.params(where, params);
    return this.syncCall(() => (kind === 'run' ? prepared.runSync(args) : prepared[`${kind}Sync`](args, rowMode)));
  }

  syncCall(fn, where) {
    try {
      return fn();
    } catch (error) {
      throw explainRefusal(where, ensureCode(error));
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

  // Synchronous calls need their scope idle and in force: anything else would run
  // inside another caller's transaction or overtake queued work.
  checkSync(where, base) {
    const scope = syncScopeOf(base);
    const refusal = scope.refusal();
    if (refusal !== null) throw refusal;
    const top = this.transactions.length === 0 ? this.root : this.transactions[this.transactions.length - 1];
    const busy = this.state !== 'open' || (scope.sync ? false : scope !== top) ||
      (scope === this.root ? this.inFlight > 0 : !scope.idle());
    if (busy) {
      throw invalidState(`${where}: other calls are running or waiting on this database; ` +
        'synchronous calls need it idle (await them first)');
    }
    return scope;
  }

  // ---- prepared statements ----------------------------------------------------------

  // A statement prepared through `tx` is the transaction's: its calls carry the
  // transaction's hold from wherever they are made, and are refused once it ended.
  prepare(where, base, sql, options) {
    try {
      readSql(where, sql);
      const { signal } = readOptions(where, options, ['signal']);
      readSignal(where, signal);
      const scope = this.scopeFor(base);
      return this.call(scope, signal, (done) => {
        prepareQueued(this.binding, this.native, sql, scope.tag, (err, prepared) => {
          if (err) return done(err);
          const statement = new Statement(kInternal, this, prepared, sql, base);
          this.statements.add(statement);
          // A close that ran meanwhile finalized every statement it knew.
          if (this.state === 'closed') statement.finalize();
          return done(null, statement);
        }, true);
      }, where);
    } catch (error) {
      return rejected(error);
    }
  }

  prepareSync(where, base, sql) {
    readSql(where, sql);
    this.checkSync(where, base);
    const prepared = this.syncCall(() => prepareSync(this.binding, this.native, sql, true), where);
    const statement = new Statement(kInternal, this, prepared, sql, base);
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
      const { signal, rowMode } = callOptions(where, options, kind);
      const prepared = Statement.unwrap(statement);
      if (prepared.iterating !== null) throw iterating(where);
      const scope = this.scopeFor(Statement.base(statement));
      if (this.pool !== null) {
        this.pool.learn(statement.sql, prepared.native);
        const reader = this.pool.route(this, scope, statement.sql, kind);
        if (reader !== null) return reader.sqlCall(where, reader.root, statement.sql, params, options, kind);
      }
      return this.statementCallOn(scope, signal, where, prepared, null, kind, params, rowMode);
    } catch (error) {
      return rejected(error);
    }
  }

  statementSync(where, statement, params, options, kind) {
    const { rowMode = 'object' } = readQueryOptions(where, options, kind === 'run' ? [] : ['rowMode']);
    const prepared = Statement.unwrap(statement);
    if (prepared.iterating !== null) throw iterating(where);
    this.checkSync(where, Statement.base(statement));
    if (this.pool !== null) this.pool.wrote(statement.sql);
    return this.runSync(where, prepared, params, rowMode, kind);
  }

  // What an iteration needs, read when it starts.
  readIteration(where, params, options, base = this.root) {
    const { signal, rowMode = 'object' } = readQueryOptions(where, options);
    return { scope: this.scopeFor(base), rowMode, signal, args: params };
  }

  // A statement of its own for db.iterate(sql), its preparation issued now in
  // `scope`'s hold; the loop's first page follows it in the queue (and fails with
  // its error).
  prepareLoose(sql, scope) {
    if (this.pool !== null) this.pool.wrote(sql);
    const prepared = prepareQueued(this.binding, this.native, sql, scope.tag, undefined, true);
    this.loose.add(prepared);
    return { prepared, owned: true };
  }

  // ---- close --------------------------------------------------------------------

  // Runs behind everything issued before it (calls, transactions with their own
  // work, preparations, backups through all their steps): the native queue
  // reaches it last. Finalizes every statement of the layer so that the native
  // close does not fail with SQLITE_BUSY. Calls issued after it are refused (a
  // loop's later pages too: a close never waits for a loop's consumer).
  close() {
    if (this.closing !== null) return this.closing;
    if (this.state === 'closed') return Promise.resolve();
    if (this.scopeFor(this.root) !== this.root) {
      return Promise.reject(invalidState('db.close(): the database cannot be closed from inside its own transaction'));
    }
    if (this.openError !== null) {
      this.state = 'closed';
      return Promise.resolve();
    }
    this.state = 'closing';
    this.closing = new Promise((resolve, reject) => {
      const closeNative = () => this.tagged(this.root, () => this.native.close((err) => {
        this.state = err ? 'open' : 'closed';
        if (err) {
          this.closing = null;
          reject(err);
        } else {
          resolve();
        }
      }));
      const behindEverything = () => {
        if (this.openError !== null) {
          this.state = 'closed';
          return resolve();
        }
        // The later calls of ongoing work wait in the queue behind this point:
        // once it has ended, the close waits for what it issued last.
        if (this.ongoing.size > 0) {
          this.afterOngoing = () => this.tagged(this.root, () => this.native.wait(behindEverything));
          return undefined;
        }
        this.finalizeAll();
        const pool = this.pool;
        this.pool = null;
        if (pool === null) return closeNative();
        return pool.close().then(closeNative, reject);
      };
      this.tagged(this.root, () => this.native.wait(behindEverything));
    });
    return this.closing;
  }

  finalizeAll() {
    this.tagged(this.root, () => {
      for (const statement of this.statements) statement.finalize();
      for (const prepared of this.cache.values()) prepared.finalize();
      for (const prepared of this.loose) prepared.finalize();
      for (const prepared of this.control.values()) prepared.finalize();
    });
    this.control.clear();
    this.statements.clear();
    this.cache.clear();
    this.newest = null;
    this.loose.clear();
  }
}

function asyncInSync() {
  return invalidState('asynchronous calls cannot run inside transactionSync(); use the *Sync methods');
}

module.exports = { Connection };
