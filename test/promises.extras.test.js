'use strict';
// The promise Database's friendly methods, sessions, backups, blobs with streams
// and hook events.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Readable } = require('node:stream');
const { tempDir } = require('./helpers.js');
const { open, constants } = require('../lib/promises/index.js');

async function memory(t) {
  const db = await open(':memory:');
  t.after(() => db.close());
  return db;
}

test('registrations apply to the very next call; asynchronous friendly methods resolve', async (t) => {
  const db = await memory(t);
  assert.equal(db.function('twice', { deterministic: true }, (x) => x * 2), db);
  assert.deepEqual(await db.get('SELECT twice(21) AS v'), { v: 42 });
  db.aggregate('total', { start: 0, step: (acc, x) => acc + x });
  db.collation('reverse', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  await db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES ('a'), ('b')");
  assert.deepEqual(await db.get('SELECT total(id) AS s FROM t'), { s: 3 });
  assert.deepEqual(await db.all('SELECT v FROM t ORDER BY v COLLATE reverse'), [{ v: 'b' }, { v: 'a' }]);
  db.authorizer({ default: 'ok', rules: [{ action: constants.DELETE, verdict: 'deny' }] });
  await assert.rejects(db.run('DELETE FROM t'), { code: 'SQLITE_AUTH' });
  db.authorizer(null);
  assert.throws(() => db.function('f', { determinstic: true }, () => 1), { code: 'ERR_INVALID_ARG_VALUE' });
  // refused here, not later by SQLite through an "error" event nobody listens to
  assert.throws(() => db.function('x'.repeat(256), () => 1), { code: 'ERR_INVALID_ARG_VALUE', message: /255 bytes/ });
  assert.equal(db.function('x'.repeat(255), () => 1), db);
  assert.deepEqual((await db.tableInfo('t')).map((c) => c.name), ['id', 'v']);
  assert.deepEqual(await db.checkpoint('passive'), { busy: false, logFrames: -1, checkpointedFrames: -1 });
  assert.equal(await db.dbConfig(constants.DBCONFIG_ENABLE_FKEY, true), false);
  const image = await db.serializeToBytes();
  const copy = await memory(t);
  await copy.deserialize(image, { readOnly: true });
  assert.deepEqual(await copy.all('SELECT v FROM t'), [{ v: 'a' }, { v: 'b' }]);
  await assert.rejects(db.checkpoint(() => {}), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('sessions: changeset and patchset applied to a second database', async (t) => {
  const db = await memory(t);
  const replica = await memory(t);
  for (const d of [db, replica]) await d.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  const session = await db.createSession({ table: 't' });
  await db.run('INSERT INTO t(v) VALUES (?)', 'x');
  await db.run('INSERT INTO t(v) VALUES (?)', 'y');
  const changeset = await session.changeset();
  assert.ok(changeset instanceof Uint8Array && changeset.length > 0);
  assert.ok((await session.patchset()).length > 0);
  await replica.applyChangeset(changeset, { onConflict: 'abort' });
  assert.deepEqual(await replica.all('SELECT v FROM t'), [{ v: 'x' }, { v: 'y' }]);
  await session.close();
  await session.close();
  await assert.rejects(session.changeset(), { code: 'ERR_INVALID_STATE' });
  await assert.rejects(db.createSession({ tabel: 't' }), { code: 'ERR_INVALID_ARG_VALUE', message: /did you mean 'table'/ });
});

test('backup copies the database step by step and reports progress', async (t) => {
  const db = await memory(t);
  await db.exec("CREATE TABLE t(v); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT INTO t SELECT randomblob(100) FROM c");
  const file = path.join(tempDir(t), 'copy.db');
  const seen = [];
  const { pageCount } = await db.backup(file, { pagesPerStep: 10, progress: (p) => seen.push(p) });
  assert.ok(pageCount > 20);
  assert.equal(seen.length, Math.ceil(pageCount / 10));
  assert.deepEqual(seen.at(-1), { remaining: 0, pageCount });
  const copy = await open(file, { readOnly: true });
  t.after(() => copy.close());
  assert.deepEqual(await copy.get('SELECT count(*) AS n FROM t'), { n: 2000 });
  await copy.close();
  const controller = new AbortController();
  await assert.rejects(db.backup(path.join(path.dirname(file), 'b.db'), {
    pagesPerStep: 1,
    signal: controller.signal,
    progress: () => controller.abort(),
  }), { name: 'AbortError' });
  await assert.rejects(db.backup(file, { pagesPerStep: 0 }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
});

test('blobs: read, write, reopen and streams', async (t) => {
  const db = await memory(t);
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB); INSERT INTO t(b) VALUES (zeroblob(100000)), (x\'0102\')');
  // What `await using` does (Node.js 22 cannot parse the syntax).
  const blob = await db.openBlob({ table: 't', column: 'b', rowid: 1 });
  t.after(() => blob[Symbol.asyncDispose]());
  assert.equal(blob.size, 100000);
  const source = Buffer.alloc(100000);
  for (let i = 0; i < source.length; i++) source[i] = i % 251;
  await pipeline(Readable.from([source.subarray(0, 70000), source.subarray(70000)]), blob.createWriteStream());
  const chunks = [];
  for await (const chunk of blob.createReadStream({ highWaterMark: 30000 })) chunks.push(chunk);
  assert.deepEqual(chunks.map((c) => c.length), [30000, 30000, 30000, 10000]);
  assert.ok(Buffer.concat(chunks).equals(source));
  const part = [];
  for await (const chunk of blob.createReadStream({ start: 10, end: 14 })) part.push(chunk);
  assert.ok(Buffer.concat(part).equals(source.subarray(10, 15)));
  await blob.reopen(2);
  const two = Buffer.alloc(2);
  assert.equal(await blob.read(two), 2);
  assert.deepEqual([...two], [1, 2]);
  await assert.rejects(blob.read(Buffer.alloc(3)), { code: 'SQLITE_ERROR' });
  await assert.rejects(db.openBlob({ table: 't', column: 'b', rowid: 99 }), { code: 'SQLITE_ERROR' });
  await assert.rejects(db.openBlob({ table: 't', colum: 'b', rowid: 1 }), { message: /did you mean 'column'/ });
  const readOnly = await db.openBlob({ table: 't', column: 'b', rowid: 2, readOnly: true });
  await assert.rejects(readOnly.write(Buffer.from('x')), { code: 'SQLITE_READONLY' });
  await readOnly.close();
  await assert.rejects(readOnly.read(two), { code: 'ERR_INVALID_STATE' });
});

test('hook events are delivered on the promise Database while listened to', async (t) => {
  const db = await memory(t);
  await db.exec('CREATE TABLE t(v)');
  const events = [];
  const onChange = (...args) => events.push(['change', ...args]);
  db.on('change', onChange);
  db.once('commit', () => events.push(['commit']));
  await db.run('INSERT INTO t VALUES (1)');
  await db.transaction(async (tx) => tx.run('INSERT INTO t VALUES (2)'));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events, [['change', 'insert', 'main', 't', 1], ['commit'], ['change', 'insert', 'main', 't', 2]]);
  db.off('change', onChange);
  await db.run('INSERT INTO t VALUES (3)');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(events.length, 3);
  // removeAllListeners() takes every listener, not the following of hooks
  db.on('change', onChange);
  db.removeAllListeners();
  db.on('change', onChange);
  await db.run('INSERT INTO t VALUES (4)');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events.at(-1), ['change', 'insert', 'main', 't', 4]);
  assert.equal(events.length, 4);
  // A listener added from inside a transaction's function hears the transaction's
  // own changes, as a registration made there applies to them.
  db.removeAllListeners();
  await db.transaction(async (tx) => {
    db.on('change', onChange);
    await tx.run('INSERT INTO t VALUES (5)');
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(events.at(-1), ['change', 'insert', 'main', 't', 5]);
  });
});

test('optional arguments given as undefined are left out, and the call still settles', async (t) => {
  const db = await memory(t);
  const calls = [
    () => db.checkpoint('passive', undefined, undefined),
    () => db.checkpoint(undefined),
    () => db.tableInfo('t', undefined, undefined),
    () => db.dbConfig(constants.DBCONFIG_ENABLE_FKEY, undefined, undefined),
    () => db.serializeToBytes(undefined, undefined),
  ];
  for (const call of calls) {
    let timer;
    const never = new Promise((resolve) => { timer = setTimeout(resolve, 2000, 'never'); });
    const settled = await Promise.race([call().then(() => 'resolved', () => 'rejected'), never]);
    clearTimeout(timer);  // a timer left running would keep the file's process alive for 2 s
    assert.equal(settled, 'resolved', call.toString());
  }
  // The database's lane was not left waiting behind them.
  assert.deepEqual(await db.get('SELECT 1 AS one'), { one: 1 });
});
