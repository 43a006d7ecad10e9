'use strict';
// JavaScript values bound as SQLite values: the conversion table on both routes,
// the number rule, the size limit, the refusal messages and parameter gathering.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, call } = require('./helpers.js');

// What SQLite stored: its type and its SQL literal (exact for every type).
const PROBE = 'SELECT typeof(?1) AS type, quote(?1) AS q';

const pooled = Buffer.from('hello').subarray(1, 3);
const f64 = new Float64Array([1, 2]);
const CASES = [
  ['undefined', undefined, 'null', 'NULL'],
  ['null', null, 'null', 'NULL'],
  ['true', true, 'integer', '1'],
  ['false', false, 'integer', '0'],
  ['integral number', 42, 'integer', '42'],
  ['-0', -0, 'integer', '0'],
  ['fraction', 0.5, 'real', '0.5'],
  ['2^53 + 2', 2 ** 53 + 2, 'integer', '9007199254740994'],
  ['2^53 + 1 as written (already rounded)', 9007199254740993, 'integer', '9007199254740992'],
  ['2^63 (outside int64)', 2 ** 63, 'real', '9.2233720368547758e+18'],
  ['-2^63', -(2 ** 63), 'integer', '-9223372036854775808'],
  ['1e20', 1e20, 'real', '1.0e+20'],
  ['NaN stores NULL', NaN, 'null', 'NULL'],
  ['Infinity', Infinity, 'real', '9.0e+999'],
  ['string', 'tarn', 'text', "'tarn'"],
  ['empty string is text, not NULL', '', 'text', "''"],
  ['non-ASCII string', 'Ölsee ☃', 'text', "'Ölsee ☃'"],
  ['BigInt 2^63 - 1', 2n ** 63n - 1n, 'integer', '9223372036854775807'],
  ['BigInt -2^63', -(2n ** 63n), 'integer', '-9223372036854775808'],
  ['Buffer', Buffer.from([1, 2, 255]), 'blob', "X'0102FF'"],
  ['pooled Buffer slice', pooled, 'blob', "X'656C'"],
  ['zero-length Buffer is a blob, not NULL', Buffer.alloc(0), 'blob', "X''"],
  ['Uint8Array', new Uint8Array([7]), 'blob', "X'07'"],
  ['Uint16Array', new Uint16Array([1, 0x0203]), 'blob', "X'01000302'"],
  ['Float64Array of 2 elements: 16 raw bytes', f64, 'blob', "X'000000000000F03F0000000000000040'"],
  ['BigInt64Array', new BigInt64Array([-1n]), 'blob', "X'FFFFFFFFFFFFFFFF'"],
  ['DataView (offset, length)', new DataView(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2), 'blob', "X'0203'"],
  ['ArrayBuffer', new Uint8Array([9, 8]).buffer, 'blob', "X'0908'"],
  ['Date', new Date(0), 'real', '0.0'],
  ['Date with milliseconds', new Date(1500), 'real', '1500.0'],
  ['invalid Date stores NULL', new Date(NaN), 'null', 'NULL'],
  ['RegExp as its string form', /x/g, 'text', "'/x/g'"],
];
if (typeof Float16Array === 'function') {
  CASES.push(['Float16Array keeps its bytes', new Float16Array([1, 2]), 'blob', "X'003C0040'"]);
}

test('every JavaScript type binds the same way on both routes', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, PROBE);
  for (const [name, value, type, q] of CASES) {
    const expected = { type, q };
    assert.deepEqual(await call(statement, 'get', [value]), expected, `${name} (async)`);
    assert.deepEqual(statement.getSync([value]), expected, `${name} (sync)`);
  }
  statement.finalize();
});

test('text of every length near the synchronous route\'s buffer arrives whole', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?1 AS t, length(?1) AS n');
  // Multi-byte characters whose encoding straddles the buffer's end at some length.
  for (const unit of ['a', 'é', '☃', '😀']) {
    const size = Buffer.byteLength(unit);
    for (let bytes = 490; bytes <= 530; bytes++) {
      const text = 'x'.repeat(bytes % size) + unit.repeat(Math.floor(bytes / size));
      assert.deepEqual(statement.getSync(text), { t: text, n: [...text].length }, `${Buffer.byteLength(text)} bytes`);
    }
  }
  statement.finalize();
});

