'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, closeDatabase, closeAfter, nextEvent, runNode, LIB } = require('./helpers.js');

const { Database } = tarnwick;

test('constructor with a callback opens, then emits "open"', async (t) => {
  const order = [];
  await new Promise((resolve) => {
    const db = closeAfter(t, new Database(':memory:', function (err) {
      order.push(['callback', err, this === db]);
    }));
    db.on('open', () => {
      order.push(['open']);
      resolve();
    });
    assert.equal(db.mode, 65542);
    assert.equal(db.filename, ':memory:');
    assert.equal(db.open, false);
  });
  assert.deepEqual(order, [['callback', null, true], ['open']]);
});

test('filename and mode are read-only, non-enumerable own properties', async (t) => {
  const db = await openDatabase(t, ':memory:', tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE);
  assert.equal(db.mode, 6);
  assert.deepEqual(Object.getOwnPropertyDescriptor(db, 'mode'), {
    value: 6, writable: false, enumerable: false, configurable: false,
  });
  assert.deepEqual(Object.keys(db), []);
});

test('a mode that is not a 32-bit integer is not taken, and a callback after it is still called', async (t) => {
  for (const mode of [1.5, 2 ** 31, -(2 ** 31) - 1, NaN, Infinity, '6', null, {}]) {
    const calls = [];
    await new Promise((resolve) => {
      const db = closeAfter(t, new Database(':memory:', mode, function (err) {
        calls.push([err, this === db]);
        db.close(resolve);
      }));
      assert.equal(db.mode, 65542, String(mode));
    });
    assert.deepEqual(calls, [[null, true]], String(mode));
  }
});

test('an undefined mode is the default mode, and the callback after it is called', async (t) => {
  let heard;
  const db = closeAfter(t, new Database(':memory:', undefined, (err) => { heard = err; }));
  assert.equal(db.mode, 65542);
  await nextEvent(db, 'open');
  assert.equal(heard, null);
});

test('constructor without a callback emits "open"', async (t) => {
  const db = closeAfter(t, new Database(':memory:'));
  await nextEvent(db, 'open');
  assert.equal(db.open, true);
  await closeDatabase(db);
});

test('constructor argument errors', () => {
  for (const args of [[], [42], [null], [{}]]) {
    assert.throws(() => new Database(...args), { name: 'TypeError', message: 'String expected' });
  }
  assert.throws(() => Database(':memory:'), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
});

test('open failure reaches the callback with the SQLite error', async (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'missing.db');
  const err = await new Promise((resolve) => new Database(missing, tarnwick.OPEN_READONLY, resolve));
  assert.ok(err instanceof Error);
  assert.deepEqual(Object.keys(err), ['errno', 'code', 'primaryCode']);
  assert.equal(err.errno, 14);
  assert.equal(err.code, 'SQLITE_CANTOPEN');
  assert.equal(err.primaryCode, 'SQLITE_CANTOPEN');
  assert.match(err.message, /^SQLITE_CANTOPEN: /);
  assert.equal(fs.existsSync(missing), false);
});

test('open failure without a callback emits "error"; queued work gets the open error', async (t) => {
  const dir = tempDir(t);
  const db = new Database(path.join(dir, 'missing.db'), tarnwick.OPEN_READONLY);
  const errors = [];
  db.on('error', (e) => errors.push(e));
  const queued = await new Promise((resolve) => db.exec('SELECT 1', resolve));
  assert.equal(queued.errno, 14);
  // One "error" event (the open's); queued work with a callback adds none.
  await new Promise((r) => setImmediate(r));
  assert.equal(errors.length, 1);
  assert.equal(errors[0].errno, 14);
  assert.equal(db.open, false);
});

test('a mode without access flags fails with SQLITE_MISUSE', async () => {
  const err = await new Promise((resolve) => new Database(':memory:', 0, resolve));
  assert.equal(err.errno, 21);
});

// Statements of one connection run on several workers at once: without SQLite's
// connection mutex they corrupt its memory (run apart, so a crash fails one test).
test('OPEN_NOMUTEX opens with the connection mutex, and parallel statements stay sound', () => {
  const result = runNode(`
    const { Database, Statement, OPEN_READWRITE, OPEN_CREATE, OPEN_NOMUTEX, OPEN_FULLMUTEX } = require(${LIB});
    const modes = [OPEN_READWRITE | OPEN_CREATE | OPEN_NOMUTEX, OPEN_READWRITE | OPEN_CREATE | OPEN_NOMUTEX | OPEN_FULLMUTEX];
    const seen = [];
    let open = modes.length;
    for (const mode of modes) {
      const db = new Database(':memory:', mode);
      seen.push(db.mode);
      db.exec('CREATE TABLE a(x); INSERT INTO a VALUES (1), (2), (3)', (err) => {
        if (err) throw err;
        let left = 300;
        for (let i = 0; i < 300; i++) {
          const s = new Statement(db, 'SELECT count(*) AS n, ' + i + ' AS i FROM a JOIN a AS b JOIN a AS c');
          s.all((e, rows) => {
            if (e) throw e;
            if (rows[0].n !== 27 || rows[0].i !== i) throw new Error('wrong row ' + JSON.stringify(rows));
            s.finalize();
            if (--left === 0) db.close(() => { if (--open === 0) console.log(JSON.stringify(seen)); });
          });
        }
      });
    }`, [], { timeout: 30000 });
  assert.equal(result.status, 0, `signal ${result.signal}: ${result.stderr}`);
  const serialized = tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE | tarnwick.OPEN_FULLMUTEX;
  assert.deepEqual(JSON.parse(result.stdout), [serialized, serialized]);
});

test('close: callback, then "close"; no callback still emits "close"', async (t) => {
  const db = await openDatabase(t);
  const order = [];
  db.on('close', () => order.push('event'));
  await new Promise((resolve) => db.close((err) => { order.push(['callback', err]); resolve(); }));
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(order, [['callback', null], 'event']);
  assert.equal(db.open, false);

  const db2 = await openDatabase(t);
  db2.close();
  await nextEvent(db2, 'close');
});

test('an exception in the open callback suppresses "open" but queued work still runs', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const seen = [];
    process.on('uncaughtException', (e) => seen.push(e.message));
    const db = new Database(':memory:', () => { throw new Error('boom'); });
    db.on('open', () => seen.push('open'));
    db.exec('SELECT 1', (err) => { seen.push('exec ' + err); db.close(() => console.log(JSON.stringify(seen))); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), ['boom', 'exec null']);
});

test('methods refuse receivers that are not Database objects', () => {
  const fake = Object.create(Database.prototype);
  const statementLike = Object.create(tarnwick.Statement.prototype);
  const calls = [
    () => fake.close(),
    () => Database.prototype.close.call({}),
    () => Database.prototype.exec.call(statementLike, 'x'),
    () => fake.exec('x'),
    () => fake.state,
    () => Object.getOwnPropertyDescriptor(Database.prototype, 'open').get.call(42),
  ];
  for (const fn of calls) assert.throws(fn, { name: 'TypeError', message: /^Illegal invocation/ });
});

test('class members have the documented attributes', () => {
  const close = Object.getOwnPropertyDescriptor(Database.prototype, 'close');
  assert.equal(close.writable, true);
  assert.equal(close.enumerable, false);
  assert.equal(close.configurable, true);
  const open = Object.getOwnPropertyDescriptor(Database.prototype, 'open');
  assert.equal(typeof open.get, 'function');
  assert.equal(open.set, undefined);
  assert.equal(open.enumerable, false);
  assert.equal(open.configurable, false);
});
