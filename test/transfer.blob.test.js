'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, closeDatabase, runNode, LIB, rows: allRows, runWithGc, closeAfter } = require('./helpers.js');

const { Blob, Database } = tarnwick;

const ERROR_KEYS = (err) => ({ message: err.message, errno: err.errno, code: err.code });
const CLOSED = { message: 'SQLITE_MISUSE: Blob is already closed', errno: 21, code: 'SQLITE_MISUSE' };
const ROW_MODIFIED = {
  message: 'SQLITE_ABORT: the row this blob handle was opened on has been modified, so the handle ' +
    'is no longer valid; reopen it (openBlob/reopen) to continue',
  errno: 4,
  code: 'SQLITE_ABORT',
};

// Rows 1 and 2 hold 100 bytes each: byte i of row r is (r * 100 + i) % 256. Row
// 2^31 + 5 holds the 3 bytes 'big'.
async function blobDatabase(t) {
  const db = await openDatabase(t);
  await call(db, 'exec', `CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB, s TEXT);
    INSERT INTO t VALUES (1, NULL, 'text'), (2, NULL, NULL), (${2 ** 31 + 5}, CAST('big' AS BLOB), NULL)`);
  for (const row of [1, 2]) {
    const hex = Buffer.from(Array.from({ length: 100 }, (_, i) => (row * 100 + i) % 256)).toString('hex');
    await call(db, 'exec', `UPDATE t SET b = x'${hex}' WHERE id = ${row}`);
  }
  return db;
}

const expected = (row, from, length) =>
  Buffer.from(Array.from({ length }, (_, i) => (row * 100 + from + i) % 256));

function openBlob(db, rowid, readOnly = false, column = 'b') {
  return new Promise((resolve, reject) => {
    const blob = new Blob(db, 'main', 't', column, rowid, readOnly, (err) => (err ? reject(err) : resolve(blob)));
  });
}

test('reads and writes at offsets, across reopen', async (t) => {
  const db = await blobDatabase(t);
  let sizeInCallback;
  const blob = await new Promise((resolve) => {
    const b = new Blob(db, 'main', 't', 'b', 1, false, function (err) {
      assert.equal(err, null);
      assert.equal(this, b);
      sizeInCallback = b.size;
      resolve(b);
    });
    assert.throws(() => b.size, (e) => e.constructor === Error && /^blob.size is not available until the handle has finished opening;/.test(e.message));
    assert.deepEqual([b.db, b.table, b.column, b.rowid, b.readOnly, b.closed], ['main', 't', 'b', 1, false, false]);
  });
  assert.equal(sizeInCallback, 100);

  const ten = Buffer.alloc(10);
  assert.equal(await call(blob, 'read', ten), 10);
  assert.deepEqual(ten, expected(1, 0, 10));
  const at = new Uint8Array(5);
  assert.equal(await call(blob, 'read', at, 95), 5);
  assert.deepEqual(Buffer.from(at), expected(1, 95, 5));

  // A write and a read issued back to back run in call order.
  const after = Buffer.alloc(4);
  const [written, read] = await Promise.all([
    call(blob, 'write', Buffer.from('WXYZ'), 50),
    call(blob, 'read', after, 50),
  ]);
  assert.deepEqual([written, read, after.toString()], [4, 4, 'WXYZ']);
  assert.deepEqual(await allRows(db, 'SELECT substr(b, 51, 4) AS s FROM t WHERE id = 1'), [{ s: Buffer.from('WXYZ') }]);

  // Another row, and one above 2^31; a DataView target.
  await call(blob, 'reopen', 2);
  assert.equal(blob.size, 100);
  const view = new DataView(new ArrayBuffer(8));
  await call(blob, 'read', view, 10);
  assert.deepEqual(Buffer.from(view.buffer), expected(2, 10, 8));
  await call(blob, 'reopen', 2 ** 31 + 5);
  assert.equal(blob.size, 3);
  const big = Buffer.alloc(3);
  // read(target, callback) reads at offset 0.
  const n = await new Promise((resolve) => blob.read(big, (err, count) => resolve(err || count)));
  assert.deepEqual([n, big.toString()], [3, 'big']);
  await call(blob, 'close');
});

