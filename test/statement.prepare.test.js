'use strict';
// The Statement object: its class shape, construction, asynchronous and
// synchronous preparation, finalization and its life with the connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, prepare, call, closeDatabase, nextEvent, runNode, LIB, closeAfter } = require('./helpers.js');

const { Database, Statement } = tarnwick;

const MISUSE_FINALIZED = { message: 'SQLITE_MISUSE: Statement is already finalized', errno: 21, code: 'SQLITE_MISUSE', primaryCode: 'SQLITE_MISUSE' };

test('class members in order, with their attributes', () => {
  const names = Object.getOwnPropertyNames(Statement.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names, [
    'bind', 'get', 'run', 'all', 'each', 'reset', 'fetch', 'finalize', 'getSync', 'runSync', 'allSync',
    'lastID', 'lastIDBigInt', 'changes', 'finalized', 'readonly', 'tail', 'transactionControl', 'parameterCount', 'parameterNames', 'columns', 'status', '_setRowMode', '_then', '_getPromise', '_allPromise',
  ]);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(Statement.prototype, name);
    if (typeof d.value === 'function') {
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, false, true], name);
    } else {
      assert.equal(d.set, undefined, name);
      assert.equal(d.enumerable, false, name);
      assert.equal(d.configurable, ['lastID', 'lastIDBigInt', 'changes'].includes(name), name);
    }
  }
  // A receiver that is not a genuine Statement is refused, never unwrapped.
  assert.throws(() => Statement.prototype.get.call({}), TypeError);
  assert.throws(() => Object.getOwnPropertyDescriptor(Statement.prototype, 'finalized').get.call(Object.create(Statement.prototype)), TypeError);
});

