'use strict';
// ORM glue: drizzle-orm's sqlite-proxy driver calls (sql, params, method) and
// maps the answer's rows by column position. Object rows merge equal column
// names, so a join of two tables with an `id` each needs array rows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open } = require('../lib/promises/index.js');

// The callback as sqlite-proxy expects it: rows are arrays ('get': one array, or
// undefined when there is none).
function proxy(db) {
  return async (sql, params, method) => {
    if (method === 'run') {
      await db.run(sql, params);
      return { rows: [] };
    }
    if (method === 'get') return { rows: await db.get(sql, params, { rowMode: 'array' }) };
    return { rows: await db.all(sql, params, { rowMode: 'array' }) };
  };
}

test('a two-table join with two id columns reads correctly through array rows', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const query = proxy(db);
  await query('CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT)', [], 'run');
  await query('CREATE TABLE posts(id INTEGER PRIMARY KEY, user_id INTEGER, title TEXT)', [], 'run');
  await query('INSERT INTO users(id, name) VALUES (?, ?), (?, ?)', [1, 'ann', 2, 'bob'], 'run');
  await query('INSERT INTO posts(id, user_id, title) VALUES (?, ?, ?), (?, ?, ?)', [10, 2, 'hello', 11, 1, 'again'], 'run');
  const sql = 'SELECT "users"."id", "users"."name", "posts"."id", "posts"."title" FROM "users" ' +
    'INNER JOIN "posts" ON "posts"."user_id" = "users"."id" WHERE "users"."id" > ? ORDER BY "posts"."id"';
  const { rows } = await query(sql, [0], 'all');
  assert.deepEqual(rows, [[2, 'bob', 10, 'hello'], [1, 'ann', 11, 'again']]);
  assert.deepEqual((await query(sql, [1], 'get')).rows, [2, 'bob', 10, 'hello']);
  assert.equal((await query(sql, [5], 'get')).rows, undefined);
  assert.deepEqual((await query(sql, [0], 'values')).rows.map((r) => r[2]), [10, 11]);
  // what object rows would have given: one `id`, the last one
  assert.deepEqual(await db.get(sql, [1]), { id: 10, name: 'bob', title: 'hello' });
});

// What drizzle-orm's sqlite-proxy transaction() does: BEGIN, the work and COMMIT
// sent through the query callback of the shared connection. The layer refuses
// the raw BEGIN (a transaction opened so would take in other callers' writes);
// glue that runs the ORM transaction in db.transaction() keeps every write.
test('50 concurrent ORM transactions: raw BEGIN through the proxy is refused, db.transaction() glue keeps every write', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const query = proxy(db);
  await query('CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT)', [], 'run');
  const raw = async (i) => {
    await query('BEGIN', [], 'run');
    await query('INSERT INTO t(who) VALUES (?)', [`raw ${i}`], 'run');
    await query('COMMIT', [], 'run');
  };
  // The glue: the ORM's transaction callback gets a proxy whose calls join the transaction.
  const glued = (i) => db.transaction(async (tx) => {
    const inTx = proxy(tx);
    await inTx('INSERT INTO t(who) VALUES (?)', [`glued ${i}`], 'run');
    await inTx('INSERT INTO t(who) VALUES (?)', [`glued ${i} again`], 'run');
  });
  const outcomes = await Promise.all(Array.from({ length: 50 }, (_, i) => [
    raw(i).then(() => 'ran', (err) => err.code),
    glued(i).then(() => 'kept'),
    query('INSERT INTO t(who) VALUES (?)', [`plain ${i}`], 'run').then(() => 'kept'),
  ]).flat());
  assert.equal(outcomes.filter((o) => o === 'kept').length, 100);
  assert.equal(outcomes.filter((o) => o === 'ERR_INVALID_ARG_VALUE').length, 50);
  const rows = (await query('SELECT who FROM t', [], 'all')).rows.map(([who]) => who);
  assert.equal(rows.length, 150);
  assert.equal(rows.filter((who) => who.startsWith('raw')).length, 0);
});