test('out-of-range reads and writes fail with SQLite\'s error and write nothing', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  const LOGIC = { message: 'SQLITE_ERROR: SQL logic error', errno: 1, code: 'SQLITE_ERROR' };
  const cases = [
    ['read', Buffer.alloc(10), 95],
    ['read', Buffer.alloc(101), 0],
    ['read', Buffer.alloc(1), 100],
    ['write', Buffer.alloc(10, 0xee), 95],
    ['write', Buffer.alloc(101, 0xee), 0],
    ['write', Buffer.alloc(1, 0xee), 100],
  ];
  for (const [method, buffer, offset] of cases) {
    const err = await call(blob, method, buffer, offset).catch((e) => e);
    assert.deepEqual(ERROR_KEYS(err), LOGIC, `${method} ${buffer.length} at ${offset}`);
  }
  // The cell is unchanged, its length too.
  const whole = Buffer.alloc(100);
  await call(blob, 'read', whole);
  assert.deepEqual(whole, expected(1, 0, 100));
  assert.deepEqual(await allRows(db, 'SELECT b FROM t WHERE id = 1'), [{ b: expected(1, 0, 100) }]);
  // Reading the last byte and zero bytes at the end are fine.
  assert.equal(await call(blob, 'read', Buffer.alloc(1), 99), 1);
  assert.equal(await call(blob, 'read', Buffer.alloc(0), 100), 0);

  const readOnly = await openBlob(db, 1, true);
  const err = await call(readOnly, 'write', Buffer.from('x')).catch((e) => e);
  assert.deepEqual(ERROR_KEYS(err), { message: 'SQLITE_READONLY: attempt to write a readonly database', errno: 8, code: 'SQLITE_READONLY' });
  // An error without a callback is an "error" event on the blob.
  const emitted = new Promise((resolve) => blob.once('error', resolve));
  blob.read(Buffer.alloc(10), 95);
  assert.deepEqual(ERROR_KEYS(await emitted), LOGIC);
});

test('a handle whose row changed reports SQLITE_ABORT until it is reopened', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  await call(db, 'exec', "UPDATE t SET s = 'changed' WHERE id = 1");
  for (const method of ['read', 'write']) {
    const err = await call(blob, method, Buffer.alloc(4)).catch((e) => e);
    assert.deepEqual(ERROR_KEYS(err), ROW_MODIFIED, method);
  }
  // A failed reopen keeps the handle aborted.
  const missing = await call(blob, 'reopen', 99).catch((e) => e);
  assert.deepEqual(ERROR_KEYS(missing), { message: 'SQLITE_ERROR: no such rowid: 99', errno: 1, code: 'SQLITE_ERROR' });
  assert.deepEqual(ERROR_KEYS(await call(blob, 'read', Buffer.alloc(4)).catch((e) => e)), ROW_MODIFIED);
  // Reopening the same row makes it usable again, writes included.
  await call(blob, 'reopen', 1);
  const four = Buffer.alloc(4);
  await call(blob, 'read', four);
  assert.deepEqual(four, expected(1, 0, 4));
  await call(blob, 'write', Buffer.from('ok'), 0);
  assert.deepEqual(await allRows(db, 'SELECT substr(b, 1, 2) AS s FROM t WHERE id = 1'), [{ s: Buffer.from('ok') }]);
  // A live handle that fails to reopen is aborted by SQLite, and recovers the same way.
  await call(blob, 'reopen', 98).catch((e) => e);
  assert.deepEqual(ERROR_KEYS(await call(blob, 'read', four).catch((e) => e)), ROW_MODIFIED);
  await call(blob, 'reopen', 2);
  await call(blob, 'read', four);
  assert.deepEqual(four, expected(2, 0, 4));
  // A read-only blob reopens read-only.
  const readOnly = await openBlob(db, 1, true);
  await call(db, 'exec', "UPDATE t SET s = 'again' WHERE id = 1");
  await call(readOnly, 'read', four).catch((e) => e);
  await call(readOnly, 'reopen', 1);
  assert.equal((await call(readOnly, 'write', four).catch((e) => e)).code, 'SQLITE_READONLY');
});

