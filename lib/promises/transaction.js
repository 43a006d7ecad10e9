'use strict';
// Transactions. A transaction is one call of its parent scope: a native hold on
// the connection (_hold), taken once everything issued before it has ended and
// kept from BEGIN to COMMIT/ROLLBACK, so every other call issued on the database
// waits in the connection's queue until it has ended, while the transaction's own
// calls (tagged with the hold) run. Nested transactions are SAVEPOINTs, holds
// inside holds.

const { Scope, runInScope, enterSync, leaveSync } = require('./scope.js');
const { abortError, ensureCode, invalidArgValue, invalidState, readEnum, readFunction } = require('../errors.js');
const { readOptions, readSignal } = require('./options.js');

const MODES = ['deferred', 'immediate', 'exclusive'];
const BEGIN = { deferred: 'BEGIN DEFERRED', immediate: 'BEGIN IMMEDIATE', exclusive: 'BEGIN EXCLUSIVE' };

// `beginsAtOnce`: the BEGIN takes no lock and touches no file (a deferred BEGIN, a
// SAVEPOINT), so it runs on this thread when the hold is granted instead of a
// round trip through the pool (see beginNow()).
function statements(depth, mode) {
  if (depth === 1) {
    return { begin: BEGIN[mode], beginsAtOnce: mode === 'deferred', commit: 'COMMIT', rollback: ['ROLLBACK'] };
  }
  const name = `tarnwick_savepoint_${depth}`;
  return {
    begin: `SAVEPOINT ${name}`,
    beginsAtOnce: true,
    commit: `RELEASE ${name}`,
    rollback: [`ROLLBACK TO ${name}`, `RELEASE ${name}`],
  };
}

// Runs the BEGIN of `sql`, callback(err) once it answered. One that takes no lock
// runs here and now where the connection allows it (the hold leaves it idle; no
// JavaScript collation, function or progress handler is registered), else through
// the pool as any other. One that failed here (the connection is inside a
// transaction begun on `db.native`) changed nothing: it runs again through the
// pool, which gives the failure its usual answer, after the hold's start.
function beginNow(connection, sql, exec, callback) {
  if (sql.beginsAtOnce) {
    let ran = false;
    try {
      ran = connection.native._execNow(sql.begin);
    } catch {
      // answered by the BEGIN through the pool
    }
    if (ran) return callback(null);
  }
  return exec(sql.begin, callback);
}

// SQLite ends a transaction itself after some failures (an interrupted write, a
// full disk): its ROLLBACK then finds none, which is the outcome it was after.
const ENDED = /no transaction is active|no such savepoint/;
const ROLLBACK_TRIES = 20;
const ROLLBACK_RETRY_MS = 5;

