'use strict';
// No Promise of the layer stays pending: every asynchronous method is driven
// through a failed open, a closing and a closed database, and a finalized
// statement, and each call must settle (resolve or reject with a coded error).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Database, open } = require('../lib/promises/index.js');

const PENDING = Symbol('pending');

async function settles(promise, ms = 5000) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, ms, PENDING); });
  const outcome = await Promise.race([promise.then((value) => ({ value }), (error) => ({ error })), timeout]);
  clearTimeout(timer);
  return outcome;
}

// Every asynchronous call of the promise Database, in a form valid on an open one.
const DATABASE_CALLS = {
  exec: (db) => db.exec('SELECT 1'),
  run: (db) => db.run('SELECT 1'),
  get: (db) => db.get('SELECT 1'),
  all: (db) => db.all('SELECT 1'),
  iterate: (db) => db.iterate('SELECT 1').next(),
  prepare: (db) => db.prepare('SELECT 1'),
  transaction: (db) => db.transaction(async () => 1),
  checkpoint: (db) => db.checkpoint(),
  tableInfo: (db) => db.tableInfo('sqlite_schema'),
  dbConfig: (db) => db.dbConfig(1002),
  serializeToBytes: (db) => db.serializeToBytes(),
  deserialize: (db) => db.deserialize(new Uint8Array(0)),
  applyChangeset: (db) => db.applyChangeset(new Uint8Array(0)),
  loadExtension: (db) => db.loadExtension('/nonexistent/extension'),
  createSession: (db) => db.createSession(),
  backup: (db) => db.backup(path.join(require('node:os').tmpdir(), `tarnwick-settle-${process.pid}.db`)),
  openBlob: (db) => db.openBlob({ table: 't', column: 'b', rowid: 1 }),
  close: (db) => db.close(),
};

async function driveAll(state, makeDb, expectRejection) {
  for (const [name, call] of Object.entries(DATABASE_CALLS)) {
    const db = await makeDb();
    const outcome = await settles(call(db));
    assert.notEqual(outcome, PENDING, `${state}: db.${name}() never settled`);
    if (name === 'close') {
      assert.equal(outcome.error, undefined, `${state}: close() should resolve`);
    } else if (expectRejection) {
      assert.ok(outcome.error instanceof Error, `${state}: db.${name}() resolved`);
      assert.equal(typeof outcome.error.code, 'string', `${state}: db.${name}() rejected without a code`);
    }
  }
}

test('every database method settles after a failed open', async () => {
  const missing = path.join('/nonexistent-dir', 'x.db');
  await driveAll('failed open', async () => new Database(missing), true);
  await assert.rejects(open(missing), { code: 'SQLITE_CANTOPEN' });
});

test('every database method settles while closing and once closed', async () => {
  await driveAll('closing', async () => {
    const db = await open(':memory:');
    db.close();
    return db;
  }, true);
  await driveAll('closed', async () => {
    const db = await open(':memory:');
    await db.close();
    return db;
  }, true);
});

test('work issued before close still runs; statements and children answer after close and finalize', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB); INSERT INTO t(b) VALUES (x\'00\')');
  const stmt = await db.prepare('SELECT * FROM t');
  const finalized = await db.prepare('SELECT 1');
  finalized.finalize();
  const session = await db.createSession();
  const blob = await db.openBlob({ table: 't', column: 'b', rowid: 1 });
  const before = db.all('SELECT id FROM t');
  const closing = db.close();
  assert.deepEqual(await before, [{ id: 1 }]);
  const calls = {
    'stmt.run': () => stmt.run(),
    'stmt.get': () => stmt.get(),
    'stmt.all': () => stmt.all(),
    'stmt.iterate': () => stmt.iterate().next(),
    'finalized.get': () => finalized.get(),
    'finalized.iterate': () => finalized.iterate().next(),
    'session.changeset': () => session.changeset(),
    'session.patchset': () => session.patchset(),
    'blob.read': () => blob.read(Buffer.alloc(1)),
    'blob.write': () => blob.write(Buffer.alloc(1)),
    'blob.reopen': () => blob.reopen(1),
  };
  for (const when of ['closing', 'closed']) {
    if (when === 'closed') await closing;
    for (const [name, call] of Object.entries(calls)) {
      const outcome = await settles(call());
      assert.notEqual(outcome, PENDING, `${when}: ${name}() never settled`);
      assert.equal(typeof outcome.error?.code, 'string', `${when}: ${name}() should reject with a code`);
    }
  }
  for (const close of [() => session.close(), () => blob.close(), () => db.close()]) {
    assert.notEqual(await settles(close()), PENDING);
  }
  assert.equal(stmt.finalized, true);
  // the synchronous forms throw instead
  for (const call of [
    () => db.runSync('SELECT 1'),
    () => db.getSync('SELECT 1'),
    () => db.allSync('SELECT 1'),
    () => db.prepareSync('SELECT 1'),
    () => db.transactionSync(() => {}),
    () => stmt.getSync(),
    () => finalized.allSync(),
  ]) {
    assert.throws(call, { code: 'ERR_INVALID_STATE' });
  }
});

