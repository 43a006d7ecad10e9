'use strict';
// tarnwick/kysely and tarnwick/drizzle: ORM transactions run in db.transaction(),
// so with many callers at once every acknowledged write is kept and a rollback
// takes back only the transaction's own writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir } = require('./helpers.js');
const { open } = require('../lib/promises/index.js');
const { TarnwickDialect } = require('../lib/kysely.js');
const { drizzle } = require('../lib/drizzle.js');
const { Kysely, sql: ksql } = require('kysely');
const { sqliteTable, integer, text } = require('drizzle-orm/sqlite-core');
const { eq, sql: dsql } = require('drizzle-orm');
const { TransactionRollbackError } = require('drizzle-orm/errors');

const pause = () => new Promise((resolve) => setTimeout(resolve, 1));
const CALLERS = 50;

async function pooled(t) {
  const db = await open(path.join(tempDir(t), 'orm.db'), { wal: true, readers: 2 });
  await db.exec('CREATE TABLE writes (id INTEGER PRIMARY KEY, caller INTEGER NOT NULL, step INTEGER NOT NULL)');
  return db;
}

// Caller i: an ORM transaction that writes two rows (every fourth one then fails
// and rolls back), a plain db.run(), or a write through the ORM outside a
// transaction. Resolves with the rows it was told are kept.
async function mixedCallers(db, orm) {
  const runs = Array.from({ length: CALLERS }, async (_, caller) => {
    const kind = caller % 3;
    if (kind === 0) {
      const fails = caller % 4 === 0;
      try {
        await orm.transaction(caller, async (write, count) => {
          await write(caller, 1);
          await pause();
          await write(caller, 2);
          assert.equal(await count(caller), 2);
          if (fails) throw new Error('rolled back on purpose');
        });
      } catch (err) {
        if (!fails) throw err;
        assert.equal(err.message, 'rolled back on purpose');
        return [];
      }
      return [`${caller}:1`, `${caller}:2`];
    }
    if (kind === 1) await db.run('INSERT INTO writes (caller, step) VALUES (?, ?)', [caller, 1]);
    else await orm.write(caller, 1);
    return [`${caller}:1`];
  });
  const acknowledged = (await Promise.all(runs)).flat().sort();
  const stored = (await db.all('SELECT caller, step FROM writes')).map((r) => `${r.caller}:${r.step}`).sort();
  assert.deepEqual(stored, acknowledged);
  assert.ok(acknowledged.length > CALLERS / 2, acknowledged.join(' '));
}

test('kysely: 50 callers mixing transactions, rollbacks and plain writes keep every acknowledged write', async (t) => {
  const db = await pooled(t);
  const kysely = new Kysely({ dialect: new TarnwickDialect({ database: db }) });
  t.after(() => kysely.destroy());
  assert.equal(db.readers, 2);
  await mixedCallers(db, {
    write: (caller, step) => kysely.insertInto('writes').values({ caller, step }).execute(),
    transaction: (caller, fn) => kysely.transaction().execute((trx) => fn(
      (c, step) => trx.insertInto('writes').values({ caller: c, step }).execute(),
      async (c) => Number((await trx.selectFrom('writes').select((eb) => eb.fn.countAll().as('n'))
        .where('caller', '=', c).executeTakeFirstOrThrow()).n),
    )),
  });
});

test('drizzle: 50 callers mixing transactions, rollbacks and plain writes keep every acknowledged write', async (t) => {
  const db = await pooled(t);
  t.after(() => db.close());
  const writes = sqliteTable('writes', { id: integer('id').primaryKey(), caller: integer('caller').notNull(), step: integer('step').notNull() });
  const orm = drizzle(db);
  await mixedCallers(db, {
    write: (caller, step) => orm.insert(writes).values({ caller, step }),
    transaction: (caller, fn) => orm.transaction((tx) => fn(
      (c, step) => tx.insert(writes).values({ caller: c, step }),
      async (c) => (await tx.select({ n: dsql`count(*)` }).from(writes).where(eq(writes.caller, c)).get()).n,
    ), { behavior: 'immediate' }),
  });
});

test('kysely: results, raw SQL, streams, controlled transactions with savepoints, destroy() closes', async (t) => {
  const db = await pooled(t);
  const kysely = new Kysely({ dialect: new TarnwickDialect({ database: Promise.resolve(db), transactionMode: 'immediate' }) });
  const inserted = await kysely.insertInto('writes').values({ caller: 1, step: 1 }).executeTakeFirst();
  assert.deepEqual({ ...inserted }, { insertId: 1n, numInsertedOrUpdatedRows: 1n });
  assert.deepEqual(await kysely.insertInto('writes').values({ caller: 2, step: 1 }).returning(['id', 'caller']).execute(), [{ id: 2, caller: 2 }]);
  const raw = await ksql`UPDATE writes SET step = step + 1`.execute(kysely);
  assert.equal(raw.numAffectedRows, 2n);
  assert.deepEqual((await ksql`SELECT count(*) AS n FROM writes`.execute(kysely)).rows, [{ n: 2 }]);
  const chunks = [];
  for await (const row of kysely.selectFrom('writes').select('caller').orderBy('id').stream(1)) chunks.push(row.caller);
  assert.deepEqual(chunks, [1, 2]);

  const trx = await kysely.startTransaction().execute();
  await trx.insertInto('writes').values({ caller: 3, step: 1 }).execute();
  const sp = await trx.savepoint('a').execute();
  await sp.insertInto('writes').values({ caller: 4, step: 1 }).execute();
  await sp.rollbackToSavepoint('a').execute();
  assert.deepEqual((await trx.selectFrom('writes').select('caller').orderBy('caller').execute()).map((r) => r.caller), [1, 2, 3]);
  await trx.commit().execute();
  const callers = await kysely.selectFrom('writes').select('caller').orderBy('caller').execute();
  assert.deepEqual(callers.map((r) => r.caller), [1, 2, 3]);
  assert.deepEqual((await kysely.introspection.getTables()).map((table) => table.name), ['writes']);
  await kysely.destroy();
  assert.equal(db.isOpen, false);
});

