'use strict';
// The promise layer's side of tracing (lib/tracing.js): its query methods publish
// to "tarnwick:query" as tracePromise does (start and end around the call,
// asyncStart and asyncEnd when its Promise settles, error on a rejection), the
// *Sync forms as traceSync; db.transaction() and transactionSync() to
// "tarnwick:transaction". Without a subscriber a traced method costs one read of
// `hasSubscribers`.

const { query, transaction, queryContext } = require('../tracing.js');

function transactionContext(connection, options) {
  const mode = options !== null && typeof options === 'object' && typeof options.mode === 'string' ? options.mode : 'deferred';
  return { database: connection.filename, operation: 'transaction', mode };
}

// `method(sql, ...)` of db or tx (this[kBase] is { connection }), traced as `operation`.
function tracedQuery(operation, method, kBase, sync = false) {
  return function (sql) {
    if (!query.hasSubscribers) return Reflect.apply(method, this, arguments);
    const context = queryContext(this[kBase].connection.filename, sql, operation);
    if (sync) return query.traceSync(method, context, this, ...arguments);
    return query.tracePromise(method, context, this, ...arguments);
  };
}

// `method(...)` of a Statement (its SQL is `this.sql`), traced as `operation`.
function tracedStatement(operation, method, filenameOf, sync = false) {
  return function () {
    if (!query.hasSubscribers) return Reflect.apply(method, this, arguments);
    const context = queryContext(filenameOf(this), this.sql, operation);
    if (sync) return query.traceSync(method, context, this, ...arguments);
    return query.tracePromise(method, context, this, ...arguments);
  };
}

function tracedTransaction(method, kBase, sync = false) {
  return function (fn, options) {
    if (!transaction.hasSubscribers) return Reflect.apply(method, this, arguments);
    const context = transactionContext(this[kBase].connection, options);
    if (sync) return transaction.traceSync(method, context, this, ...arguments);
    return transaction.tracePromise(method, context, this, ...arguments);
  };
}

// One page of an iteration, from its iterator's next().
function tracedPage(iterator, fetch) {
  if (!query.hasSubscribers) return fetch.call(iterator);
  return query.tracePromise(fetch, queryContext(iterator.connection.filename, iterator.sql, 'iterate'), iterator);
}

module.exports = { tracedQuery, tracedStatement, tracedTransaction, tracedPage };
