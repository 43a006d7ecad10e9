'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, openDatabase, call, closeDatabase, LIB, rows: allRows, assertIntegrity } = require('./helpers.js');

const ERROR_KEYS = (err) => ({ message: err.message, errno: err.errno, code: err.code });
// An image that cannot grow (no deserialize flags).
const FIXED = { resizable: false };

async function walDatabase(t) {
  const file = path.join(tempDir(t), 'wal.db');
  const db = await openDatabase(t, file);
  await call(db, 'exec', `PRAGMA journal_mode = WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO t(v) SELECT hex(randomblob(40)) FROM n`);
  return db;
}

test('a WAL database serialized and deserialized into another connection', async (t) => {
  const db = await walDatabase(t);
  assert.deepEqual(await allRows(db, 'PRAGMA journal_mode'), [{ journal_mode: 'wal' }]);
  const bytes = await call(db, 'serializeToBytes', 'main');
  assert.ok(bytes instanceof Uint8Array);
  assert.equal(bytes.byteOffset, 0);
  assert.equal(bytes.length % 4096, 0);
  assert.deepEqual([bytes[18], bytes[19]], [1, 1]);
  assert.equal(Buffer.from(bytes.subarray(0, 16)).toString('latin1'), 'SQLite format 3\0');

  const copy = await openDatabase(t);
  assert.equal(await call(copy, 'deserialize', bytes, FIXED), undefined);
  await assertIntegrity(copy);
  const rows = await allRows(copy, 'SELECT * FROM t ORDER BY id');
  assert.equal(rows.length, 300);
  assert.deepEqual(rows, await allRows(db, 'SELECT * FROM t ORDER BY id'));
  assert.deepEqual(await allRows(copy, 'PRAGMA journal_mode'), [{ journal_mode: 'memory' }]);
  // Resizable (the default): the in-memory copy accepts writes that grow it.
  await call(copy, 'deserialize', bytes);
  await call(copy, 'exec', "INSERT INTO t(v) VALUES ('new'); INSERT INTO t(v) SELECT v FROM t");
  assert.deepEqual(await allRows(copy, 'SELECT count(*) AS n FROM t'), [{ n: 602 }]);
  await closeDatabase(copy);
  await closeDatabase(db);
});

test('serializing attached and unknown schemas; two images are independent', async (t) => {
  const db = await walDatabase(t);
  await call(db, 'exec', `ATTACH ':memory:' AS side; CREATE TABLE side.s(x); INSERT INTO side.s VALUES (42)`);
  const side = await call(db, 'serializeToBytes', 'side');
  const copy = await openDatabase(t);
  await call(copy, 'deserialize', side, FIXED);
  assert.deepEqual(await allRows(copy, 'SELECT x FROM s'), [{ x: 42 }]);

  const err = await call(db, 'serializeToBytes', 'nosuch').catch((e) => e);
  assert.deepEqual(ERROR_KEYS(err), { message: 'SQLITE_ERROR: unknown database nosuch', errno: 1, code: 'SQLITE_ERROR' });

  const a = await call(db, 'serializeToBytes');
  const b = await db.serializeToBytes('main');
  assert.notEqual(a.buffer, b.buffer);
  assert.deepEqual(a, b);
  a.fill(0);
  assert.notDeepEqual(a, b);
  await assertIntegrity(db);
  await closeDatabase(copy);
  await closeDatabase(db);
});

test('deserialize flags: free-on-close is always set, read-only refuses writes', async (t) => {
  const db = await walDatabase(t);
  const bytes = await call(db, 'serializeToBytes', 'main');
  const copy = await openDatabase(t);
  // Flag 1 (free-on-close), which db.deserialize() never passes, is dropped by the
  // native method: the system sets it itself.
  await call(copy, '_deserialize', bytes, 1);
  assert.deepEqual(await allRows(copy, 'SELECT count(*) AS n FROM t'), [{ n: 300 }]);
  await call(copy, 'deserialize', bytes, { readOnly: true });
  const err = await call(copy, 'exec', "INSERT INTO t(v) VALUES ('x')").catch((e) => e);
  assert.deepEqual(ERROR_KEYS(err), { message: 'SQLITE_READONLY: attempt to write a readonly database', errno: 8, code: 'SQLITE_READONLY' });
  assert.deepEqual(await allRows(copy, 'SELECT count(*) AS n FROM t'), [{ n: 300 }]);
  await closeDatabase(copy);
  await closeDatabase(db);
});

test('bytes that are not a database are reported by deserialize() itself', async (t) => {
  const db = await openDatabase(t);
  const NOTADB = { message: 'SQLITE_NOTADB: file is not a database', errno: 26, code: 'SQLITE_NOTADB' };
  const err = await db.deserialize(crypto.randomBytes(100), FIXED).catch((e) => e);
  assert.deepEqual(ERROR_KEYS(err), NOTADB);
  // The image stays installed: the next query fails the same way.
  assert.deepEqual(ERROR_KEYS(await call(db, 'exec', 'SELECT * FROM sqlite_schema').catch((e) => e)), NOTADB);
  // The native method without a callback reports it as an "error" event.
  const emitted = new Promise((resolve) => db.once('error', resolve));
  db._deserialize(crypto.randomBytes(100), 0);
  assert.deepEqual(ERROR_KEYS(await emitted), NOTADB);
});

