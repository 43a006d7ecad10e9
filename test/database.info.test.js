'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, call, closeDatabase } = require('./helpers.js');

const { CHECKPOINT_PASSIVE, CHECKPOINT_TRUNCATE, DBCONFIG_ENABLE_FKEY } = tarnwick;

// Resolves with the callback's arguments exactly as given.
function callbackArgs(target, method, ...args) {
  return new Promise((resolve) => {
    target[method](...args, function (...results) {
      resolve({ self: this, results });
    });
  });
}

test('checkpoint() in WAL mode reports the frames; outside WAL busy false and -1/-1', async (t) => {
  const file = path.join(tempDir(t), 'wal.db');
  const db = await openDatabase(t, file);
  // No automatic checkpoint, so the frames written below stay in the log.
  await call(db, 'exec', 'PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;' +
    'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)');
  const { self, results } = await callbackArgs(db, 'checkpoint');
  assert.equal(self, db);
  const [err, outcome] = results;
  assert.equal(err, null);
  assert.deepEqual(Object.keys(outcome), ['busy', 'logFrames', 'checkpointedFrames']);
  assert.equal(outcome.busy, false);
  assert.ok(outcome.logFrames > 0);
  assert.equal(outcome.checkpointedFrames, outcome.logFrames);
  assert.deepEqual(await call(db, 'checkpoint', CHECKPOINT_TRUNCATE, 'main'),
    { busy: false, logFrames: 0, checkpointedFrames: 0 });
  await closeDatabase(db);

  const memory = await openDatabase(t);
  assert.deepEqual(await call(memory, 'checkpoint', CHECKPOINT_PASSIVE, 'main'),
    { busy: false, logFrames: -1, checkpointedFrames: -1 });
  const unknown = await new Promise((r) => memory.checkpoint('passive', 'nowhere', r));
  assert.equal(unknown.errno, 1);
  assert.equal(unknown.code, 'SQLITE_ERROR');
  assert.equal(unknown.message, 'SQLITE_ERROR: unknown database: nowhere');
});

test('checkpoint() reports a checkpoint blocked by a reader as busy, not as an error', async (t) => {
  const file = path.join(tempDir(t), 'busy.db');
  const writer = await openDatabase(t, file);
  await call(writer, 'exec', 'PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;' +
    'CREATE TABLE t(x); INSERT INTO t VALUES (1)');
  const reader = await openDatabase(t, file);
  // An open read transaction pins the log; a second write makes frames it still needs.
  await call(reader, 'exec', 'BEGIN; SELECT * FROM t');
  await call(writer, 'exec', 'INSERT INTO t VALUES (2)');
  writer.configure('busyTimeout', 0);
  const outcome = await call(writer, 'checkpoint', 'truncate', 'main');
  assert.equal(outcome.busy, true);
  await call(reader, 'exec', 'COMMIT');
});

