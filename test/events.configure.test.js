'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, call, closeDatabase, openSession, closeAfter } = require('./helpers.js');

// Records every emission of `names` on db, in order, as [name, ...args]. Uses the
// native configure() directly, so the listeners here do not switch hooks.
function record(db, names) {
  const seen = [];
  const emit = db.emit;
  db.emit = function (name, ...args) {
    if (names.includes(name)) seen.push([name, ...args]);
    return emit.call(this, name, ...args);
  };
  return seen;
}

test('configure argument errors', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [() => db.configure(), TypeError, 'Expected 2arguments'],
    [() => db.configure('trace'), TypeError, 'Expected 2arguments'],
    [() => db.configure('Trace', true), TypeError, 'Trace is not a valid configuration option'],
    [() => db.configure('', 1), TypeError, ' is not a valid configuration option'],
    [() => db.configure(42, true), TypeError, 'A string was expected'],
    [() => db.configure('busyTimeout', '100'), TypeError, 'Value must be an integer'],
    [() => db.configure('busyTimeout', undefined), TypeError, 'Value must be an integer'],
    [() => db.configure('limit', 1), TypeError, 'Expected 3arguments'],
    [() => db.configure('limit', '1', 5), TypeError, 'limit id must be an integer'],
    [() => db.configure('limit', 1, null), TypeError, 'limit value must be an integer'],
    [() => db.configure('integerMode', 'BigInt'), TypeError,
      "integerMode must be one of 'number', 'bigint', 'mixed'"],
    [() => db.configure('integerMode', 1), TypeError,
      "integerMode must be one of 'number', 'bigint', 'mixed'"],
  ];
  for (const [fn, type, message] of cases) {
    assert.throws(fn, (err) => err.constructor === type && err.message === message, message);
  }
  assert.equal(db.queued + db.pending, 0);
});

test('integerMode applies at once, also while opening and after close', async (t) => {
  const db = closeAfter(t, new tarnwick.Database(':memory:'));
  assert.equal(db.configure('integerMode', 'bigint'), db);
  assert.equal(db.integerMode, 'bigint');
  await new Promise((r) => db.once('open', r));
  assert.equal(db.configure('integerMode', 'mixed'), db);
  assert.equal(db.integerMode, 'mixed');
  await closeDatabase(db);
  assert.equal(db.configure('integerMode', 'number'), db);
  assert.equal(db.integerMode, 'number');
});

test('busyTimeout sets how long a locked database is waited for', async (t) => {
  const file = path.join(tempDir(t), 'busy.db');
  const holder = await openDatabase(t, file);
  const waiter = await openDatabase(t, file);
  await call(holder, 'exec', 'CREATE TABLE t(x); BEGIN IMMEDIATE');
  assert.equal(waiter.configure('busyTimeout', 150.9), waiter);
  const started = process.hrtime.bigint();
  const err = await new Promise((r) => waiter.exec('BEGIN IMMEDIATE', r));
  const waited = Number(process.hrtime.bigint() - started) / 1e6;
  assert.equal(err.code, 'SQLITE_BUSY');
  // 150 ms, not the default 1000 ms.
  assert.ok(waited >= 140 && waited < 900, `waited ${waited} ms`);
  await call(holder, 'exec', 'COMMIT');
});

test('limit changes a run-time limit; unknown ids are ignored', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  assert.equal(db.configure('limit', tarnwick.LIMIT_LENGTH, 100), db);
  assert.equal(db.configure('limit', 12345, 1), db);
  const err = await new Promise((r) => db.exec('INSERT INTO t VALUES (zeroblob(101))', r));
  assert.equal(err.code, 'SQLITE_TOOBIG');
  await call(db, 'exec', 'INSERT INTO t VALUES (zeroblob(50))');
});

test('configure on a closed connection emits "Database is closed"', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  for (const args of [['busyTimeout', 10], ['limit', 0, 10], ['trace', true], ['preupdate', false]]) {
    const event = new Promise((r) => db.once('error', r));
    assert.equal(db.configure(...args), db);
    const err = await event;
    assert.equal(err.message, 'SQLITE_MISUSE: Database is closed');
    assert.equal(err.errno, 21);
    assert.equal(err.code, 'SQLITE_MISUSE');
    assert.equal(err.primaryCode, 'SQLITE_MISUSE');
  }
});

