'use strict';
// Calls waiting in a statement's queue run together in one work item (a batch).
// Nothing a program can observe changes: order, each call's own outcome, errors,
// events, and what happens under faults.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { openDatabase, prepare, call, runNode, tempDir, endWorkersMidway, LIB } = require('./helpers.js');

async function table(t) {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)');
  return db;
}

test('each call of a batch gets its own lastID, changes, rows and error, in call order', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const select = await prepare(db, 'SELECT v FROM t WHERE id = ?');
  const seen = [];
  const runs = [];
  for (let i = 1; i <= 300; i++) {
    // Every 50th insert binds NULL into a NOT NULL column: it fails alone.
    const value = i % 50 === 0 ? null : `v${i}`;
    runs.push(new Promise((resolve) => insert.run(value, function (err) {
      seen.push(i);
      resolve(err ? err.code : [this.lastID, this.changes]);
    })));
  }
  const outcomes = await Promise.all(runs);
  assert.deepEqual(seen, Array.from({ length: 300 }, (_, i) => i + 1));
  let id = 0;
  outcomes.forEach((outcome, i) => {
    if ((i + 1) % 50 === 0) assert.equal(outcome, 'SQLITE_CONSTRAINT_NOTNULL', `call ${i + 1}`);
    else assert.deepEqual(outcome, [++id, 1], `call ${i + 1}`);
  });
  const rows = await Promise.all([1, 2, 999, 3].map((n) => call(select, 'get', n)));
  assert.deepEqual(rows, [{ v: 'v1' }, { v: 'v2' }, undefined, { v: 'v3' }]);
  insert.finalize();
  select.finalize();
});

test('a failing call without a callback emits "error" once; the others are unaffected', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const errors = [];
  insert.on('error', (err) => errors.push(err.code));
  const done = [];
  insert.run('a', () => done.push('a'));
  insert.run(null);
  insert.run('b', () => done.push('b'));
  await new Promise((resolve) => insert.run('c', () => resolve(done.push('c'))));
  assert.deepEqual(done, ['a', 'b', 'c']);
  assert.deepEqual(errors, ['SQLITE_CONSTRAINT_NOTNULL']);
  insert.finalize();
});

test('calls issued from a callback run after the calls queued before them', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const order = [];
  await new Promise((resolve) => {
    for (let i = 0; i < 5; i++) {
      insert.run(`first ${i}`, () => {
        order.push(`first ${i}`);
        insert.run(`from callback ${i}`, () => {
          order.push(`from callback ${i}`);
          if (i === 4) resolve();
        });
      });
    }
  });
  assert.deepEqual(order.slice(0, 5), [0, 1, 2, 3, 4].map((i) => `first ${i}`));
  assert.deepEqual(order.slice(5), [0, 1, 2, 3, 4].map((i) => `from callback ${i}`));
  const select = await prepare(db, 'SELECT v FROM t ORDER BY id');
  assert.deepEqual((await call(select, 'all')).map((r) => r.v), order);
  insert.finalize();
  select.finalize();
});

test('one function passed to many calls, alone or among others, is called once per call, in call order', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const select = await prepare(db, 'SELECT v FROM t WHERE id = ?');
  // Which function each call gets: a = one shared function, b = another shared one,
  // fresh = a new closure.
  const patterns = [
    ['a x 500', Array(500).fill('a')],
    ['runs of a and b', Array.from({ length: 300 }, (_, i) => (Math.floor(i / 7) % 2 ? 'b' : 'a'))],
    ['a, fresh, a, fresh', Array.from({ length: 200 }, (_, i) => (i % 2 ? 'fresh' : 'a'))],
    ['a, b, a, b', Array.from({ length: 200 }, (_, i) => (i % 2 ? 'b' : 'a'))],
  ];
  for (const [name, pattern] of patterns) {
    await call(db, 'exec', 'DELETE FROM t');
    for (const [statement, args, result] of [
      [insert, (i) => `v${i}`, () => undefined],
      [select, (i) => i + 1, (i) => `v${i}`],
    ]) {
      const seen = [];
      let resolve;
      const finished = new Promise((r) => { resolve = r; });
      const note = (which) => function (err, row) {
        seen.push([which, this === statement, err, row && row.v]);
        if (seen.length === pattern.length) resolve();
      };
      const shared = { a: note('a'), b: note('b') };
      pattern.forEach((which, i) => statement[statement === insert ? 'run' : 'get'](args(i), which === 'fresh' ? note('fresh') : shared[which]));
      await finished;
      assert.deepEqual(seen, pattern.map((which, i) => [which, true, null, result(i)]), name);
    }
  }
  // The function issues the next call itself, with one or several in flight.
  for (const inFlight of [1, 8]) {
    const ids = [];
    await new Promise((resolve) => {
      let issued = 0;
      const next = function (err) {
        assert.ifError(err);
        ids.push(this.lastID);
        if (issued < 200) insert.run(`chained ${issued++}`, next);
        else if (ids.length === 200) resolve();
      };
      while (issued < inFlight) insert.run(`chained ${issued++}`, next);
    });
    assert.equal(ids.length, 200);
    ids.forEach((id, i) => assert.equal(id, ids[0] + i, `in flight ${inFlight}, call ${i}`));
  }
  // The shared function of calls failed in the queue hears each failure once.
  const failures = [];
  let heard;
  const allHeard = new Promise((resolve) => { heard = resolve; });
  const onFailure = (err) => {
    failures.push(err && err.message);
    if (failures.length === 100) setImmediate(heard);
  };
  for (let i = 0; i < 50; i++) insert.run(`queued ${i}`, onFailure);
  insert.finalize();
  for (let i = 0; i < 50; i++) insert.run(`after ${i}`, onFailure);
  await allHeard;
  assert.equal(failures.length, 100);
  assert.deepEqual(failures.slice(0, 50), Array(50).fill(null));
  for (const message of failures.slice(50)) assert.match(message, /Statement is already finalized/);
  select.finalize();
});