test('every call settles however many are refused in a row: failed open, aborted transaction, finalize mid-train', async (t) => {
  const COUNT = 10000;
  const all = (calls) => Promise.allSettled(calls);
  // Queued behind an open that fails.
  const failed = new Database(path.join('/nonexistent-dir', 'x.db'));
  const behindOpen = await all(Array.from({ length: COUNT }, () => failed.get('SELECT 1')));
  assert.ok(behindOpen.every((o) => o.status === 'rejected' && o.reason.code === 'SQLITE_CANTOPEN'));
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  // Queued inside a transaction that is aborted.
  const controller = new AbortController();
  let inner;
  const aborted = db.transaction((tx) => {
    inner = all(Array.from({ length: COUNT }, (_, i) => tx.run('INSERT INTO t VALUES (?)', [i])));
    controller.abort();
    return inner;
  }, { signal: controller.signal });
  await assert.rejects(aborted, { name: 'AbortError' });
  // The first may have completed before the abort took effect; the rest never ran.
  assert.ok((await inner).slice(1).every((o) => o.status === 'rejected' && o.reason.name === 'AbortError'));
  // A statement finalized while a train of its calls runs.
  const stmt = await db.prepare('SELECT count(*) AS n FROM t');
  const train = Array.from({ length: COUNT }, () => stmt.get());
  stmt.finalize();
  const outcomes = await all(train);
  assert.equal(outcomes.length, COUNT);
  assert.ok(outcomes.every((o) => o.status === 'fulfilled' || o.reason.code === 'ERR_INVALID_STATE'));
  assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: 0 });
});

// Calls on `tx` (and on statements prepared through it) made from code that runs
// outside the transaction's function, as a driver holding `tx` does: each with
// its answer while the transaction runs.
async function firstRow(iterator) {
  const step = await iterator.next();
  await iterator.return();
  return step;
}
const OUTSIDE_CALLS = [
  ['exec', (tx) => tx.exec("INSERT INTO t(v) VALUES ('exec')"), undefined],
  ['run', (tx) => tx.run('INSERT INTO t(v) VALUES (?)', ['run']), { changes: 1, lastInsertRowid: 2 }],
  ['get', (tx) => tx.get('SELECT count(*) AS n FROM t'), { n: 2 }],
  ['all', (tx) => tx.all('SELECT v FROM t ORDER BY id'), [{ v: 'exec' }, { v: 'run' }]],
  ['runSync', (tx) => tx.runSync('INSERT INTO t(v) VALUES (?)', ['sync']), { changes: 1, lastInsertRowid: 3 }],
  ['getSync', (tx) => tx.getSync('SELECT count(*) AS n FROM t'), { n: 3 }],
  ['prepareSync, stmt.allSync', (tx) => tx.prepareSync('SELECT max(id) AS id FROM t').allSync(), [{ id: 3 }]],
  ['iterate', (tx) => firstRow(tx.iterate('SELECT v FROM t ORDER BY id')), { value: { v: 'exec' }, done: false }],
  ['transaction', (tx) => tx.transaction((inner) => inner.run("INSERT INTO t(v) VALUES ('savepoint')")), { changes: 1, lastInsertRowid: 4 }],
  ['prepare, stmt.run', async (tx) => (await tx.prepare('INSERT INTO t(v) VALUES (?)')).run(['stmt']), { changes: 1, lastInsertRowid: 5 }],
  ['prepare, stmt.get', async (tx) => (await tx.prepare('SELECT count(*) AS n FROM t')).get(), { n: 5 }],
  ['prepare, stmt.all', async (tx) => (await tx.prepare('SELECT id FROM t WHERE id > ?')).all([3]), [{ id: 4 }, { id: 5 }]],
  ['prepare, stmt.iterate', async (tx) => firstRow((await tx.prepare('SELECT id FROM t ORDER BY id')).iterate()), { value: { id: 1 }, done: false }],
];

// A transaction whose function waits for the outcome of outside(tx), which runs
// in the test's own context. Were the outside calls to wait for the transaction,
// neither would ever settle. Answers the transaction's outcome.
async function heldFromOutside(db, outside) {
  let entered;
  const inside = new Promise((resolve) => { entered = resolve; });
  let handOver;
  const handed = new Promise((resolve) => { handOver = resolve; });
  const done = db.transaction(async (tx) => {
    entered(tx);
    const outcome = await handed;
    if (outcome.error !== undefined) throw outcome.error;
    return outcome.value;
  });
  const tx = await inside;
  const outcome = await settles(outside(tx));
  handOver(outcome === PENDING ? { error: new Error('pending') } : outcome);
  assert.notEqual(outcome, PENDING, 'the calls from outside never settled');
  const ended = await settles(done);
  assert.notEqual(ended, PENDING, 'the transaction never ended');
  return { tx, ...ended };
}

