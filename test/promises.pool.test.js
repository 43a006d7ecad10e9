'use strict';
// The read pool of the promise layer: open(file, { readers: N }) on a WAL database.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, runPinned } = require('./helpers.js');
const { Database, constants, open } = require('../lib/promises/index.js');

async function pool(t, readers = 3, file = path.join(tempDir(t), 'pool.db')) {
  const db = await open(file, { wal: true, readers });
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  // Which connection answers: side() says 'reader' on every connection but the
  // writer, where a function registered on the callback connection replaces it.
  db.function('side', () => 'reader');
  db.native.function('side', () => 'writer');
  await answeredBy(db);  // the first call of the text learns its route
  return db;
}

async function answeredBy(db) {
  return (await db.get('SELECT side() AS side')).side;
}

async function onWriter(db) {
  return (await answeredBy(db)) === 'writer';
}

// The files of this process's open descriptors whose name contains `part`.
function openFiles(part) {
  return fs.readdirSync('/proc/self/fd').map((fd) => {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      return '';
    }
  }).filter((file) => file.includes(part));
}

test('queries run on readers, writes and transactions on the writer; a read sees an awaited write', async (t) => {
  const db = await pool(t);
  assert.equal(db.readers, 3);
  // The first call of a text learns its route on the writer; later ones go to a reader.
  const text = 'SELECT side() AS side, 1 AS fresh';
  assert.equal((await db.get(text)).side, 'writer');
  assert.equal((await db.get(text)).side, 'reader');
  for (let i = 1; i <= 20; i++) {
    await db.run('INSERT INTO t(v) VALUES (?)', [`v${i}`]);
    assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: i });
  }
  const statement = await db.prepare('SELECT v FROM t WHERE id = ?');
  assert.deepEqual(await Promise.all([1, 2, 3].map((id) => statement.get([id]))), [{ v: 'v1' }, { v: 'v2' }, { v: 'v3' }]);
  await db.transaction(async (tx) => {
    await tx.run('INSERT INTO t(v) VALUES (?)', ['in tx']);
    // Inside the transaction: the writer, which sees its own uncommitted row.
    assert.equal(await onWriter(tx), true);
    assert.deepEqual(await tx.get('SELECT count(*) AS n FROM t'), { n: 21 });
  });
  assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: 21 });
});