test('constructor arguments are checked before anything is queued', async (t) => {
  const db = await openDatabase(t);
  const fakes = [undefined, {}, Object.create(Database.prototype), new Statement(db, 'SELECT 1', undefined, true), 'db'];
  for (const fake of fakes) {
    assert.throws(() => new Statement(fake, 'SELECT 1'), { name: 'TypeError', message: 'Database object expected' });
  }
  assert.throws(() => new Statement(), { name: 'TypeError', message: 'Database object expected' });
  assert.throws(() => new Statement(db), { name: 'TypeError', message: 'SQL query expected' });
  assert.throws(() => new Statement(db, 42), { name: 'TypeError', message: 'SQL query expected' });
  assert.throws(() => new Statement(db, 'SELECT 1', null), { name: 'TypeError', message: 'Callback expected' });
  assert.throws(() => new Statement(db, 'SELECT 1', 1), { name: 'TypeError', message: 'Callback expected' });
  assert.throws(() => Statement(db, 'SELECT 1'), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  assert.equal(db.pending + db.queued, 0);
  // undefined in third place is no callback; a non-boolean fourth is asynchronous.
  const later = new Statement(db, 'SELECT 1', undefined, 'yes');
  assert.equal(later.readonly, undefined);
  await call(later, 'get');
  later.finalize();
  fakes[3].finalize();
});

test('the sql property, NUL characters and trailing statements', async (t) => {
  const db = await openDatabase(t);
  const sql = 'SELECT 1 AS a; SELECT 2 AS b';
  const statement = await prepare(db, sql);
  assert.deepEqual(Object.getOwnPropertyDescriptor(statement, 'sql'), { value: sql, writable: false, enumerable: false, configurable: false });
  assert.deepEqual(await call(statement, 'all'), [{ a: 1 }]);
  assert.equal(statement.tail, 'SELECT 2 AS b');  // compiled the first, kept the rest
  const cut = await prepare(db, 'SELECT 3 AS c\0 this is not SQL');
  assert.equal(cut.sql, 'SELECT 3 AS c\0 this is not SQL');
  assert.deepEqual(await call(cut, 'get'), { c: 3 });
  assert.equal(cut.tail, '');
  statement.finalize();
  cut.finalize();
});

test('a failed preparation reports to the callback, then to queued operations, then finalizes', async (t) => {
  const db = await openDatabase(t);
  const syntax = { message: 'SQLITE_ERROR: near "SELEC": syntax error', errno: 1, code: 'SQLITE_ERROR', primaryCode: 'SQLITE_ERROR' };
  const order = [];
  const statement = new Statement(db, 'SELEC 1', (err) => order.push(['prepare', err.message]));
  statement.get((err) => order.push(['get', err.message]));
  statement.each(() => order.push('row'), (err, count) => order.push(['each', err.message, count]));
  await call(db, 'wait');
  assert.deepEqual(order, [['prepare', syntax.message], ['get', syntax.message], ['each', syntax.message, 0]]);
  assert.equal(statement.finalized, true);
  // Later calls hear the same reason, during the call; finalize succeeds, and a call
  // without a callback is told through an "error" event.
  const later = [];
  statement.all((err) => later.push(['all', err.message]));
  statement.each(() => later.push('row'), (err, count) => later.push(['each', err.message, count]));
  statement.finalize((...args) => later.push(['finalize', ...args]));
  statement.once('error', (err) => later.push(['event', err.message]));
  statement.get();
  assert.deepEqual(later, [['all', syntax.message], ['each', syntax.message, 0], ['finalize'], ['event', syntax.message]]);

  // Without a callback: the queued operations first, then one "error" event.
  const silent = new Statement(db, 'SELEC 2');
  const seen = [];
  silent.run((err) => seen.push(['run', err.code]));
  silent.on('error', (err) => seen.push(['event', err.code]));
  await call(db, 'wait');
  assert.deepEqual(seen, [['run', 'SQLITE_ERROR'], ['event', 'SQLITE_ERROR']]);
  assert.equal(silent.finalized, true);

  // With a callback on the preparation, queued calls without one still hear of it.
  const mixed = new Statement(db, 'SELEC 3', () => {});
  const heard = [];
  mixed.get((err) => heard.push(['get', err.code]));
  mixed.finalize(() => heard.push(['finalize']));
  mixed.all();
  mixed.on('error', (err) => heard.push(['event', err.code]));
  await call(db, 'wait');
  assert.deepEqual(heard, [['get', 'SQLITE_ERROR'], ['finalize'], ['event', 'SQLITE_ERROR']]);
});

test('calls on a statement whose connection failed to open hear the open\'s error', async () => {
  const open = { code: 'SQLITE_CANTOPEN', errno: 14 };
  let opened;
  const failedOpen = new Promise((resolve) => { opened = resolve; });
  const db = new Database('/nonexistent/dir/x.db', tarnwick.OPEN_READONLY, opened);
  const heard = [];
  const statement = new Statement(db, 'SELECT 1', (err) => heard.push(['prepare', err.code]));
  statement.get((err) => heard.push(['get', err.code]));
  statement.finalize((...args) => heard.push(['finalize', ...args]));
  statement.run();
  statement.on('error', (err) => heard.push(['event', err.code]));
  assert.equal((await failedOpen).code, open.code);
  statement.all((err) => heard.push(['all', err.code, err.errno]));
  assert.deepEqual(heard, [
    ['prepare', open.code], ['get', open.code], ['finalize'], ['event', open.code], ['all', open.code, open.errno],
  ]);
});

test('finalize returns the Database; later use reports "Statement is already finalized"', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT 1');
  let first = false;
  assert.equal(statement.finalize(() => { first = true; }), db);
  assert.equal(first, true);
  assert.equal(statement.finalized, true);
  // The second finalize hears the error during the call itself.
  let error;
  statement.finalize((err) => { error = err; });
  assert.deepEqual({ ...error, message: error.message }, MISUSE_FINALIZED);
  await assert.rejects(call(statement, 'all'), MISUSE_FINALIZED);
  const [event] = await Promise.all([nextEvent(statement, 'error').then(([e]) => e), statement.get()]);
  assert.equal(event.message, MISUSE_FINALIZED.message);
  // Chaining on the connection after finalize.
  await call(new Statement(db, 'SELECT 2', undefined, true).finalize(), 'wait');
});

