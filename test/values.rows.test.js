'use strict';
// SQLite values read back as JavaScript: types, the safe-integer rule under the
// three integer modes, row shapes, the row-mode option, row factories and the
// zero-copy hand-over of large blobs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, call, runNode, LIB } = require('./helpers.js');

const unsafeMessage = (value, subject) =>
  `Integer ${value} in ${subject} is outside the safe integer range (-(2^53-1) .. 2^53-1); ` +
  "configure('integerMode', 'bigint' | 'mixed') to read it exactly";

// Reads one value back through every route: async get, all, fetch, each, getSync
// and allSync (object and array rows). Resolves with the values, or the errors.
async function readAllRoutes(statement) {
  const outcome = (promise) => promise.then((v) => v, (e) => e);
  const sync = (fn) => { try { return fn(); } catch (e) { return e; } };
  return {
    get: await outcome(call(statement, 'get', []).then((row) => row.v)),
    all: await outcome(call(statement, 'all').then((rows) => rows[0].v)),
    each: await new Promise((resolve) => statement.each((err, row) => resolve(err || row.v))),
    fetch: await outcome(call(statement, 'fetch', 1, []).then(([rows]) => rows[0].v)),
    getSync: sync(() => statement.getSync([]).v),
    allSync: sync(() => statement.allSync({ rowMode: 'array' })[0][0]),
  };
}

test('SQLite types read back as JavaScript values', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    ['42', 42],
    ['-7', -7],
    ['9007199254740991', 9007199254740991],
    ['-9007199254740991', -9007199254740991],
    ['1.5', 1.5],
    ["'tarn'", 'tarn'],
    ["''", ''],
    ["X'00FF'", Buffer.from([0, 255])],
    ["X''", Buffer.alloc(0)],
    ['zeroblob(0)', Buffer.alloc(0)],
    ['NULL', null],
    ["'a' || char(0) || 'b'", 'a\0b'],
  ];
  for (const [sql, expected] of cases) {
    const statement = await prepare(db, `SELECT ${sql} AS v`);
    const read = await readAllRoutes(statement);
    for (const [route, value] of Object.entries(read)) assert.deepEqual(value, expected, `${sql} via ${route}`);
    statement.finalize();
  }
});

test('unsafe integers under mode number fail with the safe-integer RangeError', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    ['9007199254740992', "column 'v'"],
    ['-9007199254740992', "column 'v'"],
    ['-9223372036854775808', "column 'v'"],
  ];
  for (const [sql, subject] of cases) {
    const statement = await prepare(db, `SELECT ${sql} AS v`);
    const read = await readAllRoutes(statement);
    for (const [route, error] of Object.entries(read)) {
      assert.ok(error instanceof RangeError, `${sql} via ${route}`);
      assert.equal(error.message, unsafeMessage(sql, subject), `${sql} via ${route}`);
      assert.equal(error.code, 'ERR_OUT_OF_RANGE', `${sql} via ${route}`);
    }
    statement.finalize();
  }
  // The get that failed still moved the statement past the row.
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (9007199254740993), (1)');
  const statement = await prepare(db, 'SELECT x FROM t ORDER BY rowid');
  await assert.rejects(call(statement, 'get'), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE', message: unsafeMessage('9007199254740993', "column 'x'") });
  assert.deepEqual(await call(statement, 'get'), { x: 1 });
  statement.finalize();
});

test('integer modes decide Number or BigInt on every route', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    ['number', '42', 42],
    ['number', '9007199254740991', 9007199254740991],
    ['mixed', '42', 42],
    ['mixed', '9007199254740992', 9007199254740992n],
    ['mixed', '-9223372036854775808', -9223372036854775808n],
    ['bigint', '42', 42n],
    ['bigint', '-1', -1n],
  ];
  for (const [mode, sql, expected] of cases) {
    db.configure('integerMode', mode);
    const statement = await prepare(db, `SELECT ${sql} AS v`);
    const read = await readAllRoutes(statement);
    for (const [route, value] of Object.entries(read)) assert.equal(value, expected, `${mode} ${sql} via ${route}`);
    statement.finalize();
  }
  // Floats stay Numbers in every mode; lastID follows the mode too.
  db.configure('integerMode', 'bigint');
  const insert = await prepare(db, 'SELECT 1.0 AS v');
  assert.equal((await call(insert, 'get')).v, 1);
  await call(insert, 'run');
  assert.equal(typeof insert.lastID, 'bigint');
  insert.finalize();
});

