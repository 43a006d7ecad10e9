'use strict';
// The JavaScript side switches each hook as its listeners come and go.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, closeDatabase, closeAfter, runNode, LIB } = require('./helpers.js');

// Records the configure() calls the listener methods make on this connection.
function spyConfigure(db) {
  const calls = [];
  const configure = db.configure;
  db.configure = function (...args) {
    calls.push(args);
    return configure.apply(this, args);
  };
  return calls;
}

test('the first listener turns a hook on, the last one off', async (t) => {
  const db = await openDatabase(t);
  const calls = spyConfigure(db);
  const a = () => {};
  const b = () => {};
  db.on('change', a);
  db.addListener('change', b);
  db.prependListener('commit', a);
  db.on('open', a);  // not a hook
  assert.deepEqual(calls, [['change', true], ['commit', true]]);
  db.off('change', a);
  db.removeListener('change', a);  // not registered any more: nothing changes
  assert.deepEqual(calls.length, 2);
  db.removeListener('change', b);
  db.off('commit', a);
  assert.deepEqual(calls.slice(2), [['change', false], ['commit', false]]);
});

test('once listeners and removeAllListeners switch hooks too', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const calls = spyConfigure(db);
  const fired = [];
  let bothFired;
  const both = new Promise((resolve) => { bothFired = resolve; });
  const fire = (args) => {
    fired.push(args);
    if (fired.length === 2) bothFired();
  };
  db.once('change', (...args) => fire(args));
  db.prependOnceListener('rollback', () => fire(['rollback']));
  await call(db, 'exec', 'INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)');
  await call(db, 'exec', 'BEGIN; INSERT INTO t VALUES (3); ROLLBACK');
  await both;
  assert.deepEqual(fired, [['insert', 'main', 't', 1], ['rollback']]);
  assert.deepEqual(calls, [['change', true], ['rollback', true], ['change', false], ['rollback', false]]);

  calls.length = 0;
  for (const hook of ['trace', 'profile', 'wal']) db.on(hook, () => {});
  db.on('error', () => {});
  db.removeAllListeners('trace');
  db.removeAllListeners();
  assert.deepEqual(calls, [['trace', true], ['profile', true], ['wal', true], ['trace', false],
    ['profile', false], ['wal', false]]);
  assert.equal(db.listenerCount('error'), 0);
});

test('listeners added while opening see the statements queued after them', async (t) => {
  const db = closeAfter(t, new tarnwick.Database(':memory:'));
  const changes = [];
  db.on('change', (type, database, table, rowid) => changes.push(rowid));
  db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)');
  const once = () => {};
  db.on('trace', once);
  db.off('trace', once);  // on and off before the open finished
  await closeDatabase(db);
  assert.deepEqual(changes, [1, 2]);
});

test('a closed or failed connection takes no configure calls', async (t) => {
  const db = await openDatabase(t);
  const listener = () => {};
  db.on('change', listener);
  const calls = spyConfigure(db);
  await new Promise((resolve) => {
    db.close(() => {
      // Inside the close callback and after it: nothing is configured, no "error".
      db.off('change', listener);
      db.on('trace', listener);
      resolve();
    });
  });
  db.removeAllListeners();
  db.on('wal', listener);
  assert.deepEqual(calls, []);

  const failed = new tarnwick.Database('/nonexistent/dir/x.db', tarnwick.OPEN_READWRITE);
  const failedCalls = spyConfigure(failed);
  failed.on('change', listener);  // queued while opening
  await new Promise((resolve) => failed.once('error', resolve));
  failed.removeAllListeners();
  assert.deepEqual(failedCalls, [['change', true]]);
});

test('after a failed close the hooks come back for the listeners there are', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const changes = [];
  db.on('change', (type, database, table, rowid) => changes.push(rowid));
  // An unfinalized statement makes close fail with SQLITE_BUSY.
  const statement = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, 'INSERT INTO t VALUES (?)', (err) => (err ? reject(err) : resolve(s)));
  });
  const err = await new Promise((resolve) => db.close(resolve));
  assert.equal(err.code, 'SQLITE_BUSY');
  assert.equal(db.open, true);
  await call(statement, 'run', 1);
  await call(statement, 'finalize');
  await closeDatabase(db);
  assert.deepEqual(changes, [1]);
});

test('close keeps its own behaviour: validation, this, "close" and "error" events', async (t) => {
  const db = await openDatabase(t);
  assert.throws(() => db.close(42), { name: 'TypeError', message: 'Argument 0 must be a function' });
  assert.equal(db.open, true);
  const closeEvent = new Promise((resolve) => db.once('close', resolve));
  let self;
  assert.equal(db.close(function () { self = this; }), db);
  await closeEvent;
  assert.equal(self, db);
  const errorEvent = new Promise((resolve) => db.once('error', resolve));
  assert.equal(db.close(), db);
  assert.equal((await errorEvent).message, 'SQLITE_MISUSE: Database is closed');
});

test('a failed close still calls back when switching the hooks on again runs a throwing callback', () => {
  // The close fails (a statement is open); turning the "profile" hook on again
  // starts the wait queued behind the close, whose callback throws.
  const result = runNode(`
    const t = require(${LIB});
    const heard = [];
    process.on('uncaughtException', (e) => heard.push('uncaught ' + e.message));
    const db = new t.Database(':memory:');
    db.on('profile', () => {});
    const s = new t.Statement(db, 'SELECT 1');
    db.wait(() => {
      s.get(() => {});
      db.close((err) => heard.push('close ' + err.code));
      db.wait(() => { heard.push('wait'); throw new Error('boom'); });
      setTimeout(() => { s.finalize(); db.close(() => console.log(JSON.stringify(heard.sort()))); }, 100);
    });`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), ['close SQLITE_BUSY', 'uncaught boom', 'wait']);
});
