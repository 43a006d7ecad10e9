'use strict';
// The friendly Database methods of lib/: each works end to end over its native
// method, refuses bad options with a message naming them, and the asynchronous ones
// settle a Promise when no callback is given, without emitting "error".
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, closeDatabase, rows: all, failure } = require('./helpers.js');

// Fails the test if `db` emits "error" while it runs.
function noErrorEvents(t, db) {
  const seen = [];
  db.on('error', (err) => seen.push(err));
  t.after(() => assert.deepEqual(seen, [], 'no "error" event expected'));
}

function assertMisuse(cases) {
  for (const [run, errorClass, code, message] of cases) {
    assert.throws(run, (err) => {
      assert.equal(err.constructor, errorClass, message);
      assert.equal(err.code, code, message);
      assert.equal(err.message, message);
      return true;
    });
  }
}

test('tarnwick.open resolves with an open database and rejects with the open error', async () => {
  const db = await tarnwick.open(':memory:');
  assert.ok(db instanceof tarnwick.Database);
  assert.equal(db.open, true);
  await closeDatabase(db);
  await assert.rejects(tarnwick.open('/nonexistent-dir/x.db', tarnwick.OPEN_READONLY), {
    code: 'SQLITE_CANTOPEN',
    errno: 14,
  });
});

test('function(): arity from the implementation, varargs, flags, removal', async (t) => {
  const db = await openDatabase(t);
  assert.equal(db.function('add2', (a, b) => a + b), db);
  db.function('count_args', { varargs: true }, (...args) => args.length);
  db.function('fixed', { argumentCount: 1 }, (...args) => args.length);
  db.function('det', { deterministic: true }, (x) => x * 2);
  db.function('direct', { directOnly: true }, (x) => x);
  assert.deepEqual(await all(db, 'SELECT add2(1, 2) AS a, count_args() AS b, count_args(1, 2, 3) AS c, fixed(9) AS d'),
    [{ a: 3, b: 0, c: 3, d: 1 }]);
  assert.match((await failure(db, 'SELECT add2(1)')).message, /wrong number of arguments to function add2\(\)/);

  // Only deterministic functions may appear in an index expression.
  await call(db, 'exec', 'CREATE TABLE t(x); CREATE INDEX ti ON t(det(x))');
  await assert.rejects(call(db, 'exec', 'CREATE INDEX tj ON t(add2(x, x))'), {
    message: 'SQLITE_ERROR: non-deterministic functions prohibited in index expressions',
  });
  // A direct-only function cannot be called from a view.
  await call(db, 'exec', 'CREATE VIEW v AS SELECT direct(1) AS y');
  assert.match((await failure(db, 'SELECT * FROM v')).message, /unsafe use of direct\(\)/);

  db.removeFunction('add2');
  assert.match((await failure(db, 'SELECT add2(1, 2)')).message, /no such function: add2/);
});