test('calls on tx from outside its function join the transaction while it runs and are refused once it ended', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  const statements = [];
  let waited;
  const { tx, value, error } = await heldFromOutside(db, async (held) => {
    const prepared = await settles(held.prepare('SELECT 1'), 1000);
    assert.notEqual(prepared, PENDING, 'tx.prepare from outside never settled');
    statements.push(prepared.value, held.prepareSync('SELECT 1'));
    waited = db.get('SELECT count(*) AS n FROM t');  // the database's own call waits for the end
    for (const [name, call, expected] of OUTSIDE_CALLS) {
      const outcome = await settles(Promise.resolve().then(() => call(held)), 1000);
      assert.notEqual(outcome, PENDING, `tx ${name} from outside never settled`);
      assert.equal(outcome.error, undefined, `tx ${name}: ${outcome.error}`);
      assert.deepEqual(outcome.value, expected, `tx ${name}`);
    }
    return 'committed';
  });
  assert.equal(error, undefined);
  assert.equal(value, 'committed');
  assert.deepEqual(await waited, { n: 5 });
  assert.equal(tx.active, false);
  const endedCalls = [
    ...OUTSIDE_CALLS,
    ...['run', 'get', 'all'].map((kind) => [`stmt.${kind}`, () => statements[0][kind]()]),
    ['stmt.iterate', () => statements[0].iterate().next()],
    ...['runSync', 'getSync', 'allSync'].map((kind) => [`stmt.${kind}`, () => statements[1][kind]()]),
  ];
  for (const [name, call] of endedCalls) {
    const outcome = await settles(Promise.resolve().then(() => call(tx)), 1000);
    assert.notEqual(outcome, PENDING, `${name} after the end never settled`);
    assert.ok(outcome.error instanceof Error && !(outcome.error instanceof TypeError), `${name}: ${outcome.error}`);
    assert.deepEqual({ code: outcome.error.code, message: outcome.error.message },
      { code: 'ERR_INVALID_STATE', message: 'The transaction has already ended' }, `${name} after the end`);
  }
  // What the outside calls wrote is rolled back with the transaction.
  const boom = new Error('boom');
  const failed = await heldFromOutside(db, async (held) => {
    await (await held.prepare('INSERT INTO t(v) VALUES (?)')).run(['undone']);
    await held.run("INSERT INTO t(v) VALUES ('undone')");
    throw boom;
  });
  assert.equal(failed.error, boom);
  assert.deepEqual(await db.get("SELECT count(*) AS n FROM t WHERE v = 'undone'"), { n: 0 });
});

test('work a savepoint leaves running joins the transaction around it; work a transaction leaves runs after it', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  const soon = () => new Promise((resolve) => setTimeout(resolve, 5));
  let later;
  const outer = db.transaction(async (tx) => {
    await tx.transaction(async () => {
      later = soon().then(() => db.run("INSERT INTO t VALUES ('late')"));
    });
    // Waiting for the transaction it is issued inside would never end.
    const outcome = await settles(later, 1000);
    assert.notEqual(outcome, PENDING, 'the call left by the savepoint never settled');
    assert.deepEqual(outcome.value, { changes: 1, lastInsertRowid: 1 });
    throw new Error('undo');
  });
  await assert.rejects(outer, { message: 'undo' });
  assert.deepEqual(await db.all('SELECT v FROM t'), []);
  let leftBehind;
  await db.transaction(async () => {
    leftBehind = soon().then(() => db.run("INSERT INTO t VALUES ('after')"));
  });
  await leftBehind;
  assert.equal(db.inTransaction, false);
  assert.deepEqual(await db.all('SELECT v FROM t'), [{ v: 'after' }]);
});

test('close() completes what was issued before it: a run, a prepare, a running and a queued transaction', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(v)');
  let inside;
  const running = db.transaction(async (tx) => {
    await new Promise((resolve) => setTimeout(resolve, 20));
    await tx.run('INSERT INTO t VALUES (1)');
    // Its own work, nested transactions and iterations included, runs to its end.
    await tx.transaction((inner) => inner.run('INSERT INTO t VALUES (2)'));
    inside = [];
    for await (const row of tx.iterate('SELECT v FROM t')) inside.push(row.v);
    return 'committed';
  });
  const run = db.run('INSERT INTO t VALUES (3)');
  const prepared = db.prepare('SELECT count(*) AS n FROM t');
  const queued = db.transaction(async (tx) => {
    await tx.run('INSERT INTO t VALUES (4)');
    return tx.get('SELECT count(*) AS n FROM t');
  });
  const closing = db.close();
  const after = [db.run('INSERT INTO t VALUES (5)'), db.transaction(async () => {}), db.prepare('SELECT 1')]
    .map((call) => call.then(() => assert.fail('ran after close()'), (error) => error));
  assert.equal(await running, 'committed');
  assert.deepEqual(inside, [1, 2]);
  assert.deepEqual(await run, { changes: 1, lastInsertRowid: 3 });
  const statement = await prepared;
  assert.deepEqual(await queued, { n: 4 });
  await closing;
  assert.equal(statement.finalized, true);
  for (const error of await Promise.all(after)) {
    assert.equal(error.code, 'ERR_INVALID_STATE');
    assert.equal(error.message, 'The database is closing');
  }
});