test('pinned to one CPU: the writer answers reads outside transactions; inside one the readers answer them with what was committed', { skip: process.platform !== 'linux' && 'CPU pinning through taskset is Linux only' }, (t) => {
  const result = runPinned(`
    const { open } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'promises', 'index.js'))});
    (async () => {
      const db = await open(${JSON.stringify(path.join(tempDir(t), 'pinned.db'))}, { wal: true, readers: 2 });
      await db.exec('CREATE TABLE t(v)');
      db.function('side', () => 'reader');
      db.native.function('side', () => 'writer');
      const text = 'SELECT side() AS side, count(*) AS n FROM t';
      const seen = [];
      for (let i = 0; i < 3; i++) seen.push(Object.values(await db.get(text)).join(':'));
      // Read from outside while a transaction holds the writer with a row not committed.
      let end;
      let inserted;
      const holding = new Promise((resolve) => { inserted = resolve; });
      const transaction = db.transaction(async (tx) => {
        await tx.run('INSERT INTO t VALUES (1)');
        await new Promise((resolve) => { end = resolve; inserted(); });
        seen.push(Object.values(await tx.get(text)).join(':'));
      });
      await holding;
      const outside = Object.values(await db.get(text)).join(':');
      end();
      await transaction;
      seen.splice(3, 0, outside);
      seen.push(Object.values(await db.get(text)).join(':'));
      await db.close();
      console.log(seen.join(' '));
    })().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'writer:0 writer:0 writer:0 reader:0 writer:1 writer:1');
});

test('statements that change the connection never go to a reader', async (t) => {
  const db = await pool(t);
  for (let i = 0; i < 3; i++) {
    // A raw BEGIN is refused on the writer, so it cannot reach a reader either.
    await assert.rejects(db.run('BEGIN'), { code: 'ERR_INVALID_ARG_VALUE', message: /use db\.transaction\(fn\)/ });
    await db.transaction((tx) => tx.run('INSERT INTO t(v) VALUES (?)', ['kept']));
    await db.run('PRAGMA cache_size = 1234');
  }
  assert.deepEqual(await db.get('SELECT count(*) AS n FROM t'), { n: 3 });
  assert.deepEqual(await db.get('PRAGMA cache_size'), { cache_size: 1234 });
});

test('functions and collations are registered on every connection', async (t) => {
  const db = await pool(t, 2);
  db.function('twice', (x) => x * 2);
  db.collation('backwards', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  for (const v of ['a', 'b', 'c']) await db.run('INSERT INTO t(v) VALUES (?)', [v]);
  for (let i = 0; i < 6; i++) {
    assert.deepEqual(await db.get('SELECT twice(21) AS x'), { x: 42 });
    assert.deepEqual(await db.all('SELECT v FROM t ORDER BY v COLLATE backwards'), [{ v: 'c' }, { v: 'b' }, { v: 'a' }]);
  }
});

test('setup runs on every connection of the pool', async (t) => {
  const db = await open(path.join(tempDir(t), 'setup.db'), { wal: true, readers: 2, setup: 'PRAGMA case_sensitive_like = ON' });
  t.after(() => db.close());
  db.function('side', () => 'reader');
  db.native.function('side', () => 'writer');
  const sides = [];
  for (let i = 0; i < 6; i++) {
    // The first call of the text answers on the writer, the others on readers.
    const row = await db.get("SELECT 'a' LIKE 'A' AS matches, side() AS side");
    assert.equal(row.matches, 0);
    sides.push(row.side);
  }
  assert.deepEqual(sides, ['writer', 'reader', 'reader', 'reader', 'reader', 'reader']);
  await assert.rejects(open(':memory:', { setup: 42 }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('a setup that fails on a reader fails the open and closes every connection of it', async (t) => {
  const dir = tempDir(t);
  // The writer can write user_version; the read-only readers cannot.
  for (const setup of ['PRAGMA user_version = 7', 'PRAGMA cache_size = -2000; PRAGMA user_version = 7']) {
    const file = path.join(dir, 'failing.db');
    const db = new Database(file, { wal: true, readers: 2, setup });
    const early = db.get('SELECT 1 AS one');
    const failure = { code: 'SQLITE_READONLY', message: /attempt to write a readonly database/ };
    await assert.rejects(db.ready, failure);
    await assert.rejects(early, failure);
    await assert.rejects(db.get('SELECT 1 AS one'), failure);
    assert.equal(db.isOpen, false);
    assert.equal(db.readers, 0);
    await db.close();
    assert.deepEqual(openFiles('failing.db'), []);
  }
});

test('in memory, or without WAL, a pool is one connection; readers is checked', async (t) => {
  const memory = await open(':memory:', { readers: 4 });
  t.after(() => memory.close());
  assert.equal(memory.readers, 0);
  const plain = await open(path.join(tempDir(t), 'plain.db'), { readers: 2 });
  t.after(() => plain.close());
  assert.equal(plain.readers, 0);
  await plain.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
  assert.deepEqual(await plain.all('SELECT x FROM t'), [{ x: 1 }]);
  await assert.rejects(open(':memory:', { readers: -1 }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  await assert.rejects(open(':memory:', { readers: '2' }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('close waits for reads in flight and closes the readers', async (t) => {
  const db = await pool(t, 2);
  await db.run('INSERT INTO t(v) VALUES (?)', ['x']);
  await db.get('SELECT v FROM t');
  const reads = Array.from({ length: 50 }, () => db.get('SELECT v FROM t'));
  await db.close();
  assert.deepEqual(await Promise.all(reads), Array(50).fill({ v: 'x' }));
  assert.equal(db.isOpen, false);
  await assert.rejects(db.get('SELECT v FROM t'), { code: 'ERR_INVALID_STATE' });
});

test('the route and effect of at most a bounded number of SQL texts are remembered', async (t) => {
  const db = await pool(t, 1);
  const { MAX_ROUTES } = require('../lib/promises/pool.js');
  const { kBase } = require('../lib/promises/queries.js');
  const routes = db[kBase].connection.pool.routes;
  for (let i = 0; i < MAX_ROUTES * 2; i++) await db.get(`SELECT ${i} AS n`);
  assert.equal(routes.size, MAX_ROUTES);
  // Texts only written (never prepared for a read) are remembered in the same bound.
  for (let i = 0; i < MAX_ROUTES * 2; i++) await db.run(`INSERT INTO t(v) VALUES (${i})`);
  assert.equal(routes.size, MAX_ROUTES);
  // A forgotten text is learnt again and answered right.
  assert.deepEqual(await db.get('SELECT 0 AS n'), { n: 0 });
  assert.deepEqual(await db.get('SELECT 0 AS n'), { n: 0 });
});

test('calls and a close issued while a WAL pool is opening all settle', async (t) => {
  const file = path.join(tempDir(t), 'opening.db');
  for (const readers of [0, 2]) {
    const db = new Database(file, { wal: true, readers });
    let opened = false;
    const calls = [db.ready.finally(() => { opened = true; })];
    // A call at every turn of the loop while the settings are applied.
    while (!opened && calls.length < 100) {
      calls.push(db.get('SELECT 1 AS one'));
      await new Promise((resolve) => setImmediate(resolve));
    }
    calls.push(db.close());
    const outcomes = await Promise.allSettled(calls);
    assert.ok(outcomes.every((o) => o.status === 'fulfilled'));
  }
});

// The answers of a pool's reads beside those of one connection: after `before`
// (the same on both), `sql` is asked five times through db[kind] (get by
// default) and five through a prepared statement, then `after` runs.
const ANSWERS = [
  {
    name: 'last_insert_rowid() after an insert',
    before: (db) => db.run('INSERT INTO t(v) VALUES (?)', ['new']),
    sql: 'SELECT last_insert_rowid() AS id',
  },
  {
    name: 'run() of a query after an insert (it answers the connection\'s counters)',
    before: (db) => db.run('INSERT INTO t(v) VALUES (?)', ['new']),
    sql: 'SELECT v FROM t',
    kind: 'run',
  },
  {
    name: 'changes() and total_changes() after an update',
    before: (db) => db.run("UPDATE t SET v = v || '!'"),
    sql: 'SELECT changes() AS c, total_changes() AS tc',
  },
  {
    name: 'a temp table shadowing a main table',
    before: (db) => db.exec("CREATE TEMP TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO temp.t(v) VALUES ('temp')"),
    sql: 'SELECT v FROM t ORDER BY id',
  },
  {
    name: 'a temp-only table',
    before: (db) => db.run('CREATE TEMPORARY TABLE scratch AS SELECT 7 AS x'),
    sql: 'SELECT x FROM scratch',
  },
  {
    name: 'a temp table made by a synchronous call',
    before: (db) => db.runSync('CREATE TEMP TABLE synced AS SELECT 5 AS x'),
    sql: 'SELECT x FROM synced',
  },
  {
    name: 'a temp view',
    before: (db) => db.exec('CREATE TEMP VIEW counted AS SELECT count(*) AS n FROM t'),
    sql: 'SELECT n FROM counted',
  },
  {
    name: 'an attached database',
    before: async (db, dir) => {
      const other = await open(path.join(dir, 'other.db'));
      await other.exec('CREATE TABLE IF NOT EXISTS o(x); DELETE FROM o; INSERT INTO o VALUES (42)');
      await other.close();
      await db.exec(`ATTACH '${path.join(dir, 'other.db')}' AS other`);
    },
    sql: 'SELECT x FROM o',
  },
  {
    name: 'PRAGMA case_sensitive_like on the writer',
    before: (db) => db.run('PRAGMA case_sensitive_like = ON'),
    sql: "SELECT 'abc' LIKE 'ABC' AS matches",
  },
  {
    name: 'a deserialized image',
    before: async (db) => {
      const image = await open(':memory:');
      await image.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES ('from the image')");
      const bytes = await image.serializeToBytes();
      await image.close();
      await db.deserialize(bytes);
    },
    sql: 'SELECT v FROM t ORDER BY id',
  },
];

test('reads on a pool answer as on one connection, whatever state the writer holds', async (t) => {
  for (const { name, before, sql, after, kind = 'get' } of ANSWERS) {
    const answers = [];
    for (const readers of [0, 2]) {
      const dir = tempDir(t);
      const db = await open(path.join(dir, 'answers.db'), { wal: true, readers });
      await db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES ('a'), ('b')");
      // The text is known before the state exists (its route was learnt already).
      await db[kind](sql).catch(() => {});
      await db[kind](sql).catch(() => {});
      await before(db, dir);
      const statement = await db.prepare(sql);
      const got = [];
      for (let i = 0; i < 5; i++) got.push(await db[kind](sql));
      for (let i = 0; i < 5; i++) got.push(await statement[kind]());
      answers.push(got);
      if (after !== undefined) await after(db);
      await db.close();
    }
    assert.deepEqual(answers[1], answers[0], name);
    assert.notDeepEqual(answers[0][0], undefined, name);
  }
});

test('once the writer\'s own state is gone, reads go to the readers again; some state keeps them off until close', async (t) => {
  const db = await pool(t, 2);
  const dir = tempDir(t);
  const passing = [
    ['CREATE TEMP TABLE scratch(x)', 'DROP TABLE scratch'],
    ['CREATE TEMP TRIGGER stamp AFTER INSERT ON t BEGIN SELECT 1; END', 'DROP TRIGGER stamp'],
    [`ATTACH '${path.join(dir, 'other.db')}' AS other`, 'DETACH other'],
  ];
  // Twice: the second time each text's effect is the one remembered from the first.
  for (const [make, undo] of [...passing, ...passing]) {
    assert.equal(await answeredBy(db), 'reader', make);
    await db.exec(make);
    assert.equal(await answeredBy(db), 'writer', make);
    await db.run('INSERT INTO t(v) VALUES (?)', ['meanwhile']);
    assert.equal(await answeredBy(db), 'writer', make);
    await db.exec(undo);
    await answeredBy(db);  // asks the writer, behind the undo
    assert.equal(await answeredBy(db), 'reader', undo);
  }
  // Raw transaction control is refused unrun (or rolled back), so it leaves no
  // transaction that reads would have to see.
  for (const script of ['BEGIN', 'SAVEPOINT outer', "BEGIN; INSERT INTO t(v) VALUES ('left open')"]) {
    await assert.rejects(db.exec(script), { code: 'ERR_INVALID_ARG_VALUE' }, script);
    assert.equal(db.inTransaction, false, script);
    await answeredBy(db);
    assert.equal(await answeredBy(db), 'reader', script);
  }
  await assert.rejects(db.run('BEGIN'), { code: 'ERR_INVALID_ARG_VALUE' });
  await answeredBy(db);
  assert.equal(await answeredBy(db), 'reader');
  // A transaction of the layer leaves nothing behind; a temp table made in it does.
  await db.transaction((tx) => tx.run("INSERT INTO t(v) VALUES ('tx')"));
  assert.equal(await answeredBy(db), 'reader');
  await db.transaction((tx) => tx.run('CREATE TEMP TABLE made_in_tx(x)'));
  await answeredBy(db);
  assert.equal(await answeredBy(db), 'writer');
  await db.run('DROP TABLE made_in_tx');
  await answeredBy(db);
  assert.equal(await answeredBy(db), 'reader');
  // Settings that change no answer leave the readers in use; others stop them until close.
  await db.exec('PRAGMA cache_size = -3000; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys');
  assert.equal(await answeredBy(db), 'reader');
  await db.run('PRAGMA reverse_unordered_selects = ON');
  await db.run('PRAGMA reverse_unordered_selects = OFF');
  await db.get('SELECT 1');
  for (let i = 0; i < 3; i++) assert.equal(await answeredBy(db), 'writer');
});

test('registrations made before the pool is open reach every reader', async (t) => {
  const file = path.join(tempDir(t), 'early.db');
  const setup = await open(file, { wal: true });
  await setup.exec("CREATE TABLE t(v); INSERT INTO t VALUES ('a'), ('b'), ('c'); CREATE TABLE secret(pin)");
  await setup.close();
  const db = new Database(file, { wal: true, readers: 2 });
  t.after(() => db.close());
  const token = new Int32Array(new SharedArrayBuffer(4));
  db.function('twice', (x) => x * 2);
  db.aggregate('joined', { start: '', step: (acc, v) => acc + v });
  db.collation('backwards', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  db.table('upto', { columns: ['n'], parameters: ['stop'], rows: function* (stop) { for (let n = 1; n <= stop; n++) yield [n]; } });
  db.progress(token);
  db.authorizer({ default: 'ok', rules: [{ action: constants.READ, arg1: 'secret', verdict: 'deny' }] });
  db.attachGate(true);
  await db.ready;
  assert.equal(db.readers, 2);
  for (let i = 0; i < 6; i++) {
    assert.deepEqual(await db.get('SELECT twice(21) AS x'), { x: 42 });
    assert.deepEqual(await db.get('SELECT joined(v) AS j FROM t'), { j: 'abc' });
    assert.deepEqual(await db.all('SELECT v FROM t ORDER BY v COLLATE backwards'), [{ v: 'c' }, { v: 'b' }, { v: 'a' }]);
    assert.deepEqual(await db.get('SELECT sum(n) AS s FROM upto(4)'), { s: 10 });
    await assert.rejects(db.get('SELECT pin FROM secret'), { code: 'SQLITE_AUTH' });
  }
  Atomics.store(token, 0, 1);
  const long = 'SELECT sum(n) AS s FROM upto(100000)';
  for (let i = 0; i < 4; i++) await assert.rejects(db.get(long), { code: 'SQLITE_INTERRUPT' });
  Atomics.store(token, 0, 0);
  await assert.rejects(db.exec("ATTACH '/tmp/elsewhere.db' AS other"), { code: 'SQLITE_AUTH' });
});

const ENDLESS = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) AS n FROM c';

// Without a working abort on the readers these would never end: a time limit.
test('an AbortSignal stops a read alone on a reader; the reads running beside it complete', { timeout: 30000 }, async (t) => {
  const db = await pool(t, 1);
  await db.get(ENDLESS, [], { signal: AbortSignal.timeout(10) }).catch(() => {});  // learns the route on the writer
  // Slow reads beside the endless one on the same reader, running when the abort comes.
  const slow = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000) SELECT count(*) AS n, side() AS side FROM c';
  await db.get(slow);
  for (const abortAfter of [0, 30, 100]) {
    const controller = new AbortController();
    const endless = db.get(ENDLESS, [], { signal: controller.signal });
    const beside = Array.from({ length: 3 }, () => db.get(slow));
    setTimeout(() => controller.abort(), abortAfter);
    await assert.rejects(endless, { name: 'AbortError', code: 'ABORT_ERR' });
    assert.deepEqual(await Promise.all(beside), Array(3).fill({ n: 1000000, side: 'reader' }));
  }
  assert.equal(await answeredBy(db), 'reader');
});

test('db.interrupt() reaches the readers', { timeout: 30000 }, async (t) => {
  const db = await pool(t, 2);
  await db.get(ENDLESS, [], { signal: AbortSignal.timeout(10) }).catch(() => {});  // learnt
  const running = [db.get(ENDLESS), db.get(ENDLESS)];
  const timer = setInterval(() => db.interrupt(), 20);
  t.after(() => clearInterval(timer));
  for (const result of await Promise.allSettled(running)) {
    assert.equal(result.status, 'rejected');
    assert.equal(result.reason.code, 'SQLITE_INTERRUPT');
  }
  clearInterval(timer);
  assert.equal(await answeredBy(db), 'reader');
});
