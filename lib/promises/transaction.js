'use strict';
// Transactions. A transaction is one job on its parent's lane: it holds that lane
// from BEGIN to COMMIT/ROLLBACK, so every other call issued through the layer on
// the database waits until it has ended, while the transaction's own calls run on
// a lane of its own. Nested transactions are SAVEPOINTs.

const { Scope, runInScope, enterSync, leaveSync } = require('./scope.js');
const { abortError, ensureCode, invalidArgValue, invalidState } = require('../errors.js');
const { readEnum, readFunction, readOptions, readSignal } = require('./options.js');

const MODES = ['deferred', 'immediate', 'exclusive'];
const BEGIN = { deferred: 'BEGIN DEFERRED', immediate: 'BEGIN IMMEDIATE', exclusive: 'BEGIN EXCLUSIVE' };

function statements(scope, mode) {
  if (scope.depth === 1) return { begin: BEGIN[mode], commit: 'COMMIT', rollback: ['ROLLBACK'] };
  const name = `tarnwick_savepoint_${scope.depth}`;
  return { begin: `SAVEPOINT ${name}`, commit: `RELEASE ${name}`, rollback: [`ROLLBACK TO ${name}`, `RELEASE ${name}`] };
}

function whenIdle(lane, callback) {
  if (lane.idle) return callback();
  lane.onIdle = () => {
    lane.onIdle = null;
    callback();
  };
}

// SQLite ends a transaction itself after some failures (an interrupted write, a
// full disk): its ROLLBACK then finds none, which is the outcome it was after.
const ENDED = /no transaction is active|no such savepoint/;
const ROLLBACK_TRIES = 20;
const ROLLBACK_RETRY_MS = 5;

// Runs the ROLLBACK statements one by one, each until it succeeded (a busy or
// locked database is retried a few times); callback(null) once the transaction is
// gone, or callback(error) when it could not be ended.
function rollBack(native, texts, callback, at = 0, tries = 0) {
  if (at === texts.length) return callback(null);
  native.exec(texts[at], (err) => {
    if (!err || ENDED.test(err.message)) return rollBack(native, texts, callback, at + 1, 0);
    if (tries + 1 >= ROLLBACK_TRIES || !native.open) return callback(err);
    setTimeout(() => rollBack(native, texts, callback, at, tries + 1), ROLLBACK_RETRY_MS).unref();
  });
}

function readTransaction(where, fn, options, withSignal) {
  readFunction(where, 'fn', fn);
  const known = withSignal ? ['mode', 'signal'] : ['mode'];
  const opts = readOptions(where, options, known);
  const mode = readEnum(where, 'options.mode', opts.mode, MODES, 'deferred');
  return { mode, signal: withSignal ? readSignal(where, opts.signal) : undefined };
}

function transaction(connection, makeTx, where, base, fn, options) {
  let mode;
  let signal;
  try {
    ({ mode, signal } = readTransaction(where, fn, options, true));
  } catch (error) {
    return Promise.reject(error);
  }
  const parent = connection.scopeFor(base);
  return connection.submit(parent, (job) => {
    const scope = new Scope(connection, parent);
    const native = connection.native;
    const sql = statements(scope, mode);
    let begun = false;
    let settled = false;
    const finish = (error, value) => job.lane.finish(job, error, value);
    const rollback = (error) => rollBack(native, sql.rollback, (failure) => {
      if (failure === null) return finish(error);
      // The transaction could not be ended: say so rather than leave it open
      // behind a call that reads as rolled back.
      failure.cause = error;
      finish(failure);
    });
    // Ends the transaction once its own lane is idle: when its function settled,
    // or at once when it was aborted (a function that never settles cannot keep
    // the database).
    const settle = (ok, value) => {
      if (settled) return;
      settled = true;
      whenIdle(scope.lane, () => end(ok, value));
    };
    job.childScope = scope;
    job.cancel = () => {
      scope.abort(job.signal);
      if (begun) settle(false);
    };
    const end = (ok, value) => {
      if (scope.abortSignal !== null) {
        ok = false;
        value = abortError(scope.abortSignal);
      }
      scope.active = false;
      if (!ok) return rollback(value);
      native.exec(sql.commit, (err) => {
        // A COMMIT that failed (a deferred constraint, a busy database) leaves the
        // transaction open: end it.
        if (err) rollback(err);
        else finish(null, value);
      });
    };
    native.exec(sql.begin, (err) => {
      if (err) {
        scope.active = false;
        return finish(err);
      }
      begun = true;
      if (scope.abortSignal !== null) return settle(false);
      const tx = makeTx(scope);
      let result;
      try {
        result = runInScope(scope, () => fn(tx));
      } catch (error) {
        return settle(false, error);
      }
      Promise.resolve(result).then((value) => settle(true, value), (error) => settle(false, error));
    });
  }, signal);
}

function transactionSync(connection, makeTx, where, base, fn, options) {
  const { mode } = readTransaction(where, fn, options, false);
  const parent = connection.checkSync(where, base);
  const scope = new Scope(connection, parent);
  scope.sync = true;
  const sql = statements(scope, mode);
  parent.lane.held++;
  const previous = enterSync(scope);
  try {
    connection.execSync(sql.begin);
    let result;
    try {
      result = fn(makeTx(scope));
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
        throw invalidArgValue(where, 'fn', 'must not return a Promise: use transaction() for asynchronous work');
      }
      connection.execSync(sql.commit);
    } catch (error) {
      for (const text of sql.rollback) {
        try {
          connection.execSync(text);
        } catch {
          // SQLite may have ended the transaction itself already
        }
      }
      throw ensureCode(error);
    }
    return result;
  } finally {
    scope.active = false;
    leaveSync(previous);
    parent.lane.held--;
    parent.lane.dispatch();
  }
}

function refuseAsyncInSync(scope) {
  return scope.sync ? invalidState('asynchronous calls cannot run inside transactionSync(); use the *Sync methods') : null;
}

module.exports = { MODES, transaction, transactionSync, refuseAsyncInSync };
