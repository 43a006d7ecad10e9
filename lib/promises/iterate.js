'use strict';
// for await (const row of db.iterate(sql, params)) / stmt.iterate(params): rows
// read a page at a time with the statement's fetch, so memory stays flat however
// many rows there are. Each page is one call on the database: other calls may run
// between two pages. Leaving the loop early (break, return, throw) resets
// the statement (a statement of db.iterate() is finalized), natively at once when
// nothing else is in flight on the connection: a *Sync call right after the loop
// finds it idle.
//
// A plain iterator object rather than an async generator: a row already fetched
// costs one resolved Promise, not a generator resumption.
//
// An iterator dropped without finishing or return() would keep its statement
// active, and with it a read transaction (DROP TABLE locked, the WAL growing):
// once it is collected its statement is let go as return() would.
//
// Each page is one call, issued when next() needs it: a page asked for before
// db.close() is read (the first next() issues the statement's preparation and
// the first page at once, in the loop's place), a page asked for after it is
// refused like any call issued after a close ("The database is closing"), so a
// loop nobody finishes never holds the close. Inside a transaction a close
// waits for, the loop's pages are the transaction's and run to its end.

const { abortError, invalidState } = require('../errors.js');
const { tracedPage } = require('./tracing.js');

const PAGE_ROWS = 512;

// Held value: what close() would let go, without the iterator itself.
const abandoned = new FinalizationRegistry(({ connection, prepared, owned }) => {
  letGo(connection, prepared, owned, false);
});

// In the iteration's scope while it is in force (a loop left early inside a
// transaction lets go there, not after its end), else outside every hold.
function letGo(connection, prepared, owned, complete, scope = connection.root) {
  prepared.iterating = null;
  const where = scope.active && scope.refusal() === null ? scope : connection.root;
  if (owned) {
    connection.aside(where, () => prepared.finalize());
    connection.release(prepared);
  } else if (!complete) {
    connection.aside(where, () => prepared.reset());
  }
}
const DONE = Object.freeze({ value: undefined, done: true });

class RowIterator {
  // `acquire(scope)` → { prepared, owned }, issuing what it prepares in `scope`.
  constructor(connection, where, acquire, params, options, base, sql) {
    this.connection = connection;
    this.sql = sql;
    this.where = where;
    this.acquire = acquire;
    this.params = params;
    this.options = options;
    this.base = base;
    this.settings = null;  // read at the first next()
    this.prepared = null;
    this.owned = false;
    this.rows = [];
    this.index = 0;
    this.last = false;     // the last page has been fetched
    this.finished = false;
    this.busy = null;      // the next() that is fetching
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.busy !== null) return this.busy.then(() => this.next());
    if (this.finished) return Promise.resolve(DONE);
    const signal = this.settings !== null ? this.settings.signal : undefined;
    if (signal !== undefined && signal.aborted) return this.fail(abortError(signal));
    if (this.index < this.rows.length) return Promise.resolve({ value: this.rows[this.index++], done: false });
    if (this.last) {
      this.close(true);
      return Promise.resolve(DONE);
    }
    this.busy = tracedPage(this, this.fetch).then(
      () => { this.busy = null; },
      (error) => { this.busy = null; this.close(false); throw error; },
    );
    return this.busy.then(() => this.next());
  }

  // One page, issued in next() (no await before the call): a close issued after
  // that next() runs behind it.
  async fetch() {
    const first = this.settings === null;
    if (first) this.settings = this.connection.readIteration(this.where, this.params, this.options, this.base);
    const { scope, rowMode, signal } = this.settings;
    const page = await this.connection.call(scope, signal, first ? (done) => this.begin(done) : (done) => {
      this.prepared.fetch(done, PAGE_ROWS, undefined, rowMode);
    }, this.where);
    this.rows = page.rows;
    this.index = 0;
    this.last = page.done;
  }

  // The first page's call: takes the statement (db.iterate() prepares its own, in
  // the same call) and binds the loop's parameters.
  begin(done) {
    const { scope, rowMode, args } = this.settings;
    const connection = this.connection;
    const { prepared, owned } = this.acquire(scope);
    if (prepared.iterating !== null) throw invalidState(`${this.where}: the statement is already being iterated`);
    prepared.iterating = true;
    this.prepared = prepared;
    this.owned = owned;
    abandoned.register(this, { connection, prepared, owned }, this);
    prepared.first(done, PAGE_ROWS, this.where, args, rowMode);
  }

  fail(error) {
    this.close(false);
    return Promise.reject(error);
  }

  // Lets go of the statement: reset when it stopped early, finalized when the
  // iteration prepared it.
  close(complete) {
    if (this.finished && this.prepared === null) return;
    this.finished = true;
    this.rows = [];
    const prepared = this.prepared;
    this.prepared = null;
    if (prepared === null) return;
    abandoned.unregister(this);
    letGo(this.connection, prepared, this.owned, complete, this.settings.scope);
  }

  return(value) {
    if (this.busy !== null) {
      this.finished = true;
      return this.busy.then(() => this.close(false), () => {}).then(() => ({ value, done: true }));
    }
    this.close(false);
    return Promise.resolve({ value, done: true });
  }

  throw(error) {
    return this.return().then(() => Promise.reject(error));
  }
}

function iterate(connection, where, acquire, params, options, base, sql) {
  return new RowIterator(connection, where, acquire, params, options, base, sql);
}

module.exports = { iterate };
