'use strict';
// Tracing through diagnostics_channel: the TracingChannels "tarnwick:query" (every
// query call of both APIs) and "tarnwick:transaction" (db.transaction() and
// transactionSync() of the promise API), which APM tools and OpenTelemetry
// subscribe to. The context of an event is { database, sql, operation } (a
// transaction's: { database, operation: 'transaction', mode }), with `result` or
// `error` added as the call ends. Nothing is published while a channel has no
// subscriber: each traced method first reads `hasSubscribers` and, when it is
// false, only forwards the call.
//
// The promise layer traces its own calls (lib/promises/tracing.js); the native
// objects it drives are marked (`kLayer`) so that its work is not traced a second
// time as callback-API calls, and its hottest calls (a statement's run, get, all,
// fetch and their sync forms) skip the wrappers (`untraced`).

const diagnostics = require('node:diagnostics_channel');
const { AsyncLocalStorage } = require('node:async_hooks');

// A runtime whose TracingChannel has no `hasSubscribers` (Bun) gets one that asks
// its five channels, as Node's does.
function tracingChannel(name) {
  const channel = diagnostics.tracingChannel(name);
  if (typeof channel.hasSubscribers !== 'boolean') {
    Object.defineProperty(channel, 'hasSubscribers', {
      get() {
        return this.start.hasSubscribers || this.end.hasSubscribers || this.asyncStart.hasSubscribers ||
          this.asyncEnd.hasSubscribers || this.error.hasSubscribers;
      },
    });
  }
  return channel;
}

const query = tracingChannel('tarnwick:query');
const transaction = tracingChannel('tarnwick:transaction');

const kLayer = Symbol('tarnwick.layer');

// The callback Statement methods traced, and the sync ones (no callback: start and
// end around the call, error when it throws).
const STATEMENT_METHODS = ['run', 'get', 'all', 'each', 'fetch'];
const STATEMENT_SYNC = ['runSync', 'getSync', 'allSync'];

function queryContext(database, sql, operation) {
  return { database, sql, operation };
}

// The callback argument of a call: its last function; for each(), the completion
// (a single function there is the row callback, which is not the end).
function callbackAt(args, operation) {
  const last = args.length - 1;
  if (last < 0 || typeof args[last] !== 'function') return -1;
  if (operation === 'each' && !(last >= 1 && typeof args[last - 1] === 'function')) return -1;
  return last;
}

// As TracingChannel's traceCallback, except that the callback (with asyncStart,
// asyncEnd and error) runs in the caller's asynchronous context: the add-on's
// completions come from the event loop, outside it.
function traceCallbackCall(context, fn, self, args, at = callbackAt(args, context.operation)) {
  if (at === -1) return query.traceSync(fn, context, self, ...args);
  const callback = args[at];
  args[at] = AsyncLocalStorage.bind(function (err, result) {
    if (err) {
      context.error = err;
      query.error.publish(context);
    } else {
      context.result = result;
    }
    return query.asyncStart.runStores(context, () => {
      try {
        return Reflect.apply(callback, this, arguments);
      } finally {
        query.asyncEnd.publish(context);
      }
    }, this, ...arguments);
  });
  return query.start.runStores(context, () => {
    try {
      return Reflect.apply(fn, self, args);
    } catch (error) {
      context.error = error;
      query.error.publish(context);
      throw error;
    } finally {
      query.end.publish(context);
    }
  });
}

// The callback Statement's methods as the add-on defines them, for the promise
// layer, which traces its own calls (filled by traceCallbackApi).
const untraced = {};

function define(target, name, value) {
  Object.defineProperty(value, 'name', { value: name, configurable: true });
  Object.defineProperty(target, name, { value, writable: true, enumerable: false, configurable: true });
}

// The file each callback Database was opened with, and the Database of each
// Statement: recorded at construction (a subscriber may come later).
const files = new WeakMap();
const databases = new WeakMap();

function fileOf(db) {
  return db !== null && typeof db === 'object' ? files.get(db) : undefined;
}

// Wraps the callback API's query methods (Database exec, Statement run, get, all,
// each, fetch and the sync forms) and its preparation (new Statement()).
function traceCallbackApi(binding) {
  const NativeDatabase = binding.Database;
  binding.Database = new Proxy(NativeDatabase, {
    construct(target, args, newTarget) {
      const db = Reflect.construct(target, args, newTarget === binding.Database ? target : newTarget);
      files.set(db, args[0]);
      return db;
    },
  });
  const dbProto = NativeDatabase.prototype;
  const exec = dbProto.exec;
  // The untraced path only forwards `arguments` (no arguments object is made);
  // the traced one takes them as an array of its own.
  const tracedExec = function (...args) {
    return traceCallbackCall(queryContext(fileOf(this), args[0], 'exec'), exec, this, args);
  };
  define(dbProto, 'exec', function () {
    if (!query.hasSubscribers || this[kLayer] === true) return Reflect.apply(exec, this, arguments);
    return Reflect.apply(tracedExec, this, arguments);
  });
  const NativeStatement = binding.Statement;
  const proto = NativeStatement.prototype;
  for (const name of [...STATEMENT_METHODS, ...STATEMENT_SYNC]) {
    const method = proto[name];
    untraced[name] = method;
    const sync = STATEMENT_SYNC.includes(name);
    const traced = function (...args) {
      const context = queryContext(fileOf(databases.get(this)), this.sql, name);
      if (sync) return query.traceSync(method, context, this, ...args);
      return traceCallbackCall(context, method, this, args);
    };
    define(proto, name, function () {
      if (!query.hasSubscribers || this[kLayer] === true) return Reflect.apply(method, this, arguments);
      return Reflect.apply(traced, this, arguments);
    });
  }
  // new Statement(db, sql, callback?, sync?): the preparation.
  binding.Statement = new Proxy(NativeStatement, {
    construct(target, args, newTarget) {
      const db = args[0];
      const as = newTarget === binding.Statement ? target : newTarget;
      let statement;
      if (!query.hasSubscribers || (db !== null && typeof db === 'object' && db[kLayer] === true)) {
        statement = Reflect.construct(target, args, as);
        if (db !== null && typeof db === 'object' && db[kLayer] === true) statement[kLayer] = true;
      } else {
        const context = queryContext(fileOf(db), args[1], 'prepare');
        const make = function () { return Reflect.construct(target, arguments, as); };
        statement = typeof args[2] === 'function' && args[3] !== true
          ? traceCallbackCall(context, make, undefined, args, 2)
          : query.traceSync(make, context, undefined, ...args);
      }
      databases.set(statement, db);
      return statement;
    },
  });
}

module.exports = { query, transaction, kLayer, queryContext, traceCallbackApi, untraced };
