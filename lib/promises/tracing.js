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

// `method` published on `channel`: contextOf(self, args) makes the event's context
// only when someone listens; `sync` forms are traced as traceSync.
function traced(channel, method, contextOf, sync = false) {
  return function () {
    if (!channel.hasSubscribers) return Reflect.apply(method, this, arguments);
    const context = contextOf(this, arguments);
    if (sync) return channel.traceSync(method, context, this, ...arguments);
    return channel.tracePromise(method, context, this, ...arguments);
  };
}

// `method(sql, ...)` of db or tx (this[kBase] is { connection }), traced as `operation`.
function tracedQuery(operation, method, kBase, sync = false) {
  return traced(query, method, (self, args) => queryContext(self[kBase].connection.filename, args[0], operation), sync);
}

// `method(...)` of a Statement (its SQL is `this.sql`), traced as `operation`.
function tracedStatement(operation, method, filenameOf, sync = false) {
  return traced(query, method, (self) => queryContext(filenameOf(self), self.sql, operation), sync);
}

function tracedTransaction(method, kBase, sync = false) {
  return traced(transaction, method, (self, args) => transactionContext(self[kBase].connection, args[1]), sync);
}

// One page of an iteration, from its iterator's next().
function tracedPage(iterator, fetch) {
  if (!query.hasSubscribers) return fetch.call(iterator);
  return query.tracePromise(fetch, queryContext(iterator.connection.filename, iterator.sql, 'iterate'), iterator);
}

module.exports = { tracedQuery, tracedStatement, tracedTransaction, tracedPage };