// [name, arguments, SQL, error class, message]
const ONE = 'SELECT ?1';
const TWO = 'SELECT ?1, ?2';
const unsupported = (subject, type) =>
  `Cannot bind parameter ${subject}: unsupported type ${type}. Serialize it explicitly (e.g. JSON.stringify) before binding.`;
const refusals = [
  ['object literal in an array', [[{}]], ONE, TypeError, unsupported(1, 'Object')],
  ['nested array', [[[]]], ONE, TypeError, unsupported(1, 'Array')],
  ['object without prototype', [[Object.create(null)]], ONE, TypeError, unsupported(1, 'Object')],
  ['Map', [[new Map()]], ONE, TypeError, unsupported(1, 'Map')],
  ['class instance', [[new (class Cairn {})()]], ONE, TypeError, unsupported(1, 'Cairn')],
  ['boxed number', [[new Number(1)]], ONE, TypeError, unsupported(1, 'Number')],
  ['Symbol', [Symbol('s')], ONE, TypeError, unsupported(1, 'Symbol')],
  ['function', [[() => 1]], ONE, TypeError, unsupported(1, 'Function')],
  ['second positional object', [1, {}], TWO, TypeError, unsupported(2, 'Object')],
  ['numeric key', [{ 1: 0, 2: Symbol('s') }], TWO, TypeError, unsupported(2, 'Symbol')],
  ['BigInt 2^63', [[2n ** 63n]], ONE, RangeError, 'Cannot bind parameter 1: BigInt 9223372036854775808 is outside the signed 64-bit integer range'],
  ['BigInt below -2^63 by name', [{ $id: -(2n ** 63n) - 1n }], 'SELECT $id', RangeError, 'Cannot bind parameter $id: BigInt -9223372036854775809 is outside the signed 64-bit integer range'],
];

test('unsupported values are refused at call time with their messages', async (t) => {
  const db = await openDatabase(t);
  for (const [name, args, sql, type, message] of refusals) {
    const statement = await prepare(db, sql);
    // The async route throws before anything is queued: the callback never runs.
    assert.throws(() => statement.get(...args, () => assert.fail('queued')), { name: type.name, message }, name);
    assert.throws(() => statement.getSync(...args), { name: type.name, message }, `${name} (sync)`);
    statement.finalize();
  }
  const statement = await prepare(db, ONE);
  // A throwing getter's exception is the one that propagates.
  const trap = { get $x() { throw new Error('getter'); } };
  assert.throws(() => statement.all(trap), /getter/);
  const cyclic = {};
  cyclic.constructor = { get name() { throw new Error('name getter'); } };
  assert.throws(() => statement.run([cyclic]), /name getter/);
  assert.equal(db.pending, 0);
  statement.finalize();
});

test('binary values over 2^31 - 1 bytes are refused before anything is copied', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?1');
  // One 2 GiB buffer, never written: the pages stay virtual.
  const big = new ArrayBuffer(2 ** 31);
  const cases = [
    [new Uint8Array(big), 'Cannot bind parameter 1: Buffer of 2147483648 bytes exceeds the bind size limit'],
    [Buffer.from(big), 'Cannot bind parameter 1: Buffer of 2147483648 bytes exceeds the bind size limit'],
    [new DataView(big), 'Cannot bind parameter 1: DataView of 2147483648 bytes exceeds the bind size limit'],
    [new Float64Array(big), 'Cannot bind parameter 1: typed array of 2147483648 bytes exceeds the bind size limit'],
    [big, 'Cannot bind parameter 1: ArrayBuffer exceeds the bind size limit'],
  ];
  for (const [value, message] of cases) {
    assert.throws(() => statement.run(value), { name: 'RangeError', message });
    assert.throws(() => statement.getSync(value), { name: 'RangeError', message });
  }
  // Under the limit passes the converter; SQLite's own length limit (1e9 bytes)
  // then refuses it, before copying anything.
  assert.throws(() => statement.getSync(new Uint8Array(big, 0, 1e9 + 1)), { code: 'SQLITE_TOOBIG', errno: 18 });
  statement.finalize();
});