test('a read target detached or shrunk while the read is in flight is never written', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  const DETACHED = 'Cannot read into a blob target: it was detached or shrank while the read was in flight';
  const detachers = [
    ['ArrayBuffer.prototype.transfer', (u8) => u8.buffer.transfer()],
    ['structuredClone with transfer', (u8) => structuredClone(u8.buffer, { transfer: [u8.buffer] })],
    ['postMessage with a transfer list', (u8) => {
      const { port1, port2 } = new MessageChannel();
      port1.postMessage(u8.buffer, [u8.buffer]);
      port1.close();
      port2.close();
    }],
  ];
  for (const [name, detach] of detachers) {
    const target = new Uint8Array(16);
    const done = call(blob, 'read', target, 0).catch((e) => e);
    detach(target);
    assert.equal(target.byteLength, 0, name);
    const err = await done;
    assert.ok(err instanceof Error, name);
    assert.equal(err.message, DETACHED, name);
  }
  // A resizable buffer that shrank below the read's length.
  const resizable = new ArrayBuffer(16, { maxByteLength: 64 });
  const tracking = new Uint8Array(resizable);
  const shrunk = call(blob, 'read', tracking).catch((e) => e);
  resizable.resize(8);
  assert.equal((await shrunk).message, DETACHED);
  // One that grew gets the bytes read.
  const grows = new ArrayBuffer(4, { maxByteLength: 64 });
  const grown = call(blob, 'read', new Uint8Array(grows, 0, 4));
  grows.resize(32);
  assert.equal(await grown, 4);
  assert.deepEqual(Buffer.from(grows, 0, 4), expected(1, 0, 4));

  // A write's source is copied when the call is made: detaching or changing it
  // afterwards does not reach the cell.
  const source = new Uint8Array([1, 2, 3, 4]);
  const written = call(blob, 'write', source, 20);
  const moved = new Uint8Array(source.buffer.transfer());
  moved.fill(9);
  assert.equal(await written, 4);
  const back = Buffer.alloc(4);
  await call(blob, 'read', back, 20);
  assert.deepEqual([...back], [1, 2, 3, 4]);
});

test('close, closing twice, and calls after close', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  const order = [];
  blob.read(Buffer.alloc(1), (err) => order.push(['read', err]));
  blob.close(function (err) { order.push(['close', this === blob, err]); });
  blob.read(Buffer.alloc(1), (err) => order.push(['after', ERROR_KEYS(err)]));
  assert.throws(() => blob.size, { message: 'cannot read blob.size while an operation on this blob is in flight; read it from a callback or after the operation' });
  await call(db, 'wait');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(order, [['read', null], ['close', true, null], ['after', CLOSED]]);
  assert.equal(blob.closed, true);
  assert.throws(() => blob.size, (e) => e.constructor === Error && e.message === 'Blob is already closed');

  let second;
  assert.equal(blob.close((err) => { second = err; }), blob);
  assert.equal(second, null);  // called at once
  assert.deepEqual(ERROR_KEYS(await call(blob, 'reopen', 2).catch((e) => e)), CLOSED);
  const emitted = new Promise((resolve) => blob.once('error', resolve));
  blob.write(Buffer.alloc(1));
  assert.deepEqual(ERROR_KEYS(await emitted), CLOSED);
});

test('an undefined offset is offset 0; a callback after it always hears the outcome', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  const heard = [];
  const target = Buffer.alloc(3);
  blob.read(target, undefined, (err, n) => heard.push(['read', err, n, [...target]]));
  blob.write(Buffer.from('abc'), undefined, (err, n) => heard.push(['write', err, n]));
  await call(db, 'wait');
  await call(blob, 'close');
  blob.on('error', (err) => heard.push(['event', err.message]));
  for (const method of ['read', 'write']) blob[method](Buffer.alloc(1), undefined, (err) => heard.push([method, ERROR_KEYS(err)]));
  assert.deepEqual(heard, [
    ['read', null, 3, [...expected(1, 0, 3)]], ['write', null, 3], ['read', CLOSED], ['write', CLOSED],
  ]);
  assert.deepEqual(await allRows(db, 'SELECT substr(b, 1, 3) AS s FROM t WHERE id = 1'), [{ s: Buffer.from('abc') }]);
});

