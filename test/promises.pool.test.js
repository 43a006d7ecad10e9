'use strict';
// The read pool of the promise layer: open(file, { readers: N }) on a WAL database.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir } = require('./helpers.js');
const { open, Database } = require('../lib/promises/index.js');

async function pool(t, readers = 3) {
  const db = await open(path.join(tempDir(t), 'pool.db'), { wal: true, readers });
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  return db;
}

// Which connection answered: each connection of a pool has its own temp schema,
// so a temp table made on the writer is visible to the writer alone.
async function onWriter(db) {
  return (await db.get("SELECT count(*) AS n FROM sqlite_temp_master WHERE name = 'mark'")).n === 1;
}

test('queries run on readers, writes and transactions on the writer; a read sees an awaited write', async (t) => {
  const db = await pool(t);
  assert.equal(db.readers, 3);
  await db.exec('CREATE TEMP TABLE mark(x)');
  // The first call of a text learns its route on the writer; later ones go to a reader.
  assert.equal(await onWriter(db), true);
  assert.equal(await onWriter(db), false);
  for (let i = 1; i <= 20; i++) {
    await db.run('INSERT INTO t(v) VALUES (?)', [`v${i}`]);
    assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: i });
  }
  const statement = await db.prepare('SELECT v FROM t WHERE id = ?');
  assert.deepEqual(await Promise.all([1, 2, 3].map((id) => statement.get([id]))), [{ v: 'v1' }, { v: 'v2' }, { v: 'v3' }]);
  await db.transaction(async (tx) => {
    await tx.run('INSERT INTO t(v) VALUES (?)', ['in tx']);
    // Inside the transaction: the writer, which sees its own uncommitted row.
    assert.equal(await onWriter(tx), true);
    assert.deepEqual(await tx.get('SELECT count(*) AS n FROM t'), { n: 21 });
  });
  assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: 21 });
});

test('statements that change the connection never go to a reader', async (t) => {
  const db = await pool(t);
  for (let i = 0; i < 3; i++) {
    // A raw BEGIN is refused on the writer, so it cannot reach a reader either.
    await assert.rejects(db.run('BEGIN'), { code: 'ERR_INVALID_ARG_VALUE', message: /use db\.transaction\(fn\)/ });
    await db.transaction((tx) => tx.run('INSERT INTO t(v) VALUES (?)', ['kept']));
    await db.run('PRAGMA cache_size = 1234');
  }
  assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: 3 });
  assert.deepEqual(await db.get('PRAGMA cache_size'), { cache_size: 1234 });
});

test('functions and collations are registered on every connection', async (t) => {
  const db = await pool(t, 2);
  db.function('twice', (x) => x * 2);
  db.collation('backwards', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  for (const v of ['a', 'b', 'c']) await db.run('INSERT INTO t(v) VALUES (?)', [v]);
  for (let i = 0; i < 6; i++) {
    assert.deepEqual(await db.get('SELECT twice(21) AS x'), { x: 42 });
    assert.deepEqual(await db.all('SELECT v FROM t ORDER BY v COLLATE backwards'), [{ v: 'c' }, { v: 'b' }, { v: 'a' }]);
  }
});

test('setup runs on every connection of the pool', async (t) => {
  const db = await open(path.join(tempDir(t), 'setup.db'), { wal: true, readers: 2, setup: 'PRAGMA cache_size = -4321' });
  t.after(() => db.close());
  for (let i = 0; i < 6; i++) {
    // The first call of the text answers on the writer, the others on readers.
    assert.deepEqual(await db.get('SELECT * FROM pragma_cache_size()'), { cache_size: -4321 });
  }
  await assert.rejects(open(':memory:', { setup: 42 }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('in memory, or without WAL, a pool is one connection; readers is checked', async (t) => {
  const memory = await open(':memory:', { readers: 4 });
  t.after(() => memory.close());
  assert.equal(memory.readers, 0);
  const plain = await open(path.join(tempDir(t), 'plain.db'), { readers: 2 });
  t.after(() => plain.close());
  assert.equal(plain.readers, 0);
  await plain.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
  assert.deepEqual(await plain.all('SELECT x FROM t'), [{ x: 1 }]);
  await assert.rejects(open(':memory:', { readers: -1 }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  await assert.rejects(open(':memory:', { readers: '2' }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('close waits for reads in flight and closes the readers', async (t) => {
  const db = await pool(t, 2);
  await db.run('INSERT INTO t(v) VALUES (?)', ['x']);
  await db.get('SELECT v FROM t');
  const reads = Array.from({ length: 50 }, () => db.get('SELECT v FROM t'));
  await db.close();
  assert.deepEqual(await Promise.all(reads), Array(50).fill({ v: 'x' }));
  assert.equal(db.isOpen, false);
  await assert.rejects(db.get('SELECT v FROM t'), { code: 'ERR_INVALID_STATE' });
});

test('the route of at most a bounded number of SQL texts is remembered', async (t) => {
  const db = await pool(t, 1);
  const { MAX_ROUTES } = require('../lib/promises/pool.js');
  const { kBase } = require('../lib/promises/queries.js');
  for (let i = 0; i < MAX_ROUTES * 2; i++) await db.get(`SELECT ${i} AS n`);
  const routes = db[kBase].connection.pool.reads;
  assert.equal(routes.size, MAX_ROUTES);
  // A forgotten text is learnt again and answered right.
  assert.deepEqual(await db.get('SELECT 0 AS n'), { n: 0 });
  assert.deepEqual(await db.get('SELECT 0 AS n'), { n: 0 });
});

test('calls and a close issued while a WAL pool is opening all settle', async (t) => {
  const file = path.join(tempDir(t), 'opening.db');
  for (const readers of [0, 2]) {
    const db = new Database(file, { wal: true, readers });
    let opened = false;
    const calls = [db.ready.finally(() => { opened = true; })];
    // A call at every turn of the loop while the settings are applied.
    while (!opened && calls.length < 100) {
      calls.push(db.get('SELECT 1 AS one'));
      await new Promise((resolve) => setImmediate(resolve));
    }
    calls.push(db.close());
    const outcomes = await Promise.allSettled(calls);
    assert.ok(outcomes.every((o) => o.status === 'fulfilled'));
  }
});