test('any value but false turns a hook on', async (t) => {
  const db = await openDatabase(t);
  const seen = record(db, ['commit']);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  for (const value of [0, null, undefined, 'no', true]) {
    db.configure('commit', value);
    await call(db, 'exec', 'INSERT INTO t VALUES (1)');
    // Turning the hook off delivers what is still waiting before it returns.
    db.configure('commit', false);
    assert.equal(seen.length, 1, String(value));
    await call(db, 'exec', 'INSERT INTO t VALUES (1)');
    db.configure('commit', true);
    db.configure('commit', false);
    assert.equal(seen.length, 1, String(value));
    seen.length = 0;
  }
});

test('trace, profile, change, commit and rollback carry their arguments', async (t) => {
  const db = await openDatabase(t);
  const seen = record(db, ['trace', 'profile', 'change', 'commit', 'rollback']);
  for (const hook of ['trace', 'profile', 'change', 'commit', 'rollback']) db.configure(hook, true);
  await call(db, 'exec', `CREATE TABLE t(id INTEGER PRIMARY KEY, v);
    INSERT INTO t VALUES (5, 'a');
    BEGIN; UPDATE t SET v = 'b'; DELETE FROM t WHERE id = 5; ROLLBACK`);
  // Close delivers whatever is still waiting.
  await closeDatabase(db);
  const by = (name) => seen.filter((e) => e[0] === name);
  assert.deepEqual(by('trace').map((e) => e[1]), [
    'CREATE TABLE t(id INTEGER PRIMARY KEY, v);',
    "INSERT INTO t VALUES (5, 'a');",
    'BEGIN;', "UPDATE t SET v = 'b';", 'DELETE FROM t WHERE id = 5;', 'ROLLBACK',
  ]);
  const profile = by('profile');
  assert.deepEqual(profile.map((e) => e[1]), by('trace').map((e) => e[1]));
  for (const [, , ms] of profile) assert.ok(typeof ms === 'number' && ms >= 0);
  // Change, commit and rollback share a channel: their relative order is kept.
  assert.deepEqual(seen.filter((e) => ['change', 'commit', 'rollback'].includes(e[0])), [
    ['commit'],
    ['change', 'insert', 'main', 't', 5],
    ['commit'],
    ['change', 'update', 'main', 't', 5],
    ['change', 'delete', 'main', 't', 5],
    ['rollback'],
  ]);
});

test('profile reports milliseconds', async (t) => {
  const db = await openDatabase(t);
  const seen = record(db, ['profile']);
  db.configure('profile', true);
  const sql = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) ' +
    'SELECT sum(x) FROM c';
  const started = process.hrtime.bigint();
  await call(db, 'exec', sql);
  const wall = Number(process.hrtime.bigint() - started) / 1e6;
  await closeDatabase(db);
  assert.equal(seen.length, 1);
  const [, text, ms] = seen[0];
  assert.equal(text, sql);
  // Milliseconds, not nanoseconds or seconds: within the wall time of the call.
  assert.ok(ms > 0 && ms <= wall + 1, `profile ${ms} ms, wall ${wall} ms`);
});

test('change reports rowids as numbers in every integer mode', async (t) => {
  const db = await openDatabase(t);
  db.configure('integerMode', 'bigint');
  const seen = record(db, ['change']);
  db.configure('change', true);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t(rowid, x) VALUES (9007199254740993, 1)');
  await closeDatabase(db);
  assert.deepEqual(seen, [['change', 'insert', 'main', 't', 9007199254740992]]);
});

