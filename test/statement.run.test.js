'use strict';
// Asynchronous execution: get, run, all, each and fetch, their position rules,
// the statement queue beside the connection queue, and throwing callbacks.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tarnwick, tempDir, openDatabase, prepare: prepareOn, call, nextEvent, runNode, rows, LIB } = require('./helpers.js');

const COUNT_TO = (n) => `WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${n}) SELECT i FROM c`;

// A connection for one test, with table t holding `values`; the statements made
// with its prepare() are finalized before it closes.
async function setUp(t, values = []) {
  const statements = [];
  t.after(() => {
    for (const statement of statements) statement.finalize();
  });
  const db = await openDatabase(t);
  await call(db, 'exec', `CREATE TABLE t(x); ${values.map((v) => `INSERT INTO t VALUES (${v});`).join('')}`);
  const make = async (sql) => {
    const statement = await prepareOn(db, sql);
    statements.push(statement);
    return statement;
  };
  return { db, prepare: make };
}

test('get continues, stays done without stepping, and restarts with parameters', async (t) => {
  const { db, prepare } = await setUp(t, [1, 2, 3]);
  const statement = await prepare('SELECT x FROM t WHERE x >= ? ORDER BY x');
  await call(statement, 'bind', 1);
  const got = [];
  for (let i = 0; i < 4; i++) got.push(await call(statement, 'get'));
  assert.deepEqual(got, [{ x: 1 }, { x: 2 }, { x: 3 }, undefined]);
  const steps = statement.status(tarnwick.STMTSTATUS_VM_STEP);
  assert.equal(await call(statement, 'get'), undefined);
  assert.equal(statement.status(tarnwick.STMTSTATUS_VM_STEP), steps, 'a done statement is not stepped');
  assert.deepEqual(await call(statement, 'get', 2), { x: 2 });
  // reset restarts and keeps the bindings.
  await call(statement, 'reset');
  assert.deepEqual(await call(statement, 'get'), { x: 2 });
});

test('run reports lastID and changes; it makes one step and restarts without parameters', async (t) => {
  const { db, prepare } = await setUp(t);
  const insert = await prepare('INSERT INTO t VALUES (?)');
  assert.equal(insert.lastID, undefined);
  await new Promise((resolve) => {
    insert.run(10, function (err) {
      assert.equal(err, null);
      assert.equal(this, insert);
      assert.deepEqual([this.lastID, this.lastIDBigInt, this.changes], [1, 1n, 1]);
      resolve();
    });
  });
  await call(insert, 'run'); // same bindings again
  assert.equal(insert.lastID, 2);
  const count = await prepare('SELECT count(*) AS n, sum(x) AS s FROM t');
  assert.deepEqual(await call(count, 'get'), { n: 2, s: 20 });
  // A row-returning statement runs up to its first row only.
  const select = await prepare('SELECT x FROM t');
  await call(select, 'run');
  assert.equal(select.status(tarnwick.STMTSTATUS_RUN), 1);
  // A failing run reports to the callback, or as an "error" event.
  const unique = await prepare('INSERT INTO t VALUES (abs(-9223372036854775808))');
  await assert.rejects(call(unique, 'run'), { code: 'SQLITE_ERROR', message: 'SQLITE_ERROR: integer overflow' });
  const [[event]] = await Promise.all([nextEvent(unique, 'error'), unique.run()]);
  assert.equal(event.message, 'SQLITE_ERROR: integer overflow');
});

test('all restarts, answers an empty array, and fails whole on a failing step', async (t) => {
  const { db, prepare } = await setUp(t, [1, 2, '-9223372036854775808']);
  const statement = await prepare('SELECT abs(x) AS a FROM t WHERE x > ? ORDER BY rowid');
  assert.deepEqual(await call(statement, 'all', 100), []);
  assert.deepEqual(await call(statement, 'all', 0), [{ a: 1 }, { a: 2 }]);
  assert.deepEqual(await call(statement, 'all'), [{ a: 1 }, { a: 2 }]);
  await assert.rejects(call(statement, 'all', -Infinity), { code: 'SQLITE_ERROR', message: 'SQLITE_ERROR: integer overflow' });
});

