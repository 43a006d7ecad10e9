'use strict';
// Prepared: one native Statement as the layer drives it. Each call method makes
// exactly one native call and answers through done(err, value).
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

// `method` of the native statement with `args` and the callback. Up to three
// numbers, strings or bigints go as arguments of their own, which bind the same
// positions as the array but spare the add-on reading the array's elements one
// by one (an element that is not such a value keeps the array, whose rules apply).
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

  // Makes the call `kind` (run, get, all) with `params`. Named parameters need the
  // statement's names: before its preparation has answered, the call is made in
  // its turn once it has (the native _then keeps its place in the queue).
  invoke(kind, where, params, rowMode, done) {
    if (!this.ready && isParameterObject(params)) {
      this.whenNamed(where, params, done, (args) => this[kind](done, args, rowMode));
      return;
    }
    this[kind](done, this.args(where, params), rowMode);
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

  run(done, args) {
    this.mode(this.rowMode, true);
    callNative(untraced.run, this.native, args, function (err, changes, lastInsertRowid) {
      if (err) return done(err);
      // 'number' mode and a rowid past 2^53: the statement ran (and committed),
      // only its answer cannot be given as a number.
      if (lastInsertRowid === undefined) return done(unsafeRowid(this.lastIDBigInt));
      return done(null, { changes, lastInsertRowid });
    });
  }

  get(done, args, rowMode) {
    this.mode(rowMode, true);
    callNative(untraced.get, this.native, args, done);
  }

  all(done, args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    callNative(untraced.all, this.native, args, done);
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

module.exports = { prepareQueued, prepareSync };