test('closing the connection closes its open blobs', async (t) => {
  const db = await blobDatabase(t);
  const blobs = await Promise.all([openBlob(db, 1), openBlob(db, 2, true)]);
  await closeDatabase(db);
  for (const blob of blobs) {
    assert.equal(blob.closed, true);
    assert.throws(() => blob.size, { message: 'Blob is already closed' });
    assert.deepEqual(ERROR_KEYS(await call(blob, 'read', Buffer.alloc(1)).catch((e) => e)), CLOSED);
  }
});

test('a failed open closes the blob; what was queued behind it is answered once', async (t) => {
  const db = await blobDatabase(t);
  const cases = [
    ['t', 'b', 42, { message: 'SQLITE_ERROR: no such rowid: 42', errno: 1, code: 'SQLITE_ERROR' }],
    ['nosuch', 'b', 1, { message: 'SQLITE_ERROR: no such table: main.nosuch', errno: 1, code: 'SQLITE_ERROR' }],
    ['t', 'nope', 1, { message: 'SQLITE_ERROR: no such column: "nope"', errno: 1, code: 'SQLITE_ERROR' }],
    ['t', 'b', 2, { message: 'SQLITE_ERROR: cannot open value of type null', errno: 1, code: 'SQLITE_ERROR' }],
  ];
  await call(db, 'exec', 'UPDATE t SET b = NULL WHERE id = 2');
  for (const [table, column, rowid, error] of cases) {
    const calls = [];
    const blob = new Blob(db, 'main', table, column, rowid, false, (err) => calls.push(['open', ERROR_KEYS(err)]));
    blob.read(Buffer.alloc(1), (err) => calls.push(['read', ERROR_KEYS(err)]));
    blob.close((err) => calls.push(['close', ERROR_KEYS(err)]));
    await call(db, 'wait');
    assert.deepEqual(calls, [['open', error], ['read', CLOSED], ['close', CLOSED]], `${table}.${column}[${rowid}]`);
    assert.equal(blob.closed, true);
  }
});

test('a blob opened on a connection that closes first never leaves its calls hanging', async (t) => {
  const db = closeAfter(t, new Database(':memory:'));
  db.close();
  const calls = [];
  const blob = new Blob(db, 'main', 't', 'b', 1, false, (err) => calls.push(['open', err.message]));
  const read = call(blob, 'read', Buffer.alloc(1)).catch((e) => calls.push(['read', e.message]));
  await read;
  assert.deepEqual(calls, [['open', 'SQLITE_MISUSE: Database handle is closed'], ['read', CLOSED.message]]);
  assert.equal(blob.closed, true);

  const calls2 = [];
  const blob2 = new Blob(db, 'main', 't', 'b', 1, false, (err) => calls2.push(err.message));
  assert.deepEqual(calls2, ['SQLITE_MISUSE: Database is closed']);
  assert.deepEqual(ERROR_KEYS(await call(blob2, 'read', Buffer.alloc(1)).catch((e) => e)), CLOSED);
});

test('calls queued behind an open whose callback throws still run', () => {
  const source = `
    const { Database, Blob } = require(${LIB});
    process.on('uncaughtException', (err) => console.log('uncaught', err.message));
    const db = new Database(':memory:');
    db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (x'0102')", () => {
      const blob = new Blob(db, 'main', 't', 'b', 1, false, () => { throw new Error('from open'); });
      const buf = Buffer.alloc(2);
      blob.read(buf, (err, n) => console.log('read', err, n, buf.toString('hex')));
    });`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), ['uncaught from open', 'read null 2 0102']);
});

