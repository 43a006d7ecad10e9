'use strict';
// Prepared: one native Statement as the layer drives it. Each call method makes
// exactly one native call and answers through done(err, value); invoke()'s calls
// (run, get, all) answer their Call through the lane of its scope (Lane below).
//
// The layer's get and run reset the statement after their step (the native
// _setRowMode switch), so a statement never holds a read or write transaction
// open between calls; get therefore always answers the first row for its
// parameters. Calls always pass parameters (possibly none), which restarts the
// statement, except the later pages of an iteration.

const { nameTable, nativeParams } = require('./params.js');
const { isParameterObject } = require('./options.js');
const { outOfRangeState } = require('../errors.js');
// The native methods themselves: the layer traced the call already.
const { untraced } = require('../tracing.js');

function noop() {}

function isScalar(value) {
  const type = typeof value;
  return type === 'number' || type === 'string' || type === 'bigint';
}

// `method` of the native statement with `args` and the callback (undefined for
// the calls answering a promise, which the add-on does not read as a parameter).
// Up to three numbers, strings or bigints go as arguments of their own, which bind
// the same positions as the array but spare the add-on reading the array's
// elements one by one (an element that is not such a value keeps the array, whose
// rules apply).
function callNative(method, native, args, callback) {
  if (Array.isArray(args)) {
    switch (args.length) {
      case 1:
        if (isScalar(args[0])) return method.call(native, args[0], callback);
        break;
      case 2:
        if (isScalar(args[0]) && isScalar(args[1])) return method.call(native, args[0], args[1], callback);
        break;
      case 3:
        if (isScalar(args[0]) && isScalar(args[1]) && isScalar(args[2])) {
          return method.call(native, args[0], args[1], args[2], callback);
        }
        break;
      default:
    }
  }
  return method.call(native, args, callback);
}

function unsafeRowid(rowid) {
  return outOfRangeState(`The last insert rowid ${rowid} is outside the range of safe integers; ` +
    "the statement ran. Open the database with { integers: 'bigint' } or 'mixed' to read it");
}

// The bracket of dropHold(): the scope whose hold is being dropped, the lanes
// whose calls it failed, and its answers in their order (pairs: lane or call,
// error).
let dropping = null;

// A lane: the calls of one Prepared issued in one scope through invoke(), oldest
// first, with the two callbacks they all pass. The native statement answers the
// calls of one hold in the order they were issued, so an answer is the oldest
// call's: the add-on keeps one reference for a lane's callback instead of one
// per call (it shares the reference of consecutive calls that pass the same
// function), and the call needs no closure of its own. Two answers come out of
// that order, and both are known: a refusal given while the call is being issued
// (a closed connection) is that call's (`issuing`), and the calls that a dropped
// hold fails at once, while earlier ones still run, are the newest of their lane
// (they had not started; dropHold()). The answers of another hold, failed when it
// ends while this one waits, reach that hold's own lane. JavaScript thread.
class Lane {
  constructor(prepared, scope) {
    this.prepared = prepared;
    this.scope = scope;
    this.calls = [];      // the calls issued and not answered: calls[head] to calls[tail - 1]
    this.head = 0;
    this.tail = 0;
    this.issuing = null;  // the call being issued now
    this.dropped = 0;     // answers of the hold's drop (dropHold) not given yet
    // 'number' mode and a rowid past 2^53: the statement ran (and committed), only
    // its answer cannot be given as a number.
    this.run = (err, changes, lastInsertRowid) => {
      if (this.takesDrop(err)) return;
      const call = this.next();
      if (err) call.finish(err, undefined, true);
      else if (lastInsertRowid === undefined) call.finish(unsafeRowid(this.prepared.native.lastIDBigInt), undefined, true);
      else call.finish(null, { changes, lastInsertRowid }, true);
    };
    this.value = (err, value) => {
      if (this.takesDrop(err)) return;
      this.next().finish(err, value, true);
    };
  }

  idle() {
    return this.head === this.tail && this.issuing === null;
  }

