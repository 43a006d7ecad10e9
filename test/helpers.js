'use strict';
// Shared test helpers: databases closed when their test ends, promise wrappers over
// the callback APIs, rows and failures of SQL, child processes, and the session and
// changeset fixtures.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// The suite runs against the add-on in build/ (`npm test` builds it first), never
// against a prebuilt binary; module.test.js says which file was loaded.
process.env.TARNWICK_BUILD ||= 'Release';
const tarnwick = require('../lib/index.js');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Calls method(...args, cb) on target and resolves with the callback's results.
function call(target, method, ...args) {
  return new Promise((resolve, reject) => {
    target[method](...args, function (err, ...results) {
      if (err) reject(err);
      else resolve(results.length <= 1 ? results[0] : results);
    });
  });
}

function closeDatabase(db) {
  return call(db, 'close');
}

// Closes `db` when test `t` ends, so that a failing assertion cannot leave a
// connection open. A database the test closed already (or that never opened)
// answers with SQLite's misuse error, which is expected here. Returns `db`.
const ALREADY_CLOSED = /^SQLITE_MISUSE: Database (handle )?is closed$/;
function closeAfter(t, db) {
  assert.equal(typeof t?.after, 'function', 'closeAfter(t, db) needs the test context');
  t.after(() => new Promise((resolve, reject) => {
    db.close((err) => (err && !ALREADY_CLOSED.test(err.message) ? reject(err) : resolve()));
  }));
  return db;
}

// Opens a database that is closed when test `t` ends; resolves once the open
// completed.
function openDatabase(t, filename = ':memory:', mode) {
  assert.equal(typeof t?.after, 'function', 'openDatabase(t, filename?, mode?) needs the test context');
  return new Promise((resolve, reject) => {
    const args = [filename];
    if (mode !== undefined) args.push(mode);
    const db = new tarnwick.Database(...args, (err) => (err ? reject(err) : resolve(closeAfter(t, db))));
  });
}

// Resolves with the next emission of `event` on `emitter`.
function nextEvent(emitter, event) {
  return new Promise((resolve) => emitter.once(event, (...args) => resolve(args)));
}

// Runs `source` in a fresh Node process (for cases that throw uncaught exceptions,
// exit, or need flags such as --expose-gc). `LIB` is the path to require.
// `options` go to spawnSync (e.g. `cwd`, for cases that resolve relative names).
const LIB = JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'));
function runNode(source, args = [], options = {}) {
  return spawnSync(process.execPath, [...args, '-e', source], {
    encoding: 'utf8',
    timeout: 60000,
    env: process.env,
    ...options,
  });
}

// The first CPU this process may run on, for children pinned to one CPU (where
// short calls run on the JavaScript thread instead of the pool).
function oneCpu() {
  const out = spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' });
  assert.equal(out.status, 0, `taskset: ${out.error || out.stderr}`);
  return /:\s*(\d+)/.exec(out.stdout)[1];
}

// Runs `source` in a child pinned to one CPU (Linux: taskset).
function runPinned(source) {
  return spawnSync('taskset', ['-c', oneCpu(), process.execPath, '-e', source], { encoding: 'utf8', timeout: 60000 });
}

// Runs `source` in four Workers of a child process, each posting a message once
// it has issued its calls; 2 ms later two are terminated and two exit by
// themselves (process.exit). The child's result: 'done' on stdout once all ended.
function endWorkersMidway(source) {
  const exit = "\nrequire('node:worker_threads').parentPort.once('message', () => setTimeout(() => process.exit(0), 2));";
  return runNode(`
    const { Worker } = require('node:worker_threads');
    const source = ${JSON.stringify(source + exit)};
    let left = 4;
    for (const how of ['terminate', 'exit', 'terminate', 'exit']) {
      const worker = new Worker(source, { eval: true });
      worker.once('message', () => (how === 'terminate' ? setTimeout(() => worker.terminate(), 2) : worker.postMessage('exit')));
      worker.once('exit', () => { if (--left === 0) console.log('done'); });
    }`);
}

// Blocks the JavaScript thread until ready() holds (a worker reaching a state), and
// throws once `ms` pass without it: the test runner's own timeout needs this thread,
// so a spin without a deadline would never end. Child sources embed it as
// `${spinUntil}`. TARNWICK_TEST_SLOWDOWN stretches the deadline under valgrind.
function spinUntil(ready, what, ms = 10000 * (Number(process.env.TARNWICK_TEST_SLOWDOWN) || 1)) {
  const deadline = Date.now() + ms;
  while (!ready()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
  }
}

// Runs `source` with --expose-gc in a child that must finish within 20 s: a deadlock
// shows as a timeout.
function runWithGc(source) {
  return runNode(source, ['--expose-gc'], { timeout: 20000 });
}

