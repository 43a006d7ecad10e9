'use strict';
// _setRowMode(mode, resetAfterStep?, promiseCalls?): array rows on the asynchronous
// paths, taken per call when it is issued, get/run letting the statement go after
// their step, and calls made as the promise layer makes them (a run answers its
// changes and lastID as callback arguments; a batch completes in one scope).
// It is the native switch under the promise API's rowMode (lib/promises/prepared.js);
// the callback API has no method of its own for it, so it is tested here directly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call } = require('./helpers.js');

test('_setRowMode: array rows for get, all, fetch and each; each call keeps the mode it was issued with', async (t) => {
  const db = await openDatabase(t);
  const stmt = new tarnwick.Statement(db, 'SELECT 1 AS id, 2 AS id UNION ALL SELECT 3, 4');
  assert.equal(stmt._setRowMode('array'), stmt);
  const issued = [call(stmt, 'all'), call(stmt, 'get', [])];
  stmt._setRowMode('object');
  issued.push(call(stmt, 'all'));
  const [all, get, objects] = await Promise.all(issued);
  assert.deepEqual(all, [[1, 2], [3, 4]]);
  assert.deepEqual(get, [1, 2]);
  assert.deepEqual(objects, [{ id: 2 }, { id: 4 }]);
  stmt._setRowMode('array');
  assert.deepEqual(await call(stmt, 'fetch', 5, []), [[[1, 2], [3, 4]], true]);
  const rows = [];
  await new Promise((resolve, reject) => stmt.each((err, row) => (err ? reject(err) : rows.push(row)), resolve));
  assert.deepEqual(rows, [[1, 2], [3, 4]]);
  assert.deepEqual(stmt.getSync([]), { id: 2 }, 'sync calls keep their own option');
  await call(stmt, 'finalize');
});

test('_setRowMode: resetAfterStep lets get and run release the statement', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)');
  const read = new tarnwick.Statement(db, 'SELECT x FROM t ORDER BY x');
  read._setRowMode('object', true);
  assert.deepEqual(await call(read, 'get'), { x: 1 });
  assert.deepEqual(await call(read, 'get'), { x: 1 }, 'restarted: the previous get reset it');
  assert.deepEqual(read.getSync(), { x: 1 });
  const write = new tarnwick.Statement(db, 'INSERT INTO t VALUES (3) RETURNING x');
  write._setRowMode('object', true);
  await call(write, 'run');
  write.runSync();
  // Without the resets, the RETURNING statement would hold its write transaction
  // open and the read would keep t locked against DROP.
  await call(db, 'exec', 'BEGIN; DROP TABLE t; COMMIT');
  await call(read, 'finalize');
  await call(write, 'finalize');
});

test('_setRowMode: promiseCalls hands a run (null, changes, lastID); lastID undefined where the integer mode cannot hold it', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, x); INSERT INTO t(x) VALUES (1), (1)');
  const runWith = (stmt, args) => new Promise((resolve, reject) => {
    stmt.run(...args, function (err, ...answers) {
      if (err) return reject(err);
      return resolve({ answers, lastID: this.lastIDBigInt, changes: this.changes });
    });
  });
  const update = new tarnwick.Statement(db, 'UPDATE t SET x = x + 1 WHERE x = ?');
  assert.deepEqual((await runWith(update, [1])).answers, [], 'off by default');
  update._setRowMode('object', true, true);
  assert.deepEqual(await runWith(update, [2]), { answers: [2, 2], lastID: 2n, changes: 2 });
  const insert = new tarnwick.Statement(db, 'INSERT INTO t VALUES (?, 0)');
  insert._setRowMode('object', false, true);
  const cases = [
    { id: 7, mode: 'number', lastID: 7 },
    { id: '9007199254740993', mode: 'number', lastID: undefined },
    { id: '9007199254740994', mode: 'bigint', lastID: 9007199254740994n },
    { id: '9007199254740995', mode: 'mixed', lastID: 9007199254740995n },
  ];
  for (const { id, mode, lastID } of cases) {
    db.configure('integerMode', mode);
    const { answers } = await runWith(insert, [BigInt(id)]);
    assert.deepEqual(answers, [1, lastID], `${id} in ${mode} mode`);
  }
  insert._setRowMode('object', false);
  assert.deepEqual((await runWith(insert, [100])).answers, [], 'a later call without it turns it off');
  await call(update, 'finalize');
  await call(insert, 'finalize');
});

test('_setRowMode: misuse', async (t) => {
  const db = await openDatabase(t);
  const stmt = new tarnwick.Statement(db, 'SELECT 1');
  for (const args of [[], ['ARRAY'], [1], [null]]) {
    assert.throws(() => stmt._setRowMode(...args), { name: 'TypeError', message: "rowMode must be 'object' or 'array'" });
  }
  assert.throws(() => stmt._setRowMode('array', 1), { name: 'TypeError', message: 'resetAfterStep must be a boolean' });
  assert.throws(() => stmt._setRowMode('array', true, 'yes'), { name: 'TypeError', message: 'promiseCalls must be a boolean' });
  await call(stmt, 'finalize');
});
