'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, call, closeDatabase, runNode, LIB, rows: allRows, assertIntegrity, runWithGc, closeAfter } = require('./helpers.js');

const { Backup, Database } = tarnwick;

// Resolves once the backup's initialisation reported (null on success).
function newBackup(db, file, fileIsDest, source = 'main', dest = 'main') {
  return new Promise((resolve) => {
    const backup = new Backup(db, file, source, dest, fileIsDest, (err) => resolve({ backup, err }));
  });
}

// A table of `count` rows wide enough to spread over many pages.
async function fillTable(db, count, name = 't') {
  await call(db, 'exec', `CREATE TABLE IF NOT EXISTS ${name}(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
    INSERT INTO ${name}(v) SELECT printf('%.300c', char(65 + i % 26)) FROM n`);
}

const ERROR_KEYS = (err) => ({ message: err.message, errno: err.errno, code: err.code });
const FINISHED = { message: 'SQLITE_MISUSE: Backup is already finished', errno: 21, code: 'SQLITE_MISUSE' };

test('a live file database backed up a few pages at a time while another connection writes', async (t) => {
  const dir = tempDir(t);
  const sourceFile = path.join(dir, 'live.db');
  const destFile = path.join(dir, 'copy.db');
  const db = await openDatabase(t, sourceFile);
  await fillTable(db, 2000);
  const writer = await openDatabase(t, sourceFile);

  const { backup, err } = await newBackup(db, destFile, true);
  assert.equal(err, null);
  assert.equal(backup.idle, true);
  assert.deepEqual([backup.filename, backup.sourceName, backup.destName, backup.filenameIsDest],
    [destFile, 'main', 'main', true]);
  let steps = 0;
  let done = false;
  while (!done) {
    done = await call(backup, 'step', 5);
    steps++;
    // Writes from another connection restart the copy; writes through the source
    // connection itself are carried into it.
    if (steps <= 6) await call(writer, 'exec', `INSERT INTO t(v) VALUES ('writer ${steps}')`);
    if (steps === 8) await call(db, 'exec', "UPDATE t SET v = 'updated' WHERE id % 97 = 0");
    assert.ok(steps < 10000, 'the backup never completed');
  }
  assert.ok(steps > 20, `only ${steps} steps`);
  assert.equal(backup.completed, true);
  assert.equal(backup.remaining, 0);
  assert.equal(backup.failed, false);
  await call(backup, 'finish');
  assert.equal(backup.idle, true);

  const copy = await openDatabase(t, destFile);
  await assertIntegrity(copy);
  const rows = await allRows(copy, 'SELECT * FROM t ORDER BY id');
  assert.deepEqual(rows, await allRows(db, 'SELECT * FROM t ORDER BY id'));
  assert.equal(rows.length, 2006);
  assert.equal(rows.filter((row) => row.v.startsWith('writer ')).length, 6);
  assert.equal(rows.filter((row) => row.v === 'updated').length, 20);
  await closeDatabase(copy);
});

test('a file copied into an in-memory database', async (t) => {
  const file = path.join(tempDir(t), 'source.db');
  const source = await openDatabase(t, file);
  await fillTable(source, 500);
  await call(source, 'exec', 'CREATE INDEX t_v ON t(v)');

  const db = await openDatabase(t, ':memory:');
  const { backup, err } = await newBackup(db, file, false);
  assert.equal(err, null);
  while (!(await call(backup, 'step', 7)));
  assert.equal(backup.completed, true);
  await call(backup, 'finish');
  await assertIntegrity(db);
  const rows = await allRows(db, 'SELECT * FROM t ORDER BY id');
  assert.equal(rows.length, 500);
  assert.deepEqual(rows, await allRows(source, 'SELECT * FROM t ORDER BY id'));
  assert.deepEqual(await allRows(db, "SELECT name FROM sqlite_schema WHERE type = 'index'"), [{ name: 't_v' }]);
});

// Ten pages: the schema page and nine table roots.
async function tenPageDatabase(t, file) {
  const db = await openDatabase(t, file);
  await call(db, 'exec', Array.from({ length: 9 }, (_, i) => `CREATE TABLE t${i}(x);`).join(''));
  assert.deepEqual(await allRows(db, 'PRAGMA page_count'), [{ page_count: 10 }]);
  return db;
}

