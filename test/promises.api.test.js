'use strict';
// The promise layer: open/close, the calling convention, parameters, prepared
// statements, iteration and transactions.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir } = require('./helpers.js');
const { open, Database, Statement } = require('../lib/promises/index.js');

require('node:v8').setFlagsFromString('--expose-gc');

async function withTable(t, rows = 0) {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)');
  for (let i = 1; i <= rows; i++) await db.run('INSERT INTO t(v) VALUES (?)', `v${i}`);
  return db;
}

test('open: options map to the connection; close is idempotent and finalizes statements', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'a.db');
  await assert.rejects(open(file, { readOnly: true }), { code: 'SQLITE_CANTOPEN' });
  const db = await open(file, { wal: true, foreignKeys: true, busyTimeout: 50, integers: 'bigint' });
  t.after(() => db.close());
  assert.equal(db.isOpen, true);
  assert.equal(db.native.integerMode, 'bigint');
  assert.deepEqual(await db.get('PRAGMA journal_mode'), { journal_mode: 'wal' });
  assert.deepEqual(await db.get('PRAGMA foreign_keys'), { foreign_keys: 1n });
  await db.exec('CREATE TABLE t(x)');
  const stmt = await db.prepare('SELECT * FROM t');
  await db.get('SELECT count(*) FROM t');  // a cached statement as well
  await db.close();
  assert.equal(stmt.finalized, true);
  assert.equal(db.isOpen, false);
  await db.close();
  const ro = await open(file, { readOnly: true });
  t.after(() => ro.close());
  await assert.rejects(ro.run('INSERT INTO t VALUES (1)'), { code: 'SQLITE_READONLY' });
  await ro.close();
  await assert.rejects(open(':memory:', { wal: true }), { code: 'ERR_INVALID_STATE', message: /WAL/ });
});

test('open: memory and uri options; await using closes', async (t) => {
  const dir = tempDir(t);
  const fs = require('node:fs');
  let kept;
  {
    // What `await using` does (Node.js 22 cannot parse the syntax).
    const db = await open(path.join(dir, 'never-created.db'), { memory: true });
    try {
      kept = db;
      await db.exec('CREATE TABLE t(x)');
      assert.equal(db.inTransaction, false);
      await db.transaction(async () => assert.equal(db.inTransaction, true));
    } finally {
      await db[Symbol.asyncDispose]();
    }
  }
  assert.equal(kept.isOpen, false);
  assert.equal(fs.existsSync(path.join(dir, 'never-created.db')), false);
  const shared = await open(`file:${path.join(dir, 'u.db')}?cache=private`, { uri: true });
  t.after(() => shared.close());
  await shared.exec('CREATE TABLE u(x)');
  assert.equal(fs.existsSync(path.join(dir, 'u.db')), true);
  await assert.rejects(open(`file:${path.join(dir, 'u.db')}?mode=ro`, { uri: true }).then((db) => {
    t.after(() => db.close());
    return db.run('INSERT INTO u VALUES (1)');
  }), { code: 'SQLITE_READONLY' });
});

test('open: misuse is refused with codes, naming the nearest option', async () => {
  const cases = [
    [[42], 'ERR_INVALID_ARG_TYPE', /"filename"/],
    [[':memory:', 'x'], 'ERR_INVALID_ARG_TYPE', /"options"/],
    [[':memory:', { readonly: true }], 'ERR_INVALID_ARG_VALUE', /did you mean 'readOnly'/],
    [[':memory:', { integers: 'bigints' }], 'ERR_INVALID_ARG_VALUE', /did you mean 'bigint'/],
    [[':memory:', { busyTimeout: -1 }], 'ERR_OUT_OF_RANGE', 'open(): The value of "options.busyTimeout" is out of range. It must be an integer from 0 to 2147483647 (milliseconds). Received -1'],
    [[':memory:', { wal: 1 }], 'ERR_INVALID_ARG_TYPE', /options.wal/],
    [[':memory:', { readOnly: true, create: true }], 'ERR_INVALID_ARG_VALUE', /create/],
  ];
  for (const [args, code, message] of cases) {
    await assert.rejects(open(...args), { code, message }, JSON.stringify(args));
    if (args[0] === 42) assert.throws(() => new Database(...args), { code });
  }
});

