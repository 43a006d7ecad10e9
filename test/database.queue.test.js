'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tarnwick, openDatabase, call, closeDatabase, nextEvent, runNode, LIB, closeAfter, tempDir } = require('./helpers.js');

const { Database } = tarnwick;

test('work issued during the open waits and runs in order', async (t) => {
  const order = [];
  const db = closeAfter(t, new Database(':memory:'));
  db.exec('CREATE TABLE t(x)', (err) => order.push(['create', err]));
  db.exec('INSERT INTO t VALUES (1)', (err) => order.push(['insert', err]));
  db.wait(() => order.push(['wait']));
  assert.equal(db.queued, 3);
  assert.equal(db._queueBusy(), true);
  await call(db, 'wait');
  assert.deepEqual(order, [['create', null], ['insert', null], ['wait']]);
  assert.equal(db.queued, 0);
  await closeDatabase(db);
});

test('exclusive operations never overlap', async (t) => {
  const db = await openDatabase(t);
  const snapshots = [];
  await Promise.all([1, 2, 3].map((i) => new Promise((resolve) => {
    db.exec(`SELECT ${i}`, () => {
      snapshots.push({ i, locked: db.locked, pending: db.pending });
      resolve();
    });
  })));
  // Each exec's callback runs after its completion cleared the lock and before the
  // next exec was dispatched.
  assert.deepEqual(snapshots, [
    { i: 1, locked: false, pending: 0 },
    { i: 2, locked: false, pending: 0 },
    { i: 3, locked: false, pending: 0 },
  ]);
});

test('state getters and the frozen state object', async (t) => {
  const db = await openDatabase(t);
  db.exec('SELECT 1');
  assert.equal(db.locked, true);
  assert.equal(db.pending, 1);
  const state = db.state;
  assert.deepEqual(Object.keys(state), ['open', 'closing', 'locked', 'serialized', 'pending', 'queued']);
  assert.deepEqual({ ...state }, { open: true, closing: false, locked: true, serialized: false, pending: 1, queued: 0 });
  assert.ok(Object.isFrozen(state));
  assert.throws(() => { 'use strict'; state.open = false; }, TypeError);
  assert.notEqual(db.state, state);
  assert.equal(db.integerMode, 'number');
  await call(db, 'wait');
  assert.equal(db._queueBusy(), false);
});

test('serialize(fn) switches the mode for the callback only; serialize() keeps it', async (t) => {
  const db = await openDatabase(t);
  let inside;
  assert.equal(db.serialize(() => { inside = db.serialized; }), db);
  assert.equal(inside, true);
  assert.equal(db.serialized, false);
  db.serialize();
  assert.equal(db.serialized, true);
  db.parallelize();
  assert.equal(db.serialized, false);
  // A throwing callback leaves the new mode in place.
  assert.throws(() => db.serialize(() => { throw new Error('x'); }), /x/);
  assert.equal(db.serialized, true);
  db.parallelize();
});

test('optional callbacks are checked by position', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [() => db.serialize(null), 'Argument 0 must be a function'],
    [() => db.parallelize(1), 'Argument 0 must be a function'],
    [() => db.close(42), 'Argument 0 must be a function'],
    [() => db.wait('x'), 'Argument 0 must be a function'],
    [() => db.exec('SELECT 1', {}), 'Argument 1 must be a function'],
    [() => db.loadExtension('x', 1), 'Argument 1 must be a function'],
    [() => db.exec(), 'Argument 0 must be a string'],
    [() => db.exec(1), 'Argument 0 must be a string'],
    [() => db.loadExtension(), 'Argument 0 must be a string'],
  ];
  for (const [fn, message] of cases) assert.throws(fn, { name: 'TypeError', message });
  assert.equal(db.queued + db.pending, 0);
});