test('a throwing callback of a call that finalize fails does not take the finalize\'s own answer', () => {
  // Both calls wait for the preparation; finalize then fails the second, whose
  // callback throws, and must still call back itself.
  for (const second of ['finalize', 'get', 'all']) {
    const result = runNode(`
      const t = require(${LIB});
      const heard = [];
      process.on('uncaughtException', (e) => heard.push('uncaught ' + e.message));
      const db = new t.Database(':memory:');
      const s = new t.Statement(db, 'SELECT 1');
      s.finalize((err) => heard.push('finalize ' + err));
      s.${second}((err) => { heard.push('${second} ' + err.code); throw new Error('boom'); });
      db.close(() => console.log(JSON.stringify(heard.sort())));`);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout), [`${second} SQLITE_MISUSE`, 'finalize undefined', 'uncaught boom'].sort(), second);
  }
});

test('a finalize deferred while a JavaScript function may be mid-call still runs before a later close', async (t) => {
  // Other work in flight makes the finalizes wait for the connection; the close
  // issued after them must find them done (and a statement without SQL must not
  // lose its finalize to the close).
  for (const sql of ['SELECT 1', ';']) {
    const db = await openDatabase(t);
    db.function('f', (x) => x);
    const long = await prepare(db, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c');
    const other = await prepare(db, sql);
    const heard = [];
    await new Promise((resolve) => {
      long.get((err) => heard.push(`get ${err}`));
      db.exec('SELECT 1', (err) => heard.push(`exec ${err}`));
      other.bind((err) => heard.push(`bind ${err}`));
      other.finalize((err) => heard.push(`finalize other ${err}`));
      long.finalize((err) => heard.push(`finalize long ${err}`));
      db.close((err) => {
        heard.push(`close ${err}`);
        resolve();
      });
    });
    assert.deepEqual(heard.sort(), ['bind null', 'close null', 'exec null', 'finalize long undefined', 'finalize other undefined', 'get null'], sql);
  }
});

test('a deferred finalize does not let work queued behind a close run beside it', () => {
  // The finalize waits as an exclusive task at the front of the queue; the close and
  // the checkpoints behind it must run after it, in order: the checkpoints then find
  // the connection closed (before, they could run on a worker while the close freed
  // the connection).
  const result = runNode(`
    const t = require(${LIB});
    (async () => {
      const seen = new Set();
      for (let i = 0; i < 30; i++) {
        const db = await t.open(':memory:');
        db.function('f', (x) => x);
        const long = new t.Statement(db, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT count(*) FROM c');
        const other = new t.Statement(db, 'SELECT 1');
        await new Promise((resolve) => db.wait(resolve));
        const order = [];
        await new Promise((resolve) => {
          long.get(() => {});
          other.finalize(() => order.push('finalize'));
          long.finalize(() => order.push('finalize'));
          db.close((err) => order.push('close ' + (err && err.code)));
          for (let k = 0; k < 3; k++) db.checkpoint((err) => { order.push('checkpoint ' + (err && err.code)); if (k === 2) resolve(); });
        });
        seen.add(order.join(', '));
      }
      console.log(JSON.stringify([...seen]));
    })();`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), ['finalize, finalize, close null, checkpoint SQLITE_MISUSE, checkpoint SQLITE_MISUSE, checkpoint SQLITE_MISUSE']);
});