test('fetch pages through rows and reports done', async (t) => {
  const { db, prepare } = await setUp(t, [1, 2, 3]);
  const three = await prepare('SELECT x FROM t ORDER BY x');
  const two = await prepare('SELECT x FROM t WHERE x < 3 ORDER BY x');
  assert.deepEqual(await call(three, 'fetch', 2), [[{ x: 1 }, { x: 2 }], false]);
  assert.deepEqual(await call(three, 'fetch', 2), [[{ x: 3 }], true]);
  const steps = three.status(tarnwick.STMTSTATUS_VM_STEP);
  assert.deepEqual(await call(three, 'fetch', 2), [[], true]);
  assert.equal(three.status(tarnwick.STMTSTATUS_VM_STEP), steps, 'a done statement is not stepped');
  assert.deepEqual(await call(two, 'fetch', 2), [[{ x: 1 }, { x: 2 }], false]);
  assert.deepEqual(await call(two, 'fetch', 2), [[], true]);
  // Parameters restart; 2.9 counts as 2.
  assert.deepEqual(await call(three, 'fetch', 2.9, []), [[{ x: 1 }, { x: 2 }], false]);
  for (const count of [0, -1, NaN]) {
    assert.throws(() => three.fetch(count), { name: 'TypeError', message: 'fetch count must be a positive integer' });
  }
  for (const count of ['2', undefined, 2n]) {
    assert.throws(() => three.fetch(count), { name: 'TypeError', message: 'Argument 0 must be an integer' });
  }
  assert.throws(() => three.fetch(), { name: 'TypeError', message: 'Argument 0 must be an integer' });
});

test('each delivers thousands of rows once, in order, then the count', async (t) => {
  const { db, prepare } = await setUp(t);
  const statement = await prepare(`${COUNT_TO(20000)} WHERE i > ?`);
  for (const skip of [0, 19990]) {
    const seen = [];
    const count = await new Promise((resolve, reject) => {
      statement.each(skip, function (err, row) {
        if (err) reject(err);
        assert.equal(this, statement);
        seen.push(row.i);
      }, (err, n) => (err ? reject(err) : resolve(n)));
    });
    assert.equal(count, 20000 - skip);
    assert.equal(seen.length, count);
    seen.forEach((value, index) => assert.equal(value, skip + index + 1));
  }
  // Only a row callback (an undefined completion is none): rows arrive, nothing else.
  for (const completion of [[], [undefined]]) {
    let rows = 0;
    statement.each(19995, () => rows++, ...completion);
    await call(statement, 'reset');
    assert.equal(rows, 5);
  }
  // A row that cannot be converted reaches the row callback as its error and is
  // not counted.
  const unsafe = await prepare('SELECT 1 AS v UNION ALL SELECT 9007199254740993 UNION ALL SELECT 3');
  const delivered = [];
  const n = await new Promise((resolve) => unsafe.each((err, row) => delivered.push(err ? err.constructor.name : row.v), (err, c) => resolve(c)));
  assert.deepEqual(delivered, [1, 'RangeError', 3]);
  assert.equal(n, 2);
});

test('each yields to the event loop while it streams a large result', async (t) => {
  const { prepare } = await setUp(t);
  const statement = await prepare(COUNT_TO(20000));
  let delivered = 0;
  // Rows are consumed more slowly than SQLite produces them.
  const slowly = () => {
    const until = process.hrtime.bigint() + 5000n;
    while (process.hrtime.bigint() < until);
    delivered++;
  };
  const seenByTurns = [];
  // A timer chain that records how far delivery got each time the loop turned.
  let ticking = true;
  const tick = () => {
    seenByTurns.push(delivered);
    if (ticking) setImmediate(tick);
  };
  setImmediate(tick);
  const count = await new Promise((resolve, reject) => statement.each(
    slowly,
    (err, n) => { ticking = false; return err ? reject(err) : resolve(n); }));
  assert.equal(count, 20000);
  // The loop turned many times in the middle of the stream, not only around it.
  const inside = seenByTurns.filter((n) => n > 0 && n < 20000);
  assert.ok(inside.length >= 10, `loop turns during delivery: ${inside.length}`);
});