test('after close: "Database is closed" to the callback, else as an "error" event', async (t) => {
  const db = await openDatabase(t);
  await closeDatabase(db);
  const err = await new Promise((resolve) => db.exec('SELECT 1', resolve));
  assert.equal(err.message, 'SQLITE_MISUSE: Database is closed');
  assert.equal(err.errno, 21);
  assert.equal(err.code, 'SQLITE_MISUSE');
  assert.equal(err.primaryCode, 'SQLITE_MISUSE');
  const event = nextEvent(db, 'error');
  db.exec('SELECT 1');
  const [emitted] = await event;
  assert.equal(emitted.message, 'SQLITE_MISUSE: Database is closed');
  const closeAgain = await new Promise((resolve) => db.close(resolve));
  assert.equal(closeAgain.errno, 21);
});

test('work issued while the close runs fails with "Database handle is closed"', async (t) => {
  const db = await openDatabase(t);
  db.close();
  assert.equal(db.closing, true);
  assert.equal(db._queueBusy(), true);
  const err = await new Promise((resolve) => db.exec('SELECT 1', resolve));
  assert.equal(err.message, 'SQLITE_MISUSE: Database handle is closed');
  assert.equal(err.errno, 21);
});

// A call of an idle statement issued while the close runs would start beside it,
// its worker reading the connection the close frees (an empty statement holds no
// SQLite statement, so nothing keeps the close from succeeding): it waits behind the
// close and is failed with it; when the close fails it runs on the connection.
test('statement calls issued while the close runs wait for it', async (t) => {
  const closedText = 'SQLITE_MISUSE: Database handle is closed';
  const calls = {
    get: (s, done) => s.get(done),
    run: (s, done) => s.run(done),
    all: (s, done) => s.all(done),
    each: (s, done) => s.each(() => {}, done),
    fetch: (s, done) => s.fetch(2, done),
    bind: (s, done) => s.bind(done),
    reset: (s, done) => s.reset(done),
    // Nothing is left to fail: the statement is finalized once the close succeeded.
    finalize: (s, done) => s.finalize(() => done(s.finalized ? null : new Error('not finalized'))),
  };
  for (const [name, issue] of Object.entries(calls)) {
    // Empty SQL: the close succeeds and the call is failed.
    const db = await openDatabase(t);
    const empty = new tarnwick.Statement(db, '');
    await call(empty, 'bind');
    const closed = call(db, 'close');
    const failed = new Promise((resolve) => issue(empty, (err) => resolve(err)));
    assert.deepEqual({ pending: db.pending, queued: db.queued }, { pending: 1, queued: 1 }, name);
    await closed;
    const err = await failed;
    if (name === 'finalize') {
      assert.equal(err, null);
    } else {
      assert.equal(err?.message, closedText, name);
      assert.equal(err.errno, 21, name);
    }

    // A statement not finalized makes the close fail: the call then runs.
    const open = await openDatabase(t);
    const one = new tarnwick.Statement(open, 'SELECT 1 AS v');
    await call(one, 'bind');
    const refused = new Promise((resolve) => open.close(resolve));
    const ran = new Promise((resolve) => issue(one, (err) => resolve(err)));
    assert.equal(open.pending, 1, name);
    assert.equal((await refused)?.code, 'SQLITE_BUSY', name);
    assert.equal(await ran, null, name);
    if (!one.finalized) await call(one, 'finalize');
  }
});

// A call made right after a _then's callback closed the connection waits for that
// close too, not start beside it: one queued behind the _then, or (ordered mode)
// one the callback makes itself.
test('calls after a _then that closes the connection wait for the close', async (t) => {
  for (const ordered of [false, true]) {
    const db = await openDatabase(t);
    if (ordered) db._ordered();
    const empty = new tarnwick.Statement(db, '');
    await call(empty, 'bind');
    const seen = [];
    let answer;
    const failed = new Promise((resolve) => { answer = resolve; });
    empty.bind(() => seen.push('bind'));
    empty._then(() => {
      db.close(() => seen.push('close'));
      if (ordered) empty.get(answer);
      // Once the calls that could start have: only the close runs, the get waits.
      queueMicrotask(() => seen.push({ pending: db.pending, queued: db.queued }));
    });
    if (!ordered) empty.get(answer);
    assert.equal((await failed)?.message, 'SQLITE_MISUSE: Database handle is closed', `ordered: ${ordered}`);
    assert.deepEqual(seen, ['bind', { pending: 1, queued: 1 }, 'close'], `ordered: ${ordered}`);
  }
});