test('tableInfo() combines the pragma with the column metadata', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', `CREATE TABLE people (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      name TEXT NOT NULL DEFAULT 'nobody' COLLATE NOCASE);
    CREATE VIEW names AS SELECT name FROM people`);
  const { self, results } = await callbackArgs(db, 'tableInfo', 'people');
  assert.equal(self, db);
  assert.equal(results[0], null);
  const columns = results[1];
  assert.deepEqual(columns, [
    { cid: 0, name: 'id', type: 'INTEGER', notNull: false, primaryKey: 1, collate: 'BINARY',
      autoIncrement: true },
    { cid: 1, name: 'name', type: 'TEXT', notNull: true, defaultValue: "'nobody'", primaryKey: 0,
      collate: 'NOCASE', autoIncrement: false },
  ]);
  // Property order as documented; no defaultValue without a default.
  assert.deepEqual(Object.keys(columns[0]),
    ['cid', 'name', 'type', 'notNull', 'primaryKey', 'collate', 'autoIncrement']);
  assert.deepEqual(Object.keys(columns[1]),
    ['cid', 'name', 'type', 'notNull', 'defaultValue', 'primaryKey', 'collate', 'autoIncrement']);

  // A view has no column metadata: the pragma's values stay, collate empty.
  assert.deepEqual(await call(db, 'tableInfo', 'names'), [
    { cid: 0, name: 'name', type: 'TEXT', notNull: false, primaryKey: 0, collate: '',
      autoIncrement: false },
  ]);
  assert.deepEqual(await call(db, 'tableInfo', 'missing', 'main'), []);
  const err = await new Promise((r) => db.tableInfo('people', 'nowhere', r));
  assert.equal(err.errno, 1);
  assert.equal(err.message, 'SQLITE_ERROR: unknown database "nowhere"');
});

test('tableInfo() quotes schema and table names', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', `ATTACH ':memory:' AS "we""ird";
    CREATE TABLE "we""ird"."it's ""here""" ("a'b" TEXT, "c""d" INT NOT NULL)`);
  const columns = await call(db, 'tableInfo', 'it\'s "here"', 'we"ird');
  assert.deepEqual(columns.map((c) => [c.name, c.type, c.notNull, c.collate]),
    [["a'b", 'TEXT', false, 'BINARY'], ['c"d', 'INT', true, 'BINARY']]);
  // An injection attempt is just a table name that does not exist.
  assert.deepEqual(await call(db, 'tableInfo', "x'); DROP TABLE y; --"), []);
});

test('dbConfig() returns the previous state and runs alone', async (t) => {
  const db = await openDatabase(t);
  const changed = callbackArgs(db, 'dbConfig', DBCONFIG_ENABLE_FKEY, true);
  assert.equal(db.locked, true);
  const { self, results } = await changed;
  assert.equal(self, db);
  assert.deepEqual(results, [null, false]);
  assert.equal(db.locked, false);
  assert.equal(await call(db, 'dbConfig', DBCONFIG_ENABLE_FKEY), true);
  assert.equal(await call(db, 'dbConfig', DBCONFIG_ENABLE_FKEY, false), true);
  assert.equal(await call(db, 'dbConfig', DBCONFIG_ENABLE_FKEY), false);
  // The setting really took effect.
  await call(db, 'dbConfig', DBCONFIG_ENABLE_FKEY, true);
  await call(db, 'exec', 'CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id))');
  const fk = await new Promise((r) => db.exec('INSERT INTO c VALUES (5)', r));
  assert.equal(fk.code, 'SQLITE_CONSTRAINT_FOREIGNKEY');
});

test('dbConfig() refuses options SQLite does not know or that take no integer', async (t) => {
  const db = await openDatabase(t);
  // 1000 (main database name) and 1001 (lookaside) would read the integer as a pointer.
  // A negative option is refused by db.dbConfig() at once (ERR_OUT_OF_RANGE); the
  // native method must still not pass one on.
  const attempts = [1000, 1001, 99999].map((option) => [option, (r) => db.dbConfig(option, true, r)]);
  attempts.push([-1, (r) => db._dbConfig(-1, 1, r)]);
  for (const [option, attempt] of attempts) {
    const err = await new Promise(attempt);
    assert.equal(err.errno, 1, `option ${option}`);
    assert.equal(err.code, 'SQLITE_ERROR');
  }
  assert.equal((await new Promise((r) => db.dbConfig(1000, r))).message,
    'SQLITE_ERROR: connection option 1000 does not take an integer value');
  assert.equal((await new Promise((r) => db.dbConfig(99999, r))).message,
    'SQLITE_ERROR: unknown connection option 99999');
  // The connection is unharmed.
  assert.deepEqual(await call(db, 'tableInfo', 'sqlite_master').then((c) => c.length), 5);
});

// The native methods under checkpoint(), tableInfo() and dbConfig(): the friendly
// methods always give them a callback (and return a Promise without one), so these
// paths and checks are theirs alone.
test('without a callback the three native methods complete silently, failures included', async (t) => {
  const db = await openDatabase(t);
  db.on('error', () => assert.fail('no error event expected'));
  assert.equal(db._checkpoint('nowhere', CHECKPOINT_PASSIVE), db);
  assert.equal(db._tableInfo('nowhere', 't'), db);
  assert.equal(db._dbConfig(99999, 1), db);
  assert.equal(db._dbConfig(DBCONFIG_ENABLE_FKEY, 1), db);
  await call(db, 'wait');
  assert.equal(await call(db, 'dbConfig', DBCONFIG_ENABLE_FKEY), true);
});

test('argument errors of _checkpoint, _tableInfo and _dbConfig', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [() => db._checkpoint(), 'Argument 0 must be a string'],
    [() => db._checkpoint(1, 0), 'Argument 0 must be a string'],
    [() => db._checkpoint('main'), 'Argument 1 must be an integer'],
    [() => db._checkpoint('main', '0'), 'Argument 1 must be an integer'],
    [() => db._checkpoint('main', 0, null), 'Argument 2 must be a function'],
    [() => db._tableInfo(), 'Argument 0 must be a string'],
    [() => db._tableInfo('main'), 'Argument 1 must be a string'],
    [() => db._tableInfo('main', 5), 'Argument 1 must be a string'],
    [() => db._tableInfo('main', 't', {}), 'Argument 2 must be a function'],
    [() => db._dbConfig(), 'Argument 0 must be an integer'],
    [() => db._dbConfig('1002', 1), 'Argument 0 must be an integer'],
    [() => db._dbConfig(DBCONFIG_ENABLE_FKEY), 'Argument 1 must be an integer'],
    [() => db._dbConfig(DBCONFIG_ENABLE_FKEY, true), 'Argument 1 must be an integer'],
    [() => db._dbConfig(DBCONFIG_ENABLE_FKEY, 1, 1), 'Argument 2 must be a function'],
  ];
  for (const [fn, message] of cases) assert.throws(fn, { name: 'TypeError', message });
  assert.equal(db.queued + db.pending, 0);
  // Integers are only tested for being numbers: 1002.9 reads as 1002.
  assert.equal(await call(db, '_dbConfig', DBCONFIG_ENABLE_FKEY + 0.9, -1.5), false);
});

test('on a closed connection the three report "Database is closed"', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  for (const start of [(r) => db.checkpoint('passive', 'main', r), (r) => db.tableInfo('t', r),
    (r) => db.dbConfig(1002, true, r)]) {
    const err = await new Promise(start);
    assert.equal(err.message, 'SQLITE_MISUSE: Database is closed');
    assert.equal(err.errno, 21);
    assert.equal(err.code, 'SQLITE_MISUSE');
  }
  // Without a callback the native methods emit it.
  for (const start of [() => db._tableInfo('main', 't'), () => db._dbConfig(1002, 1),
    () => db._checkpoint('main', 0)]) {
    const event = new Promise((r) => db.once('error', r));
    assert.equal(start(), db);
    assert.equal((await event).message, 'SQLITE_MISUSE: Database is closed');
  }
});