test('close() reads the pages of a loop asked for before it, refuses later ones, and completes a backup issued before it', async (t) => {
  const ROWS = 1200;  // three pages
  const fill = `CREATE TABLE t (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS}) INSERT INTO t SELECT i FROM n`;
  const closing = { code: 'ERR_INVALID_STATE', message: 'The database is closing' };
  for (const [what, begin] of [
    ['db.iterate()', (db) => db.iterate('SELECT v FROM t')],
    ['stmt.iterate()', async (db) => (await db.prepare('SELECT v FROM t')).iterate()],
    ['db.iterate() with named parameters', (db) => db.iterate('SELECT v FROM t WHERE v >= $min', { min: 1 })],
  ]) {
    for (const pageBeforeClose of [1, 2]) {
      const db = await open(':memory:');
      await db.exec(fill);
      const rows = (await begin(db))[Symbol.asyncIterator]();
      const start = 512 * (pageBeforeClose - 1) + 1;
      for (let v = 1; v < start; v++) assert.equal((await rows.next()).value.v, v, what);
      const asked = rows.next();  // its page is read now
      const closed = db.close();
      assert.deepEqual(await asked, { value: { v: start }, done: false }, what);
      // The rest of that page was read before the close; the page after it is refused.
      let v = (await asked).value.v;
      while (v % 512 !== 0) assert.equal((await rows.next()).value.v, ++v, what);
      await assert.rejects(rows.next(), closing, what);
      assert.deepEqual(await rows.next(), { value: undefined, done: true }, what);
      await closed;
    }
  }
  // A loop nobody finishes or returns holds nothing: the close goes on, and its
  // next page is refused (closed meanwhile).
  const db = await open(':memory:');
  await db.exec(fill);
  const dropped = db.iterate('SELECT v FROM t')[Symbol.asyncIterator]();
  await dropped.next();
  const failing = assert.rejects(db.iterate('SELECT json(?)', ['{']).next(), { code: 'SQLITE_ERROR' });
  await db.close();
  await failing;
  for (let v = 2; v <= 512; v++) await dropped.next();
  await assert.rejects(dropped.next(), { code: 'ERR_INVALID_STATE', message: 'The database is closed' });
  // A backup issued before close() copies everything, its steps running after
  // the close was issued; one issued after is refused.
  const dir = require('./helpers.js').tempDir(t);
  const source = await open(path.join(dir, 'source.db'));
  await source.exec(fill);
  const copy = source.backup(path.join(dir, 'copy.db'), { pagesPerStep: 1 });
  const sourceClosing = source.close();
  await assert.rejects(source.backup(path.join(dir, 'late.db')), closing);
  assert.ok((await copy).pageCount > 2);
  await sourceClosing;
  const copied = await open(path.join(dir, 'copy.db'), { readOnly: true });
  t.after(() => copied.close());
  assert.deepEqual(await copied.get('SELECT count(*) AS n, sum(v) AS s FROM t'), { n: ROWS, s: (ROWS * (ROWS + 1)) / 2 });
});

test('close() while 1,000 mixed calls are in flight answers every one; every acknowledged write is on disk', async (t) => {
  const file = path.join(require('./helpers.js').tempDir(t), 'close.db');
  let db = await open(file, { wal: true });
  await db.exec('CREATE TABLE t(k INTEGER PRIMARY KEY, v)');
  const stmt = await db.prepare('INSERT INTO t(k, v) VALUES (?, ?)');
  const calls = [];
  const written = [];
  for (let i = 0; i < 1000; i++) {
    const kind = i % 6;
    let call;
    if (kind === 0) call = db.run('INSERT INTO t(k, v) VALUES (?, ?)', [i, 'run']).then(() => written.push(i));
    else if (kind === 1) call = stmt.run([i, 'stmt']).then(() => written.push(i));
    else if (kind === 2) {
      call = db.transaction(async (tx) => {
        await tx.run('INSERT INTO t(k, v) VALUES (?, ?)', [i, 'tx']);
        await new Promise((resolve) => setImmediate(resolve));
        await tx.run('UPDATE t SET v = ? WHERE k = ?', ['tx!', i]);
      }).then(() => written.push(i));
    } else if (kind === 3) call = db.exec(`INSERT INTO t(k, v) VALUES (${i}, 'exec')`).then(() => written.push(i));
    else if (kind === 4) call = db.get('SELECT count(*) AS n FROM t');
    else call = db.prepare('SELECT v FROM t WHERE k = ?');
    calls.push(call);
    if (i === 500) calls.push(db.close());
  }
  const outcomes = await Promise.allSettled(calls);
  // Everything issued before the close (and the close) resolved; everything after was refused.
  outcomes.slice(0, 502).forEach((o, i) => assert.equal(o.status, 'fulfilled', `call ${i}: ${o.reason}`));
  for (const o of outcomes.slice(502)) assert.equal(o.reason.code, 'ERR_INVALID_STATE');
  db = await open(file);
  t.after(() => db.close());
  const rows = await db.all('SELECT k FROM t ORDER BY k');
  assert.deepEqual(rows.map((row) => row.k), written.sort((a, b) => a - b));
  assert.equal(written.length, Array.from({ length: 501 }, (_, i) => i % 6).filter((kind) => kind < 4).length);
});