  // Issues `call` with the lane's callback of `kind`.
  issue(call, kind, args, rowMode) {
    this.issuing = call;
    try {
      this.prepared.call(kind, kind === 'run' ? this.run : this.value, args, rowMode);
    } catch (error) {
      this.issuing = null;
      throw error;
    }
    // Not answered while it was issued (the answer takes `issuing`).
    if (this.issuing === call) {
      this.issuing = null;
      this.calls[this.tail++] = call;
    }
  }

  // The call the answer arriving now is for. The array keeps its length while
  // the lane runs empty and fills again (no new backing store per call).
  next() {
    const issuing = this.issuing;
    if (issuing !== null) {
      this.issuing = null;
      return issuing;
    }
    const calls = this.calls;
    const head = this.head;
    const call = calls[head];
    calls[head] = undefined;
    if (head + 1 === this.tail) {
      this.head = 0;
      this.tail = 0;
      if (calls.length > 1024) this.calls = [];  // after a burst
    } else if (head >= 1023 && head * 2 >= this.tail) {
      // A lane that never runs empty (calls kept in flight) drops its answered
      // front now and then instead of growing.
      calls.copyWithin(0, head + 1, this.tail);
      this.tail -= head + 1;
      calls.fill(undefined, this.tail);
      this.head = 0;
    } else {
      this.head = head + 1;
    }
    return call;
  }

  // An answer of the drop of this lane's hold: its call is known once the drop
  // has returned.
  takesDrop(err) {
    if (dropping === null || dropping.scope !== this.scope || !err || this.issuing !== null) return false;
    if (this.dropped++ === 0) dropping.lanes.push(this);
    dropping.answers.push(this, err);
    return true;
  }

  // The calls of its dropped answers, oldest first.
  takeDropped() {
    const count = Math.min(this.dropped, this.tail - this.head);
    this.dropped = 0;
    const failed = this.calls.slice(this.tail - count, this.tail);
    this.calls.fill(undefined, this.tail - count, this.tail);
    this.tail -= count;
    if (this.head === this.tail) {
      this.head = 0;
      this.tail = 0;
    }
    return failed;
  }
}

// For Call.finish: an answer of the drop of its scope's hold waits for the drop
// to return, so that the failed calls settle in the order they were issued.
function deferredByDrop(call, err) {
  if (dropping === null || dropping.scope !== call.scope || !err) return false;
  dropping.answers.push(call, err);
  return true;
}

// For a call answered by the add-on's Promise (Connection.answerFailed): an
// answer of the drop of its scope's hold opens its rejection once the drop has
// returned, in its place among the others.
function droppedAnswer(scope, open) {
  if (dropping === null || dropping.scope !== scope) return false;
  dropping.answers.push(open, null);
  return true;
}

// Drops the hold of `scope` (the native _drop: the calls waiting in it fail at
// once, in the order they were issued), then settles them in that order: a
// lane's answer goes to the oldest of its calls the drop failed.
function dropHold(native, scope) {
  const outer = dropping;
  const bracket = { scope, lanes: [], answers: [] };
  dropping = bracket;
  try {
    native._drop(scope.tag);
  } finally {
    dropping = outer;
  }
  const failed = new Map(bracket.lanes.map((lane) => [lane, lane.takeDropped()]));
  const answers = bracket.answers;
  for (let i = 0; i < answers.length; i += 2) {
    const who = answers[i];
    if (typeof who === 'function') {
      who();
      continue;
    }
    const call = who instanceof Lane ? failed.get(who).shift() : who;
    if (call !== undefined) call.finish(answers[i + 1], undefined, true);
  }
}