test('the integer mode in force at conversion time is the one that counts', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT 7 AS v');
  const pending = call(statement, 'get');
  db.configure('integerMode', 'bigint');
  assert.deepEqual(await pending, { v: 7n });
  statement.finalize();
});

test('row shapes: equal names, array rows, rowMode parsing', async (t) => {
  const db = await openDatabase(t);
  const twins = await prepare(db, 'SELECT 1 AS a, 2 AS b, 3 AS a');
  for (const row of [await call(twins, 'get'), twins.getSync([]), (await call(twins, 'all'))[0]]) {
    assert.deepEqual(Object.keys(row), ['a', 'b']);
    assert.deepEqual(row, { a: 3, b: 2 });
    assert.equal(Object.getPrototypeOf(row), Object.prototype);
  }
  assert.deepEqual(twins.getSync([], { rowMode: 'array' }), [1, 2, 3]);
  assert.deepEqual(twins.allSync({ rowMode: 'object' }), [{ a: 3, b: 2 }]);

  const named = await prepare(db, 'SELECT $rowMode AS m, $x AS x');
  // rowMode undefined: the object is the named parameters (a rowMode key included).
  assert.deepEqual(named.getSync({ $rowMode: 'p', $x: 1 }), { m: 'p', x: 1 });
  assert.throws(() => named.getSync({ $rowMode: 'p', $x: 1, rowMode: undefined }), {
    message: 'SQLITE_RANGE: supplied 3 parameter(s) but the statement takes 2',
  });
  // rowMode present: the whole object is options, its other keys are no parameters.
  assert.deepEqual(named.getSync({ $x: 5, $rowMode: 0 }, { rowMode: 'array', $x: 9 }), [0, 5]);
  for (const bad of ['ARRAY', 'objects', 1, null, true]) {
    assert.throws(() => named.getSync({ rowMode: bad }), { name: 'TypeError', message: "rowMode must be 'object' or 'array'" });
    assert.throws(() => named.allSync({ rowMode: bad }), { name: 'TypeError', message: "rowMode must be 'object' or 'array'" });
  }
  assert.throws(() => named.getSync({ get rowMode() { throw new Error('options getter'); } }), /options getter/);
  // Binary values and Dates are never options objects.
  const one = await prepare(db, 'SELECT ? AS v');
  assert.deepEqual(one.getSync(Buffer.from([1])), { v: Buffer.from([1]) });
  for (const statement of [twins, named, one]) statement.finalize();
});

test('column names are kept exactly as own properties, whatever they contain', async (t) => {
  const db = await openDatabase(t);
  const names = ['"q"uote', 'back\\slash', 'new\nline', '__proto__', 'constructor', 'toString', '7', 'ü ☃', '', '\u2028', 'trap'];
  const sqlName = (name) => `"${name.replace(/"/g, '""')}"`;
  const narrow = names.map((name, i) => `${i} AS ${sqlName(name)}`).join(', ');
  // Over 64 columns rows are built another way; both must agree.
  const wide = `${narrow}, ${Array.from({ length: 60 }, (_, i) => `${i} AS pad${i}`).join(', ')}`;
  // A setter on Object.prototype must not see row building.
  Object.defineProperty(Object.prototype, 'trap', { set() { throw new Error('setter ran'); }, configurable: true });
  try {
    for (const columns of [narrow, wide]) {
      const statement = await prepare(db, `SELECT ${columns} UNION ALL SELECT ${columns}`);
      const rows = [...(await call(statement, 'all')), await call(statement, 'get', []), ...statement.allSync(), statement.getSync([])];
      for (const row of rows) {
        assert.equal(Object.getPrototypeOf(row), Object.prototype);
        names.forEach((name, i) => {
          assert.ok(Object.hasOwn(row, name), JSON.stringify(name));
          assert.equal(row[name], i, JSON.stringify(name));
        });
      }
      assert.deepEqual(statement.getSync([], { rowMode: 'array' }).slice(0, names.length), names.map((_, i) => i));
      statement.finalize();
    }
  } finally {
    delete Object.prototype.trap;
  }
});

test('large results arrive complete on every route (handle-scope batches)', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 600) SELECT i, printf(\'r%d\', i) AS s FROM c');
  const check = (rows) => {
    assert.equal(rows.length, 600);
    rows.forEach((row, index) => assert.deepEqual(row, { i: index + 1, s: `r${index + 1}` }));
  };
  check(await call(statement, 'all'));
  check(statement.allSync());
  assert.deepEqual(statement.allSync({ rowMode: 'array' })[599], [600, 'r600']);
  statement.finalize();
});