test('a text without any SQL statement prepares; stepping it is SQLITE_MISUSE', async (t) => {
  const db = await openDatabase(t);
  for (const sql of ['', '   ', '-- only a comment']) {
    const statement = await prepare(db, sql);
    assert.equal(statement.parameterCount, 0);
    assert.equal(statement.readonly, true);
    assert.deepEqual(statement.columns, []);
    await assert.rejects(call(statement, 'get'), { code: 'SQLITE_MISUSE' });
    await assert.rejects(call(statement, 'run'), { code: 'SQLITE_MISUSE' });
    assert.throws(() => statement.getSync(), { code: 'SQLITE_MISUSE' });
    await call(statement, 'reset');
    await call(statement, 'bind', undefined);
    await assert.rejects(call(statement, 'bind', 1), { message: 'SQLITE_RANGE: supplied 1 parameter(s) but the statement takes 0' });
    assert.throws(() => statement.runSync(1), { message: 'SQLITE_RANGE: supplied 1 parameter(s) but the statement takes 0' });
    assert.equal(statement.status(tarnwick.STMTSTATUS_VM_STEP), 0);
    statement.finalize();
  }
});

test('synchronous preparation needs an idle connection', async (t) => {
  const db = await openDatabase(t);
  const statement = new Statement(db, 'SELECT ?1 AS v', undefined, true);
  assert.equal(statement.parameterCount, 1);
  assert.deepEqual(statement.getSync(5), { v: 5 });
  assert.throws(() => new Statement(db, 'SELEC', undefined, true), { message: 'SQLITE_ERROR: near "SELEC": syntax error', errno: 1 });
  const busy = { name: 'Error', message: 'database is busy: sync methods require a fully idle database' };
  const running = call(db, 'exec', 'SELECT 1');
  assert.throws(() => new Statement(db, 'SELECT 1', undefined, true), busy);
  await running;
  const opening = closeAfter(t, new Database(':memory:'));
  assert.throws(() => new Statement(opening, 'SELECT 1', undefined, true), busy);
  await call(opening, 'close');
  statement.finalize();
});

test('preparing on a closed connection fails and leaves the statement finalized', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  let error;
  const statement = new Statement(db, 'SELECT 1', (err) => { error = err; });
  assert.equal(error.message, 'SQLITE_MISUSE: Database is closed');
  assert.equal(statement.finalized, true);
  assert.throws(() => new Statement(db, 'SELECT 1', undefined, true), /database is busy/);
});

test('close fails with SQLITE_BUSY while a statement is unfinalized', async (t) => {
  const db = await openDatabase(t);
  const statement = await prepare(db, 'SELECT 1 AS one');
  await assert.rejects(closeDatabase(db), { errno: 5, code: 'SQLITE_BUSY', message: 'SQLITE_BUSY: unable to close due to unfinalized statements or unfinished backups' });
  assert.equal(db.open, true);
  assert.deepEqual(await call(statement, 'get'), { one: 1 });
  await call(statement, 'finalize');
  await closeDatabase(db);
  assert.equal(db.open, false);
});

test('a collected statement is finalized; its connection then closes', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:', () => {
      let statement = new Statement(db, 'SELECT 1', () => {
        statement.get(() => {
          statement = null;
          setImmediate(() => {
            globalThis.gc();
            setTimeout(() => db.close((err) => console.log(err ? err.code : 'closed')), 50);
          });
        });
      });
    });
  `, ['--expose-gc']);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'closed');
});

test('a Worker exiting with statements in every state does not crash', () => {
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { Database, Statement } = require(${JSON.stringify(LIB.slice(1, -1))});
      const db = new Database(':memory:', () => {
        const idle = new Statement(db, 'SELECT 1', undefined, true);
        idle.getSync();
        const busy = new Statement(db, 'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) SELECT i FROM c');
        busy.all(() => {});
        busy.each(() => {}, () => {});
        busy.get(() => {});
        new Statement(db, 'SELECT 2').finalize();
        setTimeout(() => process.exit(0), 5);
      });
    \`;
    const runs = [];
    for (let i = 0; i < 4; i++) {
      runs.push(new Promise((resolve) => new Worker(source, { eval: true }).on('exit', resolve)));
    }
    Promise.all(runs).then((codes) => console.log(codes.join(',')));
  `);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), '0,0,0,0');
});