test('drizzle: rollback(), savepoints, batches, joins of equal column names', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec('CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL); CREATE TABLE posts (id INTEGER PRIMARY KEY, user_id INTEGER, title TEXT)');
  const users = sqliteTable('users', { id: integer('id').primaryKey(), name: text('name').notNull() });
  const posts = sqliteTable('posts', { id: integer('id').primaryKey(), userId: integer('user_id'), title: text('title') });
  const orm = drizzle(db);
  const names = async () => (await orm.select({ name: users.name }).from(users).orderBy(users.id)).map((r) => r.name);

  assert.deepEqual(await orm.insert(users).values({ name: 'ann' }).returning(), [{ id: 1, name: 'ann' }]);
  await assert.rejects(orm.transaction(async (tx) => {
    await tx.insert(users).values({ name: 'bob' });
    tx.rollback();
  }), TransactionRollbackError);
  await orm.transaction(async (tx) => {
    await tx.insert(users).values({ name: 'cat' });
    await tx.transaction(async (sp) => {
      await sp.insert(users).values({ name: 'dan' });
      throw new Error('only the savepoint');
    }).catch(() => {});
  });
  assert.deepEqual(await names(), ['ann', 'cat']);
  await assert.rejects(orm.batch([orm.insert(users).values({ name: 'eve' }), orm.insert(users).values({ id: 1, name: 'dup' })]),
    { code: 'SQLITE_CONSTRAINT_PRIMARYKEY' });
  assert.deepEqual(await names(), ['ann', 'cat']);
  await orm.insert(posts).values({ id: 10, userId: 2, title: 'hi' });
  assert.deepEqual(await orm.select().from(users).innerJoin(posts, eq(posts.userId, users.id)),
    [{ users: { id: 2, name: 'cat' }, posts: { id: 10, userId: 2, title: 'hi' } }]);
  assert.deepEqual(await orm.run(dsql`DELETE FROM posts`), { rows: [], changes: 1, lastInsertRowid: 10 });
});

test('the adapters refuse what is no database, and unknown transaction modes', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const cases = [
    [() => new TarnwickDialect(), TypeError, 'ERR_INVALID_ARG_TYPE', /^new TarnwickDialect\(\): The "config" argument must be of type object\. Received undefined$/],
    [() => new TarnwickDialect({ database: 'x.db' }), TypeError, 'ERR_INVALID_ARG_TYPE', /The "config.database" property must be a Database, a Promise of one or a function that returns one\. Received type string/],
    [() => new TarnwickDialect({ database: db, transactionMode: 'later' }), TypeError, 'ERR_INVALID_ARG_VALUE', /The property 'config.transactionMode' must be one of 'deferred', 'immediate', 'exclusive'\. Received 'later'/],
    [() => drizzle('x.db'), TypeError, 'ERR_INVALID_ARG_TYPE', /^drizzle\(\): The "db" argument must be a tarnwick\/promises Database\. Received type string/],
    [() => drizzle(db, 1), TypeError, 'ERR_INVALID_ARG_TYPE', /^drizzle\(\): The "config" argument must be of type object\. Received type number \(1\)$/],
  ];
  for (const [attempt, type, code, message] of cases) assert.throws(attempt, (err) => err instanceof type && err.code === code && message.test(err.message));
  await assert.rejects(drizzle(db).transaction(async () => {}, { behavior: 'later' }),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: /^orm\.transaction\(\): The property 'config\.behavior' must be one of 'deferred', 'immediate', 'exclusive'\. Received 'later'$/ });
});

test('raw transaction SQL sent through either ORM is refused, naming db.transaction()', async (t) => {
  const db = await pooled(t);
  const kysely = new Kysely({ dialect: new TarnwickDialect({ database: db }) });
  const orm = drizzle(db);
  const refused = { code: 'ERR_INVALID_ARG_VALUE', message: /controls a transaction \(nothing ran\): use db\.transaction\(fn\)/ };
  await assert.rejects(ksql`BEGIN`.execute(kysely), refused);
  // drizzle-orm wraps what the driver rejected with in an error of its own, as `cause`.
  const causedBy = (code, message) => (err) => err.cause.code === code && message.test(err.cause.message);
  await assert.rejects(orm.run(dsql`BEGIN IMMEDIATE`), causedBy(refused.code, refused.message));
  await assert.rejects(orm.run(dsql`INSERT INTO writes (caller, step) VALUES (1, 1); INSERT INTO writes (caller, step) VALUES (2, 1)`),
    causedBy('ERR_INVALID_ARG_VALUE', /more than one statement/));
  assert.deepEqual(await db.all('SELECT * FROM writes'), []);
  assert.equal(db.inTransaction, false);
});
