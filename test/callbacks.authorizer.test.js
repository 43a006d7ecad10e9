'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, prepare, call, closeDatabase, runNode, LIB, closeAfter } = require('./helpers.js');

const { OK, DENY, IGNORE } = tarnwick;
// A rule allowing every action.
const ALL = { verdict: OK };

// Resolves with the error exec reported (null on success).
function execResult(db, sql) {
  return new Promise((resolve) => db.exec(sql, (err) => resolve(err)));
}

// Resolves with the error a statement method reported (null on success).
function statementResult(statement, method) {
  return new Promise((resolve) => statement[method]((err) => resolve(err)));
}

function assertNotAuthorized(err, text = 'not authorized') {
  assert.ok(err instanceof Error, 'expected an authorization error');
  assert.equal(err.message, `SQLITE_AUTH: ${text}`);
  assert.equal(err.errno, 23);
  assert.equal(err.code, 'SQLITE_AUTH');
}

// The native method under db.authorizer(), which hands it the policy as a decision
// constant and rule arrays: its own checks stand behind the friendly method's (whose
// misuse lib.database-extras.test.js covers), so a faulty array never reaches SQLite.
test('malformed policies throw their TypeError and queue nothing', (t) => {
  const NATIVE_ALL = [-1, OK, null, null, null, null];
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
    [[OK, [NATIVE_ALL, { length: 6 }]], shape(1)],
    [[OK, [['1', 0, null, null, null, null]]], numbers(0)],
    [[OK, [NATIVE_ALL, [1, undefined, null, null, null, null]]], numbers(1)],
    [[OK, [[1, 3, null, null, null, null]]], invalid(0)],
    [[OK, [[1, -1, null, null, null, null]]], invalid(0)],
    [[OK, [[1, NaN, null, null, null, null]]], invalid(0)],
    [[OK, [[1, 0.5, null, null, null, null]]], invalid(0)],
    [[OK, [[1, 0, 5, null, null, null]]], invalid(0)],
    [[OK, [[1, 0, null, null, null, {}]]], invalid(0)],
    [[OK, [[1, 0, null, Symbol('x'), null, null]]], invalid(0)],
    // The first faulty rule is reported, even when a later one is worse.
    [[OK, [NATIVE_ALL, [1, 9, null, null, null, null], 'not a rule']], invalid(1)],
    // A huge sparse array fails on its first hole, without reserving room for it.
    [[OK, new Array(2 ** 32 - 1)], shape(0)],
  ];
  // A connection still opening queues every operation: `queued` would show one.
  const db = closeAfter(t, new tarnwick.Database(':memory:'));
  cases.forEach(([args, message], i) => {
    assert.throws(() => db._setAuthorizer(...args), { name: 'TypeError', message }, `case ${i}`);
  });
  const throwing = [NATIVE_ALL];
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

test('default DENY with an allow-all rule allows everything; without it nothing runs', async (t) => {
  const db = await openDatabase(t);
  db.authorizer({ default: DENY, rules: [ALL] });
  assert.equal(await execResult(db,
    'CREATE TABLE t(x); INSERT INTO t VALUES (1); UPDATE t SET x = 2; SELECT * FROM t; DELETE FROM t'), null);
  db.authorizer({ default: DENY });
  assertNotAuthorized(await execResult(db, 'SELECT 1'));
  // An IGNORE default is not a denial for SELECT itself.
  db.authorizer({ default: IGNORE });
  assert.equal(await execResult(db, 'SELECT 1'), null);
  db.authorizer(null);
  assert.equal(await execResult(db, 'SELECT * FROM t'), null);
});

test('rules are tried in order and the first match wins', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE secret(pin); CREATE TABLE open(x)');
  db.authorizer({ default: DENY, rules: [
    { action: tarnwick.READ, verdict: DENY, arg1: 'secret' },
    { action: tarnwick.READ, verdict: OK },
    { action: tarnwick.SELECT, verdict: OK },
  ] });
  assertNotAuthorized(await execResult(db, 'SELECT pin FROM secret'), 'access to secret.pin is prohibited');
  assert.equal(await execResult(db, 'SELECT x FROM open'), null);
  // Anything the rules do not name falls to the default.
  assertNotAuthorized(await execResult(db, 'INSERT INTO open VALUES (1)'));

  // The same rules the other way round: the allow-all read rule matches first.
  db.authorizer({ default: DENY, rules: [
    { action: tarnwick.READ, verdict: OK },
    { action: tarnwick.READ, verdict: DENY, arg1: 'secret' },
    { action: tarnwick.SELECT, verdict: OK },
  ] });
  assert.equal(await execResult(db, 'SELECT pin FROM secret'), null);
});