test('rows follow a changed schema on both routes', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(a); INSERT INTO t VALUES (1)');
  const statement = await prepare(db, 'SELECT * FROM t');
  assert.deepEqual(statement.getSync([]), { a: 1 });
  assert.deepEqual(await call(statement, 'all'), [{ a: 1 }]);
  await call(db, 'exec', 'ALTER TABLE t ADD COLUMN b DEFAULT 2');
  assert.deepEqual(statement.allSync(), [{ a: 1, b: 2 }]);
  assert.deepEqual(await call(statement, 'all'), [{ a: 1, b: 2 }]);
  // The description stays that of the first preparation.
  assert.deepEqual(statement.columns.map((c) => c.name), ['a']);
  statement.finalize();
});

test('asynchronous gets follow a changed schema after many rows of the old one', async (t) => {
  // A get brings its column names only when the statement was prepared again since
  // the names its rows were built with: every change below prepares it again.
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(a); INSERT INTO t VALUES (1)');
  const statement = await prepare(db, 'SELECT * FROM t');
  const get = () => call(statement, 'get', []);
  for (let i = 0; i < 3; i++) assert.deepEqual(await get(), { a: 1 });
  const changes = [
    ['ALTER TABLE t ADD COLUMN b DEFAULT 2', { a: 1, b: 2 }],
    ['ALTER TABLE t RENAME COLUMN a TO c', { c: 1, b: 2 }],
    ['ALTER TABLE t DROP COLUMN b', { c: 1 }],
  ];
  for (const [sql, row] of changes) {
    await call(db, 'exec', sql);
    // Issued together they run as one batch, each bringing the new names.
    assert.deepEqual(await Promise.all([get(), get(), get()]), [row, row, row], sql);
    assert.deepEqual(await get(), row, sql);
  }
  statement.finalize();
});

test('blobs over 4095 bytes from asynchronous rows are handed over without a copy', async (t) => {
  const db = await openDatabase(t);
  // Node accounts the ArrayBuffers it allocates; external buffers are not among them.
  // Garbage is collected before each measurement, and earlier rows kept, so that no
  // collection within a measurement (likelier on a loaded machine) shrinks the count.
  require('node:v8').setFlagsFromString('--expose-gc');
  const gc = require('node:vm').runInNewContext('gc');
  const kept = [];
  const rowsOf = (size) => `WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500) SELECT randomblob(${size}) AS b FROM c`;
  const measure = async (size, method) => {
    const statement = await prepare(db, rowsOf(size));
    gc();
    const before = process.memoryUsage().arrayBuffers;
    const rows = method === 'allSync' ? statement.allSync() : await call(statement, method);
    const grown = process.memoryUsage().arrayBuffers - before;
    assert.equal(rows.length, 500);
    assert.equal(rows[499].b.length, size);
    kept.push(rows);
    statement.finalize();
    return grown;
  };
  const total = 500 * 4096;
  assert.ok(await measure(4096, 'all') < total / 4, 'external Buffers for 4096-byte blobs');
  assert.ok(await measure(4095, 'all') >= 500 * 4095, 'copies for 4095-byte blobs');
  assert.ok(await measure(4096, 'allSync') >= total, 'the synchronous route copies');
});

test('small blobs are Buffers of their own bytes on every route, also after one was transferred away', async (t) => {
  const db = await openDatabase(t);
  const sql = 'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) ' +
    "SELECT i, CAST(printf('%0' || (i % 130 + 1) || 'd', i) AS BLOB) AS b FROM c";
  const expected = (i) => Buffer.from(String(i).padStart(i % 130 + 1, '0'));
  const statement = await prepare(db, sql);
  const check = (rows) => {
    assert.equal(rows.length, 300);
    for (const row of rows) {
      assert.ok(Buffer.isBuffer(row.b));
      assert.deepEqual(row.b, expected(row.i));
    }
  };
  const first = await call(statement, 'all');
  check(first);
  // Writing into one Buffer changes no other.
  first[0].b.fill(0x7a);
  check(await call(statement, 'all'));
  assert.deepEqual(first[1].b, expected(2));
  // Transferring a Buffer's memory away leaves later blobs intact.
  structuredClone(first[5].b.buffer, { transfer: [first[5].b.buffer] });
  assert.equal(first[5].b.length, 0);
  check(await call(statement, 'all'));
  check(statement.allSync());
  const one = await prepare(db, 'SELECT ?1 AS i, CAST(?2 AS BLOB) AS b');
  for (let i = 1; i <= 50; i++) assert.deepEqual((await call(one, 'get', [i, expected(i).toString()])).b, expected(i));
  statement.finalize();
  one.finalize();
});

