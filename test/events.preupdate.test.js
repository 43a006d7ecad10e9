'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, call, closeDatabase, runNode, spinUntil, LIB } = require('./helpers.js');

// Collects "preupdate" events until the connection is closed (close delivers what
// is still waiting).
async function preupdatesOf(t, sql, mode = 'number') {
  const db = await openDatabase(t);
  db.configure('integerMode', mode);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v, f, b, n)');
  const events = [];
  db.on('preupdate', (event) => events.push(event));
  await call(db, 'exec', sql);
  await closeDatabase(db);
  return events;
}

test('preupdate reports inserts, updates and deletes with both rows', async (t) => {
  const events = await preupdatesOf(t, `INSERT INTO t VALUES (1, 'a', 1.5, x'0102', NULL);
    UPDATE t SET id = 7 WHERE id = 1;
    DELETE FROM t WHERE id = 7`);
  const row = (id) => [id, 'a', 1.5, Buffer.from([1, 2]), null];
  assert.deepEqual(events, [
    { op: 'insert', database: 'main', table: 't', oldRowid: null, rowid: 1, oldRow: null, newRow: row(1) },
    { op: 'update', database: 'main', table: 't', oldRowid: 1, rowid: 7, oldRow: row(1), newRow: row(7) },
    { op: 'delete', database: 'main', table: 't', oldRowid: 7, rowid: 7, oldRow: row(7), newRow: null },
  ]);
  assert.deepEqual(Object.keys(events[0]), ['op', 'database', 'table', 'oldRowid', 'rowid', 'oldRow', 'newRow']);
  assert.ok(Buffer.isBuffer(events[0].newRow[3]));
});

test('preupdate values follow the integer mode', async (t) => {
  const sql = 'INSERT INTO t VALUES (5, 9007199254740993, 2, NULL, NULL)';
  const [bigint] = await preupdatesOf(t, sql, 'bigint');
  assert.equal(bigint.rowid, 5n);
  assert.equal(bigint.oldRowid, null);
  assert.deepEqual(bigint.newRow, [5n, 9007199254740993n, 2n, null, null]);
  const [mixed] = await preupdatesOf(t, sql, 'mixed');
  assert.equal(mixed.rowid, 5);
  assert.deepEqual(mixed.newRow, [5, 9007199254740993n, 2, null, null]);
});

test('the integer mode in force at delivery applies, not the one at capture', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const events = [];
  db.on('preupdate', (event) => events.push(event));
  await new Promise((resolve) => {
    db.exec('INSERT INTO t VALUES (1)', resolve);
    spinUntil(() => db.totalChanges >= 1, 'the insert to be captured');  // not yet delivered
    db.configure('integerMode', 'bigint');
  });
  await closeDatabase(db);
  assert.deepEqual(events.map((e) => [e.rowid, e.newRow]), [[1n, [1n]]]);
});

test('an unsafe integer in mode "number" drops the event with a RangeError', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const errors = [];
    process.on('uncaughtException', (err) => errors.push(err.constructor.name + ': ' + err.message));
    const db = new Database(':memory:');
    const events = [];
    db.on('preupdate', (e) => events.push(e.op + ' ' + e.rowid));
    db.exec(\`CREATE TABLE t(x);
      INSERT INTO t(rowid, x) VALUES (1152921504606846976, 1);
      UPDATE t SET x = 2;
      INSERT INTO t(rowid, x) VALUES (3, 9007199254740993);
      INSERT INTO t(rowid, x) VALUES (4, 4)\`, () => {
      db.close(() => console.log(JSON.stringify({ events, errors })));
    });
  `);
  assert.equal(result.status, 0, result.stderr);
  const range = (v, subject) => `RangeError: Integer ${v} in ${subject} is outside the safe integer ` +
    "range (-(2^53-1) .. 2^53-1); configure('integerMode', 'bigint' | 'mixed') to read it exactly";
  assert.deepEqual(JSON.parse(result.stdout), {
    events: ['insert 4'],
    errors: [
      range('1152921504606846976', 'the preupdate rowid'),
      range('1152921504606846976', 'the preupdate oldRowid'),
      range('9007199254740993', 'a preupdate new row value'),
    ],
  });
});

test('preupdate from statements with bound values', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  const events = [];
  db.on('preupdate', (e) => events.push([e.op, e.oldRow, e.newRow]));
  const insert = await prepare(db, 'INSERT INTO t VALUES (?, ?)');
  await call(insert, 'run', 1, 'one');
  await call(insert, 'run', 2, 'two');
  await call(insert, 'finalize');
  const update = await prepare(db, 'UPDATE t SET v = upper(v) WHERE id = ?');
  await call(update, 'run', 2);
  await call(update, 'finalize');
  await closeDatabase(db);
  assert.deepEqual(events, [
    ['insert', null, [1, 'one']],
    ['insert', null, [2, 'two']],
    ['update', [2, 'two'], [2, 'TWO']],
  ]);
});
