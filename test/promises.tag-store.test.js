'use strict';
// db.createTagStore(): template tags whose values are always bound, over a bounded
// LRU of prepared statements that are finalized only once their calls are done.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir } = require('./helpers.js');
const { open } = require('../lib/promises/index.js');

async function memory(t, options) {
  const db = await open(':memory:', options);
  t.after(() => db.close());
  return db;
}

// Records the statements the store prepares through db.prepare (in order) and
// lets a test wait until a text's own statement is in the store.
function watchPrepare(db) {
  const prepared = [];
  const original = db.prepare;
  db.prepare = (sql, options) => {
    const promise = original.call(db, sql, options);
    const record = { sql, statement: null, promise };
    prepared.push(record);
    promise.then((statement) => { record.statement = statement; }, () => {});
    return promise;
  };
  const of = (sql) => prepared.filter((record) => record.sql === sql).map((record) => record.statement);
  const settled = () => Promise.allSettled(prepared.map((record) => record.promise));
  return { prepared, of, settled };
}

test('every value type binds, on the first call of a text and on the cached statement, in each integer mode', async (t) => {
  const blob = Buffer.from([0, 1, 255]);
  const cases = [
    // value, typeof() in SQL, read back under 'number', 'bigint', 'mixed'
    [null, 'null', null, null, null],
    [42, 'integer', 42, 42n, 42],
    [-1.5, 'real', -1.5, -1.5, -1.5],
    [7n, 'integer', 7, 7n, 7],
    [2n ** 62n, 'integer', 'unsafe', 2n ** 62n, 2n ** 62n],
    [true, 'integer', 1, 1n, 1],
    [false, 'integer', 0, 0n, 0],
    ['', 'text', '', '', ''],
    ["it's \u00e9", 'text', "it's \u00e9", "it's \u00e9", "it's \u00e9"],
    [blob, 'blob', blob, blob, blob],
    [new Uint8Array([9, 8]), 'blob', Buffer.from([9, 8]), Buffer.from([9, 8]), Buffer.from([9, 8])],
  ];
  for (const [index, integers] of ['number', 'bigint', 'mixed'].entries()) {
    const db = await memory(t, { integers });
    const spy = watchPrepare(db);
    const sql = db.createTagStore();
    for (const [value, type, ...expected] of cases) {
      const want = expected[index];
      for (let round = 0; round < 2; round++) {
        const call = sql.get`SELECT ${value} AS v, typeof(${value}) AS t`;
        if (want === 'unsafe') {
          await assert.rejects(call, { name: 'RangeError', message: /^Integer 4611686018427387904 in column 'v' is outside the safe integer range/ });
        } else {
          assert.deepEqual(await call, { v: want, t: type }, `${integers} ${String(value)} round ${round}`);
        }
        await spy.settled();
      }
    }
    assert.equal(sql.size, 1);
    const statements = spy.of('SELECT ? AS v, typeof(?) AS t');
    assert.equal(statements.length, 1, 'one statement for the text, prepared once');
  }
});

