'use strict';
// The guard against a WAL that never shrinks: db.walInfo() tells the WAL's size and
// whether a checkpoint could reach its end, naming this connection's statements that
// hold a transaction; a statement that holds one longer than a threshold is reported
// once per holding, as a "longread" event and on the diagnostics channel
// "tarnwick:longread", by a watch that keeps nothing alive.
const test = require('node:test');
const assert = require('node:assert/strict');
const diagnosticsChannel = require('node:diagnostics_channel');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { tarnwick, tempDir, call, openDatabase, prepare, nextEvent, runNode, LIB } = require('./helpers.js');
const promises = require('../lib/promises/index.js');

const SLOW = Number(process.env.TARNWICK_TEST_SLOWDOWN) || 1;

// The next "longread" of `db`. The watch is unref'd, so the wait holds a timer of
// its own that keeps the process alive, and fails after 10 s.
function nextLongRead(db) {
  let timer;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no "longread" event within 10 s')), 10000 * SLOW);
  });
  return Promise.race([nextEvent(db, 'longread'), deadline]).finally(() => clearTimeout(timer));
}

async function walFile(t) {
  const file = path.join(tempDir(t), 'wal.db');
  const db = await openDatabase(t, file);
  await call(db, 'exec', 'PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)');
  return { file, db };
}

test('walInfo: WAL size and frames; a statement left at a row blocks checkpoints until it is reset', async (t) => {
  const { file, db } = await walFile(t);
  const other = await openDatabase(t, file);
  const held = await prepare(other, 'SELECT x FROM t');
  assert.deepEqual(await call(held, 'get'), { x: 1 });
  const done = await prepare(other, 'SELECT count(*) AS n FROM t');
  assert.deepEqual(await call(done, 'all'), [{ n: 3 }]);
  await call(db, 'exec', 'INSERT INTO t VALUES (4)');

  const blocked = await db.walInfo();
  assert.equal(blocked.walMode, true);
  assert.equal(blocked.walFile, `${file}-wal`);
  assert.equal(blocked.walBytes, fs.statSync(`${file}-wal`).size);
  assert.ok(blocked.walBytes > 0);
  assert.ok(blocked.checkpointedFrames < blocked.frames, JSON.stringify(blocked));
  assert.equal(blocked.checkpointBlocked, true);
  assert.deepEqual(blocked.heldStatements, []);

  // From the connection that holds it: SQLite does not checkpoint inside a
  // transaction, so no frame counts, and the statement is named.
  const self = await other.walInfo();
  assert.equal(self.frames, null);
  assert.equal(self.checkpointedFrames, null);
  assert.equal(self.checkpointBlocked, true);
  assert.equal(self.heldStatements.length, 1);
  const [entry] = self.heldStatements;
  assert.equal(entry.statement, held);
  assert.equal(entry.sql, 'SELECT x FROM t');
  assert.ok(entry.heldMs >= 0 && typeof entry.since === 'number');

  // A synchronous step holds too, until a synchronous run starts over and ends.
  const sync = await prepare(other, 'SELECT x FROM t ORDER BY x DESC');
  assert.deepEqual(sync.getSync(), { x: 3 }); // the snapshot of the held read: no row 4
  const sqlOfHeld = async () => (await other.walInfo()).heldStatements.map((h) => h.sql).sort();
  assert.deepEqual(await sqlOfHeld(), ['SELECT x FROM t', 'SELECT x FROM t ORDER BY x DESC']);
  assert.equal(sync.allSync().length, 3);
  assert.deepEqual(await sqlOfHeld(), ['SELECT x FROM t']);
  await call(sync, 'finalize');

  await call(held, 'reset');
  const free = await new Promise((resolve, reject) => {
    assert.equal(db.walInfo((err, info) => (err ? reject(err) : resolve(info))), db);
  });
  assert.equal(free.checkpointBlocked, false);
  assert.equal(free.frames, free.checkpointedFrames);
  assert.deepEqual((await other.walInfo()).heldStatements, []);
  await call(held, 'finalize');
  await call(done, 'finalize');
});

test('walInfo without a WAL, and its misuse', async (t) => {
  const rollback = path.join(tempDir(t), 'rollback.db');
  const cases = [
    [':memory:', { walMode: false, walFile: null, walBytes: 0 }],
    [rollback, { walMode: false, walFile: `${rollback}-wal`, walBytes: 0 }],
  ];
  for (const [filename, expected] of cases) {
    const db = await openDatabase(t, filename);
    await call(db, 'exec', 'CREATE TABLE t (x)');
    assert.deepEqual(await db.walInfo(), {
      ...expected, frames: 0, checkpointedFrames: 0, checkpointBlocked: false, busy: false, heldStatements: [],
    });
  }
  // Connections that have not read yet know the WAL too; a read-only one cannot
  // checkpoint, so it cannot tell.
  const { file } = await walFile(t);
  const fresh = await (await openDatabase(t, file)).walInfo();
  assert.equal(fresh.walMode, true);
  assert.equal(fresh.checkpointBlocked, false);
  assert.equal(fresh.frames, fresh.checkpointedFrames);
  const readOnly = await (await openDatabase(t, file, tarnwick.OPEN_READONLY)).walInfo();
  assert.deepEqual({ ...readOnly, walBytes: 0 }, {
    walMode: true, walFile: `${file}-wal`, walBytes: 0, frames: null, checkpointedFrames: null,
    checkpointBlocked: null, busy: false, heldStatements: [],
  });

  const db = await openDatabase(t);
  assert.throws(() => db.walInfo(1), {
    name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'db.walInfo(): The "schema" argument must be of type string. Received type number (1)',
  });
  await assert.rejects(db.walInfo('nope'), { code: 'SQLITE_ERROR', message: 'SQLITE_ERROR: unknown database nope' });
  await call(db, 'close');
  await assert.rejects(db.walInfo(), { code: 'SQLITE_MISUSE', message: 'SQLITE_MISUSE: Database is closed' });
});

