'use strict';
// Session: construction checks, recording, the session queue, closing, and
// sessions' lifetime with their connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, closeDatabase, nextEvent, runNode, LIB, openSession, closeAfter } = require('./helpers.js');

const { Database, Session, iterateChangeset } = tarnwick;

const closedError = { name: 'Error', message: 'SQLITE_MISUSE: Session is already closed', errno: 21, code: 'SQLITE_MISUSE', primaryCode: 'SQLITE_MISUSE' };

function tables(changeset) {
  return [...iterateChangeset(changeset)].map((c) => c.table);
}

test('constructor checks its arguments in order', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [() => Session(db, 'main', '', false), 'Use the new operator to create new Session objects'],
    [() => new Session(), 'Database object expected'],
    [() => new Session({}, 'main', '', false), 'Database object expected'],
    [() => new Session(Object.create(Database.prototype), 'main', '', false), 'Database object expected'],
    [() => new Session(db), 'Database name expected'],
    [() => new Session(db, 1, 2, 3), 'Database name expected'],
    [() => new Session(db, 'main', null, false), 'Table name expected (empty string records all tables)'],
    [() => new Session(db, 'main', ''), 'Indirect flag expected'],
    [() => new Session(db, 'main', '', 1), 'Indirect flag expected'],
    [() => new Session(db, 'main', '', false, null), 'Callback expected'],
    [() => new Session(db, 'main', '', false, 'cb'), 'Callback expected'],
  ];
  for (const [fn, message] of cases) assert.throws(fn, { name: 'TypeError', message });
  // Nothing was scheduled or registered by the refused calls.
  assert.equal(db.queued, 0);
  assert.equal(db.pending, 0);
});

test('db, table and indirect are read-only, hidden properties; closed is a getter', async (t) => {
  const db = await openDatabase(t);
  const session = new Session(db, 'main', 't', true);
  for (const [key, value] of [['db', 'main'], ['table', 't'], ['indirect', true]]) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(session, key), { value, writable: false, enumerable: false, configurable: false });
  }
  assert.deepEqual(Object.keys(session), []);
  assert.equal(session.closed, false);
  assert.equal(session instanceof require('node:events').EventEmitter, true);
  await call(session, 'close');
  assert.equal(session.closed, true);
});

test('methods check their callback and their receiver', async (t) => {
  const db = await openDatabase(t);
  const session = await openSession(db);
  for (const method of ['changeset', 'patchset', 'close']) {
    for (const bad of [null, 42, 'x']) {
      assert.throws(() => session[method](bad), { name: 'TypeError', message: 'Argument 0 must be a function' });
    }
    assert.throws(() => Session.prototype[method].call({}), TypeError);
  }
  assert.throws(() => Object.getOwnPropertyDescriptor(Session.prototype, 'closed').get.call(db), TypeError);
  await call(session, 'close');
});

test('an empty table name records every table; a name records that table only; indirect is recorded', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE a(id INTEGER PRIMARY KEY, v); CREATE TABLE b(id INTEGER PRIMARY KEY, v)');
  const all = await openSession(db, 'main', '');
  const onlyB = await openSession(db, 'main', 'b', true);
  await call(db, 'exec', 'INSERT INTO a VALUES (1, 1); INSERT INTO b VALUES (1, 1)');
  assert.deepEqual(tables(await call(all, 'changeset')).sort(), ['a', 'b']);
  const changes = [...iterateChangeset(await call(onlyB, 'changeset'))];
  assert.deepEqual(changes.map((c) => [c.table, c.indirect]), [['b', true]]);
  await call(all, 'close');
  await call(onlyB, 'close');
});

test('a session records changes of its own database only (attached databases by name)', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', "ATTACH ':memory:' AS aux; CREATE TABLE main.t(id INTEGER PRIMARY KEY); CREATE TABLE aux.t(id INTEGER PRIMARY KEY)");
  const aux = await openSession(db, 'aux');
  await call(db, 'exec', 'INSERT INTO main.t VALUES (1); INSERT INTO aux.t VALUES (2)');
  const changes = [...iterateChangeset(await call(aux, 'changeset'))];
  assert.deepEqual(changes.map((c) => c.newRow), [[2]]);
  await call(aux, 'close');
});