test('argument checks', async (t) => {
  const db = await blobDatabase(t);
  const ctor = [
    [[], 'Database object expected'],
    [[{}, 'main', 't', 'b', 1, false], 'Database object expected'],
    [[db, 'main', 't'], 'Database, table and column names expected'],
    [[db, 'main', 't', 1, 1, false], 'Database, table and column names expected'],
    [[db, 'main', 't', 'b'], 'Rowid expected'],
    [[db, 'main', 't', 'b', 1n, false], 'Rowid expected'],
    [[db, 'main', 't', 'b', 1], 'Read-only flag expected'],
    [[db, 'main', 't', 'b', 1, 0], 'Read-only flag expected'],
    [[db, 'main', 't', 'b', 1, false, 'cb'], 'Callback expected'],
  ];
  for (const [args, message] of ctor) {
    assert.throws(() => new Blob(...args), { name: 'TypeError', message }, message);
  }
  assert.throws(() => Blob(db, 'main', 't', 'b', 1, false),
    { name: 'TypeError', message: 'Use the new operator to create new Blob objects' });

  const blob = await openBlob(db, 1);
  const buf = Buffer.alloc(4);
  const OFFSET = 'blob offset must be a non-negative integer';
  const methods = [
    // [call, error class, message]
    [() => blob.read(), TypeError, 'Expected at least 1 argument'],
    [() => blob.write(), TypeError, 'Expected at least 1 argument'],
    [() => blob.read('abcd'), TypeError, 'Cannot read into a blob target: a Buffer or Uint8Array is required'],
    [() => blob.read(new ArrayBuffer(4)), TypeError, 'Cannot read into a blob target: a Buffer or Uint8Array is required'],
    [() => blob.write([1, 2]), TypeError, 'Cannot write from a blob source: a Buffer or Uint8Array is required'],
    [() => blob.read(buf, -1), RangeError, OFFSET],
    [() => blob.read(buf, 1.5), RangeError, OFFSET],
    [() => blob.write(buf, -0.5), RangeError, OFFSET],
    [() => blob.read(buf, NaN), RangeError, OFFSET],
    [() => blob.read(buf, -Infinity), RangeError, OFFSET],
    [() => blob.read(buf, Infinity), RangeError, 'blob offset must be at most 2147483647'],
    [() => blob.write(buf, 2 ** 31), RangeError, 'blob offset must be at most 2147483647'],
    [() => blob.read(buf, 2 ** 32 + 1), RangeError, 'blob offset must be at most 2147483647'],
    [() => blob.read(buf, '1'), TypeError, OFFSET],
    [() => blob.read(buf, null), TypeError, OFFSET],
    [() => blob.read(buf, 1, 'cb'), TypeError, 'Argument 2 must be a function'],
    [() => blob.reopen(), TypeError, 'Argument 0 must be an integer'],
    [() => blob.reopen('2'), TypeError, 'Argument 0 must be an integer'],
    [() => blob.reopen(2, {}), TypeError, 'Argument 1 must be a function'],
    [() => blob.close(1), TypeError, 'Argument 0 must be a function'],
  ];
  for (const [fn, type, message] of methods) {
    assert.throws(fn, (err) => err.constructor === type && err.message === message, `${fn}`);
  }
  // Nothing was queued by the refused calls.
  assert.equal(blob.size, 100);
  // The host takes any typed array for a Buffer: a Uint16Array of 4 is read as 8 bytes.
  assert.equal(await call(blob, 'read', new Uint16Array(4)), 8);
  assert.equal(await call(blob, 'read', new Int8Array(4), 2), 4);
});

test('2^31 bytes or more are refused before anything is queued', async (t) => {
  const db = await blobDatabase(t);
  const blob = await openBlob(db, 1);
  // Zero pages until written: allocating this costs address space only.
  const huge = new Uint8Array(2 ** 31);
  for (const method of ['read', 'write']) {
    const what = method === 'read' ? 'read into a blob target' : 'write from a blob source';
    assert.throws(() => blob[method](huge, 0, () => assert.fail('queued')),
      { name: 'RangeError', message: `Cannot ${what}: at most 2147483647 bytes can be transferred at once` });
  }
  assert.equal(blob.size, 100);
});