// Rows are made by small compiled builders. One compiled per statement, and kept
// by V8 as a script of its own, made the heap grow by about a kilobyte for every
// statement with new column names; they are now shared and bounded.
// What is measured is what the add-on keeps: V8's compilation cache, which holds
// every compiled source until memory runs short (Node.js 26 keeps Function
// constructor sources there too, where 22 and 24 let them age out), is turned off.
test('statements with ever new column names leave the heap where it was', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    const heap = () => { global.gc(); global.gc(); return process.memoryUsage().heapUsed; };
    let i = 0;
    let before;
    const next = () => {
      if (i === 500) before = heap();
      if (i === 6500) {
        console.log(JSON.stringify({ growth: heap() - before }));
        return db.close();
      }
      i++;
      const s = new Statement(db, 'SELECT 1 AS "c' + i + '", 2 AS d UNION ALL SELECT 3, 4');
      s.get((e1, first) => s.get((e2, second) => {
        if (e1 || e2 || first['c' + i] !== 1 || second.d !== 4) throw e1 || e2 || new Error('wrong rows');
        s.finalize();
        if (i % 500 === 0) setImmediate(next); else next();
      }));
    };
    next();`, ['--expose-gc', '--no-compilation-cache'], { timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const { growth } = JSON.parse(result.stdout);
  assert.ok(growth < 3 * 1024 * 1024, `heap grew by ${(growth / 1048576).toFixed(1)} MB over 6000 statements`);
});

test('row factories from setRowFactoryGenerator', () => {
  const result = runNode(`
    const assert = require('node:assert/strict');
    const { Database, Statement, setRowFactoryGenerator } = require(${LIB});
    const calls = [];
    setRowFactoryGenerator((names, isArray) => {
      calls.push([names, isArray]);
      if (names[0] === 'nofactory') return 'not a function';
      return isArray ? (...values) => ['array', ...values] : (...values) => ({ names, values });
    });
    const db = new Database(':memory:', async () => {
      const s = new Statement(db, 'SELECT 1 AS a, ? AS b', undefined, true);
      assert.deepEqual(s.getSync('x'), { names: ['a', 'b'], values: [1, 'x'] });
      assert.deepEqual(s.getSync('y', { rowMode: 'array' }), ['array', 1, 'y']);
      // Cached per statement and row mode: the generator ran once for each.
      s.getSync('z');
      assert.equal(calls.length, 2);
      await new Promise((resolve) => s.all(7, (err, rows) => {
        assert.deepEqual(rows, [{ names: ['a', 'b'], values: [1, 7] }]);
        resolve();
      }));
      assert.equal(calls.length, 2);
      // A non-function answer is no factory, and the generator is asked again.
      const n = new Statement(db, 'SELECT 1 AS nofactory', undefined, true);
      assert.deepEqual(n.getSync([]), { nofactory: 1 });
      assert.deepEqual(n.getSync([]), { nofactory: 1 });
      assert.equal(calls.length, 4);
      // 257 columns: plain rows without asking.
      const cols = Array.from({ length: 257 }, (_, i) => i + ' AS c' + i).join(', ');
      const wide = new Statement(db, 'SELECT ' + cols, undefined, true);
      assert.equal(Object.keys(wide.getSync([])).length, 257);
      assert.equal(calls.length, 4);
      // A factory that throws fails the row with its exception.
      setRowFactoryGenerator(() => () => { throw new Error('factory threw'); });
      const t = new Statement(db, 'SELECT 2 AS q', undefined, true);
      assert.throws(() => t.getSync([]), /factory threw/);
      await new Promise((resolve) => t.get([], (err) => { assert.match(err.message, /factory threw/); resolve(); }));
      // A generator that throws is never called again in this environment.
      let thrown = 0;
      setRowFactoryGenerator(() => { thrown++; throw new Error('generator threw'); });
      const u = new Statement(db, 'SELECT 3 AS r', undefined, true);
      assert.deepEqual(u.getSync([]), { r: 3 });
      assert.deepEqual(u.getSync([]), { r: 3 });
      setRowFactoryGenerator(() => { thrown++; return () => 'late'; });
      const v = new Statement(db, 'SELECT 4 AS w', undefined, true);
      assert.deepEqual(v.getSync([]), { w: 4 });
      assert.equal(thrown, 1);
      // The factory t cached earlier stays in use.
      assert.throws(() => t.getSync([]), /factory threw/);
      console.log('ok');
    });
  `);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'ok');
});