// Calls of one statement share its callbacks: each answer must still reach the
// call it belongs to, and the calls settle in the order they were issued.
test('each call of a statement settles with its own answer, in issue order, however its answers come', async (t) => {
  const db = await open(':memory:');
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)');
  const echo = await db.prepare('SELECT ? AS v');
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  const order = [];
  const track = (i, promise) => promise.then((value) => {
    order.push(i);
    return { value };
  }, (error) => {
    order.push(i);
    return { error };
  });
  // The calls numbered from..to settled in the order they were issued.
  const inOrder = (label, from, to) => {
    const some = order.filter((i) => i >= from && i < to);
    assert.deepEqual(some, [...some].sort((a, b) => a - b), `${label}: settled out of issue order`);
  };
  const N = 300;

  // Many in flight at once, gets and runs of one statement interleaved with
  // another statement, from inside a transaction and from outside it at once.
  let outside;
  const inside = await db.transaction(async () => {
    outside = Array.from({ length: N }, (_, i) => track(i, (i % 3 === 0 ? echo.all([i]) : echo.get([i]))));
    return Promise.all(Array.from({ length: N }, (_, i) => track(N + i, i % 2 === 0 ? echo.get([N + i]) : insert.run([i]))));
  });
  inside.forEach((r, i) => assert.deepEqual(r.value, i % 2 === 0 ? { v: N + i } : { changes: 1, lastInsertRowid: (i + 1) / 2 }));
  (await Promise.all(outside)).forEach((r, i) => assert.deepEqual(r.value, i % 3 === 0 ? [{ v: i }] : { v: i }));
  inOrder('outside', 0, N);
  inOrder('inside', N, 2 * N);
  order.length = 0;

  // An abort of the transaction drops the calls that wait in it while earlier
  // ones run: what ran resolves with its own row, the rest rejects (the dropped
  // ones at once, in their order; those that were running once they stop); the
  // calls of the same statement outside the transaction are unaffected.
  const controller = new AbortController();
  let dropped;
  const after = [];
  const aborted = db.transaction(async () => {
    // Every seventh with a signal of its own, which it never aborts.
    const own = new AbortController().signal;
    dropped = Array.from({ length: N }, (_, i) => track(i, i % 7 === 3 ? echo.get([i], { signal: own }) : echo.get([i])));
    setImmediate(() => controller.abort());
    await new Promise(() => {});
  }, { signal: controller.signal });
  for (let i = 0; i < 20; i++) after.push(track(N + i, echo.get([N + i])));
  await assert.rejects(aborted, { name: 'AbortError' });
  const outcomes = await Promise.all(dropped);
  let rejected = 0;
  outcomes.forEach((r, i) => {
    if (r.error !== undefined) {
      rejected++;
      assert.equal(r.error.name, 'AbortError');
    } else {
      assert.deepEqual(r.value, { v: i });
      assert.equal(rejected, 0, `call ${i} resolved after an earlier one was dropped`);
    }
  });
  assert.ok(rejected > 0 && rejected < N, `${rejected} of ${N} calls rejected`);
  const settledAtAbort = order.slice(0, order.indexOf(N - 1) + 1);
  assert.deepEqual(settledAtAbort, [...settledAtAbort].sort((a, b) => a - b), 'the dropped calls settled out of issue order');
  (await Promise.all(after)).forEach((r, i) => assert.deepEqual(r.value, { v: N + i }));
  inOrder('after the abort', N, N + 20);

  // Refused while being issued, behind calls that were answered before: by the
  // statement finalized underneath the layer, then by the connection closed so.
  const native = (object, method) => new Promise((resolve, reject) => object[method]((err) => (err ? reject(err) : resolve())));
  await native(echo.native, 'finalize');
  await native(insert.native, 'finalize');
  for (let i = 0; i < 3; i++) await assert.rejects(echo.get([i]), { code: 'SQLITE_MISUSE' });
  await native(db.native, 'close');
  for (let i = 0; i < 3; i++) await assert.rejects(echo.get([i]), { code: 'SQLITE_MISUSE' });
  await assert.rejects(insert.run([1]), { code: 'SQLITE_MISUSE' });
});