test('run, get, all, exec: one calling convention and its results', async (t) => {
  const db = await withTable(t);
  assert.deepEqual(await db.run('INSERT INTO t(v) VALUES (?)', 'a'), { changes: 1, lastInsertRowid: 1 });
  assert.deepEqual(await db.run('INSERT INTO t(v) VALUES (?)', ['b']), { changes: 1, lastInsertRowid: 2 });
  assert.deepEqual(await db.run('UPDATE t SET v = v || ?', ['!']), { changes: 2, lastInsertRowid: 2 });
  assert.deepEqual(await db.get('SELECT v FROM t ORDER BY id'), { v: 'a!' });
  // get answers the first row every time: the statement is reset after its step
  assert.deepEqual(await db.get('SELECT v FROM t ORDER BY id'), { v: 'a!' });
  assert.equal(await db.get('SELECT v FROM t WHERE id = ?', 99), undefined);
  assert.deepEqual(await db.all('SELECT id, v FROM t ORDER BY id', null, { rowMode: 'array' }), [[1, 'a!'], [2, 'b!']]);
  assert.deepEqual(await db.all('SELECT v FROM t WHERE id > ?', 5), []);
  assert.equal(await db.exec('INSERT INTO t(v) VALUES (1); INSERT INTO t(v) VALUES (2)'), undefined);
  await assert.rejects(db.exec('SELEC 1'), { code: 'SQLITE_ERROR', errno: 1 });
  await assert.rejects(db.run('INSERT INTO t(id) VALUES (1)'), { code: 'SQLITE_CONSTRAINT_PRIMARYKEY', primaryCode: 'SQLITE_CONSTRAINT' });
  // RETURNING leaves no write transaction open behind run()
  await db.run('INSERT INTO t(v) VALUES (?) RETURNING id', 'r');
  await db.exec('BEGIN; COMMIT');
});

test('run in number mode past 2^53: the row is committed, the call rejects with a RangeError, the next call runs', async (t) => {
  const db = await withTable(t);
  const unsafe = 2n ** 53n + 1n;
  const stmt = await db.prepare('INSERT INTO t(id, v) VALUES (?, ?)');
  for (const call of [() => db.run('INSERT INTO t(id, v) VALUES (?, ?)', [unsafe, 'a']), () => stmt.run([unsafe + 1n, 'b'])]) {
    await assert.rejects(call(), (err) => {
      assert.ok(err instanceof RangeError);
      assert.equal(err.code, 'ERR_OUT_OF_RANGE');
      assert.match(err.message, /^The last insert rowid 9007199254740993 is outside the range of safe integers|^The last insert rowid 9007199254740994/);
      return true;
    });
  }
  assert.deepEqual(await db.all('SELECT v FROM t ORDER BY v'), [{ v: 'a' }, { v: 'b' }]);
  assert.deepEqual(await db.run('INSERT INTO t(id, v) VALUES (1, ?)', ['c']), { changes: 1, lastInsertRowid: 1 });
});

test('positional arrays bind their values by position, whatever their length and the kinds of their values', async (t) => {
  const db = await withTable(t);
  const blob = Buffer.from([1, 2]);
  const cases = [
    [1], ['a'], [2n], [null], [blob],
    [1, 'a'], ['a', 2n], [null, 1], [1, null], [blob, 'b'], ['b', blob],
    [1, 'a', 3n], [1, 'a', null], [1.5, 'a', 'b', 4], [[1], 2],
  ];
  for (const params of cases) {
    const sql = `SELECT ${params.map(() => '?').join(', ')}`;
    if (params.some(Array.isArray)) {
      await assert.rejects(db.get(sql, params), { name: 'TypeError' }, 'an array is no value');
      continue;
    }
    const row = await db.get(sql, params, { rowMode: 'array' });
    const want = params.map((p) => (typeof p === 'bigint' ? Number(p) : p));
    assert.deepEqual(row, want, String(params));
    assert.deepEqual(await db.all(sql, params, { rowMode: 'array' }), [want]);
  }
  const insert = await db.prepare('INSERT INTO t(id, v) VALUES (?, ?)');
  assert.deepEqual(await insert.run([10, 'x']), { changes: 1, lastInsertRowid: 10 });
  assert.deepEqual(await insert.run([11n, null]), { changes: 1, lastInsertRowid: 11 });
  assert.deepEqual(await db.all('SELECT id, v FROM t WHERE id >= 10 ORDER BY id'), [{ id: 10, v: 'x' }, { id: 11, v: null }]);
});