test('remaining and pageCount follow a 10-page copy stepped 3 pages at a time', async (t) => {
  const db = await tenPageDatabase(t, path.join(tempDir(t), 'ten.db'));
  const backup = new Backup(db, path.join(tempDir(t), 'out.db'), 'main', 'main', true);
  assert.deepEqual([backup.remaining, backup.pageCount, backup.idle], [-1, -1, false]);
  // Queued behind the initialisation.
  const first = call(backup, 'step', 3);
  assert.equal(backup.idle, false);
  const seen = [[await first, backup.remaining, backup.pageCount]];
  for (let i = 0; i < 3; i++) seen.push([await call(backup, 'step', 3), backup.remaining, backup.pageCount]);
  assert.deepEqual(seen, [[false, 7, 10], [false, 4, 10], [false, 1, 10], [true, 0, 10]]);
  assert.equal(backup.idle, true);
  // Without a retry list the handles stay open after the last page.
  assert.equal(await call(backup, 'step', 3), true);
  assert.equal(backup.failed, false);
  await call(backup, 'finish');
});

test('a negative page count copies everything in one step', async (t) => {
  const db = await tenPageDatabase(t, path.join(tempDir(t), 'ten.db'));
  const { backup } = await newBackup(db, path.join(tempDir(t), 'out.db'), true);
  assert.equal(await call(backup, 'step', -1), true);
  assert.deepEqual([backup.completed, backup.remaining, backup.pageCount], [true, 0, 10]);
  await call(backup, 'finish');
});

test('with retryErrors [5, 6] a busy source is retried, then the copy succeeds', async (t) => {
  const file = path.join(tempDir(t), 'busy.db');
  const source = await openDatabase(t, file);
  await fillTable(source, 50);
  await call(source, 'exec', 'BEGIN EXCLUSIVE; UPDATE t SET v = v');

  const db = await openDatabase(t, ':memory:');
  const { backup } = await newBackup(db, file, false);
  backup.retryErrors = [5, 6];
  const err = await call(backup, 'step', -1).catch((e) => e);
  assert.deepEqual(ERROR_KEYS(err), { message: 'SQLITE_BUSY: database is locked', errno: 5, code: 'SQLITE_BUSY' });
  assert.equal(backup.failed, false);

  await call(source, 'exec', 'COMMIT');
  assert.equal(await call(backup, 'step', -1), true);
  assert.equal(backup.failed, false);
  // The last page with a retry list that lacks SQLITE_DONE released the handles; the
  // outcome is repeated.
  assert.equal(await call(backup, 'step', 1), true);
  await call(backup, 'finish');
  assert.deepEqual(await allRows(db, 'SELECT * FROM t'), await allRows(source, 'SELECT * FROM t'));
});

test('a step error releases the backup unless the retry list allows the code', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'source.db');
  const source = await openDatabase(t, file);
  await fillTable(source, 50);
  const readOnlyFile = path.join(dir, 'readonly.db');
  await closeDatabase(await openDatabase(t, readOnlyFile));
  const READONLY = { message: 'SQLITE_READONLY: attempt to write a readonly database', errno: 8, code: 'SQLITE_READONLY' };

  // retryErrors (non-numbers are skipped) → failed after the error, and again later
  const cases = [
    [[5, 'busy', 6], true],
    [['only strings'], false],
    [undefined, false],
  ];
  for (const [retryErrors, releases] of cases) {
    const db = await openDatabase(t, readOnlyFile, tarnwick.OPEN_READONLY);
    const { backup } = await newBackup(db, file, false);
    if (retryErrors) backup.retryErrors = retryErrors;
    assert.equal(backup.retryErrors, retryErrors);
    for (let attempt = 0; attempt < 2; attempt++) {
      const err = await call(backup, 'step', -1).catch((e) => e);
      assert.deepEqual(ERROR_KEYS(err), READONLY, `${retryErrors} attempt ${attempt}`);
      assert.equal(backup.failed, releases, `${retryErrors}`);
    }
    await call(backup, 'finish');
    assert.deepEqual([backup.failed, backup.completed], [true, false]);
    await closeDatabase(db);
  }
});