test('changeset and patchset deliver Uint8Arrays, empty when nothing changed; this is the session', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v)');
  const session = await openSession(db);
  const [self, empty] = await new Promise((resolve) => session.patchset(function (err, bytes) {
    assert.equal(err, null);
    resolve([this, bytes]);
  }));
  assert.equal(self, session);
  assert.ok(empty instanceof Uint8Array);
  assert.equal(empty.length, 0);
  await call(db, 'exec', "INSERT INTO t VALUES (1, 'x'); UPDATE t SET v = 'y' WHERE id = 1");
  const changeset = await call(session, 'changeset');
  const patchset = await call(session, 'patchset');
  assert.ok(changeset instanceof Uint8Array && patchset instanceof Uint8Array);
  assert.deepEqual([...iterateChangeset(changeset)].map((c) => [c.op, c.newRow]), [['insert', [1, 'y']]]);
  assert.equal(session.changeset(), session); // without a callback the result is dropped
  await call(session, 'close');
});

// The session reads the current rows with SQL of its own: under a policy that
// ignores a column it recorded NULL for the new value, which an apply elsewhere
// would then store.
test('a changeset whose rows the policy keeps from being read fails with SQLITE_AUTH', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin); INSERT INTO secrets VALUES (1, 1234)');
  const session = await openSession(db);
  await call(db, 'exec', 'UPDATE secrets SET pin = 9999');
  db.authorizer({ default: 'ok', rules: [{ action: tarnwick.READ, verdict: 'ignore', arg1: 'secrets', arg2: 'pin' }] });
  for (const method of ['changeset', 'patchset']) {
    await assert.rejects(call(session, method), { message: 'SQLITE_AUTH: authorization denied', code: 'SQLITE_AUTH' });
  }
  db.authorizer(null);
  const changes = [...iterateChangeset(await call(session, 'changeset'))];
  assert.deepEqual(changes.map((c) => [c.op, c.oldRow, c.newRow]), [['update', [1, 1234], [null, 9999]]]);
  await call(session, 'close');
});

test('operations issued before creation finished wait for it and run in order', async (t) => {
  const db = closeAfter(t, new Database(':memory:'));
  db.exec('CREATE TABLE t(x)');
  const order = [];
  const session = new Session(db, 'main', '', false, (err) => order.push(['created', err]));
  session.changeset((err, bytes) => order.push(['changeset', err, bytes.length]));
  session.patchset((err, bytes) => order.push(['patchset', err, bytes.length]));
  await new Promise((resolve) => session.close((err) => { order.push(['close', err]); resolve(); }));
  assert.deepEqual(order, [['created', null], ['changeset', null, 0], ['patchset', null, 0], ['close', null]]);
  await closeDatabase(db);
});

test('close on a closed session calls back at once; changeset on it fails with SQLITE_MISUSE', async (t) => {
  const db = await openDatabase(t);
  const session = await openSession(db);
  await call(session, 'close');
  let sync = false;
  let self;
  const returned = session.close(function (...args) {
    sync = true;
    self = this;
    assert.deepEqual(args, [null]);
  });
  assert.equal(sync, true);
  assert.equal(self, session);
  assert.equal(returned, session);
  assert.equal(session.close(), session);
  await assert.rejects(call(session, 'changeset'), closedError);
  await assert.rejects(call(session, 'patchset'), closedError);
});

test('each operation on a closed session without a callback fails at once with an error event', async (t) => {
  const db = await openDatabase(t);
  const session = await openSession(db);
  await call(session, 'close');
  const errors = [];
  session.on('error', (err) => errors.push(err));
  session.changeset();
  session.patchset();
  assert.equal(errors.length, 2); // each call fails its own (only) queued operation
  assert.deepEqual(errors.map((e) => e.message), [closedError.message, closedError.message]);
});