// The same with the close's worker inside sqlite3_close (checkpointing a large WAL)
// when the call comes: its worker used to lock the connection the close was freeing.
test('an each issued while a slow close runs is failed, not run on the freed connection', async (t) => {
  const file = path.join(tempDir(t), 'wal.db');
  const db = await openDatabase(t, file);
  await call(db, 'exec', `PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x);
    WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)
    INSERT INTO t SELECT randomblob(100) FROM c`);
  const empty = new tarnwick.Statement(db, '');
  await call(empty, 'bind');
  const closed = call(db, 'close');
  await new Promise((resolve) => setTimeout(resolve, 1));
  const outcome = await new Promise((resolve) => empty.each(() => {}, (err, count) => resolve({ err, count })));
  assert.equal(outcome.err?.message, 'SQLITE_MISUSE: Database handle is closed');
  assert.equal(outcome.count, 0);
  await closed;
});

test('queued work without callbacks is failed with a single "error" event', async (t) => {
  const db = await openDatabase(t);
  db.close();
  db.exec('SELECT 1');
  db.exec('SELECT 2');
  const errors = [];
  db.on('error', (e) => errors.push(e.message));
  await nextEvent(db, 'close');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(errors, ['SQLITE_MISUSE: Database handle is closed']);
});

test('wait runs after earlier work and holds later work until its callback returns', async (t) => {
  const db = await openDatabase(t);
  const order = [];
  db.exec('CREATE TABLE t(x)', () => order.push('exec1'));
  db.wait(() => order.push('wait'));
  db.exec('INSERT INTO t VALUES (1)', () => order.push('exec2'));
  await call(db, 'wait');
  assert.deepEqual(order, ['exec1', 'wait', 'exec2']);
});