// A get or all of a prepared statement outside every transaction, without a
// signal, is answered by the add-on's own Promise, with no callback per call: the
// layer still counts it in flight until it settled, failed or not, and it keeps
// its place in issue order beside the calls that answer through the layer (with a
// signal, aborted or not; in a transaction; runs).
test('calls the add-on answers itself: in issue order beside the others, counted until settled, failing with their own errors', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v)');
  const echo = await db.prepare('SELECT ? AS v');
  const json = await db.prepare('SELECT json(?) AS v');
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  const order = [];
  const calls = [];
  const expected = [];
  const kept = new AbortController().signal;
  let aborted = null;
  for (let i = 0; i < 240; i++) {
    let promise;
    switch (i % 8) {
      case 1: promise = json.get(['{']); expected.push({ code: 'SQLITE_ERROR' }); break;
      case 2: promise = echo.get([i], { signal: kept }); expected.push({ v: i }); break;
      case 3: promise = echo.all([i]); expected.push([{ v: i }]); break;
      case 4: promise = insert.run([i]); expected.push({ changes: 1 }); break;
      case 5:
        aborted = new AbortController();
        promise = echo.get([i], { signal: aborted.signal });
        expected.push({ name: 'AbortError' });
        break;
      case 6: promise = db.get('SELECT ? AS v', [i]); expected.push({ v: i }); break;
      default: promise = echo.get([i]); expected.push({ v: i });
    }
    if (i % 8 === 5 && i % 16 === 5) aborted.abort();
    else if (i % 8 === 5) expected[i] = { v: i };
    calls.push(promise.then((value) => { order.push(i); return value; }, (error) => { order.push(i); return error; }));
  }
  // Synchronous calls wait for every call in flight, whichever way it answers.
  assert.throws(() => db.getSync('SELECT 1'), { code: 'ERR_INVALID_STATE', message: /other calls are running or waiting/ });
  const outcomes = await Promise.all(calls);
  outcomes.forEach((outcome, i) => {
    const want = expected[i];
    if (want.code !== undefined || want.name !== undefined) {
      assert.ok(outcome instanceof Error, `call ${i}: ${JSON.stringify(outcome)}`);
      if (want.code !== undefined) assert.equal(outcome.code, want.code, `call ${i}`);
      else assert.equal(outcome.name, want.name, `call ${i}`);
    } else if (want.changes !== undefined) {
      assert.equal(outcome.changes, 1, `call ${i}`);
    } else {
      assert.deepEqual(outcome, want, `call ${i}`);
    }
  });
  // The aborted calls reject at once; every other call settles in issue order.
  const rest = order.filter((i) => !(i % 8 === 5 && i % 16 === 5));
  assert.deepEqual(rest, [...rest].sort((a, b) => a - b));
  assert.deepEqual(db.getSync('SELECT 1 AS one'), { one: 1 });
  // A get that finds no row answers undefined; a failure while being issued (the
  // statement finalized underneath the layer) rejects as before, and is counted.
  assert.equal(await echo.get([null]).then((row) => row.v), null);
  assert.equal(await db.get('SELECT 1 WHERE 0'), undefined);
  await new Promise((resolve, reject) => json.native.finalize((err) => (err ? reject(err) : resolve())));
  await assert.rejects(json.get(['1']), { code: 'SQLITE_MISUSE' });
  assert.deepEqual(db.getSync('SELECT 2 AS two'), { two: 2 });
});

test('close() amid calls the add-on answers itself: those issued before it resolve in order, later ones are refused', async () => {
  const db = await open(':memory:');
  const echo = await db.prepare('SELECT ? AS v');
  const calls = [];
  for (let i = 0; i < 100; i++) calls.push(echo.get([i]));
  for (let i = 0; i < 50; i++) calls.push(db.all('SELECT ? AS v', [i]));
  const closed = db.close();
  for (let i = 0; i < 10; i++) calls.push(echo.get([i]));
  const outcomes = await Promise.allSettled(calls);
  await closed;
  outcomes.slice(0, 100).forEach((o, i) => assert.deepEqual(o.value, { v: i }));
  outcomes.slice(100, 150).forEach((o, i) => assert.deepEqual(o.value, [{ v: i }]));
  for (const o of outcomes.slice(150)) assert.equal(o.reason.code, 'ERR_INVALID_STATE');
});

test('a tracing subscriber that throws, a Worker terminated or exiting: calls the add-on answers itself still settle or end cleanly', () => {
  const { runNode, endWorkersMidway } = require('./helpers.js');
  const PROMISES = JSON.stringify(path.join(__dirname, '..', 'lib', 'promises', 'index.js'));
  const traced = runNode(`
    const diagnostics = require('node:diagnostics_channel');
    const { open } = require(${PROMISES});
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    const boom = (at) => () => { throw new Error('subscriber ' + at); };
    diagnostics.tracingChannel('tarnwick:query').subscribe({ start: boom('start'), end() {}, asyncStart() {}, asyncEnd: boom('asyncEnd'), error() {} });
    (async () => {
      const db = await open(':memory:');
      const stmt = await db.prepare('SELECT json(?) AS v');
      const seen = [await stmt.get(['1']), await db.all('SELECT 2 AS v'), await stmt.get(['{']).catch((e) => e.code),
        await db.run('SELECT 3'), await db.run('SELECT json(?)', ['{']).catch((e) => e.code)];
      await db.close();
      setImmediate(() => console.log(JSON.stringify({ seen, uncaught: uncaught.length })));
    })();`);
  assert.equal(traced.status, 0, traced.stderr);
  const { seen, uncaught } = JSON.parse(traced.stdout);
  assert.deepEqual(seen, [{ v: '1' }, [{ v: 2 }], 'SQLITE_ERROR', { changes: 0, lastInsertRowid: 0 }, 'SQLITE_ERROR']);
  assert.ok(uncaught >= 10, `${uncaught} subscriber errors reported`);
  const workers = endWorkersMidway(`
    const { open } = require(${PROMISES});
    (async () => {
      const db = await open(':memory:');
      const stmt = await db.prepare('SELECT randomblob(64) AS v, ? AS i');
      await db.exec('CREATE TABLE t(v)');
      const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
      for (let i = 0; i < 20000; i++) {
        stmt.get([i]).catch(() => {});
        insert.run([i]).catch(() => {});
      }
      db.transaction(async () => {
        for (let i = 0; i < 20000; i++) insert.run([i]).catch(() => {});
      }).catch(() => {});
      require('node:worker_threads').parentPort.postMessage('queued');
    })();`);
  assert.equal(workers.status, 0, workers.stderr);
  assert.equal(workers.stdout.trim(), 'done');
});