// Starts `count` Workers running `source` (at most 6 at a time) in a child process,
// and terminates each at a random moment within 20 ms of its first message (sent
// once it is busy). A terminated Worker can see any Node-API call fail, even between
// two calls of one step, so many random moments probe the add-on's checks. The
// child prints "all terminated" when every Worker ended through terminate(), and
// each other outcome otherwise; a hang shows as a timeout.
function runTerminatedWorkers(source, count = 100) {
  return runNode(`
    const { Worker } = require('node:worker_threads');
    const count = ${count};
    const other = [];
    let started = 0;
    let ended = 0;
    const start = () => {
      if (started === count) return;
      started++;
      const worker = new Worker(${JSON.stringify(source)}, { eval: true });
      worker.once('message', () => setTimeout(() => worker.terminate(), Math.random() * 20));
      worker.on('error', (err) => other.push('error ' + err.message));
      worker.on('exit', (code) => {
        if (code !== 1) other.push('exit ' + code);
        if (++ended === count) console.log(other.length === 0 ? 'all terminated' : other.join('; '));
        start();
      });
    };
    for (let i = 0; i < 6; i++) start();
  `);
}

// Runs `source` in three Workers of a child process, each ending its own way while
// its queries are under way: `mode` (a constant of the source) is 'inside', where
// the source calls process.exit(5) from inside a call the add-on makes; 'timer',
// which exits with 6 from a timer after 100 ms; 'terminate', terminated once the
// source posts 'busy'. The child prints "inside 5, timer 6, terminate 1" when each
// ended so, each outcome otherwise; a hang shows as a timeout.
function runEndingWorkers(source) {
  const body = `const mode = require('node:worker_threads').workerData;\n${source}\n` +
    "if (mode === 'timer') setTimeout(() => process.exit(6), 100);";
  return runNode(`
    const { Worker } = require('node:worker_threads');
    const exits = ['inside', 'timer', 'terminate'].map((mode) => new Promise((resolve) => {
      const worker = new Worker(${JSON.stringify(body)}, { eval: true, workerData: mode });
      worker.on('message', (m) => { if (m === 'busy' && mode === 'terminate') worker.terminate(); });
      worker.on('error', (err) => resolve(mode + ' error ' + err.message));
      worker.on('exit', (code) => resolve(mode + ' ' + code));
    }));
    Promise.all(exits).then((codes) => console.log(codes.join(', ')));
  `);
}

// Prepares a statement and resolves once the preparation completed.
function prepare(db, sql) {
  return new Promise((resolve, reject) => {
    const statement = new tarnwick.Statement(db, sql, (err) => (err ? reject(err) : resolve(statement)));
  });
}

// Rows of `sql` (the statement is finalized afterwards).
async function rows(db, sql, ...params) {
  const statement = await prepare(db, sql);
  try {
    return await call(statement, 'all', ...params);
  } finally {
    await new Promise((resolve) => statement.finalize(resolve));
  }
}

// The error `sql` fails with.
async function failure(db, sql) {
  try {
    await rows(db, sql);
  } catch (err) {
    return err;
  }
  assert.fail(`expected ${sql} to fail`);
}

async function assertIntegrity(db) {
  assert.deepEqual(await rows(db, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
}

// ---- sessions and changesets ----

// Resolves with the session once its creation finished.
function openSession(db, dbName = 'main', table = '', indirect = false) {
  return new Promise((resolve, reject) => {
    const session = new tarnwick.Session(db, dbName, table, indirect, (err) => (err ? reject(err) : resolve(session)));
  });
}

// Runs `setup` on a new in-memory database, records `changes` with a session and
// resolves with the changeset (or the patchset).
async function record(setup, changes, { patchset = false } = {}) {
  const db = await new Promise((resolve, reject) => {
    const opened = new tarnwick.Database(':memory:', (err) => (err ? reject(err) : resolve(opened)));
  });
  try {
    await call(db, 'exec', setup);
    const session = await openSession(db);
    await call(db, 'exec', changes);
    const bytes = await call(session, patchset ? 'patchset' : 'changeset');
    await call(session, 'close');
    return bytes;
  } finally {
    await closeDatabase(db);
  }
}

// db.applyChangeset() with a decision for every conflict, or a conflict handler in
// its place, and an optional filter; resolves with nothing.
function apply(db, changeset, decision = tarnwick.CHANGESET_ABORT, conflict = null, filter = null) {
  const options = { onConflict: conflict ?? decision };
  if (filter !== null && filter !== undefined) options.filter = filter;
  return db.applyChangeset(changeset, options);
}

module.exports = {
  tarnwick,
  endWorkersMidway,
  tempDir,
  call,
  closeDatabase,
  closeAfter,
  openDatabase,
  nextEvent,
  LIB,
  runNode,
  runPinned,
  runWithGc,
  runTerminatedWorkers,
  runEndingWorkers,
  spinUntil,
  prepare,
  rows,
  failure,
  assertIntegrity,
  openSession,
  record,
  apply,
};