test('named parameters: bare names map through the statement, prefixed names pass', async (t) => {
  const db = await withTable(t);
  const cases = [
    ['SELECT $a AS x', { a: 1 }, 1],
    ['SELECT :a AS x', { a: 2 }, 2],
    ['SELECT @a AS x', { a: 3 }, 3],
    ['SELECT $a AS x', { $a: 4 }, 4],
    ['SELECT ?1 AS x', [5], 5],
    ['SELECT ? AS x', 6, 6],
    ['SELECT ? AS x', Buffer.from('z'), Buffer.from('z')],
    ['SELECT :a + :b AS x', { a: 1, b: 6 }, 7],
  ];
  for (const [sql, params, x] of cases) {
    assert.deepEqual(await db.get(sql, params), { x }, sql);
  }
  const misuse = [
    ['SELECT $a', { b: 1 }, /unknown parameter 'b'/],
    ['SELECT $abc', { abd: 1 }, /did you mean 'abc'/],
    ['SELECT $a, :a', { a: 1 }, /more than one parameter/],
    ['SELECT $a, $b', { a: 1 }, /no value for parameter '\$b'/],
    ['SELECT $a', { a: 1, $a: 2 }, /twice/],
    ['SELECT ?', { a: 1 }, /no named parameters/],
  ];
  for (const [sql, params, message] of misuse) {
    await assert.rejects(db.get(sql, params), { code: 'ERR_INVALID_ARG_VALUE', message }, sql);
  }
  await assert.rejects(db.get('SELECT ?', [{}]), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  await assert.rejects(db.get('SELECT ?, ?', [1]), { code: 'SQLITE_RANGE' });
});

test('call misuse rejects with a code and never throws synchronously', async (t) => {
  const db = await withTable(t);
  const cases = [
    [() => db.all(1), 'ERR_INVALID_ARG_TYPE', 'db.all(): The "sql" argument must be of type string. Received type number (1)'],
    [() => db.all('SELECT 1', [], 'x'), 'ERR_INVALID_ARG_TYPE', /"options"/],
    [() => db.all('SELECT 1', [], { rowmode: 'array' }), 'ERR_INVALID_ARG_VALUE', /did you mean 'rowMode'/],
    [() => db.all('SELECT 1', [], { rowMode: 'arrays' }), 'ERR_INVALID_ARG_VALUE', /did you mean 'array'/],
    [() => db.run('SELECT 1', [], { rowMode: 'array' }), 'ERR_INVALID_ARG_VALUE', /unknown option 'rowMode'/],
    [() => db.get('SELECT 1', [], { signal: {} }), 'ERR_INVALID_ARG_TYPE',
      'db.get(): The "options.signal" property must be an instance of AbortSignal. Received an instance of Object'],
    [() => db.transaction('x'), 'ERR_INVALID_ARG_TYPE', /"fn"/],
    [() => db.transaction(async () => {}, { mode: 'immediat' }), 'ERR_INVALID_ARG_VALUE', /did you mean 'immediate'/],
    [() => db.prepare(null), 'ERR_INVALID_ARG_TYPE', /"sql"/],
    // Values one by one, as the callback API takes them: the message shows the array.
    [() => db.run('INSERT INTO t(v) VALUES (?)', 1, 'a'), 'ERR_INVALID_ARG_TYPE',
      /^db\.run\(\): The "options" argument must be of type object \(to bind several values, pass them as one array: db\.run\(sql, \[value1, value2\]\)\)\. Received type string \('a'\)$/],
    [() => db.get('SELECT ?, ?', 1, 2), 'ERR_INVALID_ARG_TYPE', /pass them as one array: db\.get\(sql, \[value1, value2\]\)\)\. Received type number \(2\)$/],
    [async () => (await db.prepare('SELECT ?, ?')).all(1, Buffer.from('x')), 'ERR_INVALID_ARG_TYPE',
      /^stmt\.all\(\): .* pass them as one array: stmt\.all\(\[value1, value2\]\)\)\. Received an instance of Buffer$/],
  ];
  for (const [call, code, message] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); });
    await assert.rejects(promise, { code, message });
  }
});

test('values passed one by one are refused by every method, asynchronous and synchronous, naming the array form', async (t) => {
  const db = await withTable(t);
  const INSERT = 'INSERT INTO t(id, v) VALUES (?, ?)';
  const insert = await db.prepare(INSERT);
  const select = await db.prepare('SELECT ?, ?');
  const refusal = (where, form) => ({
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_TYPE',
    message: `${where}: The "options" argument must be of type object (to bind several values, pass them as one array: ${form}). Received type string ('a')`,
  });
  const onQueries = (q, prefix) => [
    [`${prefix}.run()`, `${prefix}.run(sql, [value1, value2])`, () => q.run(INSERT, 1, 'a')],
    [`${prefix}.get()`, `${prefix}.get(sql, [value1, value2])`, () => q.get('SELECT ?, ?', 1, 'a')],
    [`${prefix}.all()`, `${prefix}.all(sql, [value1, value2])`, () => q.all('SELECT ?, ?', 1, 'a')],
    [`${prefix}.iterate()`, `${prefix}.iterate(sql, [value1, value2])`, () => q.iterate('SELECT ?, ?', 1, 'a').next()],
  ];
  const onQueriesSync = (q, prefix) => [
    [`${prefix}.runSync()`, `${prefix}.runSync(sql, [value1, value2])`, () => q.runSync(INSERT, 1, 'a')],
    [`${prefix}.getSync()`, `${prefix}.getSync(sql, [value1, value2])`, () => q.getSync('SELECT ?, ?', 1, 'a')],
    [`${prefix}.allSync()`, `${prefix}.allSync(sql, [value1, value2])`, () => q.allSync('SELECT ?, ?', 1, 'a')],
  ];
  const asynchronous = [
    ...onQueries(db, 'db'),
    ['stmt.run()', 'stmt.run([value1, value2])', () => insert.run(1, 'a')],
    ['stmt.get()', 'stmt.get([value1, value2])', () => select.get(1, 'a')],
    ['stmt.all()', 'stmt.all([value1, value2])', () => select.all(1, 'a')],
    ['stmt.iterate()', 'stmt.iterate([value1, value2])', () => select.iterate(1, 'a').next()],
  ];
  const synchronous = [
    ...onQueriesSync(db, 'db'),
    ['stmt.runSync()', 'stmt.runSync([value1, value2])', () => insert.runSync(1, 'a')],
    ['stmt.getSync()', 'stmt.getSync([value1, value2])', () => select.getSync(1, 'a')],
    ['stmt.allSync()', 'stmt.allSync([value1, value2])', () => select.allSync(1, 'a')],
  ];
  const refuses = async (cases) => {
    for (const [where, form, call] of cases) {
      let promise;
      assert.doesNotThrow(() => { promise = call(); }, where);
      await assert.rejects(promise, refusal(where, form), where);
    }
  };
  const throws = (cases) => {
    for (const [where, form, call] of cases) assert.throws(call, refusal(where, form), where);
  };
  await refuses(asynchronous);
  throws(synchronous);
  await db.transaction((tx) => refuses(onQueries(tx, 'tx')));
  db.transactionSync((tx) => throws(onQueriesSync(tx, 'tx')));
  // Nothing ran with the first value alone.
  assert.deepEqual(await db.all('SELECT * FROM t'), []);
});

