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

// Runs queued with one function (or none) wait packed behind one another and become
// calls of their own as they leave the queue: the same script with a new closure per
// call (nothing packed) is the reference for every outcome.
test('runs queued with one function get what runs queued with a closure each get', async (t) => {
  const large = 'L'.repeat(5000);
  // [parameters of run(), or another call], in issue order.
  const script = [
    [1, 'a'], [[2, 'array']], [{ $a: 3, $b: null }], [4n, Buffer.from([1, 2])], [],
    ['only one'], [{ $a: 5, $nope: 1 }], [null, 'not null'], [6, large], [7, 'after large'],
    ['bind', 8, 'bound'], [], [], ['reset'], [], [{ $a: 9 }], ['uncalled', 10, 'no callback'],
    ['uncalled', null, 'fails silently'], ['uncalled', 11, 'no callback'], [12, 'last'],
  ];
  async function play(shared) {
    const db = await openDatabase(t);
    await call(db, 'exec', 'CREATE TABLE p(id INTEGER PRIMARY KEY, a NOT NULL, b)');
    const insert = await prepare(db, 'INSERT INTO p(a, b) VALUES ($a, $b)');
    const seen = [];
    insert.on('error', (err) => seen.push(['error event', err.code]));
    let left = 0;
    let resolve;
    const record = function (err) {
      seen.push([this === insert, err && err.code, err && err.message, this.lastID, this.changes]);
      if (--left === 0) resolve();
    };
    const done = () => (shared ? record : function (err) { record.call(this, err); });
    let finished = new Promise((r) => { resolve = r; });
    for (const step of script) {
      if (step[0] === 'uncalled') {
        insert.run(...step.slice(1));
        continue;
      }
      left++;
      if (step[0] === 'bind') insert.bind(...step.slice(1), done());
      else if (step[0] === 'reset') insert.reset(done());
      else insert.run(...step, done());
    }
    await finished;
    const select = await prepare(db, 'SELECT * FROM p ORDER BY id');
    const table = await call(select, 'all');
    select.finalize();
    // Calls queued before a finalize run; those after it fail once each, in order.
    finished = new Promise((r) => { resolve = r; });
    for (let i = 0; i < 6; i++) {
      left++;
      if (i === 3) insert.finalize();
      insert.run(100 + i, 'x', done());
    }
    await finished;
    return { seen, table };
  }
  const alone = await play(false);
  const packed = await play(true);
  assert.deepEqual(packed, alone);
  // The reference itself is what the calls ask for.
  const codes = alone.seen.map((e) => e[1]);
  assert.equal(alone.table.length, 13);
  assert.deepEqual(codes.slice(-6), [null, null, null, 'SQLITE_MISUSE', 'SQLITE_MISUSE', 'SQLITE_MISUSE']);
  assert.ok(codes.includes('SQLITE_RANGE'));
  assert.ok(codes.includes('SQLITE_CONSTRAINT_NOTNULL'));
  assert.deepEqual(alone.table[5], { id: 6, a: 6, b: large });
  assert.deepEqual(alone.table.slice(7, 10).map((row) => [row.a, row.b]), Array(3).fill([8, 'bound']));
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

test('the reads of a batch share one read transaction that ends with the batch, unseen by hooks and by an interrupt of one member', async (t) => {
  // The batch's gets run back to back under one snapshot; after it, another
  // connection can checkpoint the whole log, a trace shows only the calls made,
  // and an interrupted member fails alone as it would on its own.
  const file = path.join(tempDir(t), 'db');
  const reader = await openDatabase(t, file);
  const writer = await openDatabase(t, file);
  await call(writer, 'exec', 'PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v)');
  await call(writer, 'exec', 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) INSERT INTO t SELECT x, x * 2 FROM c');
  const select = await prepare(reader, 'SELECT v FROM t WHERE id = ?');
  select._setRowMode('object', true);  // each get resets its statement after the row
  const get = (id) => call(select, 'get', id).then((row) => row.v);
  const ids = Array.from({ length: 300 }, (_, i) => i + 1);
  assert.deepEqual(await Promise.all(ids.map(get)), ids.map((id) => id * 2));
  await call(writer, 'exec', 'INSERT INTO t(v) VALUES (0)');
  const checkpoint = await prepare(writer, 'PRAGMA wal_checkpoint(TRUNCATE)');
  assert.equal((await call(checkpoint, 'get')).busy, 0);

  const sum = await prepare(reader, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT sum(x) AS s, (SELECT count(*) FROM t) AS n FROM c');
  const outcome = (n) => call(sum, 'get', n).then((row) => row.s, (err) => err.code);
  // The first call starts alone; the rest wait for it and run as one batch.
  const calls = [outcome(10), outcome(1e9), outcome(10), outcome(10)];
  setTimeout(() => reader.interrupt(), 50);
  assert.deepEqual(await Promise.all(calls), [55, 'SQLITE_INTERRUPT', 55, 55]);
  const traced = [];
  reader.on('trace', (sql) => traced.push(sql));
  assert.deepEqual(await Promise.all([1, 2, 3].map(get)), [2, 4, 6]);
  assert.deepEqual(traced, [1, 2, 3].map((id) => `SELECT v FROM t WHERE id = ${id}`));
  reader.removeAllListeners('trace');

  for (const statement of [select, checkpoint, sum]) await call(statement, 'finalize');
});
