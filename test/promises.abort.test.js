'use strict';
// AbortSignal on the layer's calls: a waiting call is removed and never runs; a
// running one is interrupted; both reject with AbortError.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir } = require('./helpers.js');
const { prng } = require('./stress/common.js');
const { open } = require('../lib/promises/index.js');

const LONG_QUERY = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200000000) SELECT count(*) AS n FROM c';

// A transaction that keeps the database until release() is called; resolves once
// it holds it.
function holdDatabase(db) {
  return new Promise((started) => {
    const holding = db.transaction(() => new Promise((release) => started({ release, holding })));
  });
}

function isAbort(signal) {
  return (err) => {
    assert.equal(err.name, 'AbortError');
    assert.equal(err.code, 'ABORT_ERR');
    assert.equal(err.cause, signal.reason);
    return true;
  };
}

test('AbortSignal.timeout(50) stops a query that runs for seconds; the connection stays usable', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  for (const call of [
    (signal) => db.get(LONG_QUERY, undefined, { signal }),
    async (signal) => (await db.prepare(LONG_QUERY)).all(undefined, { signal }),
    (signal) => db.exec(`CREATE TABLE IF NOT EXISTS x AS ${LONG_QUERY}`, { signal }),
  ]) {
    const signal = AbortSignal.timeout(50);
    const started = Date.now();
    await assert.rejects(call(signal), isAbort(signal));
    assert.ok(Date.now() - started < 2000, `took ${Date.now() - started} ms`);
    assert.deepEqual(await db.get('SELECT 1 AS one'), { one: 1 });
  }
});

test('a call aborted while waiting never runs; an already aborted signal rejects at once', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  const { release, holding } = await holdDatabase(db);
  const controller = new AbortController();
  const waiting = [
    db.run('INSERT INTO t VALUES (1)', undefined, { signal: controller.signal }),
    db.transaction(async (tx) => tx.run('INSERT INTO t VALUES (2)'), { signal: controller.signal }),
    db.exec('INSERT INTO t VALUES (3)', { signal: controller.signal }),
  ];
  const after = db.run('INSERT INTO t VALUES (4)');
  controller.abort(new Error('changed my mind'));
  for (const call of waiting) await assert.rejects(call, isAbort(controller.signal));
  release();
  await holding;
  await after;
  assert.deepEqual(await db.all('SELECT v FROM t'), [{ v: 4 }]);
  const aborted = AbortSignal.abort('now');
  for (const call of [
    () => db.get('SELECT 1', [], { signal: aborted }),
    () => db.prepare('SELECT 1', { signal: aborted }),
    () => db.iterate('SELECT 1', [], { signal: aborted }).next(),
    () => db.checkpoint({ signal: aborted }),
  ]) {
    await assert.rejects(call(), isAbort(aborted));
  }
});

test('aborting a running transaction interrupts its work, refuses more, and rolls it back', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  const controller = new AbortController();
  let later;
  const running = db.transaction(async (tx) => {
    await tx.run('INSERT INTO t VALUES (1)');
    setTimeout(() => controller.abort(), 30);
    try {
      await tx.get(LONG_QUERY);
    } catch (err) {
      assert.equal(err.name, 'AbortError');
    }
    later = tx.run('INSERT INTO t VALUES (2)');
    await later.catch(() => {});
    return 'swallowed';  // the abort still wins
  }, { signal: controller.signal });
  await assert.rejects(running, isAbort(controller.signal));
  await assert.rejects(later, { name: 'AbortError' });
  assert.deepEqual(await db.all('SELECT v FROM t'), []);
  await db.exec('BEGIN; COMMIT');
});

test('an iteration stops at an abort between pages', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const controller = new AbortController();
  let seen = 0;
  await assert.rejects((async () => {
    for await (const row of db.iterate('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) SELECT n FROM c', [], { signal: controller.signal })) {
      seen = row.n;
      if (seen === 700) controller.abort();
    }
  })(), isAbort(controller.signal));
  assert.equal(seen, 700);
  assert.deepEqual(await db.get('SELECT 2 AS two'), { two: 2 });
});

test('an aborted transaction ends even when its function never settles, nested ones included', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  for (const nested of [false, true]) {
    const controller = new AbortController();
    const running = db.transaction(async (tx) => {
      await tx.run('INSERT INTO t VALUES (1)');
      if (!nested) return new Promise(() => {});
      return tx.transaction(async (inner) => {
        await inner.run('INSERT INTO t VALUES (2)');
        setTimeout(() => controller.abort(), 10);
        return new Promise(() => {});
      });
    }, { signal: controller.signal });
    if (!nested) setTimeout(() => controller.abort(), 10);
    await assert.rejects(running, isAbort(controller.signal));
    assert.deepEqual(await db.all('SELECT v FROM t'), []);
  }
  await db.exec('BEGIN; COMMIT');
});