// Runs too: outside every transaction, without a signal and with nothing else in
// flight the add-on answers a run with { changes, lastInsertRowid } itself. Each
// answer is its own call's beside runs answered through the layer (issued
// together, with a signal, in a transaction), a failing run, and a rowid the
// integer mode cannot give (the run took place; its own rowid is in the error,
// not a later run's).
test('runs the add-on answers itself: their own results in issue order beside the others, in every integer mode', async (t) => {
  const unsafe = 2n ** 53n + 1n;
  for (const integers of ['number', 'bigint', 'mixed']) {
    const db = await open(':memory:', { integers });
    t.after(() => db.close());
    await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE)');
    const insert = await db.prepare('INSERT INTO t(id, v) VALUES (?, ?)');
    const id = (n) => (integers === 'bigint' || (integers === 'mixed' && n > Number.MAX_SAFE_INTEGER) ? BigInt(n) : Number(n));
    const kept = new AbortController().signal;
    const calls = [];
    const expected = [];
    const order = [];
    for (let i = 1; i <= 120; i++) {
      let promise;
      switch (i % 6) {
        case 1: promise = insert.run([i, `v${i}`], { signal: kept }); expected.push(i); break;
        case 2: promise = db.run('INSERT INTO t(id, v) VALUES (?, ?)', [i, `v${i}`]); expected.push(i); break;
        case 3: promise = insert.run([i + 1000, 'v1']); expected.push('SQLITE_CONSTRAINT_UNIQUE'); break;
        case 4: promise = insert.run([unsafe + BigInt(i), `v${i}`]); expected.push(unsafe + BigInt(i)); break;
        case 5: promise = db.transaction((tx) => tx.run('INSERT INTO t(id, v) VALUES (?, ?)', [i, `v${i}`])); expected.push(i); break;
        default: promise = insert.run([i, `v${i}`]); expected.push(i);
      }
      calls.push(promise.then((value) => { order.push(i); return value; }, (error) => { order.push(i); return error; }));
    }
    assert.throws(() => db.getSync('SELECT 1'), { code: 'ERR_INVALID_STATE' });
    const outcomes = await Promise.all(calls);
    outcomes.forEach((outcome, k) => {
      const want = expected[k];
      if (want === 'SQLITE_CONSTRAINT_UNIQUE') {
        assert.equal(outcome.code, want, `${integers} call ${k}`);
      } else if (typeof want === 'bigint' && integers === 'number') {
        assert.ok(outcome instanceof RangeError, `${integers} call ${k}: ${outcome}`);
        assert.equal(outcome.code, 'ERR_OUT_OF_RANGE');
        assert.equal(outcome.message, `The last insert rowid ${want} is outside the range of safe integers; ` +
          "the statement ran. Open the database with { integers: 'bigint' } or 'mixed' to read it");
      } else {
        assert.deepEqual(outcome, { changes: 1, lastInsertRowid: id(want) }, `${integers} call ${k}`);
      }
    });
    assert.deepEqual(order, [...order].sort((a, b) => a - b), integers);
    assert.equal(db.getSync('SELECT count(*) AS n FROM t').n, id(100));
    assert.deepEqual(await db.run('UPDATE t SET v = v WHERE id < 0'), { changes: 0, lastInsertRowid: id(120) });
  }
});

test('close() amid runs the add-on answers itself: those issued before it run and resolve, later ones are refused', async () => {
  const db = await open(':memory:');
  await db.exec('CREATE TABLE t(v)');
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  const calls = [];
  for (let i = 0; i < 100; i++) calls.push(insert.run([i]));
  for (let i = 0; i < 20; i++) calls.push(db.run('INSERT INTO t(v) VALUES (?)', [i]));
  const closed = db.close();
  calls.push(insert.run([0]), db.run('INSERT INTO t(v) VALUES (1)'));
  const outcomes = await Promise.allSettled(calls);
  await closed;
  outcomes.slice(0, 120).forEach((o, i) => assert.deepEqual(o.value, { changes: 1, lastInsertRowid: i + 1 }));
  for (const o of outcomes.slice(120)) assert.equal(o.reason.code, 'ERR_INVALID_STATE');
});

