'use strict';
// ReadPool: read-only connections beside the writer of a WAL database
// (`open(file, { readers: N })`). A query that only reads, issued outside a
// transaction, runs on the least busy reader; everything else, and everything
// inside a transaction, runs on the writer. WAL lets the readers read while the
// writer writes; each read starts from the last committed state, so a read issued
// after an awaited write sees that write.
//
// The route is decided per SQL text: the writer answers it the first time (it
// prepares the statement and learns whether it only reads); later calls of a text
// that reads go to a reader, whose own statement cache prepares its copy. Each
// reader orders its own calls as every connection does; calls of different
// statements run side by side there. Aborting a running read does not cancel the
// reader (that would stop the other reads too): the read completes as it would have.

const { Connection } = require('./connection.js');

// sqlite3_stmt_readonly is also true for BEGIN, COMMIT, SAVEPOINT, ATTACH, DETACH
// and for pragmas that change the connection: those must stay on the writer.
// Only queries go to the readers.
// SQL texts whose route is remembered at most; the oldest is forgotten first (and
// learnt again from the writer when it comes back).
const MAX_ROUTES = 1024;

const QUERY = /^(?:\s|--[^\n]*(?:\n|$)|\/\*[\s\S]*?\*\/)*(?:SELECT|WITH|VALUES)\b/i;

class ReadPool {
  constructor(readers) {
    this.readers = readers;    // Connections, open
    this.reads = new Map();    // SQL text → true when it is a query that only reads (bounded)
  }

  // Learns the route of `sql` from a statement the writer prepared.
  learn(sql, native) {
    if (this.reads.has(sql)) return;
    if (this.reads.size >= MAX_ROUTES) this.reads.delete(this.reads.keys().next().value);
    this.reads.set(sql, native.readonly === true && QUERY.test(sql));
  }

  // The reader for `sql` issued on `scope` of the writer, or null for the writer.
  route(writer, scope, sql) {
    if (scope !== writer.root || this.reads.get(sql) !== true) return null;
    let best = null;
    for (const reader of this.readers) {
      if (reader.state !== 'open') continue;
      if (best === null || reader.inFlight < best.inFlight) best = reader;
    }
    return best;
  }

  // Applies a registration (function, collation, ...) to every reader too.
  register(name, args) {
    for (const reader of this.readers) reader.native[name](...args);
  }

  close() {
    return Promise.all(this.readers.map((reader) => reader.close()));
  }
}

// Opens `count` read-only connections to `filename` with the writer's settings;
// calls back with (err, pool). A database that is not in WAL mode (or in memory)
// gets no readers: calls back with (null, null).
// The writer's probe runs in its opening hold `hold`.
function openReadPool(binding, writer, filename, settings, count, hold, callback) {
  const inMemory = filename === '' || filename === ':memory:' || (settings.mode & binding.OPEN_MEMORY) !== 0 ||
    /^file:.*[?&]mode=memory(&|$)/.test(filename);
  if (count === 0 || inMemory) return callback(null, null);
  let failed = false;
  const probe = writer.tagged(hold, () => new binding.Statement(writer.native, 'PRAGMA journal_mode', (err) => {
    if (err) {
      failed = true;
      callback(err);
    }
  }));
  writer.tagged(hold, () => probe.get((err, row) => writer.tagged(hold, () => probe.finalize(() => {
      if (failed) return undefined;
      if (err) return callback(err);
      if (row === undefined || String(row.journal_mode).toLowerCase() !== 'wal') return callback(null, null);
      const mode = binding.OPEN_FULLMUTEX | binding.OPEN_READONLY | (settings.mode & binding.OPEN_URI);
      const readers = [];
      let left = count;
      let failure = null;
      const opened = (err) => {
        if (err && failure === null) failure = err;
        if (--left > 0) return;
        if (failure !== null) {
          let closing = readers.length;
          if (closing === 0) return callback(failure);
          for (const reader of readers) reader.native.close(() => { if (--closing === 0) callback(failure); });
          return;
        }
        callback(null, new ReadPool(readers));
      };
      for (let i = 0; i < count; i++) {
        const native = new binding.Database(filename, mode, (err) => {
          if (err) return opened(err);
          const reader = new Connection(binding, native, false);
          try {
            if (settings.integers !== 'number') native.configure('integerMode', settings.integers);
            if (settings.busyTimeout !== undefined) native.configure('busyTimeout', settings.busyTimeout);
          } catch (error) {
            readers.push(reader);
            return opened(error);
          }
          readers.push(reader);
          // Per-connection settings (open's `setup`) apply to every reader too.
          const ready = (err) => {
            if (err) return opened(err);
            reader.state = 'open';
            opened(null);
          };
          if (settings.setup !== undefined && settings.setup.trim() !== '') native.exec(settings.setup, ready);
          else ready(null);
        });
      }
      return undefined;
    }))));
  return undefined;
}

module.exports = { openReadPool, MAX_ROUTES };
