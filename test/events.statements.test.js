'use strict';
// Hook events produced by statements running on several worker threads at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, call, closeDatabase } = require('./helpers.js');

// `statements` prepared inserts, each run `runs` times, all issued at once: the
// statements' queues run side by side on the thread pool.
async function insertConcurrently(db, statements, runs, onIssued = () => {}) {
  const inserts = await Promise.all(
    Array.from({ length: statements }, () => prepare(db, 'INSERT INTO t(v) VALUES (?)')));
  const done = [];
  inserts.forEach((insert, s) => {
    for (let r = 0; r < runs; r++) done.push(call(insert, 'run', `${s}:${r}`));
  });
  onIssued();
  await Promise.all(done);
  await Promise.all(inserts.map((insert) => call(insert, 'finalize')));
}

test('trace shows the SQL with its bound values', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x, y)');
  const traces = [];
  db.on('trace', (sql) => traces.push(sql));
  const insert = await prepare(db, 'INSERT INTO t VALUES (?, ?)');
  await call(insert, 'run', 42, "it's");
  await call(insert, 'finalize');
  await closeDatabase(db);
  assert.deepEqual(traces, ["INSERT INTO t VALUES (42, 'it''s')"]);
});

test('events from several workers arrive in SQLite order, none lost or duplicated', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  const changes = [];
  const traced = [];
  const inserted = [];
  db.on('change', (type, database, table, rowid) => changes.push(rowid));
  db.on('trace', (sql) => traced.push(/VALUES \('(.*)'\)/.exec(sql)[1]));
  db.on('preupdate', (event) => inserted.push(event.newRow[1]));
  const statements = 8;
  const runs = 250;
  await insertConcurrently(db, statements, runs);
  await closeDatabase(db);

  const total = statements * runs;
  assert.deepEqual(changes, Array.from({ length: total }, (_, i) => i + 1));
  // Each channel keeps SQLite's order: the trace and pre-update channels saw the
  // same interleaving of the statements.
  assert.equal(traced.length, total);
  assert.deepEqual(traced, inserted);
  assert.equal(new Set(traced).size, total);
  // Runs of one statement stay in their order.
  for (let s = 0; s < statements; s++) {
    const mine = traced.filter((v) => v.startsWith(`${s}:`)).map((v) => Number(v.split(':')[1]));
    assert.deepEqual(mine, Array.from({ length: runs }, (_, r) => r));
  }
});

test('switching hooks on and off while statements run loses no order', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  const changes = [];
  let others = 0;
  const onChange = (type, database, table, rowid) => changes.push(rowid);
  const onOther = () => { others++; };
  const hooks = ['trace', 'profile', 'commit', 'rollback', 'wal', 'preupdate'];
  let running = true;
  let flips = 0;
  const flip = () => {
    if (!running) return;
    flips++;
    if (db.listenerCount('change') > 0) db.off('change', onChange);
    else db.on('change', onChange);
    const hook = hooks[flips % hooks.length];
    if (db.listenerCount(hook) > 0) db.off(hook, onOther);
    else db.on(hook, onOther);
    // Also straight through configure, between listener changes.
    db.configure(hooks[(flips + 3) % hooks.length], flips % 2 === 0);
    setImmediate(flip);
  };
  // Rounds of inserts until the switches happened many times while they ran (a fast
  // machine finishes a round within a few turns of the event loop).
  await insertConcurrently(db, 8, 1000, () => setImmediate(flip));
  for (let round = 0; flips <= 20 && round < 50; round++) await insertConcurrently(db, 8, 1000);
  running = false;
  await closeDatabase(db);
  assert.ok(flips > 10, `only ${flips} switches`);
  assert.ok(others > 0 && changes.length > 0);
  // Whatever was delivered came once, in SQLite's order, across reopened channels.
  for (let i = 1; i < changes.length; i++) assert.ok(changes[i] > changes[i - 1], `at ${i}`);
});