test('finish calls back without arguments; later calls fail with "Backup is already finished"', async (t) => {
  const db = await tenPageDatabase(t, path.join(tempDir(t), 'ten.db'));
  const { backup } = await newBackup(db, path.join(tempDir(t), 'out.db'), true);
  await call(backup, 'step', 2);
  // A step queued behind the finish fails when the finish completes.
  const args = [];
  const finished = new Promise((resolve) => backup.finish(function (...a) { args.push(this, ...a); resolve(); }));
  const behind = call(backup, 'step', 1).catch((e) => e);
  await finished;
  assert.deepEqual(args, [backup]);
  assert.deepEqual(ERROR_KEYS(await behind), FINISHED);
  assert.deepEqual([backup.failed, backup.completed, backup.idle], [true, false, true]);

  assert.deepEqual(ERROR_KEYS(await call(backup, 'step', 1).catch((e) => e)), FINISHED);
  assert.deepEqual(ERROR_KEYS(await call(backup, 'finish').catch((e) => e)), FINISHED);
  const emitted = new Promise((resolve) => backup.once('error', resolve));
  assert.equal(backup.step(1), backup);
  assert.deepEqual(ERROR_KEYS(await emitted), FINISHED);
  // The connection closes normally once the backup is finished.
});

test('a backup that cannot initialise reports once and answers every queued call once', async (t) => {
  const dir = tempDir(t);
  const missingDir = path.join(dir, 'missing', 'x.db');
  const db = await tenPageDatabase(t, path.join(dir, 'ten.db'));
  const cases = [
    // [file, fileIsDest, source name, expected initialisation error]
    [missingDir, true, 'main', { message: 'SQLITE_CANTOPEN: unable to open database file', errno: 14, code: 'SQLITE_CANTOPEN' }],
    [missingDir, false, 'main', { message: 'SQLITE_CANTOPEN: unable to open database file', errno: 14, code: 'SQLITE_CANTOPEN' }],
    // sqlite3_backup_init refuses: a failed initialisation, not a backup without handle
    [path.join(dir, 'out.db'), true, 'nosuch', { message: 'SQLITE_ERROR: unknown database nosuch', errno: 1, code: 'SQLITE_ERROR' }],
  ];
  for (const [file, fileIsDest, sourceName, expected] of cases) {
    const calls = [];
    const errorEvents = [];
    let backup;
    const initialised = new Promise((resolve) => {
      backup = new Backup(db, file, sourceName, 'main', fileIsDest, function (err) {
        calls.push(['init', this === backup, ERROR_KEYS(err)]);
        resolve();
      });
    });
    backup.on('error', (err) => errorEvents.push(err));
    backup.step(1, (err) => calls.push(['queued step', ERROR_KEYS(err)]));
    backup.step(1);  // no callback: its failure is not reported again
    backup.finish((err) => calls.push(['queued finish', ERROR_KEYS(err)]));
    await initialised;
    await new Promise((resolve) => backup.step(1, (err) => { calls.push(['later step', ERROR_KEYS(err)]); resolve(); }));
    assert.deepEqual(calls, [
      ['init', true, expected],
      ['queued step', FINISHED],
      ['queued finish', FINISHED],
      ['later step', FINISHED],
    ], `${file} ${sourceName}`);
    assert.deepEqual(errorEvents, []);
    assert.deepEqual([backup.failed, backup.completed, backup.idle], [true, false, false]);
  }
  // Without a callback the initialisation failure is an "error" event on the backup.
  const backup = new Backup(db, missingDir, 'main', 'main', true);
  const [err] = await new Promise((resolve) => backup.once('error', (...a) => resolve(a)));
  assert.equal(err.code, 'SQLITE_CANTOPEN');
});