test('operations queued behind a pending creation fail together when it fails: one error event', async (t) => {
  const db = await openDatabase(t);
  db.close();
  const errors = [];
  const session = new Session(db, 'main', '', false);
  session.on('error', (err) => errors.push(err));
  session.changeset();
  session.patchset();
  const [dbError] = await nextEvent(db, 'error');
  assert.equal(dbError.message, 'SQLITE_MISUSE: Database handle is closed');
  assert.equal(session.closed, true);
  assert.equal(errors.length, 1);
  assert.equal(errors[0].message, closedError.message);
});

test('a creation queued behind a close: its callback gets the close, its queue the closed error', async (t) => {
  const db = await openDatabase(t);
  db.close();
  const events = [];
  const session = new Session(db, 'main', '', false, function (err) {
    events.push(['created', err && err.message, this === db]);
  });
  const failed = call(session, 'changeset').catch((err) => events.push(['changeset', err.message]));
  await failed;
  assert.deepEqual(events, [
    ['created', 'SQLITE_MISUSE: Database handle is closed', true],
    ['changeset', closedError.message],
  ]);
  assert.equal(session.closed, true);
  // On an already closed connection the creation fails at once.
  let error;
  const late = new Session(db, 'main', '', false, (err) => { error = err; });
  assert.equal(error.message, 'SQLITE_MISUSE: Database is closed');
  assert.equal(late.closed, true);
  await assert.rejects(call(late, 'changeset'), closedError);
});

test('closing the connection closes its sessions', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const a = await openSession(db);
  const b = await openSession(db, 'main', 't');
  await closeDatabase(db);
  assert.equal(a.closed, true);
  assert.equal(b.closed, true);
  await assert.rejects(call(a, 'changeset'), closedError);
  await call(b, 'close');
});

test('the creation callback runs with this = the session and the single argument null', async (t) => {
  const db = await openDatabase(t);
  const [self, args, session] = await new Promise((resolve) => {
    const session = new Session(db, 'main', '', false, function (...args) {
      resolve([this, args, session]);
    });
  });
  assert.equal(self, session);
  assert.deepEqual(args, [null]);
  await call(session, 'close');
});

test('a session excludes a "preupdate" listener and the other way round', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const session = await openSession(db);
  const refused = nextEvent(db, 'error');
  db.configure('preupdate', true);
  const [err] = await refused;
  assert.equal(err.message, "SQLITE_MISUSE: cannot register a 'preupdate' listener while a session is open on this connection: both use SQLite's single preupdate hook, and one would silently stop the other. Close the session first");
  await call(session, 'close');

  db.configure('preupdate', true);
  await call(db, 'wait');
  assert.throws(() => new Session(db, 'main', '', false), {
    name: 'Error',
    message: "cannot create a session while a 'preupdate' listener is registered on this connection: both use SQLite's single preupdate hook, and creating the session would silently stop the listener's events. Remove the listener first",
  });

  // A listener queued before the constructor but running after it is refused: the
  // session counts from its construction on.
  db.configure('preupdate', false);
  db.exec('SELECT 1');
  db.configure('preupdate', true);
  const queued = new Session(db, 'main', '', false);
  const [later] = await nextEvent(db, 'error');
  assert.equal(later.code, 'SQLITE_MISUSE');
  await call(db, 'wait');
  assert.equal(queued.closed, false);
  await call(queued, 'close');
});