test('wal reports the database name and the frames in the log', async (t) => {
  const db = await openDatabase(t, path.join(tempDir(t), 'w.db'));
  await call(db, 'exec', 'PRAGMA journal_mode = WAL');
  const seen = record(db, ['wal']);
  db.configure('wal', true);
  db.configure('wal', true);  // installed once: one event per commit below
  await call(db, 'exec', 'CREATE TABLE t(x)');
  await call(db, 'exec', 'INSERT INTO t VALUES (1)');
  db.configure('wal', false);
  db.configure('wal', false);
  await call(db, 'exec', 'INSERT INTO t VALUES (2)');
  await closeDatabase(db);
  assert.equal(seen.length, 2);
  assert.deepEqual(seen.map((e) => e[1]), ['main', 'main']);
  assert.ok(seen[0][2] > 0 && seen[1][2] > seen[0][2], JSON.stringify(seen));
});

test('a wal listener stops automatic checkpoints; turning it off leaves them off', async (t) => {
  const db = await openDatabase(t, path.join(tempDir(t), 'auto.db'));
  await call(db, 'exec', 'PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 1; CREATE TABLE t(x)');
  const seen = record(db, ['wal']);
  db.configure('wal', true);
  for (let i = 0; i < 3; i++) await call(db, 'exec', 'INSERT INTO t VALUES (1)');
  db.configure('wal', false);
  for (let i = 0; i < 3; i++) await call(db, 'exec', 'INSERT INTO t VALUES (1)');
  // No checkpoint ran: the log only grew.
  const frames = seen.map((e) => e[2]);
  assert.ok(frames[0] < frames[1] && frames[1] < frames[2], String(frames));
  const { logFrames } = await db.checkpoint('passive', 'main');
  assert.ok(logFrames >= frames[2] + 3, `${logFrames} after ${frames}`);
});

test('change, commit and rollback share one channel', async (t) => {
  const db = await openDatabase(t);
  const seen = record(db, ['change', 'commit', 'rollback']);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db.configure('change', true);
  db.configure('commit', true);  // reuses the open channel
  await call(db, 'exec', 'INSERT INTO t VALUES (1)');
  db.configure('change', false);  // commits keep coming
  await call(db, 'exec', 'INSERT INTO t VALUES (2)');
  db.configure('rollback', true);
  db.configure('commit', false);
  await call(db, 'exec', 'BEGIN; INSERT INTO t VALUES (3); ROLLBACK');
  db.configure('rollback', false);
  await call(db, 'exec', 'BEGIN; INSERT INTO t VALUES (4); ROLLBACK');
  await closeDatabase(db);
  assert.deepEqual(seen, [
    ['change', 'insert', 'main', 't', 1], ['commit'],
    ['commit'],
    ['rollback'],
  ]);
});

test('configure queues behind exclusive work and keeps arrival order', async (t) => {
  const db = await openDatabase(t);
  const seen = record(db, ['change']);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db.exec('INSERT INTO t VALUES (1)');  // before the hook: not reported
  db.configure('change', true);
  assert.equal(db.queued, 1);
  db.exec('INSERT INTO t VALUES (2)');
  db.configure('change', false);
  db.exec('INSERT INTO t VALUES (3)');
  await call(db, 'wait');
  await closeDatabase(db);
  assert.deepEqual(seen, [['change', 'insert', 'main', 't', 2]]);
});

test('an exclusive operation started by a refused hook\'s "error" listener keeps the connection locked', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const session = await openSession(db);
  const order = [];
  db.once('error', (err) => {
    assert.equal(err.code, 'SQLITE_MISUSE');
    // The connection is idle: the exec is dispatched at once, exclusive.
    db.exec('INSERT INTO t VALUES (1)', () => order.push('exec'));
  });
  db.configure('preupdate', true);
  assert.equal(db.locked, true);
  assert.equal(db.pending, 1);
  // Queued behind the exec, not run beside it.
  const statement = new tarnwick.Statement(db, 'SELECT count(*) AS n FROM t', (err) => order.push(['prepared', err]));
  await call(db, 'wait');
  assert.deepEqual(order, ['exec', ['prepared', null]]);
  assert.deepEqual(await call(statement, 'get'), { n: 1 });
  await call(statement, 'finalize');
  await call(session, 'close');
});