test('function() and removeFunction() refuse bad arguments', async (t) => {
  const db = await openDatabase(t);
  const f = () => 1;
  assertMisuse([
    [() => db.function('', f), TypeError, 'ERR_INVALID_ARG_VALUE', "db.function(): The argument 'name' must not be empty. Received ''"],
    [() => db.function(7, f), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.function(): The "name" argument must be of type string. Received type number (7)'],
    [() => db.function('a\0b', f), TypeError, 'ERR_INVALID_ARG_VALUE', "db.function(): The argument 'name' must not contain NUL characters. Received 'a\\x00b'"],
    [() => db.function('f'), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.function(): The "fn" argument must be of type function. Received undefined'],
    [() => db.function('f', {}, 'x'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.function(): The "fn" argument must be of type function. Received type string ('x')`],
    [() => db.function('f', [], f), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.function(): The "options" argument must be of type object. Received an instance of Array'],
    [() => db.function('f', { determinstic: true }, f),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.function(): The argument 'options' has an unknown option 'determinstic' (known: varargs, argumentCount, deterministic, directOnly, innocuous)"],
    [() => db.function('f', { deterministic: 1 }, f), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.function(): The "options.deterministic" property must be of type boolean. Received type number (1)'],
    [() => db.function('f', { argumentCount: 1.5 }, f),
      RangeError, 'ERR_OUT_OF_RANGE', 'db.function(): The value of "options.argumentCount" is out of range. It must be an integer from -1 to 1000. Received 1.5'],
    [() => db.function('f', { argumentCount: -2 }, f),
      RangeError, 'ERR_OUT_OF_RANGE', 'db.function(): The value of "options.argumentCount" is out of range. It must be an integer from -1 to 1000. Received -2'],
    [() => db.function('f', { varargs: true, argumentCount: 1 }, f),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.function(): The argument 'options' cannot give both 'varargs' and 'argumentCount'"],
    [() => db.removeFunction(null), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.removeFunction(): The "name" argument must be of type string. Received null'],
  ]);
});

test('aggregate(): start value or function, default result, window inverse', async (t) => {
  const db = await openDatabase(t);
  db.aggregate('my_total', { start: 0, step: (acc, x) => acc + x });
  db.aggregate('collect', { start: () => [], step: (acc, x) => (acc.push(x), acc), result: (acc) => acc.join(',') });
  db.aggregate('wsum', { start: 0, step: (acc, x) => acc + x, inverse: (acc, x) => acc - x });
  db.aggregate('no_rows', { step: (acc) => acc });
  await call(db, 'exec', 'CREATE TABLE n(g, x); INSERT INTO n VALUES (1, 1), (1, 2), (2, 3), (2, 4)');
  assert.deepEqual(await all(db, 'SELECT g, my_total(x) AS s, collect(x) AS c FROM n GROUP BY g'),
    [{ g: 1, s: 3, c: '1,2' }, { g: 2, s: 7, c: '3,4' }]);
  assert.deepEqual(await all(db, 'SELECT my_total(x) AS s, collect(x) AS c, no_rows() AS z FROM n WHERE 0'),
    [{ s: 0, c: '', z: null }]);
  assert.deepEqual(
    (await all(db, 'SELECT wsum(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS w FROM n')).map((r) => r.w),
    [1, 3, 5, 7]);
  db.removeFunction('my_total');
  assert.match((await failure(db, 'SELECT my_total(x) FROM n')).message, /no such function: my_total/);
});

test('aggregate() refuses bad options', async (t) => {
  const db = await openDatabase(t);
  const step = (acc) => acc;
  assertMisuse([
    [() => db.aggregate('a'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.aggregate(): The "options" argument must be of type object (with at least 'step'). Received undefined`],
    [() => db.aggregate('a', {}), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.aggregate(): The "options.step" property must be of type function. Received undefined'],
    [() => db.aggregate('a', { step, start: {} }), TypeError, 'ERR_INVALID_ARG_VALUE',
      "db.aggregate(): The property 'options.start' must be a function or a primitive initial value " +
      '(return objects from a start function, so that each group gets its own). Received {}'],
    [() => db.aggregate('a', { step, result: 1 }), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.aggregate(): The "options.result" property must be of type function. Received type number (1)'],
    [() => db.aggregate('a', { step, inverse: null }), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.aggregate(): The "options.inverse" property must be of type function. Received null'],
    [() => db.aggregate('a', { step, inverse: step, directOnly: true }),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.aggregate(): The property 'options.inverse' cannot be combined with 'deterministic', 'directOnly' or 'innocuous'"],
    [() => db.aggregate('a', { step, reduce: step }),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.aggregate(): The argument 'options' has an unknown option 'reduce' (known: start, step, result, inverse, varargs, argumentCount, deterministic, directOnly, innocuous)"],
  ]);
});

test('collation() orders with the comparator; removeCollation() takes it away', async (t) => {
  const db = await openDatabase(t);
  assert.equal(db.collation('backwards', (a, b) => (a < b ? 1 : a > b ? -1 : 0)), db);
  const sql = "SELECT x FROM (SELECT 'a' AS x UNION SELECT 'c' UNION SELECT 'b') ORDER BY x COLLATE backwards";
  assert.deepEqual((await all(db, sql)).map((r) => r.x), ['c', 'b', 'a']);
  assert.equal(db.removeCollation('backwards'), db);
  assert.match((await failure(db, sql)).message, /no such collation sequence: backwards/);
  assertMisuse([
    [() => db.collation('c', 'x'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.collation(): The "compare" argument must be of type function. Received type string ('x')`],
    [() => db.collation(undefined, () => 0), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.collation(): The "name" argument must be of type string. Received undefined'],
    [() => db.removeCollation(''), TypeError, 'ERR_INVALID_ARG_VALUE', "db.removeCollation(): The argument 'name' must not be empty. Received ''"],
  ]);
});

const LONG = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) SELECT count(*) AS c FROM n';

test('progress(): a callback or a token cancels; null removes either', async (t) => {
  const db = await openDatabase(t);
  let calls = 0;
  assert.equal(db.progress(() => ++calls >= 3, { period: 1000 }), db);
  assert.equal((await failure(db, LONG)).code, 'SQLITE_INTERRUPT');
  assert.equal(calls, 3);

  const token = new Int32Array(new SharedArrayBuffer(4));
  db.progress(token);
  assert.deepEqual(await all(db, LONG), [{ c: 200000 }]);
  Atomics.store(token, 0, 1);
  assert.equal((await failure(db, LONG)).code, 'SQLITE_INTERRUPT');
  assert.equal(db.progress(null), db);
  assert.deepEqual(await all(db, LONG), [{ c: 200000 }]);

  db.progress(() => true);
  db.progress();
  assert.deepEqual(await all(db, LONG), [{ c: 200000 }]);
  assertMisuse([
    [() => db.progress('x'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.progress(): The "handler" argument must be of type function or an instance of Int32Array (a cancellation token) or null. Received type string ('x')`],
    [() => db.progress(new Float64Array(1)), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.progress(): The "handler" argument must be of type function or an instance of Int32Array (a cancellation token) or null. Received an instance of Float64Array'],
    [() => db.progress(new Int32Array(0)), TypeError, 'ERR_INVALID_ARG_VALUE', "db.progress(): The argument 'handler' must have at least one element (a cancellation token). Received Int32Array(0) []"],
    [() => db.progress(token, { period: 0 }), RangeError, 'ERR_OUT_OF_RANGE', 'db.progress(): The value of "options.period" is out of range. It must be an integer from 1 to 2147483647. Received 0'],
    [() => db.progress(() => 0, 1000), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.progress(): The "options" argument must be of type object. Received type number (1000)'],
    [() => db.progress(null, { period: 1 }), TypeError, 'ERR_INVALID_ARG_VALUE', "db.progress(): The argument 'options' must be left out when removing the handler. Received { period: 1 }"],
  ]);
});

test('authorizer(): rules in order, decisions by name or constant, null clears', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE secret(x); CREATE TABLE open(y)');
  assert.equal(db.authorizer({
    default: tarnwick.DENY,
    rules: [
      { action: tarnwick.READ, arg1: 'secret', verdict: 'deny' },
      { action: tarnwick.READ, verdict: tarnwick.OK },
      { action: tarnwick.SELECT, verdict: 'ok' },
    ],
  }), db);
  assert.deepEqual(await all(db, 'SELECT * FROM open'), []);
  assert.equal((await failure(db, 'SELECT * FROM secret')).code, 'SQLITE_AUTH');
  assert.equal((await failure(db, 'INSERT INTO open VALUES (1)')).code, 'SQLITE_AUTH');
  db.authorizer({ default: 'ok' });
  assert.deepEqual(await all(db, 'SELECT * FROM secret'), []);
  db.authorizer({ default: 'deny', rules: [{ verdict: 'ok' }] });
  assert.deepEqual(await all(db, 'SELECT * FROM secret'), []);
  assert.equal(db.authorizer(null), db);
  await call(db, 'exec', 'INSERT INTO secret VALUES (1)');

  assertMisuse([
    [() => db.authorizer(), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.authorizer(): The "policy" argument must be of type object ({ default, rules }) or null. Received undefined'],
    [() => db.authorizer({ rules: [] }), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.authorizer(): The "policy.default" property must be of type string or number. Received undefined'],
    [() => db.authorizer({ default: 3 }), TypeError, 'ERR_INVALID_ARG_VALUE', "db.authorizer(): The property 'policy.default' must be one of 'ok', 'deny', 'ignore' or its constant. Received 3"],
    [() => db.authorizer({ default: 'DENY' }), TypeError, 'ERR_INVALID_ARG_VALUE', "db.authorizer(): The property 'policy.default' must be one of 'ok', 'deny', 'ignore' or its constant. Received 'DENY'"],
    [() => db.authorizer({ default: 0, rules: {} }), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.authorizer(): The "policy.rules" property must be an instance of Array. Received an instance of Object'],
    [() => db.authorizer({ default: 0, rules: [{ action: 20, tabel: 'x', verdict: 1 }] }),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.authorizer(): The property 'policy.rules[0]' has an unknown option 'tabel' (known: action, verdict, arg1, arg2, database, trigger)"],
    [() => db.authorizer({ default: 0, rules: [{ verdict: 1 }, 'x'] }), TypeError, 'ERR_INVALID_ARG_TYPE', `db.authorizer(): The "policy.rules[1]" property must be of type object. Received type string ('x')`],
    [() => db.authorizer({ default: 0, rules: [{ action: 'READ', verdict: 1 }] }),
      TypeError, 'ERR_INVALID_ARG_TYPE', `db.authorizer(): The "policy.rules[0].action" property must be of type number. Received type string ('READ')`],
    [() => db.authorizer({ default: 0, rules: [{ verdict: 1, database: 5 }] }), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.authorizer(): The "policy.rules[0].database" property must be of type string. Received type number (5)'],
  ]);
});

test('attachGate(): in-memory and listed files only; false turns it off', async (t) => {
  const db = await openDatabase(t);
  const denied = (sql) => assert.rejects(call(db, 'exec', sql), { code: 'SQLITE_AUTH' });
  assert.equal(db.attachGate([]), db);
  await call(db, 'exec', "ATTACH ':memory:' AS m1");
  await denied("ATTACH '/tmp/tarnwick-gate-x.db' AS f");
  db.attachGate(['/tmp/tarnwick-gate-never.db']);
  await denied("ATTACH '/tmp/tarnwick-gate-x.db' AS f");
  db.attachGate(true);
  await denied("ATTACH '/tmp/tarnwick-gate-x.db' AS f");
  assert.equal(db.attachGate(false), db);
  await call(db, 'exec', "ATTACH '' AS anon");
  db.attachGate(null);
  assertMisuse([
    [() => db.attachGate(), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.attachGate(): The "allowed" argument must be an instance of Array (allowed paths) or of type boolean or null. Received undefined'],
    [() => db.attachGate('/a.db'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.attachGate(): The "allowed" argument must be an instance of Array (allowed paths) or of type boolean or null. Received type string ('/a.db')`],
    [() => db.attachGate(['/a.db', 1]), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.attachGate(): The "allowed[1]" argument must be of type string. Received type number (1)'],
    [() => db.attachGate([undefined]), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.attachGate(): The "allowed[0]" argument must be of type string. Received undefined'],
  ]);
});

test('checkpoint(), tableInfo(), dbConfig(): Promise or callback', async (t) => {
  const db = await openDatabase(t);
  noErrorEvents(t, db);
  assert.deepEqual(await db.checkpoint(), { busy: false, logFrames: -1, checkpointedFrames: -1 });
  assert.deepEqual(await db.checkpoint('truncate', 'main'), { busy: false, logFrames: -1, checkpointedFrames: -1 });
  assert.deepEqual(await db.checkpoint(tarnwick.CHECKPOINT_FULL), { busy: false, logFrames: -1, checkpointedFrames: -1 });
  await assert.rejects(db.checkpoint('passive', 'nope'), { message: 'SQLITE_ERROR: unknown database: nope', errno: 1 });
  // The callback may follow any of the optional arguments.
  const viaCallback = await new Promise((resolve) => {
    assert.equal(db.checkpoint(function (err, result) { resolve([this, err, result]); }), db);
  });
  assert.deepEqual(viaCallback, [db, null, { busy: false, logFrames: -1, checkpointedFrames: -1 }]);
  assert.equal((await call(db, 'checkpoint', 'full')).busy, false);

  await call(db, 'exec', "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT 'x' COLLATE NOCASE)");
  const columns = await db.tableInfo('t');
  assert.deepEqual(columns.map((c) => [c.name, c.primaryKey, c.autoIncrement, c.notNull, c.collate, c.defaultValue]),
    [['id', 1, true, false, 'BINARY', undefined], ['name', 0, false, true, 'NOCASE', "'x'"]]);
  assert.deepEqual(await db.tableInfo('t', 'temp'), []);
  assert.deepEqual(await call(db, 'tableInfo', 'missing'), []);

  assert.equal(await db.dbConfig(tarnwick.DBCONFIG_ENABLE_FKEY, true), false);
  assert.equal(await db.dbConfig(tarnwick.DBCONFIG_ENABLE_FKEY), true);
  assert.equal(await call(db, 'dbConfig', tarnwick.DBCONFIG_ENABLE_FKEY, false), true);
  assert.equal(await call(db, 'dbConfig', tarnwick.DBCONFIG_ENABLE_FKEY), false);
  await assert.rejects(db.dbConfig(999999), { code: 'SQLITE_ERROR', errno: 1 });

  assertMisuse([
    [() => db.checkpoint('fast'), TypeError, 'ERR_INVALID_ARG_VALUE', "db.checkpoint(): The argument 'mode' must be one of 'passive', 'full', 'restart', 'truncate' or its constant. Received 'fast'"],
    [() => db.checkpoint(0, 1), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.checkpoint(): The "schema" argument must be of type string. Received type number (1)'],
    [() => db.checkpoint(0, 'main', 1), TypeError, 'ERR_INVALID_ARG_TYPE', 'Argument 2 must be a function'],
    [() => db.checkpoint(0, () => {}, 'main'), TypeError, 'ERR_INVALID_ARG_TYPE', 'The callback must be the last argument'],
    [() => db.tableInfo(), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.tableInfo(): The "table" argument must be of type string. Received undefined'],
    [() => db.tableInfo('t', 'main', {}), TypeError, 'ERR_INVALID_ARG_TYPE', 'Argument 2 must be a function'],
    [() => db.dbConfig('DBCONFIG_ENABLE_FKEY'), TypeError, 'ERR_INVALID_ARG_TYPE', `db.dbConfig(): The "option" argument must be of type number. Received type string ('DBCONFIG_ENABLE_FKEY')`],
    [() => db.dbConfig(1002, 1), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.dbConfig(): The "value" argument must be of type boolean. Received type number (1)'],
  ]);
});

test('serializeToBytes() and deserialize(): a copy that round-trips; flags from options', async (t) => {
  const db = await openDatabase(t);
  const copy = await openDatabase(t);
  noErrorEvents(t, db);
  noErrorEvents(t, copy);
  await call(db, 'exec', "CREATE TABLE t(x); INSERT INTO t VALUES ('kept')");
  const bytes = await db.serializeToBytes();
  assert.ok(bytes instanceof Uint8Array);
  assert.equal(await copy.deserialize(bytes), undefined);
  assert.deepEqual(await all(copy, 'SELECT x FROM t'), [{ x: 'kept' }]);
  await call(copy, 'exec', "INSERT INTO t VALUES ('grows')");  // resizable by default

  await call(copy, 'deserialize', await call(db, 'serializeToBytes', 'main'), { readOnly: true });
  await assert.rejects(call(copy, 'exec', "INSERT INTO t VALUES ('no')"), { code: 'SQLITE_READONLY' });

  await copy.deserialize(bytes, { resizable: false });
  await assert.rejects(call(copy, 'exec', 'INSERT INTO t SELECT zeroblob(100000)'), { code: 'SQLITE_FULL' });

  await assert.rejects(db.serializeToBytes('nope'), { code: 'SQLITE_ERROR' });
  await assert.rejects(copy.deserialize(new Uint8Array(100).fill(7)), { code: 'SQLITE_NOTADB', errno: 26 });
  assertMisuse([
    [() => db.serializeToBytes(1), TypeError, 'ERR_INVALID_ARG_TYPE', 'db.serializeToBytes(): The "schema" argument must be of type string. Received type number (1)'],
    [() => copy.deserialize('abc'), TypeError, 'ERR_INVALID_ARG_TYPE', 'Cannot deserialize a database: a Buffer, Uint8Array or ArrayBuffer is required'],
    [() => copy.deserialize(bytes, { readonly: true }), TypeError, 'ERR_INVALID_ARG_VALUE', "db.deserialize(): The argument 'options' has an unknown option 'readonly' (known: readOnly, resizable)"],
    [() => copy.deserialize(bytes, {}, 'cb'), TypeError, 'ERR_INVALID_ARG_TYPE', 'Argument 2 must be a function'],
  ]);
});

test('a Promise rejects with the native error and the database emits no "error"', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  noErrorEvents(t, db);
  const closed = { message: 'SQLITE_MISUSE: Database is closed', code: 'SQLITE_MISUSE', errno: 21 };
  for (const pending of [db.checkpoint(), db.tableInfo('t'), db.dbConfig(1002), db.serializeToBytes(),
    db.deserialize(new Uint8Array(0))]) {
    await assert.rejects(pending, closed);
  }
  await new Promise((resolve) => setImmediate(resolve));
});

// A changeset inserting (id, v) into t(id INTEGER PRIMARY KEY, v TEXT), in SQLite's
// session format: table header, then one INSERT record.
function insertChangeset(id, v) {
  const text = Buffer.from(v);
  const integer = Buffer.alloc(8);
  integer.writeBigInt64BE(BigInt(id));
  return new Uint8Array(Buffer.concat([
    Buffer.from([0x54, 2, 1, 0]), Buffer.from('t\0'),
    Buffer.from([18, 0]), Buffer.from([1]), integer, Buffer.from([3, text.length]), text,
  ]));
}

test('applyChangeset() refuses bad options', async (t) => {
  const db = await openDatabase(t);
  const changeset = insertChangeset(1, 'a');
  assertMisuse([
    [() => db.applyChangeset(changeset, { onConflict: 'REPLACE' }),
      TypeError, 'ERR_INVALID_ARG_VALUE', "db.applyChangeset(): The property 'options.onConflict' must be one of 'omit', 'replace', 'abort' or its constant. Received 'REPLACE'"],
    [() => db.applyChangeset(changeset, { filter: 'users' }), TypeError, 'ERR_INVALID_ARG_TYPE', `db.applyChangeset(): The "options.filter" property must be of type function. Received type string ('users')`],
    [() => db.applyChangeset(changeset, { conflict: 'omit' }), TypeError, 'ERR_INVALID_ARG_VALUE', "db.applyChangeset(): The argument 'options' has an unknown option 'conflict' (known: onConflict, filter)"],
    [() => db.applyChangeset(changeset, {}, 5), TypeError, 'ERR_INVALID_ARG_TYPE', 'Argument 2 must be a function'],
  ]);
});

test('applyChangeset(): decisions, handlers and rejections', async (t) => {
  const db = await openDatabase(t);
  noErrorEvents(t, db);
  await call(db, 'exec', "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'old')");
  const rows = () => all(db, 'SELECT id, v FROM t ORDER BY id');
  assert.equal(await db.applyChangeset(insertChangeset(2, 'two')), undefined);
  await assert.rejects(db.applyChangeset(insertChangeset(1, 'new')), { code: 'SQLITE_ABORT' });
  await db.applyChangeset(insertChangeset(1, 'new'), { onConflict: 'omit' });
  assert.deepEqual(await rows(), [{ id: 1, v: 'old' }, { id: 2, v: 'two' }]);
  const seen = [];
  await db.applyChangeset(insertChangeset(1, 'new'), { onConflict: (c) => (seen.push(c.conflict), 'replace') });
  assert.deepEqual(seen, ['conflict']);
  assert.deepEqual(await rows(), [{ id: 1, v: 'new' }, { id: 2, v: 'two' }]);
  await assert.rejects(db.applyChangeset(insertChangeset(1, 'x'), { onConflict: () => { throw new Error('no'); } }),
    { code: 'SQLITE_ABORT', message: 'SQLITE_ABORT: changeset conflict handler threw: no' });
  await call(db, 'applyChangeset', insertChangeset(3, 'skipped'), { filter: (table) => table !== 't' });
  assert.equal((await rows()).length, 2);
});
