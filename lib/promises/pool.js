'use strict';
// ReadPool: read-only connections beside the writer of a WAL database
// (`open(file, { readers: N })`). A read goes to a reader only where the reader
// answers it as the writer would; everything else runs on the writer. WAL lets
// the readers read while the writer writes; each read starts from the last
// committed state, so a read issued after an awaited write sees that write.
//
// The rule, in order:
// - Only get and all of a query (SELECT, WITH or VALUES) that the writer
//   prepared as read-only and that reads nothing of the connection itself
//   (last_insert_rowid(), changes(), total_changes(), pragma_* functions, temp
//   objects) may go to a reader; the route is learnt per SQL text, the first call
//   of a text running on the writer. run answers the connection's change
//   counters, so it stays on the writer. Inside a transaction everything runs on
//   the writer.
// - Nothing goes to a reader while the writer may hold state the readers lack:
//   temp objects (tables, views, triggers), attached databases or an open
//   transaction. A statement that may make such state (its text names TEMP,
//   ATTACH, BEGIN or SAVEPOINT) stops the routing; once it may be gone again (the
//   writer ran a statement naming COMMIT, END, ROLLBACK, RELEASE, DROP or
//   DETACH), the next read first asks the writer natively, in its queue, and the
//   routing resumes when none is left. (State that ends otherwise, a transaction
//   rolled back by a failing statement, keeps the reads on the writer until one
//   of those runs: slower, never wrong.)
// - On one CPU (the affinity mask and the cgroup quota, as the add-on counts
//   them) a read goes to a reader only while the writer runs a transaction; else
//   the writer answers it, which costs less there and answers the same: outside a
//   transaction the writer holds only what was committed.
// - Nothing goes to a reader again, until close, once the writer has state that
//   cannot be asked about: a PRAGMA that sets anything but the few settings that
//   change no query's answer (TUNING), an extension loaded, a connection option
//   set (dbConfig), or a deserialized image.
// Registrations (function, collation, table, authorizer, ...) are applied to every
// reader in step with the writer, those made before the pool is open included.
// Work issued directly on `db.native` is not seen by this rule.
//
// Each reader orders its own calls as every connection does; calls of different
// statements run side by side there. An aborted read stops alone on its reader
// (connection.js).

const { Connection } = require('./connection.js');

// SQL texts whose route and effect are remembered at most; the oldest is
// forgotten first (and learnt again when it comes back).
const MAX_ROUTES = 1024;

