'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, tempDir, openDatabase, call, closeAfter, runNode, LIB } = require('./helpers.js');

test('exec errors carry errno, code and primaryCode', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1)');
  const unique = await new Promise((r) => db.exec('INSERT INTO t VALUES (1)', r));
  assert.equal(unique.errno, 2067);
  assert.equal(unique.code, 'SQLITE_CONSTRAINT_UNIQUE');
  assert.equal(unique.primaryCode, 'SQLITE_CONSTRAINT');
  assert.match(unique.message, /^SQLITE_CONSTRAINT_UNIQUE: /);
  assert.equal('cause' in unique, false);

  const syntax = await new Promise((r) => db.exec('SELEC 1', r));
  assert.equal(syntax.errno, 1);
  assert.equal(syntax.code, 'SQLITE_ERROR');
  assert.equal(syntax.primaryCode, 'SQLITE_ERROR');
});

test('exec stops at the first failure and keeps what ran before it', async (t) => {
  const db = await openDatabase(t);
  const err = await new Promise((r) => db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1); NOT SQL', r));
  assert.equal(err.errno, 1);
  // The table and its row survived: inserting a duplicate into a primary key would
  // fail, so check the count through a failing constraint instead of a query.
  await call(db, 'exec', 'CREATE UNIQUE INDEX one_row ON t(x)');
  const dup = await new Promise((r) => db.exec('INSERT INTO t VALUES (1)', r));
  assert.equal(dup.errno, 2067);
  assert.equal(await call(db, 'exec', ''), undefined);
});

test('exec without a callback reports failures as "error" events', async (t) => {
  const db = await openDatabase(t);
  const event = new Promise((r) => db.once('error', r));
  db.exec('NOT SQL');
  assert.equal((await event).errno, 1);
});

test('interrupt stops a long exec with SQLITE_INTERRUPT', async (t) => {
  const db = await openDatabase(t);
  const done = new Promise((r) => db.exec(
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c', r));
  setTimeout(() => assert.equal(db.interrupt(), db), 50);
  const err = await done;
  assert.equal(err.errno, 9);
  assert.equal(err.code, 'SQLITE_INTERRUPT');
});

test('interrupt and the counters refuse a connection that is not open', async (t) => {
  const db = closeAfter(t, new tarnwick.Database(':memory:'));
  assert.throws(() => db.interrupt(), { message: 'Database is not open' });
  assert.throws(() => db.changes, { message: 'Database is not open' });
  await new Promise((r) => db.once('open', r));
  db.close();
  for (const read of [() => db.interrupt(), () => db.changes, () => db.totalChanges]) {
    assert.throws(read, { message: 'Database is closing' });
  }
  await new Promise((r) => db.once('close', r));
  assert.throws(() => db.interrupt(), { message: 'Database is not open' });
  assert.throws(() => db.totalChanges, { message: 'Database is not open' });
});

// The close's worker frees the connection while the JavaScript thread keeps reading:
// every read in that window must refuse instead of touching the connection.
test('the counters refuse while the close runs on a worker', () => {
  const source = `
    const { Database } = require(${LIB});
    const db = new Database(':memory:', () => {
      db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)', () => {
        const seen = new Set();
        db.close((err) => console.log(JSON.stringify({ err: err && err.message, seen: [...seen] })));
        for (const until = Date.now() + 300; Date.now() < until;) {
          for (const name of ['changes', 'totalChanges']) {
            try { seen.add(name + ' = ' + db[name]); } catch (e) { seen.add(name + ': ' + e.message); }
          }
        }
      });
    });`;
  const child = runNode(source, [], { timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    err: null,
    seen: ['changes: Database is closing', 'totalChanges: Database is closing'],
  });
});

test('changes and totalChanges follow the connection', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)');
  await call(db, 'exec', 'UPDATE t SET x = x + 1');
  assert.equal(db.changes, 3);
  assert.equal(db.totalChanges, 6);
});

test('loadExtension of a missing file fails with SQLite\'s error', async (t) => {
  const db = await openDatabase(t);
  const err = await new Promise((r) => db.loadExtension(require('node:path').join(tempDir(t), 'nope'), r));
  assert.equal(err.errno, 1);
  assert.match(err.message, /^SQLITE_ERROR: /);
  // load_extension() in SQL stays disabled afterwards.
  const sqlLoad = await new Promise((r) => db.exec("SELECT load_extension('nope')", r));
  assert.equal(sqlLoad.errno, 1);
  assert.match(sqlLoad.message, /not authorized/);
});

// A step waiting for a lock holds its connection's mutex inside the busy handler.
// Here the lock is held by another connection of this process, whose COMMIT this
// thread has yet to start: a synchronous read that waited for the mutex hung the
// process for the whole busy timeout. The readers refuse instead, and work again
// once the wait is over; a setting and a finalize take effect after it.
test('synchronous readers refuse while a statement of the connection waits for a lock', (t) => {
  const file = require('node:path').join(tempDir(t), 'locked.db');
  const source = `
    const { Database, Statement, STMTSTATUS_VM_STEP, LIMIT_LENGTH } = require(${LIB});
    const file = ${JSON.stringify(file)};
    const seen = [];
    const read = (name, fn) => { try { seen.push(name + ' = ' + fn()); } catch (e) { seen.push(name + ': ' + e.message); } };
    const holder = new Database(file);
    holder.exec('CREATE TABLE x(v); BEGIN IMMEDIATE; INSERT INTO x VALUES (1)', () => {
      const waiter = new Database(file, () => {
        waiter.configure('busyTimeout', 2 ** 31 - 1);
        const other = new Statement(waiter, 'SELECT 1', () => {
          waiter.exec('INSERT INTO x VALUES (2)', (err) => {
            read('changes', () => waiter.changes);
            console.log(JSON.stringify({ err: err && err.message, seen }));
            waiter.close();
          });
          setTimeout(() => {
            read('changes', () => waiter.changes);
            read('totalChanges', () => waiter.totalChanges);
            read('status', () => other.status(STMTSTATUS_VM_STEP));
            // Work on this thread that needs the mutex waits for the step instead.
            waiter.configure('limit', LIMIT_LENGTH, 1000000);
            other.finalize(() => seen.push('finalized'));
            holder.exec('COMMIT', () => holder.close());
          }, 300);
        });
      });
    });`;
  const child = runNode(source, [], { timeout: 20000 });
  assert.equal(child.status, 0, `${child.signal} ${child.stderr}`);
  const waiting = ' while a statement of this connection waits for a lock held elsewhere; try again after the query';
  assert.deepEqual(JSON.parse(child.stdout), {
    err: null,
    seen: [`changes: db.changes cannot be read${waiting}`, `totalChanges: db.totalChanges cannot be read${waiting}`,
      `status: statement.status() cannot run${waiting}`, 'finalized', 'changes = 1'],
  });
});
