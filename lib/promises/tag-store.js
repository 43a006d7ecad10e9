'use strict';
// db.createTagStore(maxSize?): get, all, iterate and run as template tags. The
// literal parts, joined with "?", are the SQL; the values are bound by position,
// never spliced into the text, so a value stays a value whatever it contains.
// The store keeps a bounded LRU of statements prepared from its texts. It is built
// on the layer's public calls only (db.prepare, the Statement calls, db.run/get/
// all/iterate), so its calls queue, join a transaction and go to a read pool's
// readers exactly as those do.
//
// Order: a tag issues its call at once. A text the store has not prepared yet (or
// whose statement is being iterated) runs through the database's own calls with
// SQL text while the store prepares its statement beside: waiting for that
// preparation first would let calls made later overtake this one.
//
// Eviction (a text beyond maxSize, clear()) finalizes a statement once the calls
// issued on it have settled and its iteration has ended: finalizing earlier would
// refuse the calls still waiting on it. db.close() finalizes every statement of
// the database, the store's too.

const { invalidArgType, invalidArgValue, readInteger } = require('../errors.js');

const DEFAULT_MAX_SIZE = 1000;
const MAX_SIZE = 0x7fffffff;
const kInternal = Symbol('tarnwick.tagStore');

// A call site passes the same frozen strings array each time: its SQL is looked
// up rather than joined again.
const texts = new WeakMap();

// The SQL of a tag's literal parts. Only a template strings array is taken: a tag
// called as a function with a string built at run time would be SQL text from
// values, the very thing the tags exist to prevent.
function sqlOf(where, strings) {
  const known = texts.get(strings);
  if (known !== undefined) return known;
  if (!Array.isArray(strings) || !Array.isArray(strings.raw)) {
    throw invalidArgType(where, 'strings', 'a template strings array (use it as a tag: sql.get`SELECT ...`)', strings);
  }
  for (const part of strings) {
    // A literal part with an invalid escape sequence (\u without digits) has no text.
    if (typeof part !== 'string') throw invalidArgValue(where, 'strings', 'has a literal part with an invalid escape sequence');
  }
  const sql = strings.join('?');
  if (Object.isFrozen(strings)) texts.set(strings, sql);
  return sql;
}

// One cached text.
class Entry {
  constructor() {
    this.statement = null;   // the Statement, once prepared
    this.users = 0;          // its preparation, its calls not yet settled, its open iteration
    this.iterating = false;  // an iteration holds the statement's position
    this.evicted = false;    // out of the cache: finalized once users is 0
  }
}

// The LRU of the store's statements; JavaScript thread only, as the whole layer.
class StatementCache {
  constructor(db, capacity) {
    this.db = db;
    this.capacity = capacity;
    this.entries = new Map();  // sql → Entry, least recently used first
    this.newest = null;        // the Entry last in `entries` (a repeated text needs no move)
  }

  // The entry whose statement can take a call of `sql` now, or null: the call then
  // goes through the database's own calls with SQL text. A new text starts its
  // preparation; `iteration` claims the statement's position too.
  use(sql, iteration) {
    const entry = this.entries.get(sql);
    if (entry === undefined) {
      this.prepare(sql);
      return null;
    }
    if (entry.statement !== null && entry.statement.finalized) {
      // Finalized by db.close(): the database's own call answers why.
      this.entries.delete(sql);
      return null;
    }
    if (this.newest !== entry) {
      this.entries.delete(sql);
      this.entries.set(sql, entry);
      this.newest = entry;
    }
    if (entry.statement === null || entry.iterating) return null;
    entry.users++;
    if (iteration) entry.iterating = true;
    return entry;
  }

  prepare(sql) {
    const entry = new Entry();
    this.entries.set(sql, entry);
    this.newest = entry;
    if (this.entries.size > this.capacity) this.evict(this.entries.keys().next().value);
    entry.users++;
    this.db.prepare(sql).then((statement) => {
      entry.statement = statement;
      this.release(entry);
    }, () => {
      // The call of this text fails with the same error; a later call tries again.
      entry.users--;
      if (this.entries.get(sql) === entry) this.entries.delete(sql);
    });
  }