test('parameters come from arrays, objects or positions', async (t) => {
  const db = await openDatabase(t);
  const positional = await prepare(db, 'SELECT ?1 AS a, ?2 AS b');
  const named = await prepare(db, 'SELECT $a AS a, :b AS b, @c AS c');
  const mixed = await prepare(db, 'SELECT $a AS a, ?2 AS b');
  const cases = [
    [positional, [[1, 'x']], { a: 1, b: 'x' }],
    [positional, [1, 'x'], { a: 1, b: 'x' }],
    [positional, [{ 1: 'one', 2: 'two' }], { a: 'one', b: 'two' }],
    // A parameter object or array first: the other arguments are ignored.
    [positional, [[1, 2], 3], { a: 1, b: 2 }],
    [named, [{ $a: 1, ':b': 2, '@c': 3 }], { a: 1, b: 2, c: 3 }],
    // Inherited enumerable keys count too.
    [named, [Object.assign(Object.create({ '@c': 'inherited' }), { $a: 1, ':b': 2 })], { a: 1, b: 2, c: 'inherited' }],
    [mixed, [{ $a: 'by name', 2: 'by number' }], { a: 'by name', b: 'by number' }],
    // Binary values, Dates and RegExps first are single values, not parameter objects.
    [positional, [Buffer.from([1]), new Date(5)], { a: Buffer.from([1]), b: 5 }],
  ];
  for (const [statement, args, expected] of cases) {
    assert.deepEqual(await call(statement, 'get', ...args), expected, JSON.stringify(args));
    assert.deepEqual(statement.getSync(...args), expected, `${JSON.stringify(args)} (sync)`);
  }
  for (const statement of [positional, named, mixed]) statement.finalize();
});

test('count mismatches and unknown names fail with SQLITE_RANGE on both routes', async (t) => {
  const db = await openDatabase(t);
  const one = await prepare(db, 'SELECT :id AS id');
  const none = await prepare(db, 'SELECT 1 AS x');
  const longKey = 'k'.repeat(200);
  const cases = [
    [one, [1, 2], 'supplied 2 parameter(s) but the statement takes 1'],
    [one, [[]], 'supplied 0 parameter(s) but the statement takes 1'],
    [none, [5], 'supplied 1 parameter(s) but the statement takes 0'],
    [one, [{ $id: 1 }], 'unknown named parameter "$id"'],
    // Names keep SQLite's prefix: a bare key is a name SQLite never reports.
    [one, [{ id: 1 }], 'unknown named parameter "id"'],
    [one, [{ '-1': 1 }], 'unknown named parameter "-1"'],
    [one, [{ 0: 1 }], 'unknown named parameter "0"'],
    [one, [{ 1.5: 1 }], 'unknown named parameter "1.5"'],
    [one, [{ [longKey]: 1 }], `unknown named parameter "${longKey}"`],
    // A NUL inside a name does not shorten it to a name SQLite knows.
    [one, [{ ':id\0x': 1 }], 'unknown named parameter ":id\0x"'],
  ];
  for (const [statement, args, text] of cases) {
    const expected = { message: `SQLITE_RANGE: ${text}`, errno: 25, code: 'SQLITE_RANGE', primaryCode: 'SQLITE_RANGE' };
    await assert.rejects(call(statement, 'get', ...args), expected);
    assert.throws(() => statement.getSync(...args), expected);
  }
  // undefined-only lists bind nothing on a statement without parameters.
  assert.deepEqual(await call(none, 'get', undefined), { x: 1 });
  assert.deepEqual(none.getSync(undefined, undefined), { x: 1 });
  // ... and NULL on a statement with one.
  assert.deepEqual(await call(one, 'get', undefined), { id: null });
  // A key far beyond the parameter count never wraps onto position 1.
  await assert.rejects(call(one, 'get', { 65537: 'x' }), { code: 'SQLITE_RANGE' });
  one.finalize();
  none.finalize();
});

test('bindings stay in force until parameters are given again; a failed bind clears them', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)');
  const statement = await prepare(db, 'SELECT x FROM t WHERE x >= ? ORDER BY x');
  await call(statement, 'bind', 2);
  assert.deepEqual(await call(statement, 'get'), { x: 2 });
  assert.deepEqual(await call(statement, 'all'), [{ x: 2 }, { x: 3 }]);
  assert.deepEqual(statement.allSync(), [{ x: 2 }, { x: 3 }]);
  // bind() without arguments changes nothing.
  await call(statement, 'bind');
  assert.deepEqual(await call(statement, 'all'), [{ x: 2 }, { x: 3 }]);
  await assert.rejects(call(statement, 'bind', 1, 2), { code: 'SQLITE_RANGE' });
  // No bindings left: NULL compares to nothing.
  assert.deepEqual(await call(statement, 'all'), []);
  // A done statement restarts after a bind with parameters.
  await call(statement, 'bind', 3);
  assert.deepEqual(await call(statement, 'get'), { x: 3 });
  assert.equal(await call(statement, 'get'), undefined);
  await call(statement, 'bind', 1);
  assert.deepEqual(await call(statement, 'get'), { x: 1 });
  statement.finalize();
});