test('a backup on a closed connection fails through the connection', async (t) => {
  const dir = tempDir(t);
  const db = await openDatabase(t, path.join(dir, 'a.db'));
  await closeDatabase(db);
  // The connection answers at once, from inside the constructor.
  const answers = [];
  const backup = new Backup(db, path.join(dir, 'b.db'), 'main', 'main', true, function (err) {
    answers.push([this === db, ERROR_KEYS(err)]);
  });
  assert.deepEqual(answers, [[true, { message: 'SQLITE_MISUSE: Database is closed', errno: 21, code: 'SQLITE_MISUSE' }]]);
  assert.deepEqual([backup.failed, backup.completed], [true, false]);
  assert.deepEqual(ERROR_KEYS(await call(backup, 'step', 1).catch((e) => e)), FINISHED);

  // Queued while the connection opens and closes: the steps still get their answer.
  const late = closeAfter(t, new Database(path.join(dir, 'a.db')));
  late.close();
  const results = [];
  const b2 = new Backup(late, path.join(dir, 'c.db'), 'main', 'main', true, (err) => results.push(err.message));
  await new Promise((resolve) => b2.step(1, (err) => { results.push(err.message); resolve(); }));
  assert.deepEqual(results, ['SQLITE_MISUSE: Database handle is closed', FINISHED.message]);
});

test('closing the connection waits for a running step and ends unfinished backups', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'source.db');
  const source = await openDatabase(t, file);
  await fillTable(source, 300);
  await closeDatabase(source);

  // The file is the source and the connection the destination, so nothing in SQLite
  // keeps the connection open while the backup exists.
  const db = await openDatabase(t, ':memory:');
  const { backup } = await newBackup(db, file, false);
  const order = [];
  backup.step(3, (err, done) => order.push(['step', err, done]));
  assert.equal(db.pending, 1);
  db.close((err) => order.push(['close', err]));
  await new Promise((resolve) => db.once('close', resolve));
  assert.deepEqual(order, [['step', null, false], ['close', null]]);
  assert.deepEqual([backup.failed, backup.completed], [true, false]);
  assert.deepEqual(ERROR_KEYS(await call(backup, 'step', 1).catch((e) => e)), FINISHED);

  // With the connection as the source the close ends the backup the same way.
  const db2 = await openDatabase(t, file);
  const { backup: b2 } = await newBackup(db2, path.join(dir, 'out.db'), true);
  assert.equal(await call(b2, 'step', 1), false);
  await closeDatabase(db2);
  assert.equal(b2.failed, true);
});