test('a callback, as the callback API takes one, is refused by the promise API, saying that the method returns a Promise', async (t) => {
  const db = await withTable(t);
  const stmt = await db.prepare('SELECT ? AS v');
  t.after(() => stmt.finalize());
  function callback() { assert.fail('the callback of a promise method was called'); }
  const refusal = (where, argument, expected) => ({
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_TYPE',
    message: `${where}: The "${argument}" argument must be ${expected}, not a callback (this method returns a Promise). Received function callback`,
  });
  const onQueries = (q, prefix) => [
    [`${prefix}.get()`, 'params', 'values', () => q.get('SELECT 1', callback)],
    [`${prefix}.all()`, 'options', 'of type object', () => q.all('SELECT 1', [], callback)],
    [`${prefix}.run()`, 'options', 'of type object', () => q.run('SELECT 1', [], callback)],
    [`${prefix}.exec()`, 'options', 'of type object', () => q.exec('SELECT 1', callback)],
    [`${prefix}.iterate()`, 'params', 'values', () => q.iterate('SELECT 1', callback).next()],
  ];
  const cases = [
    ...onQueries(db, 'db'),
    ['stmt.get()', 'params', 'values', () => stmt.get(callback)],
    ['stmt.run()', 'options', 'of type object', () => stmt.run([1], callback)],
    ['db.transaction()', 'options', 'of type object', () => db.transaction(async () => {}, callback)],
    ['db.prepare()', 'options', 'of type object', () => db.prepare('SELECT 1', callback)],
  ];
  const refuses = async (list) => {
    for (const [where, argument, expected, call] of list) {
      let promise;
      assert.doesNotThrow(() => { promise = call(); }, where);
      await assert.rejects(promise, refusal(where, argument, expected), where);
    }
  };
  await refuses(cases);
  await db.transaction((tx) => refuses(onQueries(tx, 'tx')));
  // close() and finalize() take nothing: a callback given to them would never be called.
  await assert.rejects(db.close(callback), refusal('db.close()', 'arguments', 'empty'));
  assert.equal(db.isOpen, true);
  assert.throws(() => stmt.finalize(callback), {
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_TYPE',
    message: 'stmt.finalize(): The "arguments" argument must be empty, not a callback (the statement is finalized when finalize() returns). Received function callback',
  });
  assert.equal(stmt.finalized, false);
});

test('prepared statements: methods, metadata, sync forms, finalize and dispose', async (t) => {
  const db = await withTable(t, 3);
  const stmt = await db.prepare('SELECT id, v FROM t WHERE id >= $min ORDER BY id');
  assert.ok(stmt instanceof Statement);
  assert.equal(stmt.readonly, true);
  assert.deepEqual(stmt.parameters, [{ name: '$min', position: 1 }]);
  assert.deepEqual(stmt.columns.map((c) => c.name), ['id', 'v']);
  assert.deepEqual(await stmt.get({ min: 2 }), { id: 2, v: 'v2' });
  assert.deepEqual(await stmt.get({ min: 2 }), { id: 2, v: 'v2' });
  assert.deepEqual(await stmt.all({ min: 2 }, { rowMode: 'array' }), [[2, 'v2'], [3, 'v3']]);
  assert.deepEqual(stmt.getSync({ min: 3 }, { rowMode: 'array' }), [3, 'v3']);
  assert.deepEqual(stmt.allSync({ min: 3 }), [{ id: 3, v: 'v3' }]);
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  assert.equal(insert.readonly, false);
  assert.deepEqual(await insert.run('w'), { changes: 1, lastInsertRowid: 4 });
  assert.deepEqual(insert.runSync('x'), { changes: 1, lastInsertRowid: 5 });
  {
    // What a `using` declaration does (Node.js 22 cannot parse the syntax).
    const scoped = await db.prepare('SELECT 1');
    try {
      assert.equal(scoped.finalized, false);
    } finally {
      scoped[Symbol.dispose]();
    }
    assert.equal(scoped.finalized, true);
  }
  stmt.finalize();
  stmt.finalize();
  await assert.rejects(stmt.get({ min: 1 }), { code: 'ERR_INVALID_STATE', message: /finalized/ });
  assert.throws(() => stmt.getSync({ min: 1 }), { code: 'ERR_INVALID_STATE' });
  await assert.rejects(db.prepare('SELEC'), { code: 'SQLITE_ERROR' });
  assert.throws(() => new Statement(), { code: 'ERR_ILLEGAL_CONSTRUCTOR' });
  // sync calls refuse while other calls are running or waiting
  const pending = db.all('SELECT * FROM t');
  assert.throws(() => insert.runSync('y'), { code: 'ERR_INVALID_STATE', message: /idle/ });
  await pending;
});