test('calls of every size and shape queued at once each bind their own values', async (t) => {
  const db = await openDatabase(t);
  const many = 40;
  const positional = await prepare(db, `SELECT ${Array.from({ length: many }, (_, i) => `?${i + 1}`).join(' || \',\' || ')} AS v`);
  const longName = '$' + 'n'.repeat(300);
  const named = await prepare(db, `SELECT ${longName} AS a, $b AS b, $c AS c`);
  const text = 'é'.repeat(700);
  const values = (k) => Array.from({ length: many }, (_, i) => (i % 3 === 0 ? `${k}:${i}` : i % 3 === 1 ? k * i : k + 0.5));
  const expected = (k) => values(k).join(',');
  const calls = [];
  for (let k = 0; k < 60; k++) {
    // Small, larger than the call's stack storage, long texts, by name with a long name.
    calls.push(call(positional, 'get', ...values(k)).then((row) => assert.equal(row.v, expected(k), `positional ${k}`)));
    calls.push(call(named, 'get', { [longName]: `${k}${text}`, $b: Buffer.from([k, 1, 2]), $c: k })
      .then((row) => assert.deepEqual(row, { a: `${k}${text}`, b: Buffer.from([k, 1, 2]), c: k }, `named ${k}`)));
    calls.push(call(named, 'get', { [longName]: k, $b: null, $c: 'x' })
      .then((row) => assert.deepEqual(row, { a: k, b: null, c: 'x' }, `named small ${k}`)));
  }
  await Promise.all(calls);
  positional.finalize();
  named.finalize();
});

test('values bound by a call stay bound, whole, after the call is gone', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?1 AS t, ?2 AS b');
  const text = 'tarn ☃ '.repeat(200);
  const blob = Buffer.alloc(3000, 7);
  await call(statement, 'bind', text, blob);
  // Other statements' calls and a collection in between reuse the memory the
  // call's record had.
  const other = await prepare(db, 'SELECT ?1 AS x');
  await Promise.all(Array.from({ length: 200 }, (_, i) => call(other, 'get', 'y'.repeat(i))));
  if (typeof global.gc === 'function') global.gc();
  assert.deepEqual(await call(statement, 'get'), { t: text, b: blob });
  assert.deepEqual(await call(statement, 'all'), [{ t: text, b: blob }]);
  // A smaller call after a larger one leaves nothing of the larger behind.
  assert.deepEqual(await call(statement, 'get', 'a', null), { t: 'a', b: null });
  assert.deepEqual(await call(statement, 'all'), [{ t: 'a', b: null }]);
  statement.finalize();
  other.finalize();
});

test('inputs are copied at call time', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(b, n)');
  const insert = await prepare(db, 'INSERT INTO t VALUES ($b, $n)');
  const bytes = Buffer.from([1, 2, 3]);
  const params = { $b: bytes, $n: 1 };
  const done = call(insert, 'run', params);
  bytes.fill(0);
  params.$n = 2;
  await done;
  const select = await prepare(db, 'SELECT b, n FROM t');
  assert.deepEqual(await call(select, 'all'), [{ b: Buffer.from([1, 2, 3]), n: 1 }]);
  insert.finalize();
  select.finalize();
});

test('argument errors of bind, reset and finalize are thrown before anything is queued', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT ?');
  assert.throws(() => statement.bind({ $x: Symbol('s') }), /unsupported type Symbol/);
  assert.throws(() => statement.reset(1), { name: 'TypeError', message: 'Argument 0 must be a function' });
  assert.throws(() => statement.finalize(null), { name: 'TypeError', message: 'Argument 0 must be a function' });
  assert.equal(db.pending, 0);
  assert.equal(statement.finalized, false);
  statement.finalize();
});