// SQLite forbids using a backup's destination connection before the backup is
// finished (between steps it holds a write transaction SQLite's own calls would end).
test('while a backup writes into the connection, its other work is refused', (t) => {
  const dir = tempDir(t);
  const source = `
    const { Database, Statement, Backup, Blob } = require(${LIB});
    const run = (fn) => new Promise((resolve) => fn((err, value) => resolve(err ? 'refused: ' + err.message : value ?? null)));
    const open = (file) => new Promise((resolve) => { const d = new Database(file, () => resolve(d)); });
    (async () => {
      const src = await open(${JSON.stringify(path.join(dir, 'src.db'))});
      await run((cb) => src.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO t(v) SELECT printf('%.300c', 'x') FROM n", cb));
      const db = await open(${JSON.stringify(path.join(dir, 'dest.db'))});
      await run((cb) => db.exec("CREATE TABLE old(b); INSERT INTO old VALUES (x'00')", cb));
      const prepared = await new Promise((resolve) => { const s = new Statement(db, 'SELECT 1 AS one', () => resolve(s)); });
      const blob = await new Promise((resolve) => { const b = new Blob(db, 'main', 'old', 'b', 1, true, () => resolve(b)); });
      await run((cb) => blob.close(cb));
      const backup = await new Promise((resolve) => { const b = new Backup(db, ${JSON.stringify(path.join(dir, 'src.db'))}, 'main', 'main', false, () => resolve(b)); });
      const seen = { step: await run((cb) => backup.step(1, cb)) };
      for (const sql of ['SELECT 1', 'ROLLBACK', 'BEGIN; COMMIT', 'CREATE TABLE x(y)']) {
        seen[sql] = await run((cb) => db.exec(sql, cb));
      }
      seen.event = await new Promise((resolve) => { db.once('error', (err) => resolve('refused: ' + err.message)); db.exec('SELECT 1'); });
      seen.get = await run((cb) => prepared.get(cb));
      seen.prepare = await run((cb) => new Statement(db, 'SELECT 1', cb));
      try { seen.getSync = prepared.getSync(); } catch (err) { seen.getSync = 'refused: ' + err.message; }
      try { seen.prepareSync = new Statement(db, 'SELECT 1', undefined, true).sql; } catch (err) { seen.prepareSync = 'refused: ' + err.message; }
      seen.execNow = db._execNow('BEGIN');  // not run here: the exec through the queue is refused
      seen.blob = await run((cb) => new Blob(db, 'main', 'old', 'b', 1, true, cb));
      seen.wait = await run((cb) => db.wait(cb));
      seen.changes = typeof db.changes;
      seen.last = await run((cb) => backup.step(-1, cb));
      await run((cb) => backup.finish(cb));
      seen.after = await run((cb) => prepared.get(cb));
      seen.integrity = await run((cb) => new Statement(db, 'PRAGMA integrity_check').get(cb));
      seen.rows = await run((cb) => new Statement(db, 'SELECT count(*) AS n FROM t').get(cb));
      console.log(JSON.stringify(seen));
    })();`;
  const child = runNode(source, [], { timeout: 20000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const refused = 'refused: SQLITE_MISUSE: Database is the destination of a backup in progress; finish the backup first';
  assert.deepEqual(JSON.parse(child.stdout), {
    step: false,
    'SELECT 1': refused,
    ROLLBACK: refused,
    'BEGIN; COMMIT': refused,
    'CREATE TABLE x(y)': refused,
    event: refused,
    get: refused,
    prepare: refused,
    getSync: refused.replace('SQLITE_MISUSE: ', ''),
    prepareSync: refused.replace('SQLITE_MISUSE: ', ''),
    execNow: false,
    blob: refused,
    wait: null,
    changes: 'number',
    last: true,
    after: { one: 1 },
    integrity: { integrity_check: 'ok' },
    rows: { n: 300 },
  });
});

test('a collected unfinished backup releases its connections', (t) => {
  const dir = tempDir(t);
  const source = `
    const { Database, Backup } = require(${LIB});
    const db = new Database(${JSON.stringify(path.join(dir, 'a.db'))});
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(50000))', () => {
      let backup = new Backup(db, ${JSON.stringify(path.join(dir, 'b.db'))}, 'main', 'main', true);
      backup.step(1, () => {
        backup = null;
        setImmediate(() => {
          gc();
          setImmediate(() => db.close((err) => console.log('close', err && err.message)));
        });
      });
    });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'close null');
});

// A finished backup gives its count on the connection back, so the connection may be
// collected while the backup lives on: its later calls must fail without looking at it.
test('a finished backup outliving its collected connection fails its calls', (t) => {
  const dir = tempDir(t);
  const source = `
    const { Database, Backup } = require(${LIB});
    const registry = new FinalizationRegistry(() => console.log('collected'));
    let db = new Database(':memory:');
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)', () => {
      const backup = new Backup(db, ${JSON.stringify(path.join(dir, 'b.db'))}, 'main', 'main', true);
      backup.step(-1, () => backup.finish(() => {
        registry.register(db, 'db');
        db = null;
        const later = (n, done) => setImmediate(() => { gc(); if (n === 0) done(); else later(n - 1, done); });
        later(5, () => backup.step(1, (err) => {
          console.log('step', err.message);
          backup.finish((e) => console.log('finish', e.message));
        }));
      }));
    });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'),
    ['collected', 'step SQLITE_MISUSE: Backup is already finished', 'finish SQLITE_MISUSE: Backup is already finished']);
});

