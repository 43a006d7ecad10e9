'use strict';
// captureStacks(): off by default; on, the errors handed to callbacks and the
// rejections of the friendly methods' Promises carry the frames of the call that
// issued the operation; off again, the methods are the plain ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, prepare } = require('./helpers.js');

// A SQLite failure through each kind of callback: (err), (err, row), each()'s
// row callback and completion, a Promise of a friendly method.
async function failures(db) {
  await call(db, 'exec', 'CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY); INSERT OR IGNORE INTO t VALUES (1)');
  const insert = await prepare(db, 'INSERT INTO t VALUES (1)');
  const select = await prepare(db, 'SELECT 1 / 0 AS x, json(?) AS j');
  const out = {};
  out.run = await new Promise((resolve) => insert.run(function issuedByRun(err) { resolve(err); }));
  out.get = await new Promise((resolve) => select.get('{', (err) => resolve(err)));
  out.each = await new Promise((resolve) => select.each('{', (err) => resolve(err), () => {}));
  out.exec = await new Promise((resolve) => db.exec('SELEC 1', (err) => resolve(err)));
  out.promise = await db.tableInfo('t', 'no_such_schema').catch((err) => err);
  await Promise.all([insert, select].map((s) => new Promise((resolve) => s.finalize(resolve))));
  return out;
}

test('captureStacks: call sites on every kind of callback error when on, none when off', async (t) => {
  assert.equal(tarnwick.captureStacks(), false);
  const db = await openDatabase(t);
  const off = await failures(db);
  for (const [kind, err] of Object.entries(off)) {
    assert.ok(err instanceof Error, kind);
    assert.doesNotMatch(err.stack, /module\.call-sites\.test\.js/, kind);
  }
  assert.equal(tarnwick.captureStacks(true), false);
  t.after(() => tarnwick.captureStacks(false));
  const on = await failures(db);
  assert.deepEqual(Object.keys(on), Object.keys(off));
  for (const [kind, err] of Object.entries(on)) {
    assert.equal(err.code, off[kind].code, kind);
    assert.ok(err.stack.startsWith(`${err.constructor.name}: ${err.message}\n`), kind);
    assert.match(err.stack, /\n {4}at (async )?failures \(.*module\.call-sites\.test\.js:\d+:\d+\)/, `${kind}: ${err.stack}`);
    assert.doesNotMatch(err.stack, /call-sites\.js/, kind);
  }
});

test('captureStacks(false) gives back the plain methods; each call gets its own call site', async (t) => {
  const plain = tarnwick.Statement.prototype.run;
  const close = tarnwick.Database.prototype.close;
  assert.equal(tarnwick.captureStacks(true), false);
  assert.notEqual(tarnwick.Statement.prototype.run, plain);
  assert.equal(tarnwick.captureStacks(true), true);
  assert.equal(tarnwick.captureStacks(false), true);
  assert.equal(tarnwick.Statement.prototype.run, plain);
  assert.equal(tarnwick.Database.prototype.close, close);

  tarnwick.captureStacks(true);
  t.after(() => tarnwick.captureStacks(false));
  const db = await openDatabase(t);
  // A failed preparation fails every call queued on the statement.
  const broken = new tarnwick.Statement(db, 'SELEC 1', () => {});
  const first = await new Promise((resolve) => (function firstCaller() { broken.get((err) => resolve(err)); })());
  const second = await new Promise((resolve) => (function secondCaller() { broken.all((err) => resolve(err)); })());
  assert.equal(second.code, 'SQLITE_ERROR');
  assert.match(first.stack, /at firstCaller/);
  assert.doesNotMatch(first.stack, /at secondCaller/);
  assert.match(second.stack, /at secondCaller/);
  assert.doesNotMatch(second.stack, /at firstCaller/);
  for (const value of ['yes', 1, null]) {
    assert.throws(() => tarnwick.captureStacks(value), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: /^captureStacks\(\): The "enabled" argument must be of type boolean\. Received / });
  }
});
