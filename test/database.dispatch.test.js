'use strict';
// What programs observe of the hand-over to the thread pool: each operation is its
// own async resource under its resource name, ticks and microtasks are drained
// between callbacks, an exception thrown by a callback is
// uncaught as from any event-loop callback, and Workers and processes with
// operations in flight exit cleanly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHook, executionAsyncId } = require('node:async_hooks');
const path = require('node:path');
const { openDatabase, prepare, runNode, runPinned, tempDir, LIB } = require('./helpers.js');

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

test('short calls on four connections of one file keep results and order while runners come and go; a long query beside them does not hold them up', async (t) => {
  const file = path.join(tempDir(t), 'pool.db');
  const dbs = [];
  for (let i = 0; i < 4; i++) dbs.push(await openDatabase(t, file));
  await new Promise((resolve, reject) => dbs[0].exec(
    'PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v); ' +
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) INSERT INTO t SELECT x, x * 3 FROM c',
    (err) => (err ? reject(err) : resolve())));
  const lookups = [];
  for (const db of dbs) for (let k = 0; k < 4; k++) lookups.push(await prepare(db, 'SELECT v FROM t WHERE id = ?'));
  // Callbacks that take longer than the lookups they answer: the JavaScript thread
  // cannot keep more runners busy than the fewest the dispatcher keeps.
  const busy = () => {
    const until = process.hrtime.bigint() + 100000n;
    while (process.hrtime.bigint() < until);
  };
  // Rounds of short calls, many in flight, so that their costs are known and the
  // dispatcher settles on fewer runners than the pool has threads.
  const round = (count) => Promise.all(Array.from({ length: count }, (_, i) => {
    const id = 1 + ((i * 37) % 500);
    const st = lookups[i % lookups.length];
    return new Promise((resolve, reject) => st.get(id, (err, row) => {
      busy();
      return err ? reject(err) : resolve(row.v === id * 3 ? i : -1);
    }));
  }));
  for (let r = 0; r < 8; r++) {
    const answered = await round(64);
    assert.deepEqual(answered, Array.from({ length: 64 }, (_, i) => i));
  }
  // Per statement the calls answer in the order they were made.
  const order = lookups.map(() => []);
  await Promise.all(Array.from({ length: 400 }, (_, i) => new Promise((resolve, reject) => {
    lookups[i % lookups.length].get(1 + (i % 500), (err) => {
      if (err) return reject(err);
      order[i % lookups.length].push(i);
      resolve();
    });
  })));
  order.forEach((seen, s) => assert.deepEqual(seen, seen.slice().sort((a, b) => a - b), `statement ${s}`));
  // A long query on one connection takes a runner; the short calls of the other
  // connections go on beside it.
  const long = await prepare(dbs[0],
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) AS n FROM c');
  let longDone = false;
  const longQuery = new Promise((resolve, reject) => long.get((err, row) => {
    longDone = true;
    return err ? reject(err) : resolve(row.n);
  }));
  let besideLong = 0;
  const others = lookups.filter((st, i) => i >= 4);
  await Promise.all(Array.from({ length: 300 }, (_, i) => new Promise((resolve, reject) => {
    others[i % others.length].get(1 + i, (err, row) => {
      if (err) return reject(err);
      busy();
      if (!longDone && row.v === (1 + i) * 3) besideLong++;
      resolve();
    });
  })));
  assert.equal(await longQuery, 3000000);
  assert.ok(besideLong >= 150, `${besideLong} of 300 short calls completed while the long query ran`);
  for (const st of [...lookups, long]) st.finalize();
});

const onLinux = { skip: process.platform !== 'linux' && 'CPU pinning through taskset is Linux only' };