// Inside a transaction the add-on answers such calls too when the transaction has
// none unanswered, counting them per transaction: the transaction waits for them
// (awaited or not) before it ends, a failure among them is its own call's, and an
// abort fails those not started yet in issue order while those running run to
// their end.
test('calls the add-on answers inside a transaction: in issue order beside the others, waited for before COMMIT, at every depth', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE)');
  const insert = await db.prepare('INSERT INTO t(id, v) VALUES (?, ?)');
  const count = await db.prepare('SELECT count(*) AS n FROM t');
  await db.run('INSERT INTO t(id, v) VALUES (?, ?)', [1000, 'warm']);  // cached and prepared
  const kept = new AbortController().signal;
  const order = [];
  const outcomes = [];
  const settled = (i) => (p) => p.then((v) => { order.push(i); outcomes[i] = v; }, (e) => { order.push(i); outcomes[i] = e; });
  const value = await db.transaction(async (tx) => {
    for (let i = 0; i < 60; i++) {
      if (i % 5 === 1) settled(i)(insert.run([i, `v${i}`], { signal: kept }));
      else if (i % 5 === 2) settled(i)(tx.run('INSERT INTO t(id, v) VALUES (?, ?)', [i, `v${i}`]));
      else if (i % 5 === 3) settled(i)(insert.run([i + 100, 'v0']));
      else if (i % 5 === 4) settled(i)(count.get());
      else settled(i)(insert.run([i, `v${i}`]));
    }
    assert.throws(() => tx.getSync('SELECT 1'), { code: 'ERR_INVALID_STATE' });
    // A savepoint's calls are its own; it too waits for those it did not await.
    await tx.transaction(async () => {
      for (let i = 60; i < 70; i++) settled(i)(insert.run([i, `v${i}`]));
    });
    assert.deepEqual(order.slice(-10), [60, 61, 62, 63, 64, 65, 66, 67, 68, 69]);
    for (let i = 70; i < 80; i++) settled(i)(insert.run([i, `v${i}`]));  // not awaited
    return 'done';
  });
  assert.equal(value, 'done');
  assert.deepEqual(order, Array.from({ length: 80 }, (_, i) => i));
  outcomes.forEach((outcome, i) => {
    if (i < 60 && i % 5 === 3) assert.equal(outcome.code, 'SQLITE_CONSTRAINT_UNIQUE', `call ${i}`);
    else if (i < 60 && i % 5 === 4) assert.ok(outcome.n >= 1, `call ${i}`);
    else assert.deepEqual(outcome, { changes: 1, lastInsertRowid: i }, `call ${i}`);
  });
  assert.equal((await count.get()).n, 1 + 80 - 12 - 12);
  assert.deepEqual(db.getSync('SELECT 1 AS one'), { one: 1 });
});

test('a transaction with calls the add-on answers pending: a failure rolls it back once all have settled; an abort fails those not started, in order', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY)');
  const insert = await db.prepare('INSERT INTO t(id) VALUES (?)');
  // A failing run: Promise.all rejects at once, the transaction ends after every
  // run it issued has settled, and nothing of it stays.
  let settledBefore = 0;
  const runs = [];
  await assert.rejects(db.transaction(async () => {
    for (let i = 1; i <= 100; i++) {
      const run = insert.run([i === 50 ? 1 : i]);
      run.then(() => settledBefore++, () => settledBefore++);
      runs.push(run);
    }
    await Promise.all(runs);
  }), { code: 'SQLITE_CONSTRAINT_PRIMARYKEY' });
  assert.equal(settledBefore, 100);
  assert.equal((await db.get('SELECT count(*) AS n FROM t')).n, 0);
  // The same awaited one by one (each answered by the add-on), and a rowid the
  // 'number' mode cannot give: the run took place, the transaction rolls it back.
  for (const failing of [[1], [2n ** 53n + 1n]]) {
    let answered = 0;
    await assert.rejects(db.transaction(async () => {
      for (let i = 1; i <= 50; i++) {
        assert.deepEqual(await insert.run([i]), { changes: 1, lastInsertRowid: i });
        answered++;
      }
      await insert.run(failing);
    }), failing[0] === 1 ? { code: 'SQLITE_CONSTRAINT_PRIMARYKEY' } : { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
    assert.equal(answered, 50);
    assert.equal((await db.get('SELECT count(*) AS n FROM t')).n, 0);
  }
  // An abort from the first answer: the runs started before it run to their end
  // and resolve, every later one rejects with the abort at once, in issue order,
  // and the transaction rolls back.
  const controller = new AbortController();
  const order = [];
  const outcomes = [];
  await assert.rejects(db.transaction(async () => {
    const all = [];
    for (let i = 0; i < 300; i++) {
      const run = insert.run([i + 1]);
      if (i === 0) run.then(() => controller.abort());
      all.push(run.then((v) => { order.push(i); outcomes[i] = v; }, (e) => { order.push(i); outcomes[i] = e; }));
    }
    await Promise.all(all);
  }, { signal: controller.signal }), { name: 'AbortError' });
  const firstFailed = outcomes.findIndex((o) => o instanceof Error);
  const ran = order.filter((i) => i < firstFailed);
  const dropped = order.filter((i) => i >= firstFailed);
  assert.deepEqual(ran, [...ran].sort((a, b) => a - b));
  assert.deepEqual(dropped, [...dropped].sort((a, b) => a - b));
  assert.ok(firstFailed > 0 && firstFailed < 300, `first failure at ${firstFailed}`);
  outcomes.forEach((o, i) => {
    if (i < firstFailed) assert.deepEqual(o, { changes: 1, lastInsertRowid: i + 1 });
    else assert.equal(o.name, 'AbortError', `call ${i}`);
  });
  assert.equal((await db.get('SELECT count(*) AS n FROM t')).n, 0);
  // close() amid a transaction's pending runs: the transaction ends first, committed.
  const closing = [];
  const tx = db.transaction(async () => {
    for (let i = 1; i <= 50; i++) closing.push(insert.run([i]));
  });
  const closed = db.close();
  await tx;
  assert.equal((await Promise.all(closing)).length, 50);
  await closed;
});