class Prepared {
  // `native` is prepared already (ready) or its preparation is queued.
  constructor(native, ready, tag = 0) {
    this.native = native;
    this.ready = ready;      // the preparation succeeded: the statement's names are known
    this.error = null;       // why the preparation failed
    this.tag = tag;          // the hold its preparation was issued in
    this.table = null;
    this.rowMode = 'object';
    this.resetAfterStep = false;
    this.iterating = null;  // an iteration owns the statement's position (true), or null
    this.finalized = false;  // by the layer (the getter of the add-on costs a native call)
    this.lane = null;        // the lane of the scope of the latest call
    this.lanes = null;       // lanes of other scopes with calls unanswered, or null
    this.onFailure = null;   // the native statement's _promiseFailure (answered())
  }

  // The lane of `scope`'s calls. A lane whose calls are all answered is let go
  // when another scope's call comes.
  laneFor(scope) {
    const lane = this.lane;
    if (lane !== null && lane.scope === scope) return lane;
    return this.otherLane(scope);
  }

  otherLane(scope) {
    let found = null;
    const kept = [];
    if (this.lane !== null && !this.lane.idle()) kept.push(this.lane);
    if (this.lanes !== null) {
      for (const lane of this.lanes) {
        if (lane.scope === scope) found = lane;
        else if (!lane.idle()) kept.push(lane);
      }
    }
    this.lanes = kept.length === 0 ? null : kept;
    this.lane = found !== null ? found : new Lane(this, scope);
    return this.lane;
  }

  // The parameters of an asynchronous call as the add-on takes them. One plain
  // value goes as it is (the add-on reads it as the first position): no array.
  args(where, params) {
    const type = typeof params;
    if (type === 'number' || type === 'string' || type === 'bigint' || Array.isArray(params)) return params;
    return this.params(where, params);
  }

  params(where, params) {
    if (params === undefined || params === null || Array.isArray(params)) return nativeParams(where, params);
    if (this.table === null) this.table = nameTable(this.native.parameterNames);
    return nativeParams(where, params, this.table, this.native.parameterNames);
  }

  // Makes the call `kind` (run, get, all) with `params` for `call` (connection.js),
  // answered through its scope's lane. Named parameters need the statement's
  // names: before its preparation has answered, the call is made in its turn once
  // it has (the native _then keeps its place in the queue), with a callback of its
  // own (it is issued after calls that follow it in the lane).
  invoke(kind, where, params, rowMode, call) {
    const unready = !this.ready && isParameterObject(params);
    // A call with a signal may be withdrawn: its refusal comes when it would have
    // started, out of the lane's order. It too has a callback of its own.
    if (!unready && call.signal === undefined) {
      this.laneFor(call.scope).issue(call, kind, this.args(where, params), rowMode);
      return;
    }
    const done = (err, value) => call.finish(err, value, true);
    if (unready) this.whenNamed(where, params, done, (args) => this[kind](done, args, rowMode));
    else this[kind](done, this.args(where, params), rowMode);
  }

  // Issues run, get or all (`kind`) answered by the add-on's Promise, which this
  // returns; a failure goes to `onFailure` (Connection.answered). A run resolves
  // with { changes, lastInsertRowid }.
  answered(kind, args, rowMode, onFailure) {
    const native = this.native;
    if (this.onFailure !== onFailure) {
      Object.defineProperty(native, '_promiseFailure', { value: onFailure, configurable: true });
      this.onFailure = onFailure;
    }
    this.modeFor(kind, rowMode);
    const method = kind === 'run' ? native._runPromise : kind === 'get' ? native._getPromise : native._allPromise;
    return callNative(method, native, args, undefined);
  }

  // Issues `kind` with `callback` as the native statement answers it.
  call(kind, callback, args, rowMode) {
    this.modeFor(kind, rowMode);
    callNative(untraced[kind], this.native, args, callback);
  }

  // Sets the native mode call `kind` (run, get or all) runs in: a run keeps the
  // statement's row mode; run and get reset after their step.
  modeFor(kind, rowMode) {
    if (kind === 'run') this.mode(this.rowMode, true);
    else if (kind === 'get') this.mode(rowMode, true);
    else this.mode(rowMode, this.resetAfterStep);
  }