test('pinned to one CPU: results, order and asynchrony are those of the pool', onLinux, () => {
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const assert = require('node:assert/strict');
    const db = new Database(':memory:');
    const seen = [];
    const call = (st, method, ...args) => new Promise((resolve, reject) => {
      let returned = false;
      let calls = 0;
      st[method](...args, (err, row) => {
        calls++;
        assert.ok(returned, method + ' called back before it returned');
        setImmediate(() => assert.equal(calls, 1, method + ' called back twice'));
        err ? reject(err) : resolve(row);
      });
      returned = true;
    });
    (async () => {
      await new Promise((r) => db.exec('CREATE TABLE t(v); INSERT INTO t VALUES (0)', r));
      const read = new Statement(db, 'SELECT ?1 + 1 AS v');
      const count = new Statement(db, 'SELECT count(*) AS n FROM t WHERE ?1');
      const insert = new Statement(db, 'INSERT INTO t VALUES (?)');
      // Awaited one by one: after its first run a read is short and runs here.
      for (let i = 0; i < 300; i++) assert.equal((await call(read, 'get', i)).v, i + 1);
      // A read issued right after a write of the same connection sees the write.
      for (let i = 1; i <= 100; i++) {
        insert.run(i);
        assert.equal((await call(count, 'get', 1)).n, i + 1);
      }
      // Issued together: every callback once, in order.
      const rows = await Promise.all(Array.from({ length: 200 }, (_, i) => call(read, 'get', i)));
      assert.deepEqual(rows.map((r) => r.v), Array.from({ length: 200 }, (_, i) => i + 1));
      // A connection that calls JavaScript from inside SQLite still gets its results.
      db.function('twice', (x) => 2 * x);
      const f = new Statement(db, 'SELECT twice(?1) AS v');
      for (let i = 0; i < 50; i++) assert.equal((await call(f, 'get', i)).v, 2 * i);
      // Errors of a short read are its own.
      const bad = new Statement(db, 'SELECT abs(?1) AS v');
      await call(bad, 'get', 1);
      await assert.rejects(call(bad, 'get', -9223372036854775808n), /integer overflow/);
      for (const st of [read, count, insert, f, bad]) st.finalize();
      db.close(() => console.log('ok'));
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'ok');
});

test('pinned to one CPU: Workers terminated or exiting amid short reads, and a process exiting, end cleanly', onLinux, () => {
  const result = runPinned(`
    const { Worker } = require('node:worker_threads');
    const body = (how) => \`
      const { Database, Statement } = require(${JSON.stringify(LIB.slice(1, -1))});
      const db = new Database(':memory:');
      const st = new Statement(db, 'SELECT ?1 AS v');
      let n = 0;
      const next = () => st.get(n, () => {
        if (++n === 100) require('node:worker_threads').parentPort.postMessage('busy');
        if (n === 150 && \${how === 'exit'}) process.exit(0);
        next();
      });
      for (let i = 0; i < 8; i++) next();\`;
    let left = 0;
    for (const how of ['terminate', 'exit', 'terminate', 'exit']) {
      left++;
      const worker = new Worker(body(how), { eval: true });
      worker.once('message', () => { if (how === 'terminate') worker.terminate(); });
      worker.once('exit', () => { if (--left === 0) {
        const { Database, Statement } = require(${LIB});
        const db = new Database(':memory:');
        const st = new Statement(db, 'SELECT 1');
        let n = 0;
        const next = () => st.get(() => { if (++n === 300) { console.log('done'); process.exit(0); } next(); });
        next();
      } });
    }`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'done');
});

test('pinned to one CPU: a read issued while an exec of its connection runs waits off the JavaScript thread', onLinux, () => {
  // Were the read run here, it would wait for the connection's mutex until the
  // exec ended, and the interrupt below would come too late to stop it.
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    const st = new Statement(db, 'SELECT ?1 AS v');
    st.get(1, () => st.get(2, () => {
      db.exec('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c', (err) => {
        console.log(err ? err.code : 'finished');
      });
      setTimeout(() => {
        st.get(3, (err, row) => console.log(err ? err.code : row.v));
        db.interrupt();
        st.finalize(() => db.close());
      }, 50);
    }));`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n').sort(), ['3', 'SQLITE_INTERRUPT']);
});

test('pinned to one CPU: once a connection waited for another\'s lock, its reads wait off the JavaScript thread', onLinux, () => {
  // The first wait is met on the JavaScript thread (nothing said it would come);
  // after a quick read in between, a second one must not be.
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const path = require('node:path');
    const file = path.join(require('node:fs').mkdtempSync(path.join(require('node:os').tmpdir(), 'tw-')), 'db');
    const a = new Database(file);
    const b = new Database(file);
    b.configure('busyTimeout', 1000);
    const exec = (sql) => new Promise((resolve, reject) => a.exec(sql, (err) => (err ? reject(err) : resolve())));
    (async () => {
      await exec('PRAGMA journal_mode=DELETE; CREATE TABLE t(v); INSERT INTO t VALUES (1)');
      const st = new Statement(b, 'SELECT count(*) AS n FROM t WHERE ?1');
      st._setRowMode('object', true);
      const get = () => new Promise((resolve) => {
        const started = Date.now();
        st.get(1, (err) => resolve({ code: err ? err.code : 'ok', held: took }));
        const took = Date.now() - started;
      });
      const seen = [];
      for (let i = 0; i < 3; i++) seen.push((await get()).code);
      await exec('BEGIN EXCLUSIVE');
      seen.push((await get()).code);
      await exec('COMMIT');
      for (let i = 0; i < 3; i++) seen.push((await get()).code);
      await exec('BEGIN EXCLUSIVE');
      const last = await get();
      seen.push(last.code, last.held < 500 ? 'returned at once' : 'held ' + last.held + ' ms');
      await exec('COMMIT');
      st.finalize(() => b.close(() => a.close()));
      console.log(seen.join(' '));
    })();`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'ok ok ok SQLITE_BUSY ok ok ok SQLITE_BUSY returned at once');
});