test('match fields compare exact bytes; a named field never matches an absent argument', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  // SQLite passes no database name for SQLITE_SELECT: a rule naming "main" skips it.
  db.authorizer({ default: OK, rules: [{ action: tarnwick.SELECT, verdict: DENY, database: 'main' }] });
  assert.equal(await execResult(db, 'SELECT 1'), null);
  // For SQLITE_READ it passes "main".
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, database: 'main' }] });
  assertNotAuthorized(await execResult(db, 'SELECT x FROM t'), 'access to t.x is prohibited');
  // Case, length and embedded NUL bytes all count: none of these is "main".
  for (const name of ['MAIN', 'mai', 'main ', 'main\0']) {
    db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, database: name }] });
    assert.equal(await execResult(db, 'SELECT x FROM t'), null, JSON.stringify(name));
  }
});

test('the trigger field matches statements run by that trigger only', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', `CREATE TABLE t(x); CREATE TABLE audit(x);
    CREATE TRIGGER log_insert AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.x); END`);
  db.authorizer({ default: OK, rules: [{ action: tarnwick.INSERT, verdict: DENY, arg1: 'audit', database: 'main', trigger: 'log_insert' }] });
  assert.equal(await execResult(db, 'INSERT INTO audit VALUES (0)'), null);
  assertNotAuthorized(await execResult(db, 'INSERT INTO t VALUES (1)'), 'not authorized');
});

test('IGNORE on a column read yields NULL for it', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', "CREATE TABLE secret(pin, name); INSERT INTO secret VALUES (1234, 'a')");
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: IGNORE, arg1: 'secret', arg2: 'pin' }] });
  const statement = await prepare(db, 'SELECT pin, name FROM secret');
  assert.deepEqual(await call(statement, 'get'), { pin: null, name: 'a' });
  await call(statement, 'finalize');
});

// VACUUM attaches its work database with an ATTACH of its own: a skipped one left
// SQLite using a slot that was never filled (a crash, so it runs apart).
test('an IGNORE verdict for ATTACH refuses VACUUM and VACUUM INTO instead of crashing', (t) => {
  const dir = tempDir(t);
  const result = runNode(`
    const path = require('node:path');
    const { Database, IGNORE, OK, ATTACH } = require(${LIB});
    const policies = [[IGNORE, []], [OK, [{ action: ATTACH, verdict: IGNORE }]]];
    const outcomes = [];
    const db = new Database(path.join(${JSON.stringify(dir)}, 'v.db'));
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)');
    let n = 0;
    for (const [fallback, rules] of policies) {
      for (const sql of ['VACUUM', "VACUUM INTO '" + path.join(${JSON.stringify(dir)}, 'copy' + n++ + '.db') + "'"]) {
        db.authorizer({ default: fallback, rules });
        db.exec(sql, (err) => outcomes.push(err && err.code));
      }
    }
    db.authorizer(null);
    db.exec('SELECT 1', () => {
      const s = new (require(${LIB}).Statement)(db, 'SELECT count(*) AS n FROM t');
      s.get((err, row) => { outcomes.push(row.n); s.finalize(); db.close(() => console.log(JSON.stringify(outcomes))); });
    });`, [], { timeout: 30000 });
  assert.equal(result.status, 0, `signal ${result.signal}: ${result.stderr}`);
  assert.deepEqual(JSON.parse(result.stdout), ['SQLITE_AUTH', 'SQLITE_AUTH', 'SQLITE_AUTH', 'SQLITE_AUTH', 2]);
  assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('copy')), []);
});

// For these actions SQLite either goes ahead regardless (DELETE, CREATE VIRTUAL
// TABLE) or a skip reports success for work that did not happen (a COMMIT or
// ROLLBACK, a DETACH): IGNORE is applied as DENY. Elsewhere it keeps its meaning.
test('IGNORE verdicts that SQLite gives no safe meaning are applied as DENY', async (t) => {
  const cases = [
    [tarnwick.ATTACH, "ATTACH ':memory:' AS other", "SELECT count(*) AS n FROM pragma_database_list WHERE name = 'other'", 0],
    [tarnwick.DETACH, 'DETACH extra', "SELECT count(*) AS n FROM pragma_database_list WHERE name = 'extra'", 1],
    [tarnwick.TRANSACTION, 'BEGIN; INSERT INTO t VALUES (3); ROLLBACK', 'SELECT count(*) AS n FROM t', 2],
    [tarnwick.SAVEPOINT, 'SAVEPOINT s', 'SELECT count(*) AS n FROM t', 2],
    [tarnwick.DELETE, 'DELETE FROM t', 'SELECT count(*) AS n FROM t', 2],
    [tarnwick.CREATE_VTABLE, 'CREATE VIRTUAL TABLE v USING fts5(x)', "SELECT count(*) AS n FROM sqlite_schema WHERE name = 'v'", 0],
  ];
  for (const [action, sql, check, expected] of cases) {
    const db = await openDatabase(t);
    await call(db, 'exec', "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2); ATTACH ':memory:' AS extra");
    db.authorizer({ default: OK, rules: [{ action, verdict: IGNORE }] });
    const err = await execResult(db, sql);
    assert.equal(err && err.code, 'SQLITE_AUTH', sql);
    db.authorizer(null);
    const statement = await prepare(db, check);
    assert.deepEqual(await call(statement, 'get'), { n: expected }, sql);
    await call(statement, 'finalize');
    await closeDatabase(db);
  }
  // A skip stays a skip: an ignored INSERT succeeds and inserts nothing.
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.INSERT, verdict: IGNORE, arg1: 't' }] });
  assert.equal(await execResult(db, 'INSERT INTO t VALUES (1)'), null);
  db.authorizer(null);
  const statement = await prepare(db, 'SELECT count(*) AS n FROM t');
  assert.deepEqual(await call(statement, 'get'), { n: 0 });
  await call(statement, 'finalize');
});

// A NULL that an IGNORE verdict put in place of a value must never be stored:
// before, UPDATE wrote NULL over every pin, CREATE INDEX built an index that
// disagreed with its table, and VACUUM rewrote the pins as NULL. Inside SQL that
// SQLite compiles on its own (VACUUM's copy) any skipped part loses data.
test('statements that write are refused where an IGNORE verdict would replace or skip a value', async (t) => {
  const readIgnored = { action: tarnwick.READ, verdict: IGNORE, arg1: 'secrets', arg2: 'pin' };
  const prohibited = /^SQLITE_AUTH: access to (\w+\.)?secrets\.pin is prohibited$/;
  const cases = [
    [readIgnored, 'UPDATE secrets SET pin = pin', prohibited],
    [readIgnored, 'CREATE INDEX e ON secrets(pin + 0)', prohibited],
    [readIgnored, 'INSERT INTO copy SELECT pin FROM secrets', prohibited],
    [readIgnored, 'DELETE FROM secrets WHERE pin IS NULL', prohibited],
    [readIgnored, 'CREATE TABLE c AS SELECT pin FROM secrets', prohibited],
    [readIgnored, 'UPDATE secrets SET id = id RETURNING pin', prohibited],
    [readIgnored, 'VACUUM', prohibited],
    [{ action: tarnwick.FUNCTION, verdict: IGNORE, arg2: 'abs' }, 'INSERT INTO copy VALUES (abs(-7))',
      /^SQLITE_ERROR: not authorized to use function: abs$/],  // SQLite's code for a denied function
    [{ action: tarnwick.INSERT, verdict: IGNORE }, 'VACUUM', /^SQLITE_AUTH: not authorized$/],
  ];
  for (const [rule, sql, message] of cases) {
    const db = await openDatabase(t);
    await call(db, 'exec', 'CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); CREATE TABLE copy(x); INSERT INTO secrets(pin) VALUES (1234), (5678)');
    const early = await prepare(db, sql);  // re-prepares under the policy before it runs
    db.authorizer({ default: OK, rules: [rule] });
    const err = await execResult(db, sql);
    assert.match(err && err.message, message, sql);
    // VACUUM compiles its own SQL when it runs.
    if (sql !== 'VACUUM') await assert.rejects(prepare(db, sql), { message }, sql);
    assert.match((await statementResult(early, 'run')).message, message, sql);
    assert.throws(() => early.runSync(), { message }, sql);
    await call(early, 'finalize');
    db.authorizer(null);
    const check = await prepare(db, `SELECT (SELECT group_concat(pin) FROM secrets) AS pins,
      (SELECT count(*) FROM copy) AS copied, (SELECT count(*) FROM sqlite_schema) AS objects,
      (SELECT integrity_check FROM pragma_integrity_check) AS integrity`);
    assert.deepEqual(await call(check, 'get'), { pins: '1234,5678', copied: 0, objects: 2, integrity: 'ok' }, sql);
    await call(check, 'finalize');
    await closeDatabase(db);
  }
});

// Full-text and R*Tree tables keep their index in shadow tables, written by
// statements of their own. A skipped INSERT there (a default IGNORE) left an
// index that disagrees with its content, with success reported. R*Tree compiles
// those statements while the user's statement compiles, the first time the table
// is used on a connection: the connection below opens after the tables exist.
test('index upkeep of virtual tables fails with SQLITE_AUTH instead of skipping parts', async (t) => {
  const file = path.join(tempDir(t), 'vt.db');
  const setup = await openDatabase(t, file);
  await call(setup, 'exec', 'CREATE VIRTUAL TABLE ft USING fts5(x); CREATE VIRTUAL TABLE rt USING rtree(id, x0, x1)');
  await closeDatabase(setup);
  const shadows = ['ft_data', 'ft_idx', 'ft_content', 'ft_docsize', 'rt_node', 'rt_rowid', 'rt_parent'];
  const cases = [
    ["INSERT INTO ft VALUES ('hello world')", "SELECT (SELECT count(*) FROM ft_content) AS stored, (SELECT count(*) FROM ft WHERE ft MATCH 'hello') AS found"],
    ['INSERT INTO rt VALUES (1, 0, 5)', 'SELECT (SELECT count(*) FROM rt_rowid) AS stored, (SELECT count(*) FROM rt WHERE x0 < 3) AS found'],
  ];
  for (const [sql, check] of cases) {
    const db = await openDatabase(t, file);
    db.authorizer({ default: OK, rules: shadows.map((table) => ({ action: tarnwick.INSERT, verdict: IGNORE, arg1: table })) });
    const err = await execResult(db, sql);
    assert.equal(err && err.code, 'SQLITE_AUTH', sql);
    db.authorizer(null);
    const statement = await prepare(db, check);
    assert.deepEqual(await call(statement, 'get'), { stored: 0, found: 0 }, sql);
    await call(statement, 'finalize');
    await closeDatabase(db);
  }
  // Both indexes are sound and take rows once the policy is gone.
  const db = await openDatabase(t, file);
  await call(db, 'exec', "INSERT INTO ft VALUES ('hello again'); INSERT INTO ft(ft) VALUES ('integrity-check'); INSERT INTO rt VALUES (3, 0, 1)");
  const statement = await prepare(db, "SELECT rtreecheck('rt') AS rt, (SELECT count(*) FROM ft WHERE ft MATCH 'hello') AS ft");
  assert.deepEqual(await call(statement, 'get'), { rt: 'ok', ft: 1 });
  await call(statement, 'finalize');
});

test('statements that only read keep the NULL of an IGNORE verdict, also when re-prepared', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); INSERT INTO secrets(pin) VALUES (1234)');
  const early = await prepare(db, 'SELECT id, pin, abs(-2) AS a FROM secrets');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: IGNORE, arg1: 'secrets', arg2: 'pin' },
    { action: tarnwick.FUNCTION, verdict: IGNORE, arg2: 'abs' }] });
  assert.deepEqual(await call(early, 'get'), { id: 1, pin: null, a: null });
  assert.deepEqual(early.allSync(), [{ id: 1, pin: null, a: null }]);
  await call(early, 'finalize');
});

// sqlite_stat4 keeps sample index keys: ANALYZE must not copy values of a table
// whose reads are denied or ignored; it skips that table and analyzes the others.
test('ANALYZE leaves out tables whose reads the policy denies or ignores', async (t) => {
  const policies = [
    [OK, [{ action: tarnwick.READ, verdict: DENY, arg1: 'secrets' }]],
    [OK, [{ action: tarnwick.READ, verdict: IGNORE, arg1: 'secrets', arg2: 'pin', database: 'main' }]],
    // A rule for one column that allows it does not decide the others.
    [OK, [{ action: tarnwick.READ, verdict: OK, arg1: 'secrets', arg2: 'id' }, { action: tarnwick.READ, verdict: DENY, arg1: 'secrets' }]],
  ];
  for (const [fallback, rules] of policies) {
    for (const sql of ['ANALYZE', 'ANALYZE secrets', 'ANALYZE main.by_pin', 'PRAGMA optimize = 0x10002']) {
      const db = await openDatabase(t);
      await call(db, 'exec', `CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); CREATE INDEX by_pin ON secrets(pin);
        CREATE TABLE open(x); CREATE INDEX by_x ON open(x);
        INSERT INTO secrets(pin) VALUES (1234), (5678); INSERT INTO open VALUES (42), (43)`);
      db.authorizer({ default: fallback, rules });
      assert.equal(await execResult(db, sql), null, sql);
      db.authorizer(null);
      const stats = await prepare(db, `SELECT (SELECT group_concat(DISTINCT tbl) FROM sqlite_stat1) AS stat1,
        (SELECT group_concat(DISTINCT tbl) FROM sqlite_stat4) AS stat4`);
      const { stat1, stat4 } = await call(stats, 'get');
      await call(stats, 'finalize');
      assert.ok(stat4 === null || !stat4.includes('secrets'), `${sql}: ${stat4}`);
      assert.ok(stat1 === null || !stat1.includes('secrets'), `${sql}: ${stat1}`);
      if (sql === 'ANALYZE' || sql.startsWith('PRAGMA')) assert.equal(stat4, 'open', sql);
      await closeDatabase(db);
    }
  }
});

test('every change re-authorizes statements prepared before it', async (t) => {
  const file = path.join(tempDir(t), 'x.db');
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (1)');
  const read = await prepare(db, 'SELECT x FROM t');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, arg1: 't' }] });
  assertNotAuthorized(await statementResult(read, 'get'), 'access to t.x is prohibited');
  db.authorizer({ default: OK });
  assert.deepEqual(await call(read, 'get'), { x: 1 });

  // With a policy in place the authorizer is installed already; enabling the gate
  // must still re-authorize an ATTACH prepared while the gate was off.
  const attachFile = await prepare(db, `ATTACH '${file}' AS x`);
  db.attachGate([]);
  assertNotAuthorized(await statementResult(attachFile, 'run'));
  assert.equal(fs.existsSync(file), false);
  for (const statement of [read, attachFile]) await call(statement, 'finalize');
});

test('a close that fails keeps the policy and the attach gate', async (t) => {
  const file = path.join(tempDir(t), 'x.db');
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, arg1: 't' }] });
  db.attachGate([]);
  const open = await prepare(db, 'SELECT 1');
  const busy = await new Promise((resolve) => db.close(resolve));
  assert.equal(busy.code, 'SQLITE_BUSY');
  assert.equal(db.open, true);
  assertNotAuthorized(await execResult(db, `ATTACH '${file}' AS x`));
  assertNotAuthorized(await execResult(db, 'SELECT x FROM t'), 'access to t.x is prohibited');
  assert.equal(fs.existsSync(file), false);
  await call(open, 'finalize');
});

// Statements prepare on several workers at once (preparation is not exclusive) while
// the JavaScript thread keeps replacing the policy; statements prepared earlier
// re-prepare on their next step because each replacement expires them. Every
// preparation must see exactly the policy queued before it. Run under ASan, a policy
// freed while still read would show here.
test('policies replaced while statements prepare on several workers', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE a(x); CREATE TABLE b(x); INSERT INTO a VALUES (1); INSERT INTO b VALUES (2)');
  const denying = (table) => [
    { action: tarnwick.READ, verdict: DENY, arg1: table, arg2: 'x', database: 'main' },
    { action: tarnwick.READ, verdict: OK },
    { action: tarnwick.SELECT, verdict: OK },
  ];
  const standing = await Promise.all(['a', 'b', 'a', 'b'].map((table) => prepare(db, `SELECT x FROM ${table}`)));
  const preparations = [];
  const steps = [];
  for (let round = 0; round < 150; round++) {
    const denied = round % 2 === 0 ? 'a' : 'b';
    db.authorizer({ default: round % 3 === 0 ? DENY : OK, rules: denying(denied) });
    for (let k = 0; k < 8; k++) {
      const table = k % 2 === 0 ? 'a' : 'b';
      preparations.push(prepare(db, `SELECT x FROM ${table}`).then(
        (statement) => new Promise((resolve) => statement.finalize(() => resolve([round, table, null]))),
        (err) => [round, table, err.message]));
    }
    for (const statement of standing) steps.push(statementResult(statement, 'get'));
  }
  for (const [round, table, message] of await Promise.all(preparations)) {
    const denied = round % 2 === 0 ? 'a' : 'b';
    assert.equal(message, table === denied ? `SQLITE_AUTH: access to ${table}.x is prohibited` : null,
      `round ${round}, table ${table}`);
  }
  for (const err of await Promise.all(steps)) {
    if (err !== null) assert.match(err.message, /^SQLITE_AUTH: access to [ab]\.x is prohibited$/);
  }
  for (const statement of standing) await call(statement, 'finalize');
});

test('policy operations run in queue order', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const results = [];
  db.exec('SELECT x FROM t', (err) => results.push(err));
  db.authorizer({ default: DENY });
  db.exec('SELECT x FROM t', (err) => results.push(err && err.code));
  db.authorizer(null);
  db.exec('SELECT x FROM t', (err) => results.push(err));
  await call(db, 'wait');
  assert.deepEqual(results, [null, 'SQLITE_AUTH', null]);
});

test('clearing the policy keeps the attach gate, and clearing the gate keeps the policy', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'x.db');
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, arg1: 't' }] });
  db.attachGate([]);
  db.authorizer(null);
  assert.equal(await execResult(db, 'SELECT x FROM t'), null);
  assertNotAuthorized(await execResult(db, `ATTACH '${file}' AS x`));
  assert.equal(await execResult(db, "ATTACH ':memory:' AS m"), null);
  assert.equal(fs.existsSync(file), false);

  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, arg1: 't' }] });
  db.attachGate(false);
  assert.equal(await execResult(db, `ATTACH '${file}' AS x`), null);
  // With a database attached, SQLite names the schema in its message.
  assertNotAuthorized(await execResult(db, 'SELECT x FROM t'), 'access to main.t.x is prohibited');
});

test('policy operations on a closed connection report "Database is closed"', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  const error = new Promise((resolve) => db.once('error', resolve));
  assert.equal(db.authorizer({ default: DENY }), db);
  const err = await error;
  assert.equal(err.message, 'SQLITE_MISUSE: Database is closed');
  assert.equal(err.errno, 21);
});

// Rules match names. A table renamed (or a column) left the rules that name it
// behind, and under an allow-list a table renamed into a granted name gained that
// grant: both are refused, while tables no rule concerns can still be altered.
test('renaming a table or a column that a rule protects is refused', async (t) => {
  const readDenied = { action: tarnwick.READ, verdict: DENY, arg1: 'secrets' };
  const allowList = [{ action: tarnwick.READ, verdict: OK, arg1: 'pub' }, { action: tarnwick.SELECT, verdict: OK },
    { action: tarnwick.ALTER_TABLE, verdict: OK }, { action: tarnwick.DROP_TABLE, verdict: OK },
    { action: tarnwick.DELETE, verdict: OK }, { action: tarnwick.UPDATE, verdict: OK, arg1: 'sqlite_master' },
    { action: tarnwick.READ, verdict: OK, arg1: 'sqlite_master' }, { action: tarnwick.FUNCTION, verdict: OK },
    { action: tarnwick.INSERT, verdict: OK, arg1: 'sqlite_master' }];
  const cases = [
    // [default, rules, setup run without the policy, refused SQL, SQL that still runs]
    [OK, [readDenied], '', 'ALTER TABLE secrets RENAME TO loot', 'ALTER TABLE pub RENAME TO pub2'],
    [OK, [{ action: tarnwick.READ, verdict: IGNORE, arg1: 'secrets' }], '', 'ALTER TABLE secrets RENAME TO loot', 'ALTER TABLE pub ADD COLUMN w'],
    [OK, [{ action: tarnwick.INSERT, verdict: DENY, arg1: 'secrets' }], '', 'ALTER TABLE secrets RENAME TO loot', null],
    [OK, [{ action: tarnwick.READ, verdict: DENY, arg1: 'secrets', arg2: 'pin' }], '', 'ALTER TABLE secrets RENAME COLUMN pin TO p', null],
    // A column rule for every table protects that column wherever it is.
    [OK, [{ action: tarnwick.READ, verdict: DENY, arg2: 'pin' }], '', 'ALTER TABLE secrets RENAME COLUMN pin TO p', null],
    [OK, [{ action: tarnwick.UPDATE, verdict: DENY, arg2: 'pin' }], '', 'ALTER TABLE secrets RENAME COLUMN pin TO p', null],
    // A rule for another database leaves main's tables alone.
    [OK, [{ action: tarnwick.READ, verdict: DENY, arg1: 'secrets', database: 'aux' }], '', null,
      'ALTER TABLE secrets RENAME TO loot; ALTER TABLE loot RENAME TO secrets'],
    // An allow-list: pub is granted by its name, so secrets may not take it over,
    // and pub may not be renamed away.
    [DENY, allowList, 'DROP TABLE pub', 'ALTER TABLE secrets RENAME TO pub', null],
    [DENY, allowList, '', 'ALTER TABLE pub RENAME TO pub2', null],
  ];
  for (const [fallback, rules, setup, refused, allowed] of cases) {
    const db = await openDatabase(t);
    await call(db, 'exec', `CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); INSERT INTO secrets(pin) VALUES (1234);
      CREATE TABLE pub(v); ${setup}`);
    db.authorizer({ default: fallback, rules });
    if (refused) assertNotAuthorized(await execResult(db, refused));
    if (allowed) assert.equal(await execResult(db, allowed), null, allowed);
    db.authorizer(null);
    const check = await prepare(db, 'SELECT pin FROM secrets');
    assert.deepEqual(await call(check, 'get'), { pin: 1234 }, refused);
    await call(check, 'finalize');
    await closeDatabase(db);
  }
});

// PRAGMA writable_schema let an UPDATE of sqlite_schema rename a table past every
// rule. The connection is defensive while a policy is installed, and gets back the
// setting it had (or that db.dbConfig() asked for meanwhile) when the policy goes.
test('a policy makes the connection defensive: sqlite_schema cannot be edited', async (t) => {
  const defensive = (db, value) => db.dbConfig(tarnwick.DBCONFIG_DEFENSIVE, value);
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); INSERT INTO secrets(pin) VALUES (1234)');
  db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict: DENY, arg1: 'secrets' }, { action: tarnwick.ALTER_TABLE, verdict: DENY }] });
  assert.equal(await defensive(db), true);
  const err = await execResult(db, `PRAGMA writable_schema = ON;
    UPDATE sqlite_schema SET name = 'loot', tbl_name = 'loot', sql = 'CREATE TABLE loot(id INTEGER PRIMARY KEY, pin)' WHERE name = 'secrets';
    PRAGMA writable_schema = RESET`);
  assert.equal(err && err.message, 'SQLITE_ERROR: table sqlite_master may not be modified');
  assertNotAuthorized(await execResult(db, 'SELECT pin FROM secrets'), 'access to secrets.pin is prohibited');
  // Asked for while the policy is installed: it stays on, and is what comes back after.
  assert.equal(await defensive(db, false), true);
  assert.equal(await defensive(db), true);
  db.authorizer({ default: OK });  // a replacement keeps it on
  assert.equal(await defensive(db), true);
  db.authorizer(null);
  assert.equal(await defensive(db), false);
  // A connection that was defensive before stays so.
  await defensive(db, true);
  db.authorizer({ default: OK });
  db.authorizer(null);
  assert.equal(await defensive(db), true);
  const check = await prepare(db, "SELECT name FROM sqlite_schema WHERE type = 'table'");
  assert.deepEqual(await call(check, 'all'), [{ name: 'secrets' }]);
  await call(check, 'finalize');
});

// PRAGMA foreign_key_check looks up parent keys without asking the authorizer: with
// a child table of candidates, the rows it did not report were the secrets. It is
// refused while some read is restricted. Enforcing a foreign key asks for the read
// of the parent column, so the insert fails when that read is denied or ignored (an
// ignored read in a statement that writes is refused).
test('foreign-key checks cannot read a protected table', async (t) => {
  const setup = `CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin UNIQUE); INSERT INTO secrets(pin) VALUES (1234);
    CREATE TABLE probe(x REFERENCES secrets(pin)); INSERT INTO probe VALUES (1234), (5)`;
  const checks = ['PRAGMA foreign_key_check', 'PRAGMA main.foreign_key_check(probe)', 'PRAGMA FOREIGN_KEY_CHECK',
    'SELECT * FROM pragma_foreign_key_check', "SELECT * FROM pragma_foreign_key_check('probe')"];
  const restricting = [
    [OK, [{ action: tarnwick.READ, verdict: DENY, arg1: 'secrets' }]],
    [OK, [{ action: tarnwick.READ, verdict: IGNORE, arg1: 'secrets', arg2: 'pin' }]],
    // A default that reaches reads counts too.
    [IGNORE, [{ action: tarnwick.SELECT, verdict: OK }, { action: tarnwick.PRAGMA, verdict: OK }]],
  ];
  for (const [fallback, rules] of restricting) {
    const db = await openDatabase(t);
    await call(db, 'exec', setup);
    db.authorizer({ default: fallback, rules });
    for (const sql of checks) assertNotAuthorized(await execResult(db, sql));
    await closeDatabase(db);
  }
  // A policy that restricts no read leaves the check working (an allow-all rule
  // for reads hides the default behind it).
  const db = await openDatabase(t);
  await call(db, 'exec', `${setup}; PRAGMA foreign_keys = ON`);
  for (const [fallback, rules] of [[OK, [{ action: tarnwick.INSERT, verdict: DENY, arg1: 'secrets' }]], [DENY, [ALL]]]) {
    db.authorizer({ default: fallback, rules });
    const statement = await prepare(db, 'SELECT rowid AS r FROM pragma_foreign_key_check');
    assert.deepEqual(await call(statement, 'all'), [{ r: 2 }]);
    await call(statement, 'finalize');
  }
  for (const verdict of [DENY, IGNORE]) {
    db.authorizer({ default: OK, rules: [{ action: tarnwick.READ, verdict, arg1: 'secrets' }] });
    for (const x of [1234, 7]) {
      assertNotAuthorized(await execResult(db, `INSERT INTO probe VALUES (${x})`), 'access to secrets.pin is prohibited');
    }
  }
});
