'use strict';
// Scope: where an operation of the layer runs. Every connection has a root scope;
// every running transaction (and savepoint) a scope of its own whose lane runs the
// transaction's work while the parent's lane is held by the transaction.
//
// A call made from inside a transaction's function joins that transaction even
// when it is issued through `db` rather than `tx` (the function's asynchronous
// context carries its scope), so `await db.run()` inside `db.transaction()` cannot
// wait for the transaction it is part of. A call from anywhere else waits on the
// root lane until the transaction has ended.

const { AsyncLocalStorage } = require('node:async_hooks');
const { Lane } = require('./lane.js');
const { abortError, invalidState } = require('../errors.js');

const current = new AsyncLocalStorage();
let syncScope = null;  // the innermost synchronous transaction now running

class Scope {
  constructor(connection, parent) {
    this.connection = connection;
    this.parent = parent;
    this.depth = parent === null ? 0 : parent.depth + 1;
    this.lane = new Lane((on) => connection.cancelRunning(on));
    this.active = true;
    this.abortSignal = null;  // set when the transaction was aborted
    this.sync = false;
  }

  // This scope is `other` or lies inside it.
  within(other) {
    for (let s = this; s !== null; s = s.parent) if (s === other) return true;
    return false;
  }

  // The reason work can no longer run here, or null.
  refusal(late = false) {
    for (let s = this; s !== null; s = s.parent) {
      if (s.abortSignal !== null) return abortError(s.abortSignal);
    }
    if (!this.active) return invalidState('The transaction has already ended');
    // A transaction was issued before any close (a close waits for it): its own
    // work runs to its end.
    return this.connection.refusal(late || this.parent !== null);
  }

  // Abort: interrupt the work running in this scope (or in a savepoint inside it);
  // everything issued here afterwards is refused.
  abort(signal) {
    this.abortSignal = signal;
    const job = this.lane.running;
    if (job === null || job.aborted) return;
    if (job.signal === undefined) job.signal = signal;
    job.lane.abort(job);  // a savepoint's job aborts its own scope in turn
  }
}

// The scope an asynchronous call on `base` runs in.
function asyncScope(base) {
  const store = current.getStore();
  if (store !== undefined && store.active && store.within(base)) return store;
  return base;
}

// The scope a synchronous call on `base` runs in.
function syncScopeOf(base) {
  if (syncScope !== null && syncScope.active && syncScope.within(base)) return syncScope;
  return asyncScope(base);
}

function runInScope(scope, fn) {
  return current.run(scope, fn);
}

function enterSync(scope) {
  const previous = syncScope;
  syncScope = scope;
  return previous;
}

function leaveSync(previous) {
  syncScope = previous;
}

module.exports = { Scope, asyncScope, syncScopeOf, runInScope, enterSync, leaveSync };