test('finalize and close queued behind a batch wait for it; calls after them fail', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const outcomes = [];
  for (let i = 0; i < 20; i++) insert.run(`v${i}`, (err) => outcomes.push(err ? err.message : 'ok'));
  const finalized = new Promise((resolve) => insert.finalize(resolve));
  insert.run('late', (err) => outcomes.push(err.message));
  await finalized;
  assert.deepEqual(outcomes.slice(0, 20), Array(20).fill('ok'));
  assert.match(outcomes[20], /Statement is already finalized/);

  const select = await prepare(db, 'SELECT count(*) AS n FROM t');
  const counts = [];
  for (let i = 0; i < 20; i++) select.all((err, rows) => counts.push(err ? err.message : rows[0].n));
  select.finalize();
  const closed = new Promise((resolve) => db.close(resolve));
  db.exec('SELECT 1', (err) => counts.push(err.message));
  assert.equal(await closed, null);
  assert.deepEqual(counts.slice(0, 20), Array(20).fill(20));
  assert.match(counts[20], /Database (handle )?is closed/);
});

test('a callback that throws mid-batch: the rest are delivered, the exception is uncaught', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const seen = [];
    process.on('uncaughtException', (e) => seen.push('uncaught ' + e.message));
    const db = new Database(':memory:');
    const st = new Statement(db, 'SELECT ?1 AS v');
    for (let i = 0; i < 10; i++) {
      st.get(i, (err, row) => {
        seen.push(row.v);
        if (i === 3 || i === 6) throw new Error('boom ' + i);
        if (i === 9) st.finalize(() => db.close(() => console.log(JSON.stringify(seen))));
      });
    }`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), [0, 1, 2, 3, 'uncaught boom 3', 4, 5, 6, 'uncaught boom 6', 7, 8, 9]);
});

test('a Worker terminated or exiting mid-batch ends cleanly', () => {
  const result = endWorkersMidway(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    db.exec('CREATE TABLE t(v)');
    const st = new Statement(db, 'INSERT INTO t VALUES (randomblob(100))');
    // Runs of one shared function (its one reference) amid fresh ones.
    const shared = () => {};
    for (let i = 0; i < 50000; i++) st.run(i % 100 < 60 ? shared : () => {});
    require('node:worker_threads').parentPort.postMessage('queued');`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'done');
});

test('a batch longer than its time budget goes on where it stopped', async (t) => {
  const db = await table(t);
  const insert = await prepare(db, 'INSERT INTO t(v) VALUES (?)');
  const ids = [];
  await call(db, 'exec', 'BEGIN');
  await new Promise((resolve) => {
    for (let i = 1; i <= 30000; i++) {
      insert.run(`v${i}`, function (err) {
        ids.push(err ? -1 : this.lastID);
        if (i === 30000) resolve();
      });
    }
  });
  await call(db, 'exec', 'COMMIT');
  assert.equal(ids.length, 30000);
  assert.ok(ids.every((id, i) => id === i + 1));
  insert.finalize();
});

// A backup into the connection waits for every call in flight, so it never refuses
// the call a batch hands on to, and a finalize behind that call never runs while the
// batch's rows are still being built.
test('a backup into the connection opened mid-batch waits for the batch, the calls behind it and finalize', (t) => {
  const source = path.join(tempDir(t), 'src.db');
  const result = runNode(`
    const { Database, Statement, Backup } = require(${LIB});
    const seen = [];
    const src = new Database(${JSON.stringify(source)});
    src.exec('CREATE TABLE z(q); INSERT INTO z VALUES (1)', () => {
      const db = new Database(':memory:');
      const st = new Statement(db, 'SELECT ?1 AS v, 2 AS w, 3 AS x');
      for (let i = 0; i < 200; i++) {
        st.get(i, (err, row) => {
          if (err || row.v !== i) seen.push(['get', i, err && err.message]);
          if (i !== 0) return;
          const backup = new Backup(db, ${JSON.stringify(source)}, 'main', 'main', false, (e) => {
            seen.push(['backup', e && e.message]);
            backup.step(-1, () => backup.finish(() => db.close(() => src.close(() => console.log(JSON.stringify(seen))))));
          });
          queueMicrotask(() => {
            st.get(999, (e, late) => seen.push(['late', e && e.message, late && late.v]));
            st.finalize(() => seen.push(['finalized']));
          });
        });
      }
    });`);
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), [['late', null, 999], ['finalized'], ['backup', null]]);
});