  release(entry) {
    if (--entry.users === 0 && entry.evicted) entry.statement.finalize();
  }

  evict(sql) {
    const entry = this.entries.get(sql);
    this.entries.delete(sql);
    entry.evicted = true;
    if (entry.users === 0) entry.statement.finalize();
  }

  clear() {
    for (const sql of [...this.entries.keys()]) this.evict(sql);
  }
}

class TagStore {
  constructor(token, db, maxSize) {
    if (token !== kInternal) {
      const error = new TypeError('TagStore objects are made by db.createTagStore()');
      error.code = 'ERR_ILLEGAL_CONSTRUCTOR';
      throw error;
    }
    this.#cache = new StatementCache(db, maxSize === undefined ? DEFAULT_MAX_SIZE
      : readInteger('db.createTagStore()', 'maxSize', maxSize, 1, MAX_SIZE));
  }

  #cache;

  /** The database the store's statements belong to. */
  get db() {
    return this.#cache.db;
  }

  /** The most statements the store keeps. */
  get capacity() {
    return this.#cache.capacity;
  }

  /** The number of texts in the store now. */
  get size() {
    return this.#cache.entries.size;
  }

  /** Resolves with { changes, lastInsertRowid }. */
  run(strings, ...values) {
    return this.#call('sql.run()', 'run', strings, values);
  }

  /** Resolves with the first row, or undefined. */
  get(strings, ...values) {
    return this.#call('sql.get()', 'get', strings, values);
  }

  /** Resolves with an array of every row. */
  all(strings, ...values) {
    return this.#call('sql.all()', 'all', strings, values);
  }

  /** An async iterator over the rows, read a page at a time. */
  iterate(strings, ...values) {
    let sql;
    try {
      sql = sqlOf('sql.iterate()', strings);
    } catch (error) {
      return new TagIterator(this.#cache, null, values, error);
    }
    return new TagIterator(this.#cache, sql, values, null);
  }

  /** Empties the store; its statements are finalized once their calls have settled. */
  clear() {
    this.#cache.clear();
  }

  #call(where, kind, strings, values) {
    let sql;
    try {
      sql = sqlOf(where, strings);
    } catch (error) {
      return Promise.reject(error);
    }
    const cache = this.#cache;
    const entry = cache.use(sql, false);
    if (entry === null) return cache.db[kind](sql, values);
    const call = entry.statement[kind](values);
    const release = () => cache.release(entry);
    call.then(release, release);
    return call;
  }
}

// The iterator of sql.iterate: it takes the store's statement when the loop
// starts (or the database's own iteration when that statement is busy or not
// prepared yet), and gives it back when the loop ends.
class TagIterator {
  constructor(cache, sql, values, error) {
    this.#cache = cache;
    this.#sql = sql;
    this.#values = values;
    this.#error = error;
  }

  #cache;
  #sql;
  #values;
  #error;
  #inner = null;
  #entry = null;

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#inner === null) this.#start();
    if (this.#entry === null) return this.#inner.next();
    return this.#inner.next().then((step) => {
      if (step.done) this.#end();
      return step;
    }, (error) => {
      this.#end();
      throw error;
    });
  }

  return(value) {
    if (this.#inner === null) this.#inner = (async function* nothing() {})();
    const end = () => this.#end();
    const ending = this.#inner.return(value);
    ending.then(end, end);
    return ending;
  }

  throw(error) {
    return this.return().then(() => Promise.reject(error));
  }

  #start() {
    if (this.#error !== null) {
      const error = this.#error;
      this.#inner = (async function* failing() { throw error; })();
      return;
    }
    const cache = this.#cache;
    this.#entry = cache.use(this.#sql, true);
    this.#inner = this.#entry === null
      ? cache.db.iterate(this.#sql, this.#values)
      : this.#entry.statement.iterate(this.#values);
  }

  #end() {
    const entry = this.#entry;
    if (entry === null) return;
    this.#entry = null;
    entry.iterating = false;
    this.#cache.release(entry);
  }
}

function createTagStore(db, maxSize) {
  return new TagStore(kInternal, db, maxSize);
}

module.exports = { createTagStore };
