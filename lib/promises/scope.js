'use strict';
// Scope: where an operation of the layer runs. Every connection has a root scope;
// every running transaction (and savepoint) a scope of its own: a native hold on
// the connection (tag), so that only the calls of the transaction start while it
// runs and every other call waits in the connection's queue.
//
// A call made from inside a transaction's function joins that transaction even
// when it is issued through `db` rather than `tx` (the function's asynchronous
// context carries its scope), so `await db.run()` inside `db.transaction()` cannot
// wait for the transaction it is part of. A call through `tx` (or a statement
// prepared on it) carries the transaction's scope from wherever it is made. Any
// other call waits until the transaction has ended.

const { AsyncLocalStorage } = require('node:async_hooks');
const { abortError, invalidState } = require('../errors.js');

// The depths whose calls the add-on counts (Connection.answers): a transaction
// nested deeper answers its calls through the layer.
const ANSWER_SLOTS = 16;

const current = new AsyncLocalStorage();
let syncScope = null;  // the innermost synchronous transaction now running

class Scope {
  constructor(connection, parent, tag = 0) {
    this.connection = connection;
    this.parent = parent;
    this.depth = parent === null ? 0 : parent.depth + 1;
    this.tag = tag;           // the native hold of a transaction; 0 for the root
    this.active = true;
    this.running = false;     // its function has not settled yet (it may outlive an abort)
    this.abortSignal = null;  // set when the transaction was aborted
    this.sync = false;
    this.outstanding = 0;     // calls issued here, answered through the layer and not yet answered
    // Calls issued here that the add-on answers with its own Promise (a transaction
    // below ANSWER_SLOTS deep), less those that failed; those that succeeded are
    // counted by the add-on, from `answeredFrom` on (the root's are counted by
    // the connection instead).
    this.natives = 0;
    this.answeredFrom = parent === null || this.depth >= ANSWER_SLOTS ? 0 : connection.answers[this.depth];
    this.onIdle = null;       // called once nothing issued here is unanswered
    this.cancel = undefined;  // a transaction's abort (transaction.js)
  }

  // This scope is `other` or lies inside it.
  within(other) {
    for (let s = this; s !== null; s = s.parent) if (s === other) return true;
    return false;
  }

  // The reason work can no longer run here, or null. `issuedBefore`: a later call
  // of work begun before a close (a backup's step), which still runs.
  refusal(issuedBefore = false) {
    for (let s = this; s !== null; s = s.parent) {
      if (s.abortSignal !== null) return abortError(s.abortSignal);
    }
    if (!this.active) return invalidState('The transaction has already ended');
    // A transaction was issued before any close (a close waits for it): its own
    // work runs to its end.
    return this.connection.refusal(issuedBefore || this.parent !== null);
  }

  // Nothing issued here is unanswered.
  idle() {
    return this.outstanding === 0 && (this.natives === 0 || this.natives === this.connection.answers[this.depth] - this.answeredFrom);
  }

  // Calls back once nothing issued here is unanswered.
  whenIdle(callback) {
    if (this.idle()) return callback();
    const previous = this.onIdle;
    this.onIdle = previous === null ? callback : () => {
      previous();
      callback();
    };
    this.checkIdle();
    return undefined;
  }

  // A call answered through the layer settled.
  settled() {
    if (--this.outstanding === 0 && this.onIdle !== null) this.checkIdle();
  }

  // While a callback waits (onIdle): calls it when nothing is unanswered, else,
  // when only calls the add-on answers are, marks the count at which the add-on
  // calls this again (Connection.answers), so that their answers need no call.
  checkIdle() {
    if (this.onIdle === null) return;
    const answers = this.connection.answers;
    if (!this.idle()) {
      if (this.natives !== 0) answers[ANSWER_SLOTS + this.depth] = this.answeredFrom + this.natives;
      return;
    }
    if (this.natives !== 0) answers[ANSWER_SLOTS + this.depth] = 0;
    const onIdle = this.onIdle;
    this.onIdle = null;
    onIdle();
  }
}

// The scope an asynchronous call on `base` runs in: the innermost transaction of
// the caller's context (within `base`) that still holds the connection or still
// runs its function. A call from a function that outlived its transaction's abort
// is refused as the transaction's; one from a savepoint that ended joins the
// transaction around it (waiting for that would never end); work left behind by
// a transaction that ended runs outside it.
function asyncScope(base) {
  const store = current.getStore();
  if (store === undefined || !store.within(base)) return base;
  for (let s = store; s !== base; s = s.parent) {
    if (s.active || s.running) return s;
  }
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

module.exports = { ANSWER_SLOTS, Scope, asyncScope, syncScopeOf, runInScope, enterSync, leaveSync };