// A child that reports the longest gap of a 5 ms interval timer while `body` runs:
// what a step held on the JavaScript thread costs everything else of the process.
const withLag = (body) => `
  const lagOf = async (run) => {
    let last = process.hrtime.bigint();
    let lag = 0;
    const timer = setInterval(() => {
      const now = process.hrtime.bigint();
      lag = Math.max(lag, Number(now - last) / 1e6 - 5);
      last = now;
    }, 5);
    try {
      const value = await run();
      return { value, lag: Math.round(lag) };
    } finally {
      clearInterval(timer);
    }
  };
  ${body}`;

const runners = [
  ['on every CPU', (source) => runNode(source)],
  ['pinned to one CPU', runPinned],
];

for (const [where, run] of runners) {
  test(`${where}: a read that meets another connection's lock never waits for it on the JavaScript thread`, onLinux, () => {
    // Rollback journal: the writer's EXCLUSIVE lock keeps every reader out. The
    // reads are short, so they run on the JavaScript thread until they meet it.
    const result = run(withLag(`
      const { Database, Statement } = require(${LIB});
      const path = require('node:path');
      const file = path.join(require('node:fs').mkdtempSync(path.join(require('node:os').tmpdir(), 'tw-')), 'db');
      const a = new Database(file);
      const b = new Database(file);
      b.configure('busyTimeout', 2000);
      const exec = (sql) => new Promise((resolve, reject) => a.exec(sql, (err) => (err ? reject(err) : resolve())));
      (async () => {
        await exec('PRAGMA journal_mode=DELETE; CREATE TABLE t(v); INSERT INTO t VALUES (1)');
        const st = new Statement(b, 'SELECT count(*) AS n FROM t WHERE ?1');
        st._setRowMode('object', true);
        const get = () => new Promise((resolve, reject) => st.get(1, (err, row) => (err ? reject(err) : resolve(row.n))));
        for (let i = 0; i < 20; i++) await get();
        await exec('BEGIN EXCLUSIVE');
        setTimeout(() => exec('COMMIT'), 300);
        const { value, lag } = await lagOf(async () => {
          const started = Date.now();
          let reads = 0;
          while (Date.now() - started < 500) reads += await get();
          return reads;
        });
        st.finalize(() => b.close(() => a.close()));
        console.log(JSON.stringify({ reads: value, lag }));
      })().catch((e) => { console.error(e); process.exit(1); });`));
    assert.equal(result.status, 0, result.stderr);
    const { reads, lag } = JSON.parse(result.stdout);
    assert.ok(lag < 100, `the event loop was held ${lag} ms`);
    assert.ok(reads > 1, `${reads} reads`);
  });

  test(`${where}: a short read that runs long this time does not hold the event loop for its run`, onLinux, () => {
    // Short on its first calls, then long: a parameter that makes it count far, or a
    // table that grew between calls.
    const result = run(withLag(`
      const { Database, Statement } = require(${LIB});
      const db = new Database(':memory:');
      const exec = (sql) => new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
      const cases = [
        ['WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT sum(x) AS s FROM c',
          10, null, 3000000, 4500001500000],
        ['SELECT sum(v) AS s FROM t WHERE v % 2 = ?1 AND length(hex(v)) > 0', 1, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) INSERT INTO t SELECT x FROM c',
          1, 1000000000004],
      ];
      (async () => {
        await exec('CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3)');
        const seen = [];
        for (const [sql, short, grow, long, expected] of cases) {
          const st = new Statement(db, sql);
          const get = (p) => new Promise((resolve, reject) => st.get(p, (err, row) => (err ? reject(err) : resolve(row.s))));
          for (let i = 0; i < 20; i++) await get(short);
          if (grow) await exec(grow);
          const { value, lag } = await lagOf(async () => {
            const started = process.hrtime.bigint();
            const pending = get(long);
            const held = Number(process.hrtime.bigint() - started) / 1e6;
            const s = await pending;
            return { s, held, took: Number(process.hrtime.bigint() - started) / 1e6 };
          });
          seen.push({ ...value, lag, expected });
          // Short again: still right.
          seen.push({ s: await get(short), expected: await get(short) });
          st.finalize();
        }
        db.close(() => console.log(JSON.stringify(seen)));
      })().catch((e) => { console.error(e); process.exit(1); });`));
    assert.equal(result.status, 0, result.stderr);
    for (const seen of JSON.parse(result.stdout)) {
      assert.equal(seen.s, seen.expected);
      if (seen.held === undefined) continue;
      // The run took far longer than the call held the thread (each case is made long
      // enough, 80 ms or more on a fast machine, for the difference to show).
      assert.ok(seen.took > 40, `the long run took ${seen.took} ms`);
      assert.ok(seen.held < 20, `the call held the thread ${seen.held} ms`);
      assert.ok(seen.lag < 20 || seen.lag < seen.took / 4, `the event loop was held ${seen.lag} ms of ${seen.took}`);
    }
  });
}

