'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, call, closeDatabase } = require('./helpers.js');

const { OK, DENY, IGNORE } = tarnwick;
const ALL = [-1, OK, null, null, null, null];

// Resolves with the error exec reported (null on success).
function execResult(db, sql) {
  return new Promise((resolve) => db.exec(sql, (err) => resolve(err)));
}

function assertNotAuthorized(err, text = 'not authorized') {
  assert.ok(err instanceof Error, 'expected an authorization error');
  assert.equal(err.message, `SQLITE_AUTH: ${text}`);
  assert.equal(err.errno, 23);
  assert.equal(err.code, 'SQLITE_AUTH');
}

test('malformed policies throw their TypeError and queue nothing', () => {
  const POLICY = 'authorizer policy must be a decision constant and a rule array';
  const DECISION = 'default decision must be tarnwick.OK, tarnwick.DENY or tarnwick.IGNORE';
  const shape = (i) => `authorizer rule ${i} must be [action, verdict, arg1, arg2, database, trigger]`;
  const numbers = (i) => `authorizer rule ${i}: action and verdict must be numbers`;
  const invalid = (i) => `authorizer rule ${i} has an invalid verdict (OK/DENY/IGNORE) or a non-string match field`;
  const cases = [
    [['1', []], POLICY],
    [[true, []], POLICY],
    [[DENY], POLICY],
    [[DENY, {}], POLICY],
    [[DENY, 'rules'], POLICY],
    [[DENY, null], POLICY],
    [[3, []], DECISION],
    [[-1, []], DECISION],
    // Only the decision constants themselves: no 32-bit wrap-around or truncation.
    [[NaN, []], DECISION],
    [[1.5, []], DECISION],
    [[2 ** 32 + 1, []], DECISION],
    [[OK, [5]], shape(0)],
    [[OK, [null]], shape(0)],
    [[OK, [[1, 0, null, null, null]]], shape(0)],
    [[OK, [[1, 0, null, null, null, null, null]]], shape(0)],
    [[OK, [ALL, { length: 6 }]], shape(1)],
    [[OK, [['1', 0, null, null, null, null]]], numbers(0)],
    [[OK, [ALL, [1, undefined, null, null, null, null]]], numbers(1)],
    [[OK, [[1, 3, null, null, null, null]]], invalid(0)],
    [[OK, [[1, -1, null, null, null, null]]], invalid(0)],
    [[OK, [[1, NaN, null, null, null, null]]], invalid(0)],
    [[OK, [[1, 0.5, null, null, null, null]]], invalid(0)],
    [[OK, [[1, 0, 5, null, null, null]]], invalid(0)],
    [[OK, [[1, 0, null, null, null, {}]]], invalid(0)],
    [[OK, [[1, 0, null, Symbol('x'), null, null]]], invalid(0)],
    // The first faulty rule is reported, even when a later one is worse.
    [[OK, [ALL, [1, 9, null, null, null, null], 'not a rule']], invalid(1)],
    // A huge sparse array fails on its first hole, without reserving room for it.
    [[OK, new Array(2 ** 32 - 1)], shape(0)],
  ];
  // A connection still opening queues every operation: `queued` would show one.
  const db = new tarnwick.Database(':memory:');
  cases.forEach(([args, message], i) => {
    assert.throws(() => db._setAuthorizer(...args), { name: 'TypeError', message }, `case ${i}`);
  });
  const throwing = [ALL];
  Object.defineProperty(throwing, 1, { get() { throw new RangeError('from a getter'); } });
  assert.throws(() => db._setAuthorizer(OK, throwing), { name: 'RangeError', message: 'from a getter' });
  const throwingRule = [1, 0, null, null, null, null];
  Object.defineProperty(throwingRule, 4, { get() { throw new Error('rule getter'); } });
  assert.throws(() => db._setAuthorizer(OK, [throwingRule]), { message: 'rule getter' });
  assert.equal(db.queued, 0);

  // Valid forms queue one operation each and return the connection.
  assert.equal(db._setAuthorizer(OK, []), db);
  assert.equal(db._setAuthorizer(), db);
  assert.equal(db._setAuthorizer(null), db);
  assert.equal(db._setAuthorizer(undefined, 'ignored'), db);
  assert.equal(db._setAuthorizer(IGNORE, [[2 ** 31, OK, 'a', undefined, 'main', null]]), db);
  assert.equal(db.queued, 5);
  return closeDatabase(db);
});

test('default DENY with an allow-all rule allows everything; without it nothing runs', async () => {
  const db = await openDatabase();
  db._setAuthorizer(DENY, [ALL]);
  assert.equal(await execResult(db,
    'CREATE TABLE t(x); INSERT INTO t VALUES (1); UPDATE t SET x = 2; SELECT * FROM t; DELETE FROM t'), null);
  db._setAuthorizer(DENY, []);
  assertNotAuthorized(await execResult(db, 'SELECT 1'));
  // An IGNORE default is not a denial for SELECT itself.
  db._setAuthorizer(IGNORE, []);
  assert.equal(await execResult(db, 'SELECT 1'), null);
  db._setAuthorizer(null);
  assert.equal(await execResult(db, 'SELECT * FROM t'), null);
  await closeDatabase(db);
});