  // The first page of an iteration, binding `params` as invoke() does.
  first(done, count, where, params, rowMode) {
    if (!this.ready && isParameterObject(params)) {
      this.whenNamed(where, params, done, (args) => this.fetch(done, count, args, rowMode));
      return;
    }
    this.fetch(done, count, this.params(where, params), rowMode);
  }

  // issue(args) with the named `params` bound once the preparation has answered,
  // in the call's place in the queue; done(err) when it failed or they do not fit.
  whenNamed(where, params, done, issue) {
    this.native._then((err) => {
      if (err) return done(this.error !== null ? this.error : err);
      let args;
      try {
        args = this.params(where, params);
      } catch (error) {
        return done(error);
      }
      return issue(args);
    });
  }

  // The native statement knows its calls are the layer's (promiseCalls, set with
  // every mode): its runs answer their changes and lastID as arguments of the
  // callback, and a batch's members complete in one callback scope.
  mode(rowMode, resetAfterStep) {
    if (rowMode !== this.rowMode || resetAfterStep !== this.resetAfterStep) {
      this.native._setRowMode(rowMode, resetAfterStep, true);
      this.rowMode = rowMode;
      this.resetAfterStep = resetAfterStep;
    }
  }

  // The same calls with a callback of their own.
  run(done, args) {
    this.call('run', function (err, changes, lastInsertRowid) {
      if (err) return done(err);
      // 'number' mode and a rowid past 2^53: the statement ran (and committed),
      // only its answer cannot be given as a number.
      if (lastInsertRowid === undefined) return done(unsafeRowid(this.lastIDBigInt));
      return done(null, { changes, lastInsertRowid });
    }, args);
  }

  get(done, args, rowMode) {
    this.call('get', done, args, rowMode);
  }

  all(done, args, rowMode) {
    this.call('all', done, args, rowMode);
  }

  // One page of an iteration: the first page binds `args`, later ones (args
  // undefined) continue. Answers { rows, done }.
  fetch(done, count, args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    const callback = (err, rows, last) => done(err, err ? undefined : { rows, done: last });
    if (args === undefined) untraced.fetch.call(this.native, count, callback);
    else untraced.fetch.call(this.native, count, args, callback);
  }

  // Synchronous calls: the options argument goes last so that it is never read
  // as a parameter object.
  getSync(args, rowMode) {
    this.mode(rowMode, true);
    return untraced.getSync.call(this.native, args, { rowMode });
  }

  allSync(args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    return untraced.allSync.call(this.native, args, { rowMode });
  }

  runSync(args) {
    this.mode(this.rowMode, true);
    const native = untraced.runSync.call(this.native, args);
    return { changes: native.changes, lastInsertRowid: native.lastID };
  }

  // Lets go of the statement's position (leaving an iteration early).
  reset() {
    if (!this.finalized) this.native.reset(noop);
  }

  finalize() {
    if (this.finalized) return;
    this.finalized = true;
    this.native.finalize(noop);
  }
}

// Queues the preparation of `sql`; the Prepared is usable at once (its calls wait
// for the preparation in the connection's queue). onPrepared(err) when it answered.
// `single`: the caller's SQL, which must be one statement that does not control a
// transaction (single.js); otherwise the preparation fails and nothing runs.
function prepareQueued(binding, native, sql, tag, onPrepared, single = false) {
  let prepared = null;
  let early;  // a refusal answered from inside the constructor (a closed connection)
  const answer = (err) => {
    if (err) prepared.error = err;
    else prepared.ready = true;
    if (onPrepared !== undefined) onPrepared(err, prepared);
  };
  const statement = new binding.Statement(native, sql, (err) => {
    if (prepared === null) early = err;
    else answer(err);
  }, false, single);
  prepared = new Prepared(statement, false, tag);
  if (early !== undefined) answer(early);
  return prepared;
}

function prepareSync(binding, native, sql, single = false) {
  return new Prepared(new binding.Statement(native, sql, undefined, true, single), true);
}

module.exports = { prepareQueued, prepareSync, dropHold, deferredByDrop, droppedAnswer, unsafeRowid };