test('a function that outlives its transaction\'s abort has its calls refused, through db as through tx', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  for (const nested of [false, true]) {
    const controller = new AbortController();
    let ended;
    const afterEnd = new Promise((resolve) => { ended = resolve; });
    let reported;
    const report = new Promise((resolve) => { reported = resolve; });
    const body = async (tx) => {
      await tx.run('INSERT INTO t VALUES (1)');
      controller.abort();
      await afterEnd;  // rolled back and released: this function carries on
      reported(Promise.allSettled([
        db.run('INSERT INTO t VALUES (2)'),
        tx.run('INSERT INTO t VALUES (3)'),
        db.get('SELECT 1'),
        db.prepare('SELECT 1'),
        db.transaction(() => db.run('INSERT INTO t VALUES (4)')),
      ]));
    };
    const running = db.transaction(nested ? (tx) => tx.transaction(body) : body, { signal: controller.signal });
    await assert.rejects(running, isAbort(controller.signal));
    assert.equal(db.inTransaction, false);
    ended();
    for (const outcome of await report) {
      assert.equal(outcome.status, 'rejected', `nested ${nested}: a call of the aborted function ran`);
      assert.equal(outcome.reason.name, 'AbortError');
    }
    assert.deepEqual(await db.all('SELECT v FROM t'), [], `nested ${nested}`);
  }
});

test('an abort while an iteration is open fails only the aborted call; acknowledged writes reach the file', async (t) => {
  const file = path.join(tempDir(t), 'abort.db');
  let db = await open(file);
  await db.exec('CREATE TABLE t(v); CREATE TABLE big(n)');
  await db.exec('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT INTO big SELECT n FROM c');
  const loop = db.iterate('SELECT n FROM big')[Symbol.asyncIterator]();
  assert.deepEqual((await loop.next()).value, { n: 1 });
  // In a transaction: its work is rolled back, the connection leaves it.
  const controller = new AbortController();
  const aborted = db.transaction(async (tx) => {
    await tx.run('INSERT INTO t VALUES (1)');
    setTimeout(() => controller.abort(), 30);
    await tx.get(LONG_QUERY);
  }, { signal: controller.signal });
  await assert.rejects(aborted, isAbort(controller.signal));
  assert.equal(db.inTransaction, false);
  assert.deepEqual(await db.run('INSERT INTO t VALUES (2)'), { changes: 1, lastInsertRowid: 1 });
  // Without one: the aborted call alone fails.
  const signal = AbortSignal.timeout(30);
  await assert.rejects(db.get(LONG_QUERY, undefined, { signal }), isAbort(signal));
  assert.deepEqual(await db.run('INSERT INTO t VALUES (3)'), { changes: 1, lastInsertRowid: 2 });
  assert.deepEqual((await loop.next()).value, { n: 2 });
  await loop.return();
  await db.close();
  db = await open(file);
  t.after(() => db.close());
  assert.deepEqual(await db.all('SELECT v FROM t'), [{ v: 2 }, { v: 3 }]);
});

test('aborting a running call fails only that call: the calls running beside it complete', { timeout: 60000 }, async (t) => {
  const db = await open(path.join(tempDir(t), 'beside.db'));
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  // Up to ? rows: a million take a while, 1e15 never end.
  const COUNT = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ?) SELECT count(*) AS n FROM c';
  const ENDLESS = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) AS n FROM c';
  const million = { n: 1000000 };
  let texts = 0;
  const cases = {
    // Consecutive calls of one statement issued while it prepares: members of one batch.
    batch: (signal) => {
      const text = `${COUNT} -- ${texts++}`;
      return [[db.get(text, [1e6]), db.get(text, [1e15], { signal }), db.get(text, [1e6])], [million, million]];
    },
    // Named parameters before the statement's names are known: each call is made
    // in its turn, and is cancelled by the place it took.
    named: (signal) => {
      const text = `${COUNT.replace('?', '$n')} -- ${texts++}`;
      return [[db.get(text, { n: 1 }), db.get(text, { n: 1e15 }, { signal }), db.get(text, { n: 1e6 })], [{ n: 1 }, million]];
    },
    // Calls of different statements, running side by side on the connection.
    statements: (signal) => [[db.get(COUNT, [1e6]), db.get(ENDLESS, [], { signal }), db.run('INSERT INTO t VALUES (1)')],
      [million, { changes: 1, lastInsertRowid: 1 }]],
    // In a transaction: a write beside the aborted read is not rolled back with it.
    transaction: (signal) => {
      const inTx = db.transaction(async (tx) => {
        const write = tx.run('INSERT INTO t VALUES (2)');
        const read = tx.get(ENDLESS, [], { signal });
        const count = tx.get(COUNT, [1e6]);
        await assert.rejects(read, { name: 'AbortError' });
        return [await write, await count];
      });
      return [[inTx], [[{ changes: 1, lastInsertRowid: 1 }, million]]];
    },
  };
  for (const [name, make] of Object.entries(cases)) {
    for (const abortAfter of [0, 20, 60]) {
      const controller = new AbortController();
      const [calls, expected] = make(controller.signal);
      setTimeout(() => controller.abort(), abortAfter);
      const outcomes = await Promise.allSettled(calls);
      const answers = [];
      for (const outcome of outcomes) {
        if (outcome.status === 'fulfilled') answers.push(outcome.value);
        else assert.equal(outcome.reason.name, 'AbortError', `${name} after ${abortAfter} ms: ${outcome.reason}`);
      }
      assert.deepEqual(answers, expected, `${name} after ${abortAfter} ms`);
      await db.run('DELETE FROM t');
    }
  }
});