test('pinned to one CPU: a read stopped on the JavaScript thread still fails when interrupted, cancelled or aborted, and a read that resumes its statement keeps its place', onLinux, () => {
  // The stop that hands a long read to the pool is the runtime's own; a stop the
  // user asks for fails the call wherever it runs.
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const { open } = require(${JSON.stringify(require('node:path').join(__dirname, '..', 'lib', 'promises', 'index.js'))});
    const count = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT sum(x) AS s FROM c';
    const later = (ms, fn) => setTimeout(fn, ms);
    const outcome = (p) => p.then(() => 'finished', (err) => err.code || err.name);
    const native = async (stop) => {
      const db = new Database(':memory:');
      const token = new Int32Array(new SharedArrayBuffer(4));
      if (stop === 'token') db.progress(token);
      const st = new Statement(db, count);
      const get = (p) => new Promise((resolve, reject) => st.get(p, (err, row) => (err ? reject(err) : resolve(row.s))));
      for (let i = 0; i < 20; i++) await get(10);
      later(50, () => (stop === 'token' ? Atomics.store(token, 0, 1) : db.interrupt()));
      const seen = await outcome(get(1e9));
      st.finalize();
      await new Promise((resolve) => db.close(resolve));
      return seen;
    };
    const aborted = async () => {
      const db = await open(':memory:');
      for (let i = 0; i < 20; i++) await db.get(count, [10]);
      const controller = new AbortController();
      later(50, () => controller.abort());
      const seen = await outcome(db.get(count, [1e9], { signal: controller.signal }));
      await db.close();
      return seen;
    };
    const resumed = async () => {
      const db = new Database(':memory:');
      await new Promise((r) => db.exec('CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3), (4)', r));
      const st = new Statement(db, 'SELECT v FROM t ORDER BY v');
      const get = () => new Promise((resolve, reject) => st.get((err, row) => (err ? reject(err) : resolve(row && row.v))));
      const seen = [];
      for (let round = 0; round < 3; round++) {
        st.reset();
        seen.push((await Promise.all([get(), get()])).join('') + (await get()) + (await get()) + (await get()));
      }
      st.finalize();
      await new Promise((resolve) => db.close(resolve));
      return seen.join(' ');
    };
    (async () => {
      const started = Date.now();
      console.log(await native('interrupt'), await native('token'), await aborted(), await resumed(), Date.now() - started < 5000);
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'SQLITE_INTERRUPT SQLITE_INTERRUPT ABORT_ERR 1234undefined 1234undefined 1234undefined true');
});

test('pinned to one CPU: long reads stopped on the JavaScript thread amid short ones keep results, order and the open transaction', onLinux, () => {
  // Issued together, a long get follows short ones in one batch and is stopped
  // there; an all is stopped after capturing rows; inside BEGIN the stop rolls
  // nothing back.
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    const exec = (sql) => new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
    const cte = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) ';
    const sum = new Statement(db, cte + 'SELECT sum(x) AS s FROM c');
    const rows = new Statement(db, cte + 'SELECT x FROM c');
    const get = (n) => new Promise((resolve, reject) => sum.get(n, (err, row) => (err ? reject(err) : resolve(row.s))));
    const all = (n) => new Promise((resolve, reject) => rows.all(n, (err, r) => (err ? reject(err) : resolve(r.length))));
    (async () => {
      for (let i = 0; i < 20; i++) { await get(10); await all(10); }
      await exec('CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES (1)');
      const seen = [(await Promise.all([get(10), get(10), get(3e6), get(10), get(3e6), get(10)])).join(','), await all(2e6)];
      await exec('COMMIT');
      const check = new Statement(db, 'SELECT count(*) AS n FROM t');
      seen.push(await new Promise((resolve) => check.get((err, row) => resolve(err ? err.code : row.n))));
      for (const st of [sum, rows, check]) st.finalize();
      db.close(() => console.log(seen.join(' ')));
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '55,55,4500001500000,55,4500001500000,55 2000000 1');
});

test('pinned to one CPU: a write stopped on the JavaScript thread runs again once, commits once and answers once; in a transaction writes keep off it', onLinux, () => {
  // The long calls are short on their first runs, so they run here and are stopped
  // by the bound: outside a transaction the stop rolls their own work back and the
  // pool runs them from the start (a batch from the member it stopped); inside one
  // it would have rolled the whole transaction back.
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const { open } = require(${JSON.stringify(require('node:path').join(__dirname, '..', 'lib', 'promises', 'index.js'))});
    const fill = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) INSERT INTO t (k, x) SELECT ?2, x FROM c';
    const sizes = [1, 2, 400000, 3, 300000, 4];
    const expected = sizes.join(',');
    const check = 'SELECT group_concat(n) AS s FROM (SELECT count(*) AS n FROM t WHERE k > 0 GROUP BY k ORDER BY k)';
    const callbacks = async (inTransaction) => {
      const db = new Database(':memory:');
      const exec = (sql) => new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
      await exec('CREATE TABLE t(id INTEGER PRIMARY KEY, k, x)');
      const st = new Statement(db, fill);
      const seen = [];
      const run = (n, k) => new Promise((resolve, reject) => st.run(n, k, function (err) {
        seen.push(k);
        err ? reject(err) : resolve({ changes: this.changes, lastID: this.lastID });
      }));
      for (let i = 0; i < 20; i++) await run(1, 0);
      await exec('DELETE FROM t' + (inTransaction ? '; BEGIN; INSERT INTO t (k, x) VALUES (0, 0)' : ''));
      const runs = await Promise.all(sizes.map((n, i) => run(n, i + 1)));
      const last = await run(300000, 7);
      if (inTransaction) await exec('COMMIT');
      const rowid = new Statement(db, 'SELECT last_insert_rowid() AS id');
      const counts = new Statement(db, check);
      const get = (s) => new Promise((resolve, reject) => s.get((err, row) => (err ? reject(err) : resolve(row))));
      const answer = [runs.map((r) => r.changes).join(',') === expected, seen.join(''), (await get(counts)).s,
        (await get(rowid)).id === last.lastID, last.changes];
      for (const s of [st, rowid, counts]) s.finalize();
      await new Promise((resolve) => db.close(resolve));
      return answer.join(' ');
    };
    const promises = async () => {
      const db = await open(':memory:');
      await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, k, x)');
      for (let i = 0; i < 20; i++) await db.run(fill, [1, 0]);
      await db.run('DELETE FROM t');
      const runs = await Promise.all(sizes.map((n, i) => db.run(fill, [n, i + 1])));
      const answer = [runs.map((r) => r.changes).join(',') === expected, (await db.get(check)).s];
      await db.close();
      return answer.join(' ');
    };
    (async () => {
      console.log([await callbacks(false), await callbacks(true), await promises()].join(' / '));
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  const counts = '1,2,400000,3,300000,4,300000';
  const order = `${'0'.repeat(20)}1234567`;
  assert.equal(result.stdout.trim(), `true ${order} ${counts} true 300000 / true ${order} ${counts} true 300000 / true 1,2,400000,3,300000,4`);
});

test('pinned to one CPU: a write that meets another connection\'s lock waits for it off the JavaScript thread and commits once', onLinux, () => {
  // WAL: another connection holds the write lock. Rollback journal: another
  // connection's read keeps the writer from committing (a RETURNING row was
  // already captured; its write is undone and made again). Change hooks: writes
  // of a connection that reports its changes never run here.
  const result = runPinned(withLag(`
    const { Database, Statement } = require(${LIB});
    const path = require('node:path');
    const dir = require('node:fs').mkdtempSync(path.join(require('node:os').tmpdir(), 'tw-'));
    const cases = [
      ['wal', 'BEGIN IMMEDIATE'],
      ['delete', 'BEGIN; SELECT count(*) FROM t'],
    ];
    (async () => {
      const seen = [];
      for (const [mode, hold] of cases) {
        const file = path.join(dir, mode);
        const a = new Database(file);
        const b = new Database(file);
        b.configure('busyTimeout', 5000);
        const exec = (db, sql) => new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
        await exec(a, 'PRAGMA journal_mode=' + mode + '; CREATE TABLE t(v)');
        const st = new Statement(b, 'INSERT INTO t VALUES (?1) RETURNING v');
        const get = (v) => new Promise((resolve, reject) => st.get(v, (err, row) => (err ? reject(err) : resolve(row.v))));
        for (let i = 0; i < 20; i++) await get(i);
        await exec(a, hold);
        const committed = new Promise((resolve) => setTimeout(() => resolve(exec(a, 'COMMIT')), 300));
        const { value, lag } = await lagOf(() => get(100));
        await committed;
        const counter = new Statement(a, 'SELECT count(*) AS n FROM t WHERE v = 100');
        const count = await new Promise((resolve, reject) => counter.get((err, row) => (err ? reject(err) : resolve(row.n))));
        counter.finalize();
        seen.push(mode + ' ' + value + ' ' + count + ' ' + (lag < 100 ? 'loop free' : 'held ' + lag + ' ms'));
        await new Promise((resolve) => st.finalize(() => b.close(() => a.close(resolve))));
      }
      const db = new Database(':memory:');
      const events = [];
      for (const name of ['change', 'commit', 'rollback']) db.on(name, () => events.push(name));
      await new Promise((r) => db.exec('CREATE TABLE t(v)', r));
      const st = new Statement(db, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) INSERT INTO t SELECT x FROM c');
      const run = (n) => new Promise((resolve, reject) => st.run(n, (err) => (err ? reject(err) : resolve())));
      for (let i = 0; i < 20; i++) await run(1);
      events.length = 0;
      await run(100000);
      seen.push(events.filter((e) => e === 'change').length + ' ' + events.filter((e) => e !== 'change').join(','));
      st.finalize(() => db.close(() => console.log(seen.join(' / '))));
    })().catch((e) => { console.error(e); process.exit(1); });`));
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'wal 100 1 loop free / delete 100 1 loop free / 100000 commit');
});

test('pinned to one CPU: short writes run on the JavaScript thread still checkpoint the log', onLinux, () => {
  // Their commits leave the automatic checkpoint to a write run on the pool; the
  // log keeps about the size its limit sets (every write made here, it would grow
  // by a page each).
  const result = runPinned(`
    const { Database, Statement } = require(${LIB});
    const fs = require('node:fs');
    const path = require('node:path');
    const file = path.join(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tw-')), 'db');
    const db = new Database(file);
    const exec = (sql) => new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
    (async () => {
      await exec('PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=50; CREATE TABLE t(v)');
      const st = new Statement(db, 'INSERT INTO t VALUES (?1)');
      const run = (v) => new Promise((resolve, reject) => st.run(v, (err) => (err ? reject(err) : resolve())));
      for (let i = 0; i < 3000; i++) await run(i);
      const pages = fs.statSync(file + '-wal').size / 4096;
      st.finalize(() => db.close(() => console.log(pages < 200 ? 'bounded' : 'log of ' + pages + ' pages')));
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'bounded');
});