test('the caller\'s buffer may be reused as soon as deserialize() returns', async (t) => {
  const db = await walDatabase(t);
  const bytes = await call(db, 'serializeToBytes', 'main');
  const copy = await openDatabase(t);
  const done = copy.deserialize(bytes, FIXED);
  bytes.fill(0xff);
  await done;
  await assertIntegrity(copy);
  assert.deepEqual(await allRows(copy, 'SELECT * FROM t'), await allRows(db, 'SELECT * FROM t'));

  // The other byte sources: a DataView, an ArrayBuffer, a Buffer slice.
  const fresh = await call(db, 'serializeToBytes', 'main');
  const padded = new Uint8Array(fresh.length + 10);
  padded.set(fresh, 5);
  for (const source of [new DataView(fresh.buffer), fresh.buffer, Buffer.from(padded.buffer, 5, fresh.length)]) {
    await call(copy, 'deserialize', source, FIXED);
    assert.deepEqual(await allRows(copy, 'SELECT count(*) AS n FROM t'), [{ n: 300 }]);
  }
  await closeDatabase(copy);
  await closeDatabase(db);
});

test('an empty image round-trips as an empty database', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'deserialize', new Uint8Array(0), FIXED);
  const bytes = await call(db, 'serializeToBytes', 'main');
  assert.equal(bytes.length, 0);
  assert.deepEqual(await allRows(db, 'SELECT count(*) AS n FROM sqlite_schema'), [{ n: 0 }]);
});

test('on a closed connection both fail with "Database is closed"', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  const CLOSED = { message: 'SQLITE_MISUSE: Database is closed', errno: 21, code: 'SQLITE_MISUSE' };
  assert.deepEqual(ERROR_KEYS(await call(db, 'serializeToBytes', 'main').catch((e) => e)), CLOSED);
  assert.deepEqual(ERROR_KEYS(await call(db, 'deserialize', new Uint8Array(512), FIXED).catch((e) => e)), CLOSED);
});

// The native methods' own checks (the friendly methods' misuse: lib.database-extras.test.js).
test('native argument checks', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [() => db._serializeToBytes(), TypeError, 'Argument 0 must be a string'],
    [() => db._serializeToBytes(1), TypeError, 'Argument 0 must be a string'],
    [() => db._serializeToBytes('main', 1), TypeError, 'Argument 1 must be a function'],
    [() => db._deserialize(), TypeError, 'Expected at least 1 argument'],
    [() => db._deserialize('abc', 0), TypeError, 'Cannot deserialize a database: a Buffer, Uint8Array or ArrayBuffer is required'],
    [() => db._deserialize(new Uint8Array(1)), TypeError, 'Argument 1 must be a deserialize flag word'],
    [() => db._deserialize(new Uint8Array(1), '0'), TypeError, 'Argument 1 must be a deserialize flag word'],
    [() => db._deserialize(new Uint8Array(1), 0, 'cb'), TypeError, 'Argument 2 must be a function'],
  ];
  for (const [fn, type, message] of cases) {
    assert.throws(fn, (err) => err.constructor === type && err.message === message, message);
  }
  assert.equal(db.queued + db.pending, 0);
});

test('images of 2^31 bytes or more are refused before they are copied', async (t) => {
  const db = await openDatabase(t);
  // Zero pages until written: allocating this costs address space, not memory.
  const huge = new Uint8Array(2 ** 31);
  const rss = process.memoryUsage().rss;
  assert.throws(() => db.deserialize(huge, FIXED, () => assert.fail('queued')), {
    name: 'RangeError',
    message: 'Cannot deserialize a database: the image is 2147483648 bytes; images of 2^31 bytes (2 GiB) or more are not supported',
  });
  assert.ok(process.memoryUsage().rss - rss < 2 ** 28, 'the image was copied');
  assert.equal(db.queued + db.pending, 0);
});

test('thousands of serialize/deserialize cycles do not grow the process', () => {
  // A leaked image (60 KB each way per cycle) would add hundreds of MiB. Under the
  // sanitizer build freed memory is held in quarantine: turned off for this child.
  const source = `
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    const run = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
    const cycles = async (count) => {
      for (let i = 0; i < count; i++) {
        const bytes = await run((cb) => db.serializeToBytes('main', cb));
        await run((cb) => db.deserialize(bytes, { resizable: false }, cb));
        if (i % 250 === 0) gc();
      }
      gc();
    };
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(60000))", async () => {
      await cycles(500);
      const start = process.memoryUsage().rss;
      await cycles(3000);
      const growth = (process.memoryUsage().rss - start) / 2 ** 20;
      console.log(growth < 64 ? 'ok' : 'grew ' + growth.toFixed(1) + ' MiB');
      db.close();
    });`;
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', source],
    { encoding: 'utf8', timeout: 120000, env: { ...process.env, ASAN_OPTIONS: asan } });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'ok');
});
