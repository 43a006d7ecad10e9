'use strict';
// Statement metadata: readonly, parameters, result columns, run results and the
// status counters; and the SQLite build the module carries.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, prepare, call } = require('./helpers.js');

const { Statement } = tarnwick;

test('the description is undefined until the preparation completes, then fixed', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE lake(id INTEGER PRIMARY KEY, name TEXT NOT NULL, depth REAL)');
  const statement = new Statement(db, 'SELECT id, name AS title, depth * 2 AS twice, 1 + 1 AS x FROM lake WHERE id > :min AND name <> ?');
  assert.deepEqual(
    [statement.readonly, statement.parameterCount, statement.parameterNames, statement.columns, statement.finalized],
    [undefined, undefined, undefined, undefined, false],
  );
  await call(statement, 'reset');
  assert.equal(statement.readonly, true);
  assert.equal(statement.parameterCount, 2);
  assert.deepEqual(statement.parameterNames, [':min', null]);
  assert.deepEqual(statement.columns, [
    { name: 'id', declaredType: 'INTEGER', database: 'main', table: 'lake', origin: 'id' },
    { name: 'title', declaredType: 'TEXT', database: 'main', table: 'lake', origin: 'name' },
    { name: 'twice' },
    { name: 'x' },
  ]);
  // Fresh arrays on every read.
  assert.notEqual(statement.columns, statement.columns);
  const cases = [
    ['INSERT INTO lake(name) VALUES (?)', false, 1, undefined],
    ['SELECT ?, ?, ?', true, 3, undefined],
    ['SELECT 1', true, 0, []],
    ['SELECT @a, $b, ?5', true, 5, ['@a', '$b', null, null, '?5']],
  ];
  for (const [sql, readonly, count, names] of cases) {
    const s = await prepare(db, sql);
    assert.deepEqual([s.readonly, s.parameterCount, s.parameterNames], [readonly, count, names], sql);
    s.finalize();
  }
  statement.finalize();
  assert.equal(statement.finalized, true);
  assert.equal(statement.columns.length, 4);
});

test('tail is the SQL after the first statement; transactionControl marks BEGIN, COMMIT, ... statements', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  // [sql, tail, transactionControl]: SQLite's prepare decides where the first
  // statement ends (strings, quoted names, comments, a trigger's body).
  const cases = [
    ['SELECT 1', '', false],
    ['SELECT 1;', '', false],
    ['SELECT 1; -- done\n /* really */ ;; ', '', false],
    ['SELECT 1 /* never closed', '', false],
    ['SELECT 1; SELECT 2', 'SELECT 2', false],
    ['SELECT 1; -- and\n INSERT INTO t VALUES (1)', 'INSERT INTO t VALUES (1)', false],
    ["SELECT ';' AS semi, \"a;b\" FROM (SELECT 1 AS \"a;b\")", '', false],
    ["SELECT '--' || '/*'; DELETE FROM t", 'DELETE FROM t', false],
    ['CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END;', '', false],
    ['CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN SELECT 1; END; DROP TABLE t', 'DROP TABLE t', false],
    ['BEGIN', '', true],
    [' /* lead */ begin immediate transaction', '', true],
    ['COMMIT', '', true],
    ['END', '', true],
    ['SAVEPOINT a', '', true],
    ['RELEASE a', '', true],
    ['ROLLBACK TO a', '', true],
    ['EXPLAIN BEGIN', '', false],
    ['SELECT 1 AS "begin"', '', false],
  ];
  for (const [sql, tail, control] of cases) {
    const statement = await prepare(db, sql);
    assert.deepEqual([statement.tail, statement.transactionControl], [tail, control], sql);
    const sync = new Statement(db, sql, undefined, true);
    assert.deepEqual([sync.tail, sync.transactionControl], [tail, control], sql);
    statement.finalize();
    sync.finalize();
  }
  const pending = new Statement(db, 'SELECT 1; SELECT 2');
  assert.deepEqual([pending.tail, pending.transactionControl], [undefined, undefined]);
  pending.finalize();
});