test('thousands of blob open/close cycles and a collected open blob release their handles', () => {
  const source = `
    const { Database, Blob } = require(${LIB});
    const db = new Database(':memory:');
    const open = (readOnly) => new Promise((resolve, reject) => {
      const blob = new Blob(db, 'main', 't', 'b', 1, readOnly, (err) => (err ? reject(err) : resolve(blob)));
    });
    db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(4096))", async () => {
      const buf = Buffer.alloc(4096);
      for (let i = 0; i < 3000; i++) {
        const blob = await open(i % 2 === 0);
        await new Promise((r) => blob.read(buf, i % 100, () => blob.close(r)));
      }
      // Dropped while open: the destructor closes the handle, so close() can succeed.
      for (let i = 0; i < 50; i++) await open(false);
      gc();
      setImmediate(() => db.close((err) => console.log('close', err && err.message)));
    });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'close null');
});

test('while a JavaScript function is mid-call: size refuses, a collected blob is closed without waiting for the mutex', () => {
    // The worker stepping the statement holds the connection's mutex while it waits
    // for the JavaScript thread; closing the collected blob's handle here would wait
    // for that mutex forever.
    const source = `
      const { Database, Blob, Statement } = require(${LIB});
      const run = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
      const openBlob = (db) => new Promise((resolve) => { const b = new Blob(db, 'main', 't', 'b', 1, false, () => resolve(b)); });
      (async () => {
        const db = await new Promise((resolve) => { const d = new Database(':memory:', () => resolve(d)); });
        await run((cb) => db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(100))", cb));
        const blob = await openBlob(db);
        let victim = await openBlob(db);
        let seen;
        let calls = 0;
        db.function('f', (x) => {
          if (++calls === 1) { try { seen = blob.size; } catch (e) { seen = e.message; } }
          if (calls === 100) { victim = null; gc(); }
          return x;
        });
        const statement = await new Promise((resolve) => {
          const s = new Statement(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT sum(f(i)) AS s FROM n', () => resolve(s));
        });
        const [row] = await run((cb) => statement.all(cb));
        await new Promise((resolve) => statement.finalize(resolve));
        await new Promise((resolve) => db.wait(resolve));
        // Nothing in flight: readable again.
        console.log(JSON.stringify({ seen, sum: row.s, size: blob.size }));
        await run((cb) => blob.close(cb));
        db.removeFunction('f');
        await run((cb) => db.close(cb));
        console.log('closed');
      })();`;
    const result = runWithGc(source);
    assert.equal(result.signal, null, 'deadlocked');
    assert.equal(result.status, 0, result.stderr);
    const [line, closed] = result.stdout.trim().split('\n');
    assert.deepEqual(JSON.parse(line), {
      seen: 'cannot read blob.size while a JavaScript function, collation or progress callback is mid-call on this connection; read it from a callback or after the query',
      sum: 12502500,
      size: 100,
    });
    assert.equal(closed, 'closed');
  });

test('a blob and a session collected while a JavaScript function is mid-call are released before a close issued earlier', () => {
  // Their handles wait for the connection (nothing of it in flight) at the front of
  // its queue, before the close already waiting there: a handle still open would
  // make the close fail with SQLITE_BUSY.
  const source = `
    const { Database, Blob, Session, Statement } = require(${LIB});
    const run = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
    (async () => {
      const db = await new Promise((resolve) => { const d = new Database(':memory:', () => resolve(d)); });
      await run((cb) => db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(100))", cb));
      let blob = await new Promise((resolve) => { const b = new Blob(db, 'main', 't', 'b', 1, false, () => resolve(b)); });
      let session = await new Promise((resolve) => { const s = new Session(db, 'main', '', false, () => resolve(s)); });
      let calls = 0;
      db.function('f', (x) => {
        if (++calls === 100) { blob = null; session = null; gc(); }
        return x;
      });
      const statement = await new Promise((resolve) => {
        const s = new Statement(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT sum(f(i)) AS s FROM n', () => resolve(s));
      });
      const heard = [];
      await new Promise((resolve) => {
        statement.all((err, rows) => heard.push(err ? err.message : rows[0].s));
        statement.finalize();
        db.close((err) => { heard.push(err ? err.message : 'closed'); resolve(); });
      });
      console.log(JSON.stringify({ heard, calls }));
    })();`;
  const result = runWithGc(source);
  assert.equal(result.signal, null, 'deadlocked');
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { heard: [12502500, 'closed'], calls: 5000 });
});