test('iterate: pages through rows; leaving early resets; works on db and statements', async (t) => {
  const db = await withTable(t);
  await db.exec('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1500) INSERT INTO t(v) SELECT n FROM c');
  let sum = 0;
  for await (const row of db.iterate('SELECT id FROM t')) sum += row.id;
  assert.equal(sum, 1500 * 1501 / 2);
  const stmt = await db.prepare('SELECT id FROM t WHERE id > ? ORDER BY id');
  const seen = [];
  for await (const row of stmt.iterate(10, { rowMode: 'array' })) {
    seen.push(row[0]);
    if (seen.length === 3) break;
  }
  assert.deepEqual(seen, [11, 12, 13]);
  // the early exit reset the statement: DROP is not blocked by an active read
  stmt.finalize();
  const readers = [];
  for await (const row of db.iterate('SELECT id FROM t WHERE id <= ?', 2)) readers.push(row);
  assert.deepEqual(readers, [{ id: 1 }, { id: 2 }]);
  await db.exec('DROP TABLE t');
  const failing = db.iterate('SELECT * FROM missing');
  await assert.rejects(failing.next(), { code: 'SQLITE_ERROR' });
});

test('iterate: a loop left early inside a transaction lets its statement go inside it', async (t) => {
  const db = await withTable(t);
  // More rows than a page: the loops stop with their statements standing on a row.
  await db.exec('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1500) INSERT INTO t(v) SELECT n FROM c');
  const stmt = await db.prepare('SELECT id FROM t');
  await db.transaction(async (tx) => {
    for await (const row of tx.iterate('SELECT id FROM t')) if (row.id === 1) break;
    for await (const row of stmt.iterate()) if (row.id === 1) break;
    stmt.finalize();
    // No statement of the loops is still active: the table can go.
    await tx.exec('DROP TABLE t');
  });
  assert.equal(await db.get("SELECT name FROM sqlite_schema WHERE name = 't'"), undefined);
});

test('iterate: an iterator dropped without return() lets its statement go once collected', async (t) => {
  const db = await withTable(t);
  await db.exec('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1500) INSERT INTO t(v) SELECT n FROM c');
  const stmt = await db.prepare('SELECT id FROM t');
  await (async () => {
    await db.iterate('SELECT id FROM t').next();
    await stmt.iterate().next();
  })();
  // Both statements stand on a row: their read keeps DROP TABLE locked until they go.
  await assert.rejects(db.exec('DROP TABLE t'), { code: 'SQLITE_LOCKED' });
  const gc = require('node:vm').runInNewContext('gc');
  for (let i = 0; i < 50; i++) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 5));
    try {
      await db.exec('DROP TABLE t');
      return;
    } catch (err) {
      assert.equal(err.code, 'SQLITE_LOCKED');
    }
  }
  assert.fail('the abandoned iterators still hold their statements');
});

test('iterate: the connection takes synchronous calls as soon as a loop is left', async (t) => {
  const db = await withTable(t);
  await db.exec('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1500) INSERT INTO t(v) SELECT n FROM c');
  const stmt = await db.prepare('SELECT id FROM t WHERE id <= ?');
  // Fewer rows than a page and more: the loop stops with its statement done or on a row.
  for (const last of [3, 1500]) {
    for (const loop of [() => stmt.iterate([last]), () => db.iterate('SELECT id FROM t WHERE id <= ?', [last])]) {
      for await (const row of loop()) if (row.id === 2) break;
      assert.deepEqual(db.getSync('SELECT count(*) AS n FROM t'), { n: 1500 });
      assert.deepEqual(stmt.getSync([1]), { id: 1 });
      assert.equal(db.runSync('UPDATE t SET v = v WHERE id = 1').changes, 1);
    }
  }
});

test('work issued on db.native is not part of a transaction of the layer: it runs after it', async (t) => {
  const db = await withTable(t);
  let direct;
  await assert.rejects(db.transaction(async (tx) => {
    await tx.run("INSERT INTO t(v) VALUES ('in tx')");
    direct = new Promise((resolve, reject) => {
      db.native.exec("INSERT INTO t(v) VALUES ('direct')", (err) => (err ? reject(err) : resolve()));
    });
    await tx.get('SELECT 1');
    throw new Error('roll back');
  }), { message: 'roll back' });
  await direct;
  assert.deepEqual(await db.all('SELECT v FROM t'), [{ v: 'direct' }]);
});