test('a write aborted while it runs inside a transaction runs to its end: the transaction stays whole', async (t) => {
  // SQLite answers an interrupted write by rolling back the whole transaction; the
  // calls after it would then write outside any transaction.
  const db = await open(path.join(tempDir(t), 'tx-write.db'));
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  const MANY = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300000) SELECT n FROM c';
  for (const write of [
    (tx, signal) => tx.run(`INSERT INTO t ${MANY}`, [], { signal }),
    (tx, signal) => tx.exec(`INSERT INTO t ${MANY}`, { signal }),
  ]) {
    await db.transaction(async (tx) => {
      await tx.run('INSERT INTO t VALUES (-1)');
      const controller = new AbortController();
      const running = write(tx, controller.signal);
      setTimeout(() => controller.abort(), 10);
      await running;
      assert.equal(db.inTransaction, true);
      await tx.run('INSERT INTO t VALUES (-2)');
    });
    assert.deepEqual(await db.get('SELECT count(*) AS n, min(v) AS low FROM t'), { n: 300002, low: -2 });
    await db.run('DELETE FROM t');
  }
});

test('a write aborted while it runs either resolves or leaves nothing behind: none is committed yet rejected', async (t) => {
  // SQLite also checks for a cancellation on the way out of a step that finished:
  // a committed write must not be reported as aborted there.
  const db = await open(path.join(tempDir(t), 'aborted-writes.db'), { wal: true });
  t.after(() => db.close());
  await db.exec('CREATE TABLE w(k INTEGER PRIMARY KEY)');
  const rng = prng(22);
  const rejected = [];
  const resolved = [];
  const calls = [];
  for (let key = 1; key <= 8000; key++) {
    const controller = new AbortController();
    const when = rng.int(3);
    if (when === 0) queueMicrotask(() => controller.abort());
    else if (when === 1) setImmediate(() => controller.abort());
    else setTimeout(() => controller.abort(), rng.int(3));
    calls.push(db.run('INSERT INTO w(k) VALUES (?)', [key], { signal: controller.signal })
      .then(() => resolved.push(key), (err) => {
        assert.equal(err.name, 'AbortError');
        rejected.push(key);
      }));
    if (key % 20 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  await Promise.all(calls);
  const stored = new Set((await db.all('SELECT k FROM w')).map((row) => row.k));
  assert.deepEqual(rejected.filter((key) => stored.has(key)), [], 'rejected as aborted, yet committed');
  assert.deepEqual(resolved.filter((key) => !stored.has(key)), [], 'acknowledged, yet lost');
  assert.ok(resolved.length > 0 && rejected.length > 0);
});

test('aborting waiting calls costs the same for each, whichever order they are aborted in', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const { release, holding } = await holdDatabase(db);
  // Newest first: a queue searched from its head would make this quadratic.
  async function abortNewestFirst(count) {
    const controllers = [];
    const calls = [];
    for (let i = 0; i < count; i++) {
      const controller = new AbortController();
      controllers.push(controller);
      calls.push(db.get('SELECT 1', undefined, { signal: controller.signal }).catch((err) => err.name));
    }
    const started = process.hrtime.bigint();
    for (let i = count - 1; i >= 0; i--) controllers[i].abort();
    const took = Number(process.hrtime.bigint() - started);
    for (const outcome of await Promise.all(calls)) assert.equal(outcome, 'AbortError');
    return took;
  }
  await abortNewestFirst(5000);  // warm up
  const small = await abortNewestFirst(5000);
  const large = await abortNewestFirst(40000);
  // Linear: about 8 times; searching the queue: about 64 times.
  assert.ok(large / small < 30, `40,000 aborts took ${(large / small).toFixed(1)} times as long as 5,000`);
  release();
  await holding;
});
