'use strict';
// What programs observe of the hand-over to the thread pool: each operation is its
// own async resource under its resource name, ticks and microtasks are drained
// between callbacks, an exception thrown by a callback is
// uncaught as from any event-loop callback, and Workers and processes with
// operations in flight exit cleanly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHook, executionAsyncId } = require('node:async_hooks');
const { openDatabase, prepare, runNode, LIB } = require('./helpers.js');

test('each operation is an async resource of its own type; callbacks run inside it', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?1 AS v');
  const types = new Map();
  const hook = createHook({ init(id, type) { if (type.startsWith('tarnwick.')) types.set(id, type); } }).enable();
  const seen = [];
  // The connection's exec and the statement's calls run side by side: any may
  // complete last.
  await new Promise((resolve) => {
    const record = () => {
      seen.push(types.get(executionAsyncId()));
      if (seen.length === 3) resolve();
    };
    db.exec('SELECT 1', record);
    statement.get(1, record);
    statement.run(2, record);
  });
  hook.disable();
  assert.deepEqual(seen.sort(), ['tarnwick.Database.Exec', 'tarnwick.Statement.Get', 'tarnwick.Statement.Run']);
  statement.finalize();
});

test('microtasks of one callback run before the next callback', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?1 AS v');
  const order = [];
  await Promise.all([1, 2, 3].map((n) => new Promise((resolve) => {
    statement.get(n, (err, row) => {
      order.push(`cb ${row.v}`);
      queueMicrotask(() => order.push(`micro ${row.v}`));
      process.nextTick(() => order.push(`tick ${row.v}`));
      resolve();
    });
  })));
  assert.deepEqual(order, ['cb 1', 'tick 1', 'micro 1', 'cb 2', 'tick 2', 'micro 2', 'cb 3', 'tick 3', 'micro 3']);
  statement.finalize();
});

test('a callback that throws is an uncaught exception; later callbacks still run', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const seen = [];
    process.on('uncaughtException', (e) => seen.push('uncaught ' + e.message));
    const db = new Database(':memory:');
    const st = new Statement(db, 'SELECT 1');
    st.get(() => { throw new Error('first'); });
    st.get(() => seen.push('second'));
    st.get(() => { seen.push('third'); st.finalize(() => db.close(() => console.log(JSON.stringify(seen)))); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), ['uncaught first', 'second', 'third']);
});

test('Workers terminated or exiting with operations in flight, and a process exiting, end cleanly', () => {
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const body = (how) => \`
      const { Database, Statement } = require(${JSON.stringify(LIB.slice(1, -1))});
      const db = new Database(':memory:');
      const st = new Statement(db, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT sum(x) AS s FROM c');
      for (let i = 0; i < 200; i++) st.get(() => {});
      require('node:worker_threads').parentPort.postMessage('busy');
      \${how === 'exit' ? 'setTimeout(() => process.exit(0), 5);' : ''}\`;
    let left = 0;
    for (const how of ['terminate', 'exit', 'terminate', 'exit']) {
      left++;
      const worker = new Worker(body(how), { eval: true });
      worker.once('message', () => { if (how === 'terminate') setTimeout(() => worker.terminate(), 5); });
      worker.once('exit', () => { if (--left === 0) {
        const { Database, Statement } = require(${LIB});
        const db = new Database(':memory:');
        const st = new Statement(db, 'SELECT 1');
        for (let i = 0; i < 100; i++) st.get(() => {});
        st.get(() => { console.log('done'); process.exit(0); });
      } });
    }`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'done');
});

test('hook events an operation caused reach listeners before its callback', async (t) => {
  const db = await openDatabase(t);
  await new Promise((resolve) => db.exec('CREATE TABLE t(v)', resolve));
  const insert = await prepare(db, 'INSERT INTO t VALUES (?)');
  const order = [];
  db.on('change', (type, database, table, rowid) => order.push(`change ${rowid}`));
  await Promise.all([1, 2, 3].map((n) => new Promise((resolve) => insert.run(n, () => {
    order.push(`run ${n}`);
    resolve();
  }))));
  assert.equal(order.length, 6);
  for (const n of [1, 2, 3]) assert.ok(order.indexOf(`change ${n}`) < order.indexOf(`run ${n}`), order.join());
  insert.finalize();
});
