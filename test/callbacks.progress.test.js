'use strict';
// Cancellation token and progress callback: stopping long queries from another
// thread or from JavaScript, replacing and clearing the handler, bad inputs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { openDatabase, prepare } = require('./helpers.js');

// Counts to 10^9: minutes of work unless it is stopped.
const ENDLESS = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) SELECT count(*) AS c FROM n';
const SHORT = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) SELECT count(*) AS c FROM n';

// Resolves with [error, rows] of `sql`.
async function outcome(db, sql) {
  const statement = await prepare(db, sql);
  const result = await new Promise((resolve) => statement.all((err, rows) => resolve([err, rows])));
  await new Promise((resolve) => statement.finalize(resolve));
  return result;
}

function assertInterrupted(err) {
  assert.ok(err instanceof Error, 'expected the query to be interrupted');
  assert.equal(err.message, 'SQLITE_INTERRUPT: interrupted');
  assert.equal(err.errno, 9);
  assert.equal(err.code, 'SQLITE_INTERRUPT');
}

function sharedToken() {
  return new Int32Array(new SharedArrayBuffer(8));
}

test('a token set from a worker thread stops a long query', async (t) => {
  const db = await openDatabase(t);
  const token = sharedToken();
  assert.equal(db.progress(token, { period: 1000 }), db);
  const worker = new Worker(
    `const { workerData } = require('node:worker_threads');
     setTimeout(() => Atomics.store(workerData, 0, 1), 100);`,
    { eval: true, workerData: token },
  );
  // Listen before awaiting: the Worker may exit before the query's error arrives.
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const started = Date.now();
  const [err] = await outcome(db, ENDLESS);
  assertInterrupted(err);
  assert.ok(Date.now() - started < 10000);
  await exited;

  // Still installed: a query with the token set fails at once, with it cleared runs.
  assertInterrupted((await outcome(db, SHORT))[0]);
  Atomics.store(token, 0, 0);
  assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]]);
  // A view at an offset reads its own first element.
  const offsetView = new Int32Array(token.buffer, 4, 1);
  db.progress(offsetView, { period: 100 });
  Atomics.store(token, 0, 1);
  assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]]);
  Atomics.store(offsetView, 0, 1);
  assertInterrupted((await outcome(db, SHORT))[0]);
  db.progress(null);
  assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]]);
});

test('a progress callback cancels with a truthy answer, continues with a falsy one', async (t) => {
  const db = await openDatabase(t);
  let calls = 0;
  let answer;
  db.progress(() => {
    calls++;
    return typeof answer === 'function' ? answer() : answer;
  }, { period: 1000 });
  for (const falsy of [0, undefined, '', null, false]) {
    answer = falsy;
    assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]], `answer ${String(falsy)}`);
  }
  assert.ok(calls > 5);
  for (const truthy of [true, 'stop', 1]) {
    answer = truthy;
    assertInterrupted((await outcome(db, SHORT))[0]);
  }
  calls = 0;
  answer = () => calls >= 20;
  const [err] = await outcome(db, ENDLESS);
  assertInterrupted(err);
  assert.equal(calls, 20);

  const thrown = new Error('progress failed');
  answer = () => {
    throw thrown;
  };
  const [thrownErr] = await outcome(db, SHORT);
  assertInterrupted(thrownErr);
  assert.equal(thrownErr.cause, thrown);

  db.progress(null);
  calls = 0;
  assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]]);
  assert.equal(calls, 0);
});

test('a token and a callback replace each other', async (t) => {
  const db = await openDatabase(t);
  let calls = 0;
  db.progress(() => {
    calls++;
    return false;
  }, { period: 100 });
  await outcome(db, SHORT);
  assert.ok(calls > 0);
  const token = sharedToken();
  db.progress(token, { period: 100 });
  calls = 0;
  assert.deepEqual(await outcome(db, SHORT), [null, [{ c: 20000 }]]);
  assert.equal(calls, 0, 'the callback is gone');
  // Without the callback nothing refuses synchronous methods any more.
  const statement = await prepare(db, SHORT);
  assert.deepEqual(statement.allSync(), [{ c: 20000 }]);
  Atomics.store(token, 0, 1);
  assert.throws(() => statement.allSync(), { code: 'SQLITE_INTERRUPT' });
  db.progress(() => true, { period: 100 });
  Atomics.store(token, 0, 0);
  assertInterrupted((await outcome(db, SHORT))[0]);
  await new Promise((resolve) => statement.finalize(resolve));
});

// The native methods under db.progress(), whose checks db.progress() relies on for
// what it does not check itself (that a token's memory is shared).
test('bad tokens, periods and callbacks throw their TypeError', async (t) => {
  const db = await openDatabase(t);
  const SHARED = 'cancellation token must be an Int32Array over a SharedArrayBuffer';
  const ELEMENT = 'cancellation token must be an Int32Array with at least one element';
  const PERIOD = 'progress period must be a positive integer (VM instructions)';
  const token = sharedToken();
  const cases = [
    ['_progressFlag', [{}], SHARED],
    ['_progressFlag', [1], SHARED],
    ['_progressFlag', [new SharedArrayBuffer(4)], SHARED],
    ['_progressFlag', [new DataView(new SharedArrayBuffer(4))], SHARED],
    ['_progressFlag', [new Float64Array(1)], ELEMENT],
    ['_progressFlag', [new Uint32Array(new SharedArrayBuffer(4))], ELEMENT],
    ['_progressFlag', [new Int32Array(new SharedArrayBuffer(4), 4, 0)], ELEMENT],
    // A plain ArrayBuffer could be detached while a worker reads the element.
    ['_progressFlag', [new Int32Array(1), 10], SHARED],
    ['_progressFlag', [token], PERIOD],
    ['_progressFlag', [token, 0], PERIOD],
    ['_progressFlag', [token, -5], PERIOD],
    ['_progressFlag', [token, '10'], PERIOD],
    ['_progressFlag', [token, 2 ** 32], PERIOD],
    ['_progressCallback', [0, () => 0], PERIOD],
    ['_progressCallback', ['5', () => 0], PERIOD],
    ['_progressCallback', [10, 'fn'], 'progress callback must be a function'],
  ];
  for (const [method, args, message] of cases) {
    assert.throws(() => db[method](...args), { name: 'TypeError', message }, `${method} ${message}`);
  }
  assert.throws(() => db.progress(new Int32Array(1)), { name: 'TypeError', message: SHARED }, 'db.progress()');
  assert.equal(db.queued, 0);
  // Absent parts mean clear, whatever the rest is.
  for (const args of [[], [undefined, 'x'], [null], [10], [null, () => 0], [10, null]]) {
    const method = args.length === 0 || args[0] === undefined ? '_progressFlag' : '_progressCallback';
    assert.equal(db[method](...args), db);
  }
  assert.equal(db._progressFlag(null, 'ignored'), db);
});