test('transactions: commit, rollback with rethrow, nested savepoints, db calls inside join', async (t) => {
  const db = await withTable(t);
  const result = await db.transaction(async (tx) => {
    await tx.run('INSERT INTO t(v) VALUES (?)', 'a');
    await db.run('INSERT INTO t(v) VALUES (?)', 'b');  // joins: same caller
    await tx.transaction(async (inner) => {
      await inner.run('INSERT INTO t(v) VALUES (?)', 'c');
    });
    await assert.rejects(tx.transaction(async (inner) => {
      await inner.run('INSERT INTO t(v) VALUES (?)', 'rolled back');
      throw new Error('inner');
    }), { message: 'inner' });
    return 'done';
  }, { mode: 'immediate' });
  assert.equal(result, 'done');
  const boom = new Error('boom');
  let kept;
  await assert.rejects(db.transaction(async (tx) => {
    kept = tx;
    await tx.run('INSERT INTO t(v) VALUES (?)', 'x');
    throw boom;
  }), (err) => err === boom);
  assert.equal(kept.active, false);
  await assert.rejects(kept.run('SELECT 1'), { code: 'ERR_INVALID_STATE', message: /ended/ });
  // a COMMIT that fails rolls back and rejects
  await db.exec('CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED); PRAGMA foreign_keys = ON');
  await assert.rejects(db.transaction(async (tx) => { await tx.run('INSERT INTO c VALUES (7)'); }), { code: 'SQLITE_CONSTRAINT_FOREIGNKEY' });
  assert.deepEqual(await db.all('SELECT v FROM t ORDER BY id'), [{ v: 'a' }, { v: 'b' }, { v: 'c' }]);
  assert.deepEqual(await db.all('SELECT * FROM c'), []);
  await db.exec('BEGIN; ROLLBACK');  // no transaction left open
});

// A deferred BEGIN and a SAVEPOINT run on the JavaScript thread when the hold is
// granted where the connection allows it, the others (and every BEGIN where a
// JavaScript function is registered) through the pool: either way each runs once,
// before the function's work, and what is issued outside the transaction in the
// same tick waits for its end.
test('transactions: each BEGIN and SAVEPOINT runs once, in order, on either path; callers outside wait', async (t) => {
  const cases = [
    { mode: 'deferred', fn: false },
    { mode: 'deferred', fn: true },
    { mode: 'immediate', fn: false },
  ];
  for (const { mode, fn } of cases) {
    const db = await withTable(t);
    if (fn) db.function('twice', (x) => x * 2);
    const traced = [];
    db.on('trace', (sql) => traced.push(sql));
    let ran = 0;
    const done = db.transaction(async (tx) => {
      ran++;
      await tx.run("INSERT INTO t(v) VALUES ('a')");
      await tx.transaction((inner) => inner.run("INSERT INTO t(v) VALUES ('b')"));
      return tx.get('SELECT count(*) AS n FROM t');
    }, { mode });
    // Issued in the same tick, outside the transaction: it runs after the COMMIT.
    const outside = db.all('SELECT v FROM t ORDER BY id');
    assert.equal(ran, 0, 'the function runs a microtask after the call at the earliest');
    assert.deepEqual(await done, { n: 2 });
    assert.deepEqual(await outside, [{ v: 'a' }, { v: 'b' }], `${mode}${fn ? ' with a function' : ''}`);
    assert.equal(ran, 1);
    assert.deepEqual(traced.slice(0, 6), [
      `BEGIN ${mode.toUpperCase()}`,
      "INSERT INTO t(v) VALUES ('a')",
      'SAVEPOINT tarnwick_savepoint_2',
      "INSERT INTO t(v) VALUES ('b')",
      'RELEASE tarnwick_savepoint_2',
      'SELECT count(*) AS n FROM t',
    ], `${mode}${fn ? ' with a function' : ''}`);
    assert.equal(traced[6], 'COMMIT');
  }
});

// A deferred BEGIN that fails (the connection is inside a transaction begun on
// db.native) rejects the transaction with SQLite's error; its function never runs.
// An abort issued in the tick of the call, once the hold is granted, rolls back
// before the function runs; the connection is left outside any transaction.
test('transactions: a failing BEGIN rejects before the function runs; an abort at once rolls back', async (t) => {
  const db = await withTable(t);
  const nativeExec = (sql) => new Promise((resolve, reject) => db.native.exec(sql, (err) => (err ? reject(err) : resolve())));
  let ran = 0;
  const begun = nativeExec('BEGIN');
  await assert.rejects(db.transaction(async () => { ran++; }), {
    code: 'SQLITE_ERROR', message: /cannot start a transaction within a transaction/,
  });
  await begun;
  await nativeExec('ROLLBACK');
  const controller = new AbortController();
  const aborted = db.transaction(async (tx) => {
    ran++;
    await tx.run("INSERT INTO t(v) VALUES ('never')");
  }, { signal: controller.signal });
  controller.abort();
  await assert.rejects(aborted, { name: 'AbortError' });
  assert.equal(ran, 0);
  await db.exec('BEGIN; ROLLBACK');  // no transaction left open
  await db.transaction((tx) => tx.run("INSERT INTO t(v) VALUES ('kept')"));
  assert.deepEqual(await db.all('SELECT v FROM t'), [{ v: 'kept' }]);
});