const QUERY = /^(?:\s|--[^\n]*(?:\n|$)|\/\*[\s\S]*?\*\/)*(?:SELECT|WITH|VALUES)\b/i;
// What a query may read of its own connection rather than of the file.
const OWN_STATE = /\b(?:last_insert_rowid|changes|total_changes|load_extension|temp|temporary)\b|\bpragma_|sqlite_temp_/i;
// Statements that may leave state on the writer that it can be asked about.
const MAY_HOLD_STATE = /\b(?:temp|temporary|attach|begin|savepoint)\b|sqlite_temp_/i;
// Statements that may end such state.
const MAY_END_STATE = /\b(?:commit|end|rollback|release|drop|detach)\b/i;
// PRAGMAs that, set on the writer, change no answer a reader gives (speed,
// durability, checks that only read, settings stored in the file).
const TUNING = new Set([
  'analysis_limit', 'application_id', 'busy_timeout', 'cache_size', 'cache_spill', 'foreign_key_check',
  'foreign_key_list', 'foreign_keys', 'hard_heap_limit', 'incremental_vacuum', 'index_info', 'index_list',
  'index_xinfo', 'integrity_check', 'journal_size_limit', 'mmap_size', 'optimize', 'quick_check',
  'shrink_memory', 'soft_heap_limit', 'synchronous', 'table_info', 'table_list', 'table_xinfo', 'threads',
  'user_version', 'wal_autocheckpoint', 'wal_checkpoint',
]);
const MAYBE_SETS = /pragma|load_extension/i;
const PRAGMA_AT = /\bpragma\b/gi;
// After the keyword: an optional schema, the name, and what follows it.
const PRAGMA_FORM = /^\s+(?:\w+\s*\.\s*)?(\w+)\s*([=(;]|$)/;

// Whether `sql` may change the connection in a way no native question reveals.
function setsConnection(sql) {
  if (!MAYBE_SETS.test(sql)) return false;
  if (/\bload_extension\b/i.test(sql)) return true;
  PRAGMA_AT.lastIndex = 0;
  while (PRAGMA_AT.exec(sql) !== null) {
    const form = PRAGMA_FORM.exec(sql.slice(PRAGMA_AT.lastIndex));
    if (form === null) return true;  // a form not recognised here: assume the worst
    const [, name, next] = form;
    if (next === '' || next === ';') continue;  // reads the setting
    if (!TUNING.has(name.toLowerCase())) return true;
  }
  return false;
}

// What a text the writer runs does to the state that keeps reads off the readers.
const KEEPS = 0;  // nothing (a query, a plain write)
const SETS = 1;   // state no reader can match, until close
const HOLDS = 2;  // may leave temp objects, attachments or a transaction
const ENDS = 3;   // may end such state

function effectOf(sql) {
  if (setsConnection(sql)) return SETS;
  if (QUERY.test(sql)) return KEEPS;
  if (MAY_HOLD_STATE.test(sql)) return HOLDS;
  if (MAY_END_STATE.test(sql)) return ENDS;
  return KEEPS;
}

// The native settings of open() that every connection of a database gets, the
// writer and each reader.
function configureNative(native, settings) {
  if (settings.integers !== 'number') native.configure('integerMode', settings.integers);
  if (settings.busyTimeout !== undefined) native.configure('busyTimeout', settings.busyTimeout);
}

class ReadPool {
  constructor() {
    this.readers = [];         // Connections, open (empty until the pool is open)
    // SQL text → { effect, readable } (bounded): its effect on the writer's state,
    // and whether a reader may answer it (undefined until learnt from the writer).
    // Both are read from the text once, not at every call.
    this.routes = new Map();
    this.early = [];           // registrations made before the pool is open; null once it is
    this.retired = false;      // the writer has state no reader can match: until close
    this.pinned = false;       // the writer may hold temp objects, attachments or a transaction
    this.dirty = false;        // ... which may be gone: ask before the next read
    this.changes = 0;          // statements that may have changed that state, issued so far
    this.asking = false;       // a question to the writer is in its queue
    this.oneCpu = false;       // the process may use one CPU only (set by start)
  }

  // The readers are open: they get the registrations made meanwhile, in order,
  // before any read can reach them. `setup` ran on every connection.
  start(readers, setup, cpus) {
    for (const [name, args] of this.early) this.applyToReaders(readers, name, args);
    this.early = null;
    this.readers = readers;
    this.oneCpu = cpus < 2;
    if (setup !== undefined && MAY_HOLD_STATE.test(setup)) this.mayHoldState();
  }

  // The entry of `sql` in the routes, made at its first sight.
  entry(sql) {
    let entry = this.routes.get(sql);
    if (entry === undefined) {
      if (this.routes.size >= MAX_ROUTES) this.routes.delete(this.routes.keys().next().value);
      entry = { effect: effectOf(sql), readable: undefined };
      this.routes.set(sql, entry);
    }
    return entry;
  }

  // Learns the route of `sql` from a statement the writer prepared.
  learn(sql, native) {
    const entry = this.entry(sql);
    if (entry.readable === undefined) {
      entry.readable = native.readonly === true && QUERY.test(sql) && !OWN_STATE.test(sql);
    }
  }

  // The reader for call `kind` (get, all, run) of `sql` issued on `scope` of the
  // writer, or null for the writer (which then runs it: its effect on the
  // writer's state is noted).
  route(writer, scope, sql, kind) {
    const entry = this.entry(sql);
    if (kind === 'run' || entry.readable !== true) {
      this.note(entry.effect);
      return null;
    }
    if (scope !== writer.root || this.retired || this.readers.length === 0) return null;
    if (this.pinned) {
      if (this.dirty) this.ask(writer);
      return null;
    }
    // On one CPU the readers win no parallelism: each costs batches of its own, its
    // own read locks and its own page cache. Reads the writer can answer as it
    // stands (outside every transaction) go to it there.
    if (this.oneCpu && writer.transactions.length === 0 && writer.running === 0 && writer.syncDepth === 0) return null;
    let best = null;
    for (const reader of this.readers) {
      if (reader.state !== 'open') continue;
      if (best === null || reader.inFlight < best.inFlight) best = reader;
    }
    return best;
  }

  // Notes a text the writer runs.
  wrote(sql) {
    if (!this.retired) this.note(this.entry(sql).effect);
  }

  note(effect) {
    if (this.retired || effect === KEEPS) return;
    if (effect === SETS) {
      this.retired = true;
    } else if (effect === HOLDS) {
      this.mayHoldState();
    } else if (this.pinned) {
      this.dirty = true;
      this.changes++;
    }
  }

  mayHoldState() {
    this.pinned = true;
    this.dirty = true;
    this.changes++;
  }

  // The writer took state no reader can share (an image, an extension, a
  // connection option): the readers answer nothing more.
  retire() {
    this.retired = true;
  }

  // Asks the writer, behind everything issued on it, whether the state that kept
  // reads off the readers is gone. Its answer counts only when no statement that
  // may change it was issued meanwhile.
  ask(writer) {
    if (this.asking || writer.state !== 'open') return;
    this.asking = true;
    this.dirty = false;
    const changes = this.changes;
    writer.aside(writer.root, () => writer.native._connectionState((err, state) => {
      this.asking = false;
      if (err || changes !== this.changes) return;
      if (!state.inTransaction && state.attached === 0 && state.tempObjects === 0) this.pinned = false;
    }));
  }

  // Applies a registration (function, collation, ...) to every reader too.
  register(name, args) {
    if (this.early !== null) this.early.push([name, args]);
    else this.applyToReaders(this.readers, name, args);
  }

  applyToReaders(readers, name, args) {
    for (const reader of readers) {
      try {
        reader.native[name](...args);
      } catch {
        // The writer took it: a reader without it must not answer.
        this.retired = true;
      }
    }
  }

  interrupt() {
    for (const reader of this.readers) reader.interrupt();
  }

  close() {
    return Promise.all(this.readers.map((reader) => reader.close()));
  }
}

// Opens `settings.readers` read-only connections to the writer's file with its
// settings; calls back with (err, readers). A database that is not in WAL mode (or in
// memory) gets no readers: calls back with (null, null). When one of them cannot
// be opened or set up, every reader opened is closed again and the open fails.
// The writer's probe runs in its opening hold `hold`.
function openReadPool(binding, writer, settings, hold, callback) {
  const { filename } = writer;
  const count = settings.readers;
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
        callback(null, readers);
      };
      for (let i = 0; i < count; i++) {
        const native = new binding.Database(filename, mode, (err) => {
          if (err) return opened(err);
          const reader = new Connection(binding, native);
          try {
            native._cancellable();  // an aborted read is stopped without sqlite3_interrupt
            configureNative(native, settings);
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
          if (settings.setup !== undefined) native.exec(settings.setup, ready);
          else ready(null);
        });
      }
      return undefined;
    }))));
  return undefined;
}

module.exports = { ReadPool, configureNative, openReadPool, MAX_ROUTES };