// Runs the ROLLBACK statements one by one, each until it succeeded (a busy or
// locked database is retried a few times); callback(null) once the transaction is
// gone, or callback(error) when it could not be ended.
function rollBack(exec, texts, callback, at = 0, tries = 0) {
  if (at === texts.length) return callback(null);
  return exec(texts[at], (err) => {
    if (!err || ENDED.test(err.message)) return rollBack(exec, texts, callback, at + 1, 0);
    if (tries + 1 >= ROLLBACK_TRIES) return callback(err);
    setTimeout(() => rollBack(exec, texts, callback, at, tries + 1), ROLLBACK_RETRY_MS).unref();
    return undefined;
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
  const native = connection.native;
  let scope = null;
  const inCaller = callerContext();
  // The hold: the transaction's place among the parent's calls.
  return connection.call(parent, signal, (done, call) => native._hold((err, tag) => {
    if (err) return done(err);
    call.enclosing = true;  // an error of fn's calls names the transaction's awaiting code too
    scope = new Scope(connection, parent, tag);
    connection.transactions.push(scope);
    return run(connection, scope, makeTx, fn, statements(scope.depth, mode), signal, call, done, inCaller);
  }));
}

// Runs the transaction in its hold; done(err, value) once it ended and the hold
// is released.
function run(connection, scope, makeTx, fn, sql, signal, call, done, inCaller) {
  const native = connection.native;
  const exec = (text, callback) => connection.tagged(scope, () => native.exec(text, callback));
  let begun = false;
  let settled = false;
  const release = (error, value) => {
    connection.transactions.splice(connection.transactions.indexOf(scope), 1);
    scope.active = false;
    if (native.open) {
      native._release(scope.tag);
      connection.released(scope.tag);
    }
    done(error, value);
  };
  const rollback = (error) => rollBack(exec, sql.rollback, (failure) => {
    if (failure === null) return release(error);
    // The transaction could not be ended: say so rather than leave it open
    // behind a call that reads as rolled back.
    failure.cause = error;
    return release(failure);
  });
  const end = (ok, value) => {
    if (scope.abortSignal !== null) {
      ok = false;
      value = abortError(scope.abortSignal);
    }
    scope.active = false;
    if (!ok) return rollback(value);
    return exec(sql.commit, (err) => {
      // A COMMIT that failed (a deferred constraint, a busy database) leaves the
      // transaction open: end it.
      if (err) rollback(err);
      else release(null, value);
    });
  };
  // Ends the transaction once its own calls have answered: when its function
  // settled, or at once when it was aborted (a function that never settles cannot
  // keep the database).
  const settle = (ok, value) => {
    if (settled) return;
    settled = true;
    scope.whenIdle(() => end(ok, value));
  };
  // The abort of the transaction (its own signal, or one of a transaction around
  // it) once it holds the connection.
  scope.cancel = (reason) => {
    abort(connection, scope, reason);
    if (begun) settle(false);
  };
  call.abortRunning = () => scope.cancel(signal);
  return beginNow(connection, sql, exec, (err) => {
    if (err) {
      scope.active = false;
      return release(err);
    }
    begun = true;
    if (scope.abortSignal !== null) return settle(false);
    return inCaller(() => {
      if (settled) return undefined;  // aborted meanwhile
      const tx = makeTx(scope);
      let result;
      // The function may outlive an abort of the transaction: its calls are refused
      // until it has settled.
      const ran = (ok, value) => {
        scope.running = false;
        connection.running--;
        settle(ok, value);
      };
      scope.running = true;
      connection.running++;
      try {
        result = runInScope(scope, () => fn(tx));
      } catch (error) {
        return ran(false, error);
      }
      return Promise.resolve(result).then((value) => ran(true, value), (error) => ran(false, error));
    });
  });
}

// The transaction's function runs in its caller's asynchronous context (its
// AsyncLocalStorage stores), not in that of the native answer to BEGIN: it starts
// from a reaction registered while the caller called, which runs in the caller's
// context (cheaper than a snapshot of it). inCaller(body) runs body there, a
// microtask later; a transaction that never begins never runs it.
function callerContext() {
  let enter;
  let body = null;
  new Promise((resolve) => { enter = resolve; }).then(() => body());
  return (fn) => {
    body = fn;
    enter();
  };
}

// Abort: everything issued in the transaction afterwards is refused, what waits
// in its hold is dropped (and rejects with the abort), what runs is cancelled
// until it has answered; savepoints inside it go the same way.
function abort(connection, scope, signal) {
  if (scope.abortSignal !== null) return;
  scope.abortSignal = signal;
  connection.drop(scope);
  if (scope.outstanding > 0) {
    connection.stop(1);
    scope.whenIdle(() => connection.stop(-1));
  }
  for (const inner of connection.transactions.slice()) {
    if (inner !== scope && inner.within(scope) && inner.cancel !== undefined) inner.cancel(signal);
  }
}

function transactionSync(connection, makeTx, where, base, fn, options) {
  const { mode } = readTransaction(where, fn, options, false);
  const parent = connection.checkSync(where, base);
  const native = connection.native;
  // A hold, granted at once on the idle connection: calls issued meanwhile from
  // outside (through `db`) wait for its end in the connection's queue.
  let tag = 0;
  let abandoned = false;
  connection.tagged(parent, () => native._hold((err, id) => {
    if (err) return;
    if (abandoned) native._release(id);
    else tag = id;
  }));
  if (tag === 0) {
    abandoned = true;
    throw invalidState(`${where}: other calls are running or waiting on this database; ` +
      'synchronous calls need it idle (await them first)');
  }
  const scope = new Scope(connection, parent, tag);
  scope.sync = true;
  const sql = statements(scope.depth, mode);
  connection.syncDepth++;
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
    connection.syncDepth--;
    native._release(tag);
    connection.released(tag);
  }
}

module.exports = { MODES, transaction, transactionSync };