test('transactionSync: commit, rollback, nesting, and refusal of promises and async calls', async (t) => {
  const db = await withTable(t);
  const value = db.transactionSync((tx) => {
    tx.runSync('INSERT INTO t(v) VALUES (?)', 'a');
    assert.throws(() => tx.transactionSync(() => {
      db.runSync('INSERT INTO t(v) VALUES (?)', 'gone');
      throw new Error('inner');
    }), { message: 'inner' });
    return tx.getSync('SELECT count(*) AS n FROM t').n;
  });
  assert.equal(value, 1);
  assert.throws(() => db.transactionSync(async () => {}), { code: 'ERR_INVALID_ARG_VALUE', message: /Promise/ });
  let asyncCall;
  let outside;
  db.transactionSync((tx) => {
    asyncCall = tx.run('INSERT INTO t(v) VALUES (?)', 'no');
    outside = db.run('INSERT INTO t(v) VALUES (?)', 'after');  // waits for the end
  });
  await assert.rejects(asyncCall, { code: 'ERR_INVALID_STATE', message: /transactionSync/ });
  await outside;
  // Once it ended, its tx (and what was prepared through it) says so.
  let ended;
  let statement;
  db.transactionSync((tx) => {
    ended = tx;
    statement = tx.prepareSync('SELECT 1');
  });
  const over = { name: 'Error', code: 'ERR_INVALID_STATE', message: 'The transaction has already ended' };
  await assert.rejects(ended.run('SELECT 1'), over);
  await assert.rejects(statement.get(), over);
  assert.throws(() => ended.getSync('SELECT 1'), over);
  assert.throws(() => statement.allSync(), over);
  assert.deepEqual(await db.all('SELECT v FROM t ORDER BY id'), [{ v: 'a' }, { v: 'after' }]);
  const running = db.transaction(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  assert.throws(() => db.transactionSync(() => {}), { code: 'ERR_INVALID_STATE' });
  await running;
});

test('200 concurrent transaction callers interleaved with plain calls keep exactly the committed rows', async (t) => {
  const db = await withTable(t);
  const expected = new Set();
  const calls = [];
  for (let i = 0; i < 200; i++) {
    const fails = i % 3 === 0;
    calls.push(db.transaction(async (tx) => {
      await tx.run('INSERT INTO t(v) VALUES (?)', `tx${i}a`);
      await new Promise((resolve) => setImmediate(resolve));
      await tx.run('INSERT INTO t(v) VALUES (?)', `tx${i}b`);
      if (fails) throw new Error(`fail ${i}`);
    }).then(() => { expected.add(`tx${i}a`); expected.add(`tx${i}b`); }, (err) => {
      assert.equal(err.message, `fail ${i}`);
    }));
    calls.push(db.run('INSERT INTO t(v) VALUES (?)', `plain${i}`).then(() => expected.add(`plain${i}`)));
  }
  await Promise.all(calls);
  const rows = (await db.all('SELECT v FROM t')).map((r) => r.v);
  assert.equal(rows.length, expected.size);
  assert.deepEqual(new Set(rows), expected);
});

test('calls run in the order they were issued', async (t) => {
  const db = await withTable(t);
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  const select = await db.prepare('SELECT v FROM t');
  const results = await Promise.all([insert.run('a'), select.all(), insert.run('b'), select.all()]);
  assert.deepEqual(results[1], [{ v: 'a' }]);
  assert.deepEqual(results[3], [{ v: 'a' }, { v: 'b' }]);
});

test('a preparation and a loop\'s first page wait for the calls issued before them, while another call holds the connection', async (t) => {
  const db = await withTable(t);
  const LONG = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300000) SELECT count(*) AS n FROM c';
  for (let i = 0; i < 5; i++) {
    const create = await db.prepare(`CREATE TABLE made${i}(v)`);
    const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
    const select = await db.prepare('SELECT v FROM t WHERE v = ?');
    // The long read keeps the connection while the calls behind it are dispatched.
    const long = db.get(LONG);
    const made = create.run();
    const fromMade = db.all(`SELECT v FROM made${i}`);
    const inserted = insert.run(`row ${i}`);
    const loop = select.iterate([`row ${i}`])[Symbol.asyncIterator]().next();
    await long;
    await made;
    assert.deepEqual(await fromMade, []);
    await inserted;
    assert.deepEqual(await loop, { value: { v: `row ${i}` }, done: false });
    select.finalize();
  }
});

test('the statement cache answers right past its size, a repeated text among ever new ones', async (t) => {
  const db = await withTable(t, 3);
  const calls = [];
  for (let i = 0; i < 200; i++) {
    calls.push(db.get(`SELECT ${i} AS n, count(*) AS c FROM t`), db.get('SELECT max(id) AS m FROM t'));
    if (i % 50 === 0) calls.push(db.get(`SELECT ${i - 1} AS n, count(*) AS c FROM t`));
  }
  const results = await Promise.all(calls);
  const expected = [];
  for (let i = 0; i < 200; i++) {
    expected.push({ n: i, c: 3 }, { m: 3 });
    if (i % 50 === 0) expected.push({ n: i - 1, c: 3 });
  }
  assert.deepEqual(results, expected);
});

