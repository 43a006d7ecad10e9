'use strict';
// Prepared: one native Statement as the layer drives it. Each function runs inside
// a lane job and ends it with lane.finish(job, err, value).
//
// The layer's get and run reset the statement after their step (the native
// _setRowMode switch), so a statement never holds a read or write transaction
// open between calls; get therefore always answers the first row for its
// parameters. Calls always pass parameters (possibly none), which restarts the
// statement, except the later pages of an iteration.

const { nameTable, nativeParams } = require('./params.js');
const { outOfRangeState } = require('../errors.js');

function noop() {}

function unsafeRowid(rowid) {
  return outOfRangeState(`The last insert rowid ${rowid} is outside the range of safe integers; ` +
    "the statement ran. Open the database with { integers: 'bigint' } or 'mixed' to read it");
}

class Prepared {
  constructor(native) {
    this.native = native;
    this.table = null;
    this.rowMode = 'object';
    this.resetAfterStep = false;
    this.iterating = null;  // an iteration owns the statement's position (true), or null
    this.finalized = false;  // by the layer (the getter of the add-on costs a native call)
    this.keys = null;
  }

  // The key of this statement's calls of one kind and row mode: a lane runs
  // consecutive calls of one key as a train (lane.js). A run ignores the row mode.
  trainKey(kind, rowMode) {
    if (this.keys === null) this.keys = { run: {}, get: {}, all: {}, getArray: {}, allArray: {} };
    if (kind === 'run' || rowMode !== 'array') return this.keys[kind];
    return kind === 'get' ? this.keys.getArray : this.keys.allArray;
  }

  params(where, params) {
    if (params === undefined || params === null || Array.isArray(params)) return nativeParams(where, params);
    if (this.table === null) this.table = nameTable(this.native.parameterNames);
    return nativeParams(where, params, this.table, this.native.parameterNames);
  }

  mode(rowMode, resetAfterStep) {
    if (rowMode !== this.rowMode || resetAfterStep !== this.resetAfterStep) {
      this.native._setRowMode(rowMode, resetAfterStep);
      this.rowMode = rowMode;
      this.resetAfterStep = resetAfterStep;
    }
  }

  run(job, args) {
    this.mode(this.rowMode, true);
    const lane = job.lane;
    this.native.run(args, function (err) {
      if (err) return lane.finish(job, err);
      let lastInsertRowid;
      try {
        lastInsertRowid = this.lastID;
      } catch {
        // 'number' mode and a rowid past 2^53: the statement ran (and committed),
        // only its answer cannot be given as a number.
        return lane.finish(job, unsafeRowid(this.lastIDBigInt));
      }
      lane.finish(job, null, { changes: this.changes, lastInsertRowid });
    });
  }

  get(job, args, rowMode) {
    this.mode(rowMode, true);
    const lane = job.lane;
    this.native.get(args, (err, row) => lane.finish(job, err, row));
  }

  all(job, args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    const lane = job.lane;
    this.native.all(args, (err, rows) => lane.finish(job, err, rows));
  }

  // One page of an iteration: the first page binds `args`, later ones (args
  // undefined) continue. Answers { rows, done }.
  fetch(job, count, args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    const lane = job.lane;
    const callback = (err, rows, done) => lane.finish(job, err, err ? undefined : { rows, done });
    if (args === undefined) this.native.fetch(count, callback);
    else this.native.fetch(count, args, callback);
  }

  // Synchronous calls: the options argument goes last so that it is never read
  // as a parameter object.
  getSync(args, rowMode) {
    this.mode(rowMode, true);
    return this.native.getSync(args, { rowMode });
  }

  allSync(args, rowMode) {
    this.mode(rowMode, this.resetAfterStep);
    return this.native.allSync(args, { rowMode });
  }

  runSync(args) {
    this.mode(this.rowMode, true);
    const native = this.native.runSync(args);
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

// Prepares `sql` on the native connection; callback(err, prepared).
function prepare(binding, native, sql, callback) {
  const statement = new binding.Statement(native, sql, (err) => {
    callback(err, err ? undefined : new Prepared(statement));
  });
}

function prepareSync(binding, native, sql) {
  return new Prepared(new binding.Statement(native, sql, undefined, true));
}

module.exports = { Prepared, prepare, prepareSync };