test('a throwing creation callback stalls neither the connection\'s queue nor the session\'s', () => {
  const source = `
    const { Database, Session } = require(${LIB});
    const thrown = [];
    process.on('uncaughtException', (e) => thrown.push(e.message));
    const db = new Database(':memory:');
    const session = new Session(db, 'main', '', false, () => { throw new Error('boom'); });
    session.changeset((err, bytes) => {
      if (err) throw err;
      session.patchset(() => { throw new Error('again'); });
      session.close((err) => {
        db.exec('SELECT 1', (err) => {
          db.close((err) => console.log(JSON.stringify({ thrown, closed: session.closed, err })));
        });
      });
    });
    db.exec('SELECT 1', (err) => { if (err) throw err; });`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { thrown: ['boom', 'again'], closed: true, err: null });
});

test('a throwing callback while a closed session fails its queue leaves no later call unanswered', () => {
  const source = `
    const { Database, Session } = require(${LIB});
    const thrown = [];
    const answered = [];
    process.on('uncaughtException', (e) => thrown.push(e.message));
    const db = new Database(':memory:');
    const session = new Session(db, 'main', '', false);
    session.close();
    session.changeset((err) => { answered.push(err.message); throw new Error('first'); });
    session.patchset((err) => answered.push(err.message));
    db.wait(() => setImmediate(() => console.log(JSON.stringify({ thrown, answered }))));`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  const closed = 'SQLITE_MISUSE: Session is already closed';
  assert.deepEqual(JSON.parse(result.stdout), { thrown: ['first'], answered: [closed, closed] });
});

test('a garbage-collected session frees its SQLite session while queries run', () => {
  const source = `
    const { Database, Session } = require(${LIB});
    const db = new Database(':memory:');
    db.exec('CREATE TABLE t(x)');
    let collected = 0;
    const registry = new FinalizationRegistry(() => collected++);
    (function () {
      for (let i = 0; i < 20; i++) registry.register(new Session(db, 'main', '', i % 2 === 0), i);
    })();
    db.wait(() => {
      // Queries in flight (each exec runs on a worker) while the sessions are collected.
      let left = 100;
      const spin = () => db.exec("INSERT INTO t VALUES (randomblob(64))", (err) => {
        if (err) throw err;
        // Until some sessions were collected while queries ran (a fast machine
        // may finish the first hundred before a collection).
        if (--left > 0 || (collected === 0 && left > -100000)) return spin();
        clearInterval(timer);
        db.close((err) => console.log(err ? err.message : 'closed', collected));
      });
      const timer = setInterval(() => global.gc(), 1);
      spin();
    });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  const [word, collected] = result.stdout.trim().split(' ');
  assert.equal(word, 'closed');
  assert.ok(Number(collected) > 0, result.stdout);
});

test('an unreachable connection and its open sessions are collected together', () => {
  const source = `
    const { Database, Session } = require(${LIB});
    let collected = 0;
    const registry = new FinalizationRegistry(() => collected++);
    let opened = 0;
    for (let i = 0; i < 5; i++) {
      const db = new Database(':memory:');
      db.exec('CREATE TABLE t(x)');
      const s = new Session(db, 'main', '', false, () => {
        db.exec('INSERT INTO t VALUES (1)', () => s.changeset(() => { opened++; }));
      });
      registry.register(db, 'db');
      registry.register(s, 'session');
    }
    const timer = setInterval(() => {
      global.gc();
      if (collected === 10) {
        clearInterval(timer);
        console.log(opened, collected);
      }
    }, 5);
    setTimeout(() => { clearInterval(timer); console.log('timeout', opened, collected); }, 5000).unref();`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '5 10');
});

test('a Worker exiting with open sessions and queued session work does not crash', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { Database, Session } = require(${LIB});
    const db = new Database(':memory:');
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
    const s = new Session(db, 'main', '', false);
    s.changeset(); s.patchset();
    const s2 = new Session(db, 'main', 't', false, () => process.exit(0));
    s2.changeset();
    db.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 200000) SELECT count(*) FROM c");
    new Session(db, 'main', '', false).changeset();`;
  for (let i = 0; i < 4; i++) {
    const worker = new Worker(source, { eval: true });
    const [code] = await nextEvent(worker, 'exit');
    assert.equal(code, 0);
  }
});