test('calls of one statement issued together run in order; what is issued among them waits its turn', async (t) => {
  const db = await withTable(t);
  const insert = await db.prepare('INSERT INTO t(v) VALUES (?)');
  const count = await db.prepare('SELECT count(*) AS n FROM t');
  const countSql = 'SELECT count(*) AS n FROM t';
  await db.get(countSql);
  const controller = new AbortController();
  const calls = [];
  for (let i = 0; i < 50; i++) calls.push(insert.run(`a${i}`));
  calls.push(count.get(), db.get(countSql));
  calls.push(db.transaction(async (tx) => {
    await tx.run('INSERT INTO t(v) VALUES (?)', 'tx');
    await new Promise((resolve) => setImmediate(resolve));
    return (await db.get(countSql)).n;
  }));
  for (let i = 0; i < 50; i++) calls.push(insert.run(`b${i}`), db.get(countSql));
  calls.push(insert.run('aborted', { signal: controller.signal }).catch((error) => error.name));
  controller.abort();
  calls.push(count.get());
  const results = await Promise.all(calls);
  const ids = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  assert.deepEqual(results.slice(0, 50).map((r) => r.lastInsertRowid), ids(1, 50));
  assert.deepEqual(results.slice(50, 52), [{ n: 50 }, { n: 50 }]);
  assert.equal(results[52], 51);
  const after = results.slice(53, 153);
  assert.deepEqual(after.filter((r, i) => i % 2 === 0).map((r) => r.lastInsertRowid), ids(52, 101));
  assert.deepEqual(after.filter((r, i) => i % 2 === 1).map((r) => r.n), ids(52, 101));
  assert.equal(results[153], 'AbortError');
  assert.deepEqual(results[154], { n: 101 });
  // A call that waits for a registration to land first is not overtaken either.
  db.function('twice', (x) => x * 2);
  const [first, second] = await Promise.all([insert.run('c1'), insert.run('c2')]);
  assert.deepEqual([first.lastInsertRowid, second.lastInsertRowid], [102, 103]);
});

test('calls of one statement that run as one batch settle in the order issued, failures among them, each awaiting caller in its own context', async (t) => {
  const { AsyncLocalStorage } = require('node:async_hooks');
  const db = await withTable(t);
  await db.exec('CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT NOT NULL)');
  const insert = await db.prepare('INSERT INTO u VALUES (?, ?)');
  const lookup = await db.prepare('SELECT v FROM u WHERE id = ?');
  await insert.run([1000, 'warm']);
  const store = new AsyncLocalStorage();
  const resumed = [];  // in the order the callers resumed: the order their calls settled
  const calls = [];
  for (let i = 0; i < 40; i++) {
    calls.push(store.run({ i }, async () => {
      // Issued at once, all 40 in one turn; every fifth one fails (NOT NULL).
      try {
        const { lastInsertRowid } = await insert.run([i + 1, i % 5 === 2 ? null : `v${i}`]);
        resumed.push([i, store.getStore().i, lastInsertRowid]);
      } catch (error) {
        assert.equal(error.code, 'SQLITE_CONSTRAINT_NOTNULL');
        assert.match(error.stack, /promises\.api\.test\.js/, 'the awaiting caller\'s frames');
        resumed.push([i, store.getStore().i, error.code]);
      }
    }));
  }
  const reads = [];
  for (let i = 1; i <= 10; i++) reads.push(store.run({ i }, async () => [(await lookup.get(i))?.v, store.getStore().i]));
  await Promise.all(calls);
  assert.deepEqual(resumed,
    Array.from({ length: 40 }, (_, i) => [i, i, i % 5 === 2 ? 'SQLITE_CONSTRAINT_NOTNULL' : i + 1]));
  assert.deepEqual(await Promise.all(reads),
    Array.from({ length: 10 }, (_, k) => [(k + 1) % 5 === 3 ? undefined : `v${k}`, k + 1]));
});

test('a statement being iterated refuses other calls until the loop ends', async (t) => {
  const db = await withTable(t, 3);
  const stmt = await db.prepare('SELECT id FROM t ORDER BY id');
  const seen = [];
  for await (const row of stmt.iterate()) {
    seen.push(row.id);
    await assert.rejects(stmt.all(), { code: 'ERR_INVALID_STATE', message: /being iterated/ });
    assert.throws(() => stmt.getSync(), { code: 'ERR_INVALID_STATE' });
    await assert.rejects(stmt.iterate().next(), { code: 'ERR_INVALID_STATE' });
  }
  assert.deepEqual(seen, [1, 2, 3]);
  assert.deepEqual(await stmt.all(), [{ id: 1 }, { id: 2 }, { id: 3 }]);
});