test('rules are tried in order and the first match wins', async () => {
  const db = await openDatabase();
  await call(db, 'exec', 'CREATE TABLE secret(pin); CREATE TABLE open(x)');
  db._setAuthorizer(DENY, [
    [tarnwick.READ, DENY, 'secret', null, null, null],
    [tarnwick.READ, OK, null, null, null, null],
    [tarnwick.SELECT, OK, null, null, null, null],
  ]);
  assertNotAuthorized(await execResult(db, 'SELECT pin FROM secret'), 'access to secret.pin is prohibited');
  assert.equal(await execResult(db, 'SELECT x FROM open'), null);
  // Anything the rules do not name falls to the default.
  assertNotAuthorized(await execResult(db, 'INSERT INTO open VALUES (1)'));

  // The same rules the other way round: the allow-all read rule matches first.
  db._setAuthorizer(DENY, [
    [tarnwick.READ, OK, null, null, null, null],
    [tarnwick.READ, DENY, 'secret', null, null, null],
    [tarnwick.SELECT, OK, null, null, null, null],
  ]);
  assert.equal(await execResult(db, 'SELECT pin FROM secret'), null);
  await closeDatabase(db);
});

test('match fields compare exact bytes; a named field never matches an absent argument', async () => {
  const db = await openDatabase();
  await call(db, 'exec', 'CREATE TABLE t(x)');
  // SQLite passes no database name for SQLITE_SELECT: a rule naming "main" skips it.
  db._setAuthorizer(OK, [[tarnwick.SELECT, DENY, null, null, 'main', null]]);
  assert.equal(await execResult(db, 'SELECT 1'), null);
  // For SQLITE_READ it passes "main".
  db._setAuthorizer(OK, [[tarnwick.READ, DENY, null, null, 'main', null]]);
  assertNotAuthorized(await execResult(db, 'SELECT x FROM t'), 'access to t.x is prohibited');
  // Case, length and embedded NUL bytes all count: none of these is "main".
  for (const name of ['MAIN', 'mai', 'main ', 'main\0']) {
    db._setAuthorizer(OK, [[tarnwick.READ, DENY, null, null, name, null]]);
    assert.equal(await execResult(db, 'SELECT x FROM t'), null, JSON.stringify(name));
  }
  await closeDatabase(db);
});

test('the trigger field matches statements run by that trigger only', async () => {
  const db = await openDatabase();
  await call(db, 'exec', `CREATE TABLE t(x); CREATE TABLE audit(x);
    CREATE TRIGGER log_insert AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.x); END`);
  db._setAuthorizer(OK, [[tarnwick.INSERT, DENY, 'audit', null, 'main', 'log_insert']]);
  assert.equal(await execResult(db, 'INSERT INTO audit VALUES (0)'), null);
  assertNotAuthorized(await execResult(db, 'INSERT INTO t VALUES (1)'), 'not authorized');
  await closeDatabase(db);
});

test('IGNORE on a column read yields NULL for it', async () => {
  const db = await openDatabase();
  await call(db, 'exec', `CREATE TABLE secret(pin, name); INSERT INTO secret VALUES (1234, 'a');
    CREATE TABLE seen(pin CHECK (pin IS NULL), name CHECK (name IS NOT NULL))`);
  const copy = 'INSERT INTO seen SELECT pin, name FROM secret';
  assert.equal((await execResult(db, copy)).code, 'SQLITE_CONSTRAINT_CHECK');
  db._setAuthorizer(OK, [[tarnwick.READ, IGNORE, 'secret', 'pin', null, null]]);
  assert.equal(await execResult(db, copy), null);
  await closeDatabase(db);
});

test('policy operations run in queue order', async () => {
  const db = await openDatabase();
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const results = [];
  db.exec('SELECT x FROM t', (err) => results.push(err));
  db._setAuthorizer(DENY, []);
  db.exec('SELECT x FROM t', (err) => results.push(err && err.code));
  db._setAuthorizer();
  db.exec('SELECT x FROM t', (err) => results.push(err));
  await call(db, 'wait');
  assert.deepEqual(results, [null, 'SQLITE_AUTH', null]);
  await closeDatabase(db);
});

test('clearing the policy keeps the attach gate, and clearing the gate keeps the policy', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'x.db');
  const db = await openDatabase();
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db._setAuthorizer(OK, [[tarnwick.READ, DENY, 't', null, null, null]]);
  db._setAttachGate(true, []);
  db._setAuthorizer(null);
  assert.equal(await execResult(db, 'SELECT x FROM t'), null);
  assertNotAuthorized(await execResult(db, `ATTACH '${file}' AS x`));
  assert.equal(await execResult(db, "ATTACH ':memory:' AS m"), null);
  assert.equal(fs.existsSync(file), false);

  db._setAuthorizer(OK, [[tarnwick.READ, DENY, 't', null, null, null]]);
  db._setAttachGate(false);
  assert.equal(await execResult(db, `ATTACH '${file}' AS x`), null);
  // With a database attached, SQLite names the schema in its message.
  assertNotAuthorized(await execResult(db, 'SELECT x FROM t'), 'access to main.t.x is prohibited');
  await closeDatabase(db);
});

test('policy operations on a closed connection report "Database is closed"', async () => {
  const db = await openDatabase();
  await closeDatabase(db);
  const error = new Promise((resolve) => db.once('error', resolve));
  assert.equal(db._setAuthorizer(DENY, []), db);
  const err = await error;
  assert.equal(err.message, 'SQLITE_MISUSE: Database is closed');
  assert.equal(err.errno, 21);
});