test('each reports a failing step to the row callback and still completes', async (t) => {
  const { db, prepare } = await setUp(t, [1, '-9223372036854775808']);
  const statement = await prepare('SELECT abs(x) AS a FROM t ORDER BY rowid');
  const events = [];
  await new Promise((resolve) => statement.each(
    (err, row) => events.push(err ? err.message : row.a),
    (err, count) => { events.push(['done', err, count]); resolve(); },
  ));
  assert.deepEqual(events, [1, 'SQLITE_ERROR: integer overflow', ['done', null, 1]]);
});

test('each on a statement whose connection handle is gone completes and lets the process exit', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:', () => {
      const empty = new Statement(db, '', () => {
        db.close(() => {
          empty.each((err) => console.log('row callback:', err.message), (err, n) => console.log('completion:', err, n));
        });
      });
    });
  `);
  assert.equal(result.status, 0);
  assert.equal(result.stdout, 'row callback: SQLITE_MISUSE: Database handle is closed\ncompletion: null 0\n');
});

test('a throwing row callback neither crashes nor hangs: no more rows, the completion still comes', () => {
  const source = (handler) => `
    const { Database, Statement } = require(${LIB});
    ${handler ? "process.on('uncaughtException', (e) => console.log('uncaught:', e && e.message));" : ''}
    const db = new Database(':memory:', () => {
      const s = new Statement(db, ${JSON.stringify(COUNT_TO(50000))}, () => {
        let rows = 0;
        s.each((err, row) => { rows++; if (row.i === 3) throw new Error('row callback threw'); }, (err, n) => {
          console.log('completion:', err, n, rows);
          s.get((err, row) => {
            console.log('statement still usable:', row.i > 3);
            s.each(() => { throw undefined; }, () => { throw new Error('completion threw'); });
            setTimeout(() => { s.finalize(); db.close(() => console.log('closed')); }, 100);
          });
        });
      });
    });
  `;
  const handled = runNode(source(true));
  assert.equal(handled.status, 0, handled.stderr);
  assert.equal(handled.stdout,
    'uncaught: row callback threw\ncompletion: null 3 3\nstatement still usable: true\n' +
    'uncaught: undefined\nuncaught: completion threw\nclosed\n');
  const unhandled = runNode(source(false));
  assert.equal(unhandled.status, 1);
  assert.equal(unhandled.signal, null);
  assert.match(unhandled.stderr, /Error: row callback threw/);
});

test('a throwing callback does not stop the statement queue', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    process.on('uncaughtException', (e) => console.log('uncaught:', e.message));
    const db = new Database(':memory:', () => {
      const s = new Statement(db, 'SELECT 1 AS v');
      s.get(() => { throw new Error('first'); });
      s.all(() => { throw new Error('second'); });
      s.get([], (err, row) => console.log('third:', row.v));
      s.finalize(() => db.close(() => console.log('closed')));
    });
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'uncaught: first\nuncaught: second\nthird: 1\nclosed\n');
});

test('statements run side by side while an exclusive operation waits for them', async (t) => {
  const { db, prepare } = await setUp(t);
  const slow = COUNT_TO(300000);
  const a = await prepare(slow);
  const b = await prepare(slow);
  const idle = await prepare('SELECT 1 AS one');
  const order = [];
  const done = [
    call(a, 'all').then(() => order.push('a')),
    call(b, 'all').then(() => order.push('b')),
  ];
  assert.deepEqual([db.pending, db.locked, db.queued], [2, false, 0]);
  done.push(call(db, 'exec', 'SELECT 1').then(() => order.push('exec')));
  assert.deepEqual([db.pending, db.locked, db.queued], [2, false, 1]);
  await Promise.all(done);
  assert.deepEqual(order.slice(2), ['exec']);
  // An idle prepared statement starts at once even while an exclusive operation runs.
  const exec = call(db, 'exec', slow.replace('SELECT i FROM c', 'SELECT count(*) FROM c'));
  assert.deepEqual([db.pending, db.locked], [1, true]);
  const quick = call(idle, 'get');
  assert.deepEqual([db.pending, db.locked], [2, true]);
  assert.deepEqual(await quick, { one: 1 });
  await exec;
  // One statement runs one operation at a time: the rest waits in its own queue.
  const first = call(a, 'get', []);
  const second = call(a, 'get', []);
  assert.equal(db.pending, 1);
  await Promise.all([first, second]);
});

// A step that fails with SQLITE_BUSY leaves SQLite's statement active, holding
// its transaction: a later COMMIT on the connection failed with "cannot commit
// transaction - SQL statements in progress" and left the transaction open.
test('a statement that failed with SQLITE_BUSY is reset on every route: a later COMMIT succeeds', async (t) => {
  const file = path.join(tempDir(t), 'busy.db');
  const db = await openDatabase(t, file);
  const other = await openDatabase(t, file);
  db.configure('busyTimeout', 0);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const routes = {
    get: (s) => new Promise((resolve) => s.get((err) => resolve(err))),
    run: (s) => new Promise((resolve) => s.run((err) => resolve(err))),
    all: (s) => new Promise((resolve) => s.all((err) => resolve(err))),
    each: (s) => new Promise((resolve) => {
      let failure = null;
      s.each((err) => { failure = err; }, () => resolve(failure));
    }),
    fetch: (s) => new Promise((resolve) => s.fetch(1, (err) => resolve(err))),
    getSync: (s) => failureOf(() => s.getSync()),
    runSync: (s) => failureOf(() => s.runSync()),
    allSync: (s) => failureOf(() => s.allSync()),
  };
  for (const [route, attempt] of Object.entries(routes)) {
    const statement = await prepareOn(db, 'INSERT INTO t VALUES (1) RETURNING x');
    await call(other, 'exec', 'BEGIN IMMEDIATE');
    const err = await attempt(statement);
    assert.equal(err && err.code, 'SQLITE_BUSY', route);
    await call(other, 'exec', 'ROLLBACK');
    await call(db, 'exec', `BEGIN; INSERT INTO t VALUES ('${route}'); COMMIT`);
    await call(statement, 'finalize');
  }
  const check = await prepareOn(db, 'SELECT group_concat(x) AS x FROM t');
  assert.deepEqual(await call(check, 'get'), { x: Object.keys(routes).join(',') });
  await call(check, 'finalize');
});

function failureOf(fn) {
  try {
    fn();
    return null;
  } catch (err) {
    return err;
  }
}

test('outcomes without a callback: failures are "error" events on the statement, successes are silent', async (t) => {
  const { db, prepare } = await setUp(t);
  const statement = await prepare('SELECT ?1 AS v');
  statement.on('error', () => assert.fail('no error expected'));
  statement.get(1).all(1).run(1).fetch(1, 1).each(1).bind(1).reset();
  await call(statement, 'get');
  statement.removeAllListeners('error');
  const [[error]] = await Promise.all([nextEvent(statement, 'error'), statement.get(1, 2)]);
  assert.equal(error.code, 'SQLITE_RANGE');
});

// Writing statements that return rows, through each route that makes one step:
// the statement is let go after the step, so the connection's transaction can
// end, and the write is made exactly once. `batched` queues two runs so the
// second runs as a member of the first one's work item.
test('run and get of a RETURNING statement leave no statement active and write once', async (t) => {
  const routes = {
    run: async (s) => { await call(s, 'run'); return [s.lastID, s.changes]; },
    batched: async (s) => {
      await Promise.all([call(s, 'run'), call(s, 'run')]);
      return [s.lastID, s.changes];
    },
    runSync: async (s) => { s.runSync(); return [s.lastID, s.changes]; },
    get: async (s) => call(s, 'get'),
    getSync: async (s) => s.getSync(),
  };
  // [sql, result of run (lastID, changes) or get (the row), table after one call]
  const statements = [
    ['INSERT INTO t(v) VALUES (7) RETURNING id', [3, 1], { id: 3 }, [[1, 1], [2, 2], [3, 7]]],
    ['UPDATE t SET v = v * 10 RETURNING v', [2, 2], { v: 10 }, [[1, 10], [2, 20]]],
    ['DELETE FROM t WHERE id = 1 RETURNING id', [2, 1], { id: 1 }, [[2, 2]]],
  ];
  const table = (db) => rows(db, 'SELECT id, v FROM t ORDER BY id').then((all) => all.map((r) => [r.id, r.v]));
  for (const [name, route] of Object.entries(routes)) {
    for (const [sql, runResult, row, after] of statements) {
      for (const explicit of [true, false]) {
        const label = `${name} ${sql}${explicit ? ' inside BEGIN' : ''}`;
        const db = await openDatabase(t);
        await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t(v) VALUES (1), (2)');
        const statement = await prepareOn(db, sql);
        if (explicit) await call(db, 'exec', 'BEGIN');
        const result = await route(statement);
        if (explicit) await call(db, 'exec', 'COMMIT');
        else await call(db, 'exec', 'BEGIN; CREATE TABLE u(x); COMMIT');
        if (name === 'batched') {
          // Both runs wrote once each; the counts are the second one's.
          if (sql.startsWith('INSERT')) assert.deepEqual(result, [4, 1], label);
          else if (sql.startsWith('UPDATE')) assert.deepEqual(await table(db), [[1, 100], [2, 200]], label);
          else assert.deepEqual(result.slice(1), [0], label);
        } else {
          assert.deepEqual(result, name.startsWith('run') ? runResult : row, label);
          assert.deepEqual(await table(db), after, label);
        }
        await call(statement, 'finalize');
      }
    }
  }
});

test('a RETURNING statement whose commit another connection keeps from happening fails and writes nothing', async (t) => {
  // Rollback journal: another connection's read keeps the writer from the lock it
  // commits with; the row was already captured when the commit failed.
  const file = path.join(tempDir(t), 'db');
  const reader = await openDatabase(t, file);
  const writer = await openDatabase(t, file);
  writer.configure('busyTimeout', 20);
  await call(reader, 'exec', 'PRAGMA journal_mode=DELETE; CREATE TABLE t(v)');
  const insert = await prepareOn(writer, 'INSERT INTO t VALUES (?1) RETURNING v');
  const busy = { code: 'SQLITE_BUSY' };
  const routes = [
    ['get', () => call(insert, 'get', 1)],
    ['run', () => call(insert, 'run', 1)],
    ['getSync', async () => insert.getSync(1)],
    ['runSync', async () => insert.runSync(1)],
  ];
  for (const [name, route] of routes) {
    await call(reader, 'exec', 'BEGIN; SELECT count(*) FROM t');
    await assert.rejects(route(), busy, name);
    await call(reader, 'exec', 'COMMIT');
    assert.deepEqual(await rows(reader, 'SELECT count(*) AS n FROM t'), [{ n: 0 }], name);
  }
  await call(insert, 'finalize');
});

test('a failing RETURNING statement keeps its error and lets the transaction end', async (t) => {
  const { db, prepare } = await setUp(t);
  await call(db, 'exec', 'CREATE TABLE k(id INTEGER PRIMARY KEY); INSERT INTO k VALUES (1)');
  const duplicate = await prepare('INSERT INTO k VALUES (1) RETURNING id');
  const failure = { code: 'SQLITE_CONSTRAINT_PRIMARYKEY', message: 'SQLITE_CONSTRAINT_PRIMARYKEY: UNIQUE constraint failed: k.id' };
  const routes = [
    () => call(duplicate, 'run'),
    () => call(duplicate, 'get'),
    async () => duplicate.runSync(),
    async () => duplicate.getSync(),
  ];
  for (const route of routes) {
    await call(db, 'exec', 'BEGIN; INSERT INTO t VALUES (1)');
    await assert.rejects(route(), failure);
    await call(db, 'exec', 'COMMIT');
  }
  assert.deepEqual(await call(await prepare('SELECT count(*) AS n FROM t'), 'get'), { n: 4 });
});