test('values stay values: injection attempts, identifiers, placeholders and objects', async (t) => {
  const db = await memory(t);
  const sql = db.createTagStore();
  await sql.run`CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)`;
  await sql.run`INSERT INTO t (name) VALUES (${'ann'})`;
  const attempts = ["'; DROP TABLE t; --", "ann' OR '1'='1", 'name', 't', '*', '?', '$name', ':name', '1) OR (1=1', 'ann"; --'];
  for (const value of attempts) {
    assert.deepEqual(await sql.get`SELECT count(*) AS n FROM t WHERE name = ${value}`, { n: 0 }, value);
    // An identifier given as a value is a string, never the column.
    assert.deepEqual(await sql.get`SELECT ${value} AS v FROM t`, { v: value }, value);
    await sql.run`INSERT INTO t (name) VALUES (${value})`;
  }
  assert.deepEqual((await sql.all`SELECT name FROM t WHERE id > ${1} ORDER BY id`).map((r) => r.name), attempts);
  // An object or an array is one value, never named or spread parameters.
  for (const value of [{ name: 'ann' }, ['ann']]) {
    await assert.rejects(sql.get`SELECT * FROM t WHERE name = ${value}`, { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
  // A placeholder written into the literal text cannot shift the values.
  for (let round = 0; round < 2; round++) {
    await assert.rejects(sql.get`SELECT ? AS a, ${1} AS b`, {
      code: 'SQLITE_RANGE', message: 'SQLITE_RANGE: supplied 1 parameter(s) but the statement takes 2',
    });
  }
  assert.deepEqual(await sql.get`SELECT count(*) AS n FROM t`, { n: attempts.length + 1 });
});

test('the cache is an LRU of at most maxSize statements; the evicted one is finalized', async (t) => {
  const db = await memory(t);
  const spy = watchPrepare(db);
  const sql = db.createTagStore(2);
  assert.equal(sql.capacity, 2);
  assert.equal(db.createTagStore().capacity, 1000);
  const text = { a: 'SELECT ? AS a', b: 'SELECT ? AS b', c: 'SELECT ? AS c' };
  const calls = [['a', () => sql.get`SELECT ${1} AS a`], ['b', () => sql.get`SELECT ${2} AS b`],
    ['a', () => sql.get`SELECT ${3} AS a`], ['c', () => sql.get`SELECT ${4} AS c`]];
  for (const [name, call] of calls) {
    assert.equal(Object.values(await call())[0] > 0, true, name);
    await spy.settled();
    assert.ok(sql.size <= 2, `size ${sql.size}`);
  }
  // a was used after b, so b went when c came.
  assert.deepEqual([text.a, text.b, text.c].map((s) => spy.of(s).map((st) => st.finalized)), [[false], [true], [false]]);
  assert.deepEqual(await sql.get`SELECT ${5} AS b`, { b: 5 });  // prepared again
  await spy.settled();
  assert.deepEqual(spy.of(text.b).map((st) => st.finalized), [true, false]);
  assert.deepEqual(spy.of(text.a).map((st) => st.finalized), [true], 'a was least recently used now');
  assert.equal(sql.size, 2);
});

test('an evicted statement is finalized only after its running and waiting calls, and its open iteration', async (t) => {
  const db = await memory(t);
  const spy = watchPrepare(db);
  const sql = db.createTagStore(1);
  const countTo = (n) => sql.get`WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${n}) SELECT count(*) AS n FROM c`;
  await countTo(1);
  await spy.settled();
  const [statement] = spy.of(spy.prepared[0].sql);
  const running = [countTo(300000), countTo(2), countTo(3)];
  const other = sql.get`SELECT ${'other'} AS v`;  // evicts the statement of the running calls
  assert.equal(sql.size, 1);
  assert.equal(statement.finalized, false);
  assert.deepEqual(await Promise.all(running), [{ n: 300000 }, { n: 2 }, { n: 3 }]);
  assert.deepEqual(await other, { v: 'other' });
  assert.equal(statement.finalized, true);

  // An iteration keeps its statement until the loop ends; meanwhile the same text
  // still answers (through the database's own calls).
  const rows = (n) => sql.iterate`SELECT value FROM json_each(${JSON.stringify(Array.from({ length: n }, (_, i) => i))})`;
  for await (const row of rows(1)) assert.deepEqual(row, { value: 0 });
  await spy.settled();
  const iterated = spy.prepared.at(-1).statement;
  const seen = [];
  for await (const { value } of rows(1500)) {
    if (value === 0) {
      assert.deepEqual(await sql.all`SELECT value FROM json_each(${'[7, 8]'})`, [{ value: 7 }, { value: 8 }]);
      const second = rows(2);
      assert.deepEqual(await second.next(), { value: { value: 0 }, done: false });
      await second.return();
      sql.clear();
      assert.equal(sql.size, 0);
    }
    seen.push(value);
    assert.equal(iterated.finalized, false);
  }
  assert.equal(seen.length, 1500);
  assert.equal(seen[1499], 1499);
  assert.equal(iterated.finalized, true);
});

test('clear() empties the store; a loop left early gives its statement back', async (t) => {
  const db = await memory(t);
  const spy = watchPrepare(db);
  const sql = db.createTagStore();
  const one = () => sql.get`SELECT ${1} AS one`;
  await one();
  await spy.settled();
  const pending = one();
  sql.clear();
  assert.equal(sql.size, 0);
  assert.deepEqual(await pending, { one: 1 });
  assert.equal(spy.prepared[0].statement.finalized, true);
  await one();
  await spy.settled();
  assert.equal(spy.prepared.length, 2, 'prepared again after clear()');

  const loop = () => sql.iterate`SELECT value FROM json_each(${'[1, 2, 3]'})`;
  for await (const row of loop()) assert.ok(row);
  await spy.settled();
  for (let i = 0; i < 2; i++) {
    for await (const { value } of loop()) if (value === 1) break;
  }
  const iterator = loop();
  assert.deepEqual(await iterator.return('early'), { value: 'early', done: true });  // never started
  assert.deepEqual(await iterator.next(), { value: undefined, done: true });
  assert.deepEqual(await sql.all`SELECT value FROM json_each(${'[1, 2, 3]'})`, [{ value: 1 }, { value: 2 }, { value: 3 }]);
  assert.equal(spy.of('SELECT value FROM json_each(?)').length, 1);
});

test('calls run in the order they were made, on the first call of a text too', async (t) => {
  const db = await memory(t);
  const sql = db.createTagStore();
  const create = sql.run`CREATE TABLE t (v)`;
  const inserts = [1, 2, 3].map((v) => sql.run`INSERT INTO t VALUES (${v})`);
  const seen = db.all('SELECT v FROM t');
  const last = sql.all`SELECT v FROM t`;
  await create;
  await Promise.all(inserts);
  assert.deepEqual(await seen, [{ v: 1 }, { v: 2 }, { v: 3 }]);
  assert.deepEqual(await last, [{ v: 1 }, { v: 2 }, { v: 3 }]);
});

test('calls inside db.transaction() join it; calls from outside wait for its end', async (t) => {
  const db = await memory(t);
  const spy = watchPrepare(db);
  const sql = db.createTagStore();
  await sql.run`CREATE TABLE t (v)`;
  const count = () => sql.get`SELECT count(*) AS n FROM t`;
  assert.deepEqual(await count(), { n: 0 });
  const transaction = db.transaction(async () => {
    await sql.run`INSERT INTO t VALUES (${'first call of the text'})`;
    await spy.settled();
    await sql.run`INSERT INTO t VALUES (${'cached statement'})`;
    for await (const row of sql.iterate`SELECT v FROM t`) assert.ok(row.v);
    return count();
  });
  const outside = count();  // issued after the transaction, from outside it
  assert.deepEqual(await transaction, { n: 2 });
  assert.deepEqual(await outside, { n: 2 });
  await assert.rejects(db.transaction(async () => {
    await sql.run`INSERT INTO t VALUES (${'rolled back'})`;
    throw new Error('undo');
  }), { message: 'undo' });
  assert.deepEqual(await count(), { n: 2 });
});

test('the read pool answers the store\'s queries; writes and transactions stay on the writer', async (t) => {
  const db = await open(path.join(tempDir(t), 'pool.db'), { wal: true, readers: 2 });
  t.after(() => db.close());
  const sql = db.createTagStore();
  await sql.run`CREATE TABLE t (v)`;
  // side() says 'reader' on every connection but the writer, where a function
  // registered on the callback connection replaces it.
  db.function('side', () => 'reader');
  db.native.function('side', () => 'writer');
  const onWriter = async (tag) => (await tag`SELECT side() AS side, ${1} AS one`).side === 'writer';
  const get = (...args) => sql.get(...args);
  const answers = [];
  for (let i = 0; i < 4; i++) answers.push(await onWriter(get));
  assert.equal(answers[0], true, 'the first call of a text learns its route on the writer');
  assert.deepEqual(answers.slice(1), [false, false, false]);
  await db.transaction(async () => {
    await sql.run`INSERT INTO t VALUES (${1})`;
    assert.equal(await onWriter(get), true);
    assert.deepEqual(await sql.get`SELECT count(*) AS n FROM t`, { n: 1 });
  });
  assert.deepEqual(await Promise.all([1, 2, 3].map(() => sql.get`SELECT count(*) AS n FROM t`)), [{ n: 1 }, { n: 1 }, { n: 1 }]);
});

test('misuse: maxSize, a tag called as a function, an invalid escape, a closed database', async (t) => {
  const db = await memory(t);
  for (const bad of ['3', null, 1n, {}]) {
    assert.throws(() => db.createTagStore(bad), (err) => {
      assert.ok(err instanceof TypeError);
      assert.equal(err.code, 'ERR_INVALID_ARG_TYPE');
      assert.match(err.message, /^db\.createTagStore\(\): The "maxSize" argument must be of type number\. Received /);
      return true;
    });
  }
  for (const bad of [0, -1, 1.5, NaN, Infinity, 2 ** 31]) {
    assert.throws(() => db.createTagStore(bad), {
      name: 'RangeError',
      code: 'ERR_OUT_OF_RANGE',
      message: `db.createTagStore(): The value of "maxSize" is out of range. It must be an integer from 1 to 2147483647. Received ${bad}`,
    });
  }
  assert.equal(db.createTagStore(2 ** 31 - 1).capacity, 2 ** 31 - 1);
  const sql = db.createTagStore();
  assert.throws(() => new sql.constructor(), { name: 'TypeError', code: 'ERR_ILLEGAL_CONSTRUCTOR' });
  const calls = [
    ['get', 'SELECT 1', "type string ('SELECT 1')"],
    ['all', ['SELECT 1'], 'an instance of Array'],
    ['run', undefined, 'undefined'],
    ['iterate', 'SELECT 1', "type string ('SELECT 1')"],
  ];
  for (const [kind, strings, received] of calls) {
    const call = kind === 'iterate' ? sql.iterate(strings).next() : sql[kind](strings);
    await assert.rejects(call, {
      name: 'TypeError',
      code: 'ERR_INVALID_ARG_TYPE',
      message: `sql.${kind}(): The "strings" argument must be a template strings array (use it as a tag: sql.get\`SELECT ...\`). Received ${received}`,
    });
  }
  await assert.rejects(sql.get`SELECT '\unicode'`, {
    name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: "sql.get(): The argument 'strings' has a literal part with an invalid escape sequence",
  });
  // A failed preparation is not kept: every call answers the error.
  for (let round = 0; round < 2; round++) {
    await assert.rejects(sql.get`SELEC ${1}`, { code: 'SQLITE_ERROR', message: 'SQLITE_ERROR: near "SELEC": syntax error' });
  }
  assert.equal(sql.size, 0);

  const spy = watchPrepare(db);
  const cached = () => sql.get`SELECT ${1} AS one`;
  await cached();
  await spy.settled();
  await db.close();
  assert.equal(spy.prepared[0].statement.finalized, true, 'close finalizes the store\'s statements');
  const closed = { name: 'Error', code: 'ERR_INVALID_STATE', message: 'The database is closed' };
  await assert.rejects(cached(), closed);
  await assert.rejects(sql.run`SELECT ${'new text'}`, closed);
  await assert.rejects(sql.all`SELECT ${1} AS one`, closed);
  await assert.rejects(sql.iterate`SELECT ${1} AS one`.next(), closed);
});
