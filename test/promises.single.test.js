'use strict';
// One statement where one is expected, and raw transaction control refused: a
// second statement (not only whitespace and comments) or a BEGIN, COMMIT, ...
// given to run/get/all/iterate/prepare of db or tx is refused unrun and its
// statement finalized; exec runs scripts, but one cannot leave a transaction open
// or end the transaction of db.transaction() it runs in (savepoints run there).
const test = require('node:test');
const assert = require('node:assert/strict');
const { open } = require('../lib/promises/index.js');

async function withTable(t) {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t (v)');
  return db;
}

async function values(db) {
  return (await db.all('SELECT v FROM t ORDER BY rowid')).map((row) => row.v);
}

// Each asynchronous method of one statement, on `on` (a db or a tx) named `name`.
function methods(on, name) {
  return [
    [`${name}.run()`, (sql) => on.run(sql)],
    [`${name}.get()`, (sql) => on.get(sql)],
    [`${name}.all()`, (sql) => on.all(sql)],
    [`${name}.iterate()`, async (sql) => { for await (const row of on.iterate(sql)) assert.fail(row); }],
    [`${name}.prepare()`, (sql) => on.prepare(sql)],
  ];
}
const SYNC = [
  ['db.runSync()', (db, sql) => db.runSync(sql)],
  ['db.getSync()', (db, sql) => db.getSync(sql)],
  ['db.allSync()', (db, sql) => db.allSync(sql)],
  ['db.prepareSync()', (db, sql) => db.prepareSync(sql)],
];

const SCRIPT = "INSERT INTO t VALUES ('first'); INSERT INTO t VALUES ('second')";
const CONTROL = ['BEGIN', 'BEGIN IMMEDIATE', 'COMMIT', 'END', 'ROLLBACK', 'SAVEPOINT s', 'RELEASE s', '/* c */ begin'];

function multiple(where, on = 'db') {
  return {
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_VALUE',
    message: `${where}: The argument 'sql' has more than one statement (nothing ran; ` +
      `'INSERT INTO t VALUES ('second')' follows the first): run scripts with ${on}.exec()`,
  };
}

function control(where) {
  return {
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_VALUE',
    message: `${where}: The argument 'sql' controls a transaction (nothing ran): use db.transaction(fn), ` +
      "which keeps other callers' calls out of it",
  };
}

test('a second statement is refused by every method of db and tx; nothing runs; nothing leaks', async () => {
  const db = await open(':memory:');
  await db.exec('CREATE TABLE t (v)');
  for (const [where, call] of methods(db, 'db')) {
    await assert.rejects(call(SCRIPT), multiple(where), where);
    await assert.rejects(call(`${SCRIPT}  `), multiple(where), where);
  }
  for (const [where, call] of SYNC) assert.throws(() => call(db, SCRIPT), multiple(where), where);
  await db.transaction(async (tx) => {
    for (const [where, call] of methods(tx, 'tx')) await assert.rejects(call(SCRIPT), multiple(where, 'tx'), where);
  });
  assert.deepEqual(await values(db), []);
  // Whitespace, comments and empty statements after the one statement are fine.
  for (const tail of [';', ';  ', '; -- done', '; /* done */ ;', ' -- no semicolon', '/* unterminated']) {
    await db.run(`INSERT INTO t VALUES ('x')${tail}`);
  }
  assert.equal((await db.get("SELECT json_extract('{\"a\":\";\"}', '$.a') AS v; ")).v, ';');
  await db.run("CREATE TRIGGER tr AFTER INSERT ON t WHEN new.v = 'x' BEGIN SELECT 1; SELECT 2; END;");
  assert.equal((await values(db)).length, 6);
  // A refused statement was finalized natively: the close (which finalizes only
  // what the layer keeps) does not fail with SQLITE_BUSY.
  await db.close();
});

test('raw transaction statements are refused outside and inside db.transaction()', async (t) => {
  const db = await withTable(t);
  for (const sql of CONTROL) {
    for (const [where, call] of methods(db, 'db')) await assert.rejects(call(sql), control(where), `${where} ${sql}`);
    for (const [where, call] of SYNC) assert.throws(() => call(db, sql), control(where), `${where} ${sql}`);
  }
  assert.equal(db.inTransaction, false);
  await db.transaction(async (tx) => {
    await tx.run("INSERT INTO t VALUES ('kept')");
    for (const sql of CONTROL) {
      for (const [where, call] of methods(tx, 'tx')) await assert.rejects(call(sql), control(where), `${where} ${sql}`);
      await assert.rejects(db.run(sql), control('db.run()'));
    }
  });
  assert.deepEqual(await values(db), ['kept']);
  // EXPLAIN BEGIN only describes it.
  assert.ok((await db.all('EXPLAIN BEGIN')).length > 0);
});