test('a throwing callback does not stop the queue', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    const db = new Database(':memory:');
    db.exec('SELECT 1', () => { throw new Error('first'); });
    db.exec('SELECT 2', (err) => db.close(() => console.log(JSON.stringify({ uncaught, err }))));`);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { uncaught: ['first'], err: null });
});

test('a throwing callback does not strand the calls queued behind it on a closed connection', () => {
  // Queued while the close runs, or while an open runs that fails: every call is
  // answered, the first exception surfaces once, and a later call is answered after them.
  const cases = [
    { name: 'closed', open: `new Database(':memory:')`, before: 'db.close();' },
    { name: 'open failed', open: `new Database('/nonexistent-dir/x.db', 1, () => {})`, before: '' },
  ];
  for (const { name, open, before } of cases) {
    const result = runNode(`
      const { Database } = require(${LIB});
      const uncaught = [];
      const answers = [];
      process.on('uncaughtException', (e) => uncaught.push(e.message));
      const db = ${open};
      ${before}
      db.exec('SELECT 1', (err) => { answers.push(1); throw new Error('first'); });
      db.exec('SELECT 2', (err) => answers.push(2));
      db.exec('SELECT 3', (err) => { answers.push(3); throw new Error('third'); });
      setTimeout(() => {
        const queued = db.queued;
        db.exec('SELECT 4', (err) => {
          answers.push(4);
          console.log(JSON.stringify({ uncaught, answers, queued, code: err.code }));
        });
      }, 50);`);
    assert.equal(result.status, 0, `${name}: ${result.stderr}`);
    assert.deepEqual(JSON.parse(result.stdout),
      { uncaught: ['first'], answers: [1, 2, 3, 4], queued: 0, code: 'SQLITE_MISUSE' }, name);
  }
});

test('ordered mode: statement calls wait their turn in the connection queue, batched', async (t) => {
  const db = await openDatabase(t);
  db._ordered();
  await call(db, 'exec', 'CREATE TABLE t(v); INSERT INTO t VALUES (1)');
  const read = new tarnwick.Statement(db, 'SELECT v FROM t');
  const write = new tarnwick.Statement(db, 'UPDATE t SET v = v + 1');
  const seen = [];
  // An exec issued between statement calls runs after the one before and before the
  // one after it, though the statements are idle and prepared.
  read.get([], (err, row) => seen.push(['get', err ?? row.v]));
  db.exec('UPDATE t SET v = 10', () => seen.push(['exec']));
  for (let i = 0; i < 5; i++) write.run(() => seen.push(['run']));
  read.get([], (err, row) => seen.push(['get', err ?? row.v]));
  await call(db, 'wait');
  assert.deepEqual(seen, [['get', 1], ['exec'], ['run'], ['run'], ['run'], ['run'], ['run'], ['get', 15]]);
  await Promise.all([call(read, 'finalize'), call(write, 'finalize')]);
});

// Serialized, each call in its turn runs alone and the queue goes on from its
// completion. A call that ends in its turn without anything in flight (its statement
// failed to prepare, or a _then whose callback issues nothing) has no completion to
// come back from: the queue must go on at once, or the close behind it never starts.
test('ordered and serialized: calls that end in their turn without running do not stop the queue', async (t) => {
  const cases = [
    ['a statement that failed to prepare', (db, seen) => {
      const bad = new tarnwick.Statement(db, 'SELEC 1', (err) => seen.push(`prepare ${err.code}`));
      bad.get((err) => seen.push(`get ${err.code}`));
    }],
    ['a _then whose callback issues nothing', (db, seen) => {
      const st = new tarnwick.Statement(db, 'SELECT 1', () => seen.push('prepare'));
      st._then(() => seen.push('then'));
      st.finalize(() => seen.push('finalize'));
    }],
  ];
  for (const [name, queue] of cases) {
    const db = new Database(':memory:');
    db._ordered();
    db.serialize();
    const seen = [];
    queue(db, seen);
    const closed = new Promise((resolve) => db.close((err) => resolve(err)));
    const timer = new Promise((resolve) => setTimeout(resolve, 2000, 'stalled'));
    const outcome = await Promise.race([closed, timer]);
    assert.equal(outcome, null, `${name}: ${JSON.stringify(seen)}, queued ${db.queued}, pending ${db.pending}`);
  }
});

test('holds: only the calls tagged with the hold in force start; withdrawn and dropped calls never run', async (t) => {
  const db = await openDatabase(t);
  db._ordered();
  await call(db, 'exec', 'CREATE TABLE t(v)');
  const insert = new tarnwick.Statement(db, 'INSERT INTO t VALUES (?)');
  await call(insert, 'bind');
  const seen = [];
  const id = await call(db, '_hold');
  // Outside the hold: waits; one of them is withdrawn before it starts.
  db._tag(0);
  insert.run('outside', () => seen.push('outside'));
  insert.run('withdrawn', (err) => seen.push(err.code));
  const ticket = db._ticket();
  assert.equal(db._withdraw(ticket), true);
  assert.equal(db._withdraw(ticket), false);
  // Inside it: runs now, before what waits outside.
  db._tag(id);
  await new Promise((resolve) => insert.run('inside', () => { seen.push('inside'); resolve(); }));
  // A nested hold, whose waiting calls are dropped.
  const inner = await call(db, '_hold');
  db._tag(id);
  insert.run('dropped', (err) => seen.push(err.message));
  db._drop(id);
  db._release(inner);
  assert.throws(() => db._release(inner), { code: 'ERR_INVALID_ARG_VALUE', message: 'hold must be the innermost hold in force' });
  db._release(id);
  assert.throws(() => db._tag(id), { message: 'hold must be the id of a hold in force' });
  await call(db, 'wait');
  assert.deepEqual(seen, ['inside', 'SQLITE_MISUSE: The hold was dropped', 'outside', 'SQLITE_INTERRUPT']);
  await call(insert, 'finalize');
  const check = new tarnwick.Statement(db, 'SELECT v FROM t ORDER BY rowid');
  assert.deepEqual(await call(check, 'all'), [{ v: 'inside' }, { v: 'outside' }]);
  await call(check, 'finalize');
});

// Runs of one statement issued with one function wait packed behind one another in
// the connection's queue; each is still a call of its own there.
test('ordered mode: runs issued with one function are counted, withdrawn, dropped and answered one by one', async (t) => {
  async function play(shared) {
    const db = await openDatabase(t);
    db._ordered();
    await call(db, 'exec', 'CREATE TABLE t(v NOT NULL)');
    const insert = new tarnwick.Statement(db, 'INSERT INTO t VALUES (?)');
    await call(insert, 'bind');
    const seen = [];
    const record = function (err) { seen.push(err ? err.code : [this.lastID, this.changes]); };
    // Everything issued outside the hold waits for it.
    const id = await call(db, '_hold');
    db._tag(0);
    const tickets = [];
    for (let i = 0; i < 10; i++) {
      insert.run(i === 5 ? null : `v${i}`, shared ? record : function (err) { record.call(this, err); });
      tickets.push(db._ticket());
    }
    const queued = db.queued;
    const withdrawn = [3, 7, 9].map((i) => db._withdraw(tickets[i]));
    db._release(id);
    await call(db, 'wait');
    // Calls waiting in a hold that is dropped fail once each.
    const outer = await call(db, '_hold');
    db._tag(outer);
    const inner = await call(db, '_hold');
    db._tag(outer);
    for (let i = 0; i < 4; i++) insert.run(`dropped ${i}`, shared ? record : function (err) { record.call(this, err); });
    const queuedInHold = db.queued;
    db._drop(outer);
    db._release(inner);
    db._release(outer);
    await call(db, 'wait');
    const check = new tarnwick.Statement(db, 'SELECT v FROM t ORDER BY rowid');
    const rows = (await call(check, 'all')).map((row) => row.v);
    await call(check, 'finalize');
    await call(insert, 'finalize');
    return { queued, withdrawn, seen, rows, queuedInHold };
  }
  // A withdrawn call is answered as it leaves the queue, which may come before
  // the calls ahead of it complete: the others keep their order.
  for (const outcome of [await play(false), await play(true)]) {
    assert.deepEqual(outcome.seen.filter((e) => e === 'SQLITE_INTERRUPT').length, 3);
    assert.deepEqual({ ...outcome, seen: outcome.seen.filter((e) => e !== 'SQLITE_INTERRUPT') }, {
      queued: 10,
      withdrawn: [true, true, true],
      seen: [[1, 1], [2, 1], [3, 1], [4, 1], 'SQLITE_CONSTRAINT_NOTNULL', [5, 1], [6, 1],
        ...Array(4).fill('SQLITE_MISUSE')],
      rows: ['v0', 'v1', 'v2', 'v4', 'v6', 'v8'],
      queuedInHold: 4,
    });
  }
});

test('_execNow runs a statement at once only where a synchronous call could; otherwise nothing runs', async (t) => {
  const db = await openDatabase(t);
  db._ordered();
  assert.throws(() => db._execNow(1), { name: 'TypeError', message: 'sql must be a string' });
  // Idle: it runs, and its failure is thrown.
  assert.equal(db._execNow('BEGIN'), true);
  assert.throws(() => db._execNow('BEGIN'), { code: 'SQLITE_ERROR', message: /cannot start a transaction within a transaction/ });
  assert.equal(db._execNow('ROLLBACK'), true);
  // A call in flight (one of a hold too), or a JavaScript function that SQLite could
  // call: false, and the BEGIN did not run (the ROLLBACK finds none).
  const refusals = [
    ['a call in flight', () => { const done = call(db, 'exec', 'SELECT 1'); return () => done; }],
    ['a call of the hold in flight', () => {
      let id = 0;
      db._hold((err, held) => { id = held; });
      db._tag(id);
      const done = call(db, 'exec', 'SELECT 1');
      db._tag(0);
      return async () => {
        await done;
        db._release(id);
      };
    }],
    ['a function registered', () => {
      db.function('one', () => 1);
      return () => {};
    }],
  ];
  for (const [name, make] of refusals) {
    const settle = make();
    assert.equal(db._execNow('BEGIN'), false, name);
    await settle();
    await assert.rejects(call(db, 'exec', 'ROLLBACK'), { message: /no transaction is active/ }, name);
  }
});