test('argument checks', async (t) => {
  const db = await openDatabase(t);
  const file = path.join(tempDir(t), 'x.db');
  const ctor = [
    [[], 'Database object expected'],
    [[{}], 'Database object expected'],
    [[db], 'Filename expected'],
    [[db, 1], 'Filename expected'],
    [[db, file], 'Source database name expected'],
    [[db, file, 'main', null], 'Destination database name expected'],
    [[db, file, 'main', 'main'], 'Direction flag expected'],
    [[db, file, 'main', 'main', 1], 'Direction flag expected'],
    [[db, file, 'main', 'main', true, 42], 'Callback expected'],
    [[db, file, 'main', 'main', true, null], 'Callback expected'],
  ];
  for (const [args, message] of ctor) {
    assert.throws(() => new Backup(...args), { name: 'TypeError', message }, message);
  }
  assert.throws(() => Backup(db, file, 'main', 'main', true),
    { name: 'TypeError', message: 'Use the new operator to create new Backup objects' });

  const backup = new Backup(db, file, 'main', 'main', true, undefined);
  const methods = [
    [() => backup.step(), 'Argument 0 must be an integer'],
    [() => backup.step('1'), 'Argument 0 must be an integer'],
    [() => backup.step(1, 1), 'Argument 1 must be a function'],
    [() => backup.finish(null), 'Argument 0 must be a function'],
  ];
  for (const [fn, message] of methods) assert.throws(fn, { name: 'TypeError', message });
  assert.equal(backup.retryErrors, undefined);
  for (const value of [5, 'x', null, { length: 1 }]) {
    assert.throws(() => { backup.retryErrors = value; },
      (err) => err.constructor === Error && err.message === 'retryErrors must be an array');
  }
  const list = [5, 6];
  backup.retryErrors = list;
  assert.equal(backup.retryErrors, list);
  await call(backup, 'finish');
});

test('Workers exiting with backups and blobs in every state do not crash the process', (t) => {
  const dir = tempDir(t);
  // Finalizers run in any order when a Worker goes away: backups and blobs, open,
  // closed, finished or still queued, must not reach a connection that is gone.
  const worker = `
    const { Database, Backup, Blob } = require(${LIB});
    const { workerData } = require('node:worker_threads');
    const file = workerData.dir + '/w' + workerData.i + '.db';
    const db = new Database(file);
    db.exec("CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(9000))", () => {
      const open = new Blob(db, 'main', 't', 'b', 1, false, () => {
        open.read(Buffer.alloc(10), () => {});
        const closed = new Blob(db, 'main', 't', 'b', 1, true, () => closed.close());
        const finished = new Backup(db, file + '.a', 'main', 'main', true, () => finished.finish(() => {}));
        const running = new Backup(db, file + '.b', 'main', 'main', true, () => running.step(1, () => {}));
        const mem = new Database(':memory:');
        const into = new Backup(mem, file, 'main', 'main', false);
        into.step(1, () => {});
        setTimeout(() => process.exit(0), workerData.i % 3);
      });
      new Blob(db, 'main', 't', 'b', 1, false).read(Buffer.alloc(1), () => {});
    });`;
  const source = `
    const { Worker } = require('node:worker_threads');
    let exits = 0;
    for (let i = 0; i < 8; i++) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: { dir: ${JSON.stringify(dir)}, i } });
      w.on('exit', () => { if (++exits === 8) console.log('all exited'); });
    }`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /all exited/);
});

test('a backup collected while a JavaScript function is mid-call is finished on a worker', (t) => {
    const dir = tempDir(t);
    const source = `
      const { Database, Backup, Statement } = require(${LIB});
      const run = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
      (async () => {
        const db = await new Promise((resolve) => { const d = new Database(${JSON.stringify(path.join(dir, 'a.db'))}, () => resolve(d)); });
        await run((cb) => db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(50000))', cb));
        let backup = await new Promise((resolve) => {
          const b = new Backup(db, ${JSON.stringify(path.join(dir, 'b.db'))}, 'main', 'main', true, () => resolve(b));
        });
        await run((cb) => backup.step(1, cb));
        let calls = 0;
        db.function('f', (x) => { if (++calls === 100) { backup = null; gc(); } return x; });
        const statement = await new Promise((resolve) => {
          const s = new Statement(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT sum(f(i)) AS s FROM n', () => resolve(s));
        });
        await run((cb) => statement.all(cb));
        await new Promise((resolve) => statement.finalize(resolve));
        db.removeFunction('f');
        await run((cb) => db.close(cb));
        console.log('closed');
      })();`;
    const result = runWithGc(source);
    assert.equal(result.signal, null, 'deadlocked');
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout.trim(), 'closed');
  });
