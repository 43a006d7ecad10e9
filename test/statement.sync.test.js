'use strict';
// Synchronous execution: getSync, runSync and allSync, their refusals, and their
// life beside the asynchronous methods.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, prepare, call, closeDatabase, runNode, LIB } = require('./helpers.js');

const { Statement } = tarnwick;
const BUSY = { name: 'Error', message: 'database is busy: sync methods require a fully idle database' };
const FINALIZED = { name: 'Error', message: 'Statement is already finalized' };

async function setUp(t) {
  const statements = [];
  t.after(() => {
    for (const statement of statements) if (!statement.finalized) statement.finalize();
  });
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, x UNIQUE); INSERT INTO t(x) VALUES (1), (2), (3)');
  const make = (sql) => {
    const statement = new Statement(db, sql, undefined, true);
    statements.push(statement);
    return statement;
  };
  return { db, prepare: make };
}

test('getSync walks the rows like get and stays done until parameters or reset', async (t) => {
  const { prepare } = await setUp(t);
  const statement = prepare('SELECT x FROM t WHERE x >= ? ORDER BY x');
  assert.deepEqual(statement.getSync(1), { x: 1 });
  assert.deepEqual(statement.getSync(), { x: 2 });
  // Synchronous and asynchronous calls share the position.
  assert.deepEqual(await call(statement, 'get'), { x: 3 });
  assert.equal(statement.getSync(), undefined);
  const steps = statement.status(tarnwick.STMTSTATUS_VM_STEP);
  assert.equal(statement.getSync(), undefined);
  assert.equal(statement.status(tarnwick.STMTSTATUS_VM_STEP), steps, 'a done statement is not stepped');
  await call(statement, 'reset');
  assert.deepEqual(statement.getSync(), { x: 1 });
  assert.deepEqual(statement.getSync(3, { rowMode: 'array' }), [3]);
  assert.deepEqual(statement.getSync([2], { rowMode: 'object' }), { x: 2 });
});

test('runSync returns the statement with its run results; allSync returns every row', async (t) => {
  const { prepare } = await setUp(t);
  const insert = prepare('INSERT INTO t(x) VALUES ($x)');
  assert.equal(insert.runSync({ $x: 10 }), insert);
  assert.deepEqual([insert.lastID, insert.lastIDBigInt, insert.changes], [4, 4n, 1]);
  // runSync has no options: a trailing object is a parameter.
  assert.throws(() => insert.runSync({ rowMode: 'array' }), { code: 'SQLITE_RANGE' });
  assert.throws(() => insert.runSync({ $x: 10 }), { code: 'SQLITE_CONSTRAINT_UNIQUE', errno: 2067, primaryCode: 'SQLITE_CONSTRAINT', message: 'SQLITE_CONSTRAINT_UNIQUE: UNIQUE constraint failed: t.x' });
  const all = prepare('SELECT id, x FROM t ORDER BY id');
  assert.deepEqual(all.allSync(), [{ id: 1, x: 1 }, { id: 2, x: 2 }, { id: 3, x: 3 }, { id: 4, x: 10 }]);
  assert.deepEqual(all.allSync({ rowMode: 'array' }).slice(0, 1), [[1, 1]]);
  assert.deepEqual(prepare('SELECT * FROM t WHERE 0').allSync(), []);
  // A failing step after some rows throws; the rows are not returned.
  const overflow = prepare('SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)');
  assert.throws(() => overflow.allSync(), { message: 'SQLITE_ERROR: integer overflow' });
});

test('sync methods refuse on a finalized, busy or closed statement and take no callback', async (t) => {
  const { db, prepare } = await setUp(t);
  const statement = prepare('SELECT x FROM t');
  for (const method of ['getSync', 'runSync', 'allSync']) {
    assert.throws(() => statement[method](() => {}), { name: 'TypeError', message: 'Sync methods do not take a callback' });
    assert.throws(() => statement[method](1, () => {}), { name: 'TypeError', message: 'Sync methods do not take a callback' });
  }
  // Any operation in flight on the connection makes every statement busy.
  const other = prepare('SELECT 1');
  const running = call(other, 'all');
  for (const method of ['getSync', 'runSync', 'allSync']) assert.throws(() => statement[method](), BUSY);
  await running;
  const exec = call(db, 'exec', 'SELECT 1');
  assert.throws(() => statement.getSync(), BUSY);
  await exec;
  // A statement still preparing (operations queued on it) is busy too.
  const preparing = new Statement(db, 'SELECT 1');
  preparing.get(() => {});
  assert.throws(() => preparing.getSync(), BUSY);
  await call(preparing, 'finalize');
  // Finalized comes before every other check.
  for (const method of ['getSync', 'runSync', 'allSync']) {
    assert.throws(() => preparing[method](() => {}), FINALIZED);
  }
  assert.deepEqual(statement.getSync(), { x: 1 });
});

test('a statement of a closed connection is refused as busy', async (t) => {
  const db = await openDatabase(t);
  const empty = await prepare(db, '');
  await closeDatabase(db);
  assert.throws(() => empty.getSync(), BUSY);
  empty.finalize();
});

test('JavaScript running inside a sync call cannot finalize the statement under it', async (t) => {
  const { prepare } = await setUp(t);
  const statement = prepare('SELECT $a AS a, x FROM t ORDER BY x');
  const params = { get $a() { statement.finalize(); return 'from getter'; } };
  assert.deepEqual(statement.allSync(params), [1, 2, 3].map((x) => ({ a: 'from getter', x })));
  // The finalize waited for the call to end, then ran.
  assert.equal(statement.finalized, true);
  // A nested sync call on the same statement is refused as busy.
  const again = prepare('SELECT $a AS a');
  let nested;
  again.getSync({ get $a() { try { again.getSync(); } catch (e) { nested = e; } return 1; } });
  assert.deepEqual({ name: nested.name, message: nested.message }, BUSY);
});

test('a row factory that finalizes the statement during allSync', () => {
  const result = runNode(`
    const { Database, Statement, setRowFactoryGenerator } = require(${LIB});
    let statement;
    let asked = false;
    setRowFactoryGenerator(() => (x) => {
      if (!asked) statement.finalize(() => console.log('finalized after the call'));
      asked = true;
      return x;
    });
    const db = new Database(':memory:', () => {
      statement = new Statement(db, 'SELECT 1 AS x UNION ALL SELECT 2', undefined, true);
      console.log(JSON.stringify(statement.allSync()), statement.finalized);
      db.close((err) => console.log(err === null));
    });
  `);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, 'finalized after the call\n[1,2] true\ntrue\n');
});

test('a registered JavaScript collation makes every sync method refuse', async (t) => {
  const { db, prepare } = await setUp(t);
  const statement = prepare('SELECT 1 AS one');
  db.collation('reverse', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  await call(db, 'wait');
  const message = 'sync methods cannot be used while a JavaScript collation or progress callback is registered on this connection: a comparison or progress check would have to run JS on the thread that is blocked inside SQLite (a deadlock), and SQLite provides no way to fail a single one. removeCollation()/db.progress() first, or use the asynchronous API';
  for (const method of ['getSync', 'runSync', 'allSync']) assert.throws(() => statement[method](), { name: 'Error', message });
  db.removeCollation('reverse');
  await call(db, 'wait');
  assert.deepEqual(statement.getSync(), { one: 1 });
});
