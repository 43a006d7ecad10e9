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

function assertTypeErrors(cases) {
  for (const [run, message] of cases) {
    assert.throws(run, { name: 'TypeError', message }, message);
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
  assertTypeErrors([
    [() => db.function('', f), 'db.function(): the name must be a non-empty string, got the string ""'],
    [() => db.function(7, f), 'db.function(): the name must be a non-empty string, got 7'],
    [() => db.function('a\0b', f), 'db.function(): the name must not contain NUL characters'],
    [() => db.function('f'), 'db.function(): the implementation must be a function, got undefined'],
    [() => db.function('f', {}, 'x'), 'db.function(): the implementation must be a function, got the string "x"'],
    [() => db.function('f', [], f), 'db.function(): options must be an object, got an array'],
    [() => db.function('f', { determinstic: true }, f),
      "db.function(): unknown option 'determinstic' (known: varargs, argumentCount, deterministic, directOnly, innocuous)"],
    [() => db.function('f', { deterministic: 1 }, f), "db.function(): option 'deterministic' must be a boolean, got 1"],
    [() => db.function('f', { argumentCount: 1.5 }, f),
      "db.function(): option 'argumentCount' must be an integer from -1 to 1000, got 1.5"],
    [() => db.function('f', { argumentCount: -2 }, f),
      "db.function(): option 'argumentCount' must be an integer from -1 to 1000, got -2"],
    [() => db.function('f', { varargs: true, argumentCount: 1 }, f),
      "db.function(): give either 'varargs' or 'argumentCount', not both"],
    [() => db.removeFunction(null), 'db.removeFunction(): the name must be a non-empty string, got null'],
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
  assertTypeErrors([
    [() => db.aggregate('a'), "db.aggregate(): options with at least 'step' are required"],
    [() => db.aggregate('a', {}), "db.aggregate(): option 'step' must be a function, got undefined"],
    [() => db.aggregate('a', { step, start: {} }),
      "db.aggregate(): option 'start' must be a function or a primitive initial value " +
      '(return objects from a start function, so that each group gets its own), got an object'],
    [() => db.aggregate('a', { step, result: 1 }), "db.aggregate(): option 'result' must be a function, got 1"],
    [() => db.aggregate('a', { step, inverse: null }), "db.aggregate(): option 'inverse' must be a function, got null"],
    [() => db.aggregate('a', { step, inverse: step, directOnly: true }),
      "db.aggregate(): 'deterministic', 'directOnly' and 'innocuous' cannot be combined with 'inverse'"],
    [() => db.aggregate('a', { step, reduce: step }),
      "db.aggregate(): unknown option 'reduce' (known: start, step, result, inverse, varargs, argumentCount, deterministic, directOnly, innocuous)"],
  ]);
});

test('collation() orders with the comparator; removeCollation() takes it away', async (t) => {
  const db = await openDatabase(t);
  assert.equal(db.collation('backwards', (a, b) => (a < b ? 1 : a > b ? -1 : 0)), db);
  const sql = "SELECT x FROM (SELECT 'a' AS x UNION SELECT 'c' UNION SELECT 'b') ORDER BY x COLLATE backwards";
  assert.deepEqual((await all(db, sql)).map((r) => r.x), ['c', 'b', 'a']);
  assert.equal(db.removeCollation('backwards'), db);
  assert.match((await failure(db, sql)).message, /no such collation sequence: backwards/);
  assertTypeErrors([
    [() => db.collation('c', 'x'), 'db.collation(): the comparator must be a function, got the string "x"'],
    [() => db.collation(undefined, () => 0), 'db.collation(): the name must be a non-empty string, got undefined'],
    [() => db.removeCollation(''), 'db.removeCollation(): the name must be a non-empty string, got the string ""'],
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
  assertTypeErrors([
    [() => db.progress('x'), 'db.progress(): the handler must be a function, an Int32Array cancellation token or null, got the string "x"'],
    [() => db.progress(new Float64Array(1)), 'db.progress(): the handler must be a function, an Int32Array cancellation token or null, got an object'],
    [() => db.progress(new Int32Array(0)), 'db.progress(): the cancellation token must have at least one element'],
    [() => db.progress(token, { period: 0 }), "db.progress(): option 'period' must be an integer from 1 to 2147483647, got 0"],
    [() => db.progress(() => 0, 1000), 'db.progress(): options must be an object, got 1000'],
    [() => db.progress(null, { period: 1 }), 'db.progress(): options make no sense when removing the handler'],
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

  assertTypeErrors([
    [() => db.authorizer(), 'db.authorizer(): the policy must be { default, rules } or null, got undefined'],
    [() => db.authorizer({ rules: [] }), "db.authorizer(): 'default' must be 'ok', 'deny', 'ignore' or its constant, got undefined"],
    [() => db.authorizer({ default: 3 }), "db.authorizer(): 'default' must be 'ok', 'deny', 'ignore' or its constant, got 3"],
    [() => db.authorizer({ default: 'DENY' }), `db.authorizer(): 'default' must be 'ok', 'deny', 'ignore' or its constant, got the string "DENY"`],
    [() => db.authorizer({ default: 0, rules: {} }), "db.authorizer(): 'rules' must be an array, got an object"],
    [() => db.authorizer({ default: 0, rules: [{ action: 20, tabel: 'x', verdict: 1 }] }),
      "db.authorizer() rule 0: unknown option 'tabel' (known: action, verdict, arg1, arg2, database, trigger)"],
    [() => db.authorizer({ default: 0, rules: [{ verdict: 1 }, 'x'] }), 'db.authorizer() rule 1: options must be an object, got the string "x"'],
    [() => db.authorizer({ default: 0, rules: [{ action: 'READ', verdict: 1 }] }),
      `db.authorizer() rule 0: 'action' must be an integer from -1 to 2147483647, got the string "READ"`],
    [() => db.authorizer({ default: 0, rules: [{ verdict: 1, database: 5 }] }), "db.authorizer() rule 0: 'database' must be a string, got 5"],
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
  assertTypeErrors([
    [() => db.attachGate(), 'db.attachGate(): expected an array of allowed paths, true, false or null, got undefined'],
    [() => db.attachGate('/a.db'), 'db.attachGate(): expected an array of allowed paths, true, false or null, got the string "/a.db"'],
    [() => db.attachGate(['/a.db', 1]), 'db.attachGate(): allowed path 1 must be a string, got 1'],
    [() => db.attachGate([undefined]), 'db.attachGate(): allowed path 0 must be a string, got undefined'],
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

  assertTypeErrors([
    [() => db.checkpoint('fast'), `db.checkpoint(): the mode must be 'passive', 'full', 'restart', 'truncate' or its constant, got the string "fast"`],
    [() => db.checkpoint(0, 1), 'db.checkpoint(): the schema must be a string, got 1'],
    [() => db.checkpoint(0, 'main', 1), 'Argument 2 must be a function'],
    [() => db.checkpoint(0, () => {}, 'main'), 'The callback must be the last argument'],
    [() => db.tableInfo(), 'db.tableInfo(): the table name must be a string, got undefined'],
    [() => db.tableInfo('t', 'main', {}), 'Argument 2 must be a function'],
    [() => db.dbConfig('DBCONFIG_ENABLE_FKEY'), `db.dbConfig(): the option (a DBCONFIG_* constant) must be an integer from 0 to 2147483647, got the string "DBCONFIG_ENABLE_FKEY"`],
    [() => db.dbConfig(1002, 1), 'db.dbConfig(): the value must be a boolean, got 1'],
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
  assertTypeErrors([
    [() => db.serializeToBytes(1), 'db.serializeToBytes(): the schema must be a string, got 1'],
    [() => copy.deserialize('abc'), 'Cannot deserialize a database: a Buffer, Uint8Array or ArrayBuffer is required'],
    [() => copy.deserialize(bytes, { readonly: true }), "db.deserialize(): unknown option 'readonly' (known: readOnly, resizable)"],
    [() => copy.deserialize(bytes, {}, 'cb'), 'Argument 2 must be a function'],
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
  assertTypeErrors([
    [() => db.applyChangeset(changeset, { onConflict: 'REPLACE' }),
      `db.applyChangeset(): option 'onConflict' must be 'omit', 'replace', 'abort' or its constant, got the string "REPLACE"`],
    [() => db.applyChangeset(changeset, { filter: 'users' }), `db.applyChangeset(): option 'filter' must be a function, got the string "users"`],
    [() => db.applyChangeset(changeset, { conflict: 'omit' }), "db.applyChangeset(): unknown option 'conflict' (known: onConflict, filter)"],
    [() => db.applyChangeset(changeset, {}, 5), 'Argument 2 must be a function'],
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