test('exec: a script that leaves a transaction open is rolled back and refused; a whole one runs', async (t) => {
  const db = await withTable(t);
  const leftOpen = {
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_VALUE',
    message: "db.exec(): The argument 'sql' leaves a transaction open (it was rolled back): " +
      "use db.transaction(fn), which keeps other callers' calls out of it",
  };
  await assert.rejects(db.exec("BEGIN; INSERT INTO t VALUES ('lost')"), leftOpen);
  await assert.rejects(db.exec("SAVEPOINT s; INSERT INTO t VALUES ('lost')"), leftOpen);
  // A failing statement inside the script's transaction: its error, and the
  // transaction is not left open either.
  await assert.rejects(db.exec("BEGIN; INSERT INTO t VALUES ('lost'); INSERT INTO nowhere VALUES (1); COMMIT"),
    { code: 'SQLITE_ERROR', message: /no such table: nowhere/ });
  await db.exec('BEGIN; COMMIT');  // would fail inside a transaction left open
  await db.exec("BEGIN; INSERT INTO t VALUES ('whole'); COMMIT; BEGIN; INSERT INTO t VALUES ('undone'); ROLLBACK");
  await db.run("INSERT INTO t VALUES ('after')");
  assert.deepEqual(await values(db), ['whole', 'after']);
  // Inside db.transaction(), the script cannot end or nest the transaction itself.
  const inTx = (statement) => ({
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_VALUE',
    message: `tx.exec(): The argument 'sql' controls the transaction it runs in ('${statement}' did not run): ` +
      'a transaction of db.transaction() ends when its function settles',
  });
  const result = await db.transaction(async (tx) => {
    await assert.rejects(tx.exec("INSERT INTO t VALUES ('in tx'); COMMIT"), inTx('COMMIT'));
    await assert.rejects(db.exec('ROLLBACK'), { message: /^db\.exec\(\): .*'ROLLBACK' did not run/ });
    await assert.rejects(tx.exec('BEGIN'), inTx('BEGIN'));
    await assert.rejects(tx.exec('END TRANSACTION'), inTx('END TRANSACTION'));
    // Savepoints leave the transaction open: they run.
    await tx.exec("SAVEPOINT x; INSERT INTO t VALUES ('undone'); ROLLBACK TRANSACTION TO x; RELEASE x");
    await assert.rejects(tx.exec("SAVEPOINT y; INSERT INTO t VALUES ('undone too'); ROLLBACK"), inTx('ROLLBACK'));
    await tx.exec('ROLLBACK TO y; RELEASE y');
    return 'committed';
  });
  assert.equal(result, 'committed');
  assert.deepEqual(await values(db), ['whole', 'after', 'in tx']);
});

test('50 concurrent callers: raw BEGINs are refused, every acknowledged write is kept', async (t) => {
  const db = await withTable(t);
  const callers = [];
  for (let i = 0; i < 50; i++) {
    // What an ORM's own transaction sends through a shared connection.
    callers.push((async () => {
      await db.run('BEGIN');
      await db.run('INSERT INTO t VALUES (?)', [`orm ${i}`]);
      await db.run('COMMIT');
    })().then(() => 'committed', (err) => err.code));
    callers.push(db.exec(`BEGIN; INSERT INTO t VALUES ('script ${i}')`).then(() => 'committed', (err) => err.code));
    callers.push(db.run('INSERT INTO t VALUES (?)', [`plain ${i}`]).then(() => 'acknowledged'));
    callers.push(db.transaction(async (tx) => {
      await tx.run('INSERT INTO t VALUES (?)', [`tx ${i}`]);
      await tx.run('INSERT INTO t VALUES (?)', [`tx ${i} again`]);
    }).then(() => 'acknowledged'));
  }
  const outcomes = await Promise.all(callers);
  assert.equal(outcomes.filter((o) => o === 'acknowledged').length, 100);
  assert.equal(outcomes.filter((o) => o === 'ERR_INVALID_ARG_VALUE').length, 100);
  const kept = await values(db);
  assert.equal(kept.length, 150);
  for (let i = 0; i < 50; i++) {
    for (const v of [`plain ${i}`, `tx ${i}`, `tx ${i} again`]) assert.ok(kept.includes(v), v);
  }
  assert.equal(db.inTransaction, false);
  await db.exec('BEGIN; COMMIT');  // no transaction was left open
});