test('a statement holding its transaction past the threshold is reported once per holding', async (t) => {
  const { db } = await walFile(t);
  assert.equal(db.warnLongReads(40), db);
  const published = [];
  const onMessage = (message) => published.push(message);
  diagnosticsChannel.subscribe('tarnwick:longread', onMessage);
  t.after(() => diagnosticsChannel.unsubscribe('tarnwick:longread', onMessage));
  const events = [];
  db.on('longread', (message) => events.push(message));

  const statement = await prepare(db, 'SELECT x FROM t');
  const started = Date.now();
  await call(statement, 'get');
  const [message] = await nextLongRead(db);
  assert.ok(Date.now() - started >= 40);
  assert.equal(message.database, db);
  assert.equal(message.statement, statement);
  assert.equal(message.sql, 'SELECT x FROM t');
  assert.equal(message.thresholdMs, 40);
  assert.ok(message.heldMs >= 40, String(message.heldMs));
  assert.equal(published.filter((m) => m.database === db)[0], message);
  await sleep(150);
  assert.equal(events.length, 1);

  // Moving on within the holding is the same holding; a new one after a reset warns again.
  await call(statement, 'get');
  await sleep(100);
  assert.equal(events.length, 1);
  await call(statement, 'reset');
  await call(statement, 'get');
  await nextLongRead(db);
  assert.equal(events.length, 2);

  // Off, nothing more; a statement run to its end holds nothing.
  db.warnLongReads(false);
  await call(statement, 'reset');
  await call(statement, 'get');
  await sleep(150);
  assert.equal(events.length, 2);
  db.warnLongReads(40);
  await call(statement, 'all');
  await sleep(150);
  assert.equal(events.length, 2);
  await call(statement, 'finalize');

  for (const bad of [0, -1, 1.5, 2 ** 31, NaN]) {
    assert.throws(() => db.warnLongReads(bad), {
      name: 'RangeError', code: 'ERR_OUT_OF_RANGE',
      message: `db.warnLongReads(): The value of "thresholdMs" is out of range. It must be an integer from 1 to 2147483647. Received ${bad}`,
    });
  }
  for (const bad of [undefined, null, true, '100']) {
    assert.throws(() => db.warnLongReads(bad), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
});

test('the watch keeps no process alive, with a statement held and a listener on', () => {
  const r = runNode(`
    const tarnwick = require(${LIB});
    const db = new tarnwick.Database(':memory:', () => {
      db.warnLongReads(5).on('longread', () => {});
      db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)', () => {
        const statement = new tarnwick.Statement(db, 'SELECT x FROM t');
        statement.get(() => console.log('held'));
      });
    });`, [], { timeout: 20000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'held\n');
});

async function filled(t, options) {
  const db = await promises.open(path.join(tempDir(t), 'p.db'), { wal: true, ...options });
  t.after(() => db.close());
  await db.exec('CREATE TABLE t (x)');
  await db.transaction(async (tx) => {
    for (let i = 0; i < 600; i++) await tx.run('INSERT INTO t VALUES (?)', [i]);
  });
  return db;
}

test('promise API: walInfo names an abandoned iterator until it is returned', async (t) => {
  const db = await filled(t);
  // More rows than one page: the statement stays at a row between pages.
  const iterator = db.iterate('SELECT x FROM t')[Symbol.asyncIterator]();
  assert.deepEqual((await iterator.next()).value, { x: 0 });
  const held = await db.walInfo();
  assert.equal(held.checkpointBlocked, true);
  assert.deepEqual(held.heldStatements.map((h) => h.sql), ['SELECT x FROM t']);
  await iterator.return();
  const free = await db.walInfo();
  assert.equal(free.checkpointBlocked, false);
  assert.deepEqual(free.heldStatements, []);
  assert.equal(free.frames, free.checkpointedFrames);
});

test('promise API: warnLongReads and "longread" events', async (t) => {
  const db = await filled(t);
  assert.equal(db.warnLongReads(30), db);
  const events = [];
  db.on('longread', (message) => events.push(message));
  const iterator = db.iterate('SELECT x FROM t')[Symbol.asyncIterator]();
  await iterator.next();
  await nextLongRead(db);
  assert.equal(events.length, 1);
  assert.equal(events[0].sql, 'SELECT x FROM t');
  assert.equal(events[0].database, db.native);
  await iterator.return();
  assert.throws(() => db.warnLongReads('soon'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});