test('lastID, lastIDBigInt and changes hold the last run result', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, x)');
  const insert = await prepare(db, 'INSERT INTO t(id, x) VALUES (?, 1)');
  assert.deepEqual([insert.lastID, insert.lastIDBigInt, insert.changes], [undefined, undefined, undefined]);
  await call(insert, 'run', 7);
  assert.deepEqual([insert.lastID, insert.lastIDBigInt, insert.changes], [7, 7n, 1]);
  const update = await prepare(db, 'UPDATE t SET x = x + 1');
  await call(insert, 'run', 8);
  await call(update, 'run');
  assert.equal(update.changes, 2);
  // A SELECT run reports what the connection's counters say at that moment.
  const select = await prepare(db, 'SELECT * FROM t');
  await call(select, 'run');
  assert.deepEqual([select.changes, select.lastID], [2, 8]);
  // A rowid outside the safe range: lastID refuses under mode number, lastIDBigInt reads it.
  await call(insert, 'run', 2 ** 53);
  assert.throws(() => insert.lastID, {
    name: 'RangeError',
    code: 'ERR_OUT_OF_RANGE',
    message: "Integer 9007199254740992 in lastID is outside the safe integer range (-(2^53-1) .. 2^53-1); configure('integerMode', 'bigint' | 'mixed') to read it exactly",
  });
  assert.equal(insert.lastIDBigInt, 9007199254740992n);
  db.configure('integerMode', 'mixed');
  assert.equal(insert.lastID, 9007199254740992n);
  db.configure('integerMode', 'bigint');
  assert.equal(update.lastID, 8n);
  db.configure('integerMode', 'number');
  for (const s of [insert, update, select]) s.finalize();
});

test('status reads and resets the statement counters', async (t) => {
  const db = await openDatabase(t);
  const statement = new Statement(db, 'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50) SELECT i FROM c ORDER BY i DESC');
  assert.throws(() => statement.status(tarnwick.STMTSTATUS_VM_STEP), { name: 'Error', message: 'Statement is not prepared yet' });
  await call(statement, 'all');
  const { STMTSTATUS_VM_STEP, STMTSTATUS_SORT, STMTSTATUS_RUN } = tarnwick;
  const STMTSTATUS_MEMUSED = 99; // SQLite's code; not among the exported constants
  assert.ok(statement.status(STMTSTATUS_VM_STEP) > 0);
  assert.equal(statement.status(STMTSTATUS_SORT), 1);
  assert.equal(statement.status(STMTSTATUS_RUN), 1);
  assert.ok(statement.status(STMTSTATUS_MEMUSED) > 0);
  assert.ok(statement.status(STMTSTATUS_VM_STEP, true) > 0);
  assert.equal(statement.status(STMTSTATUS_VM_STEP, undefined), 0);
  assert.throws(() => statement.status('4'), { name: 'TypeError', message: 'Argument 0 must be an integer' });
  assert.throws(() => statement.status(), { name: 'TypeError', message: 'Argument 0 must be an integer' });
  assert.throws(() => statement.status(4, 'yes'), { name: 'TypeError', message: 'reset flag must be a boolean' });
  // Codes SQLite has no counter for are refused instead of reading past the counters.
  for (const op of [-1, 9, 98, 100, 2 ** 31 - 1]) {
    assert.throws(() => statement.status(op), { name: 'RangeError', message: `Unknown statement status counter ${op}` });
  }
  // While the close runs on a worker (it fails: the statement is not finalized) the
  // connection is not touched from here.
  const closed = new Promise((r) => db.close(r));
  assert.throws(() => statement.status(STMTSTATUS_VM_STEP), { name: 'Error', message: 'Database is closing' });
  assert.equal((await closed).code, 'SQLITE_BUSY');
  statement.finalize();
  assert.throws(() => statement.status(STMTSTATUS_VM_STEP), { name: 'Error', message: 'Statement is already finalized' });
});

test('the SQLite build carries the options the module relies on', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'PRAGMA compile_options');
  const options = (await call(statement, 'all')).map((row) => row.compile_options);
  for (const option of [
    'THREADSAFE=1', 'ENABLE_SESSION', 'ENABLE_PREUPDATE_HOOK', 'ENABLE_COLUMN_METADATA', 'ENABLE_FTS3',
    'ENABLE_FTS4', 'ENABLE_FTS5', 'ENABLE_RTREE', 'ENABLE_DBSTAT_VTAB', 'ENABLE_STAT4', 'ENABLE_MATH_FUNCTIONS',
    'DEFAULT_MEMSTATUS=0', 'TEMP_STORE=1', 'MAX_VARIABLE_NUMBER=32766', 'MAX_ATTACHED=10',
  ]) {
    assert.ok(options.includes(option), option);
  }
  const version = await prepare(db, 'SELECT sqlite_version() AS v');
  const [major, minor] = (await call(version, 'get')).v.split('.').map(Number);
  assert.ok(major === 3 && minor >= 53);
  statement.finalize();
  version.finalize();
});
