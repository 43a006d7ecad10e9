'use strict';
// JavaScript scalar functions called from SQL: values both ways, thrown values,
// registration and removal, the deadlock guards and the cross-thread channel under
// load, at process exit and in exiting Workers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, rows, failure, call, nextEvent, runNode, runEndingWorkers, LIB } = require('./helpers.js');

// The "error" event that `action` causes (registry operations of an idle
// connection run at once, inside the call).
function errorEvent(db, action) {
  const event = nextEvent(db, 'error');
  action();
  return event.then(([err]) => err);
}

function assertSqlError(err, text) {
  assert.ok(err instanceof Error);
  assert.equal(err.message, `SQLITE_ERROR: ${text}`);
  assert.equal(err.errno, 1);
  assert.equal(err.code, 'SQLITE_ERROR');
}

test('SQL values reach JavaScript with their types, and return values come back', async (t) => {
  const db = await openDatabase(t);
  const seen = [];
  db.function('seen', { varargs: true }, (...args) => {
    seen.push(args);
    return args.length;
  });
  const [row] = await rows(db, "SELECT seen(42, -9007199254740991, 1.5, 'h\u00e9llo', x'00ff', x'', '', NULL) AS n");
  assert.equal(row.n, 8);
  assert.deepEqual(seen, [[42, -9007199254740991, 1.5, 'h\u00e9llo', Buffer.from([0, 255]), Buffer.alloc(0), '', null]]);

  const returns = [
    [42, 'integer', 42],
    [-0, 'integer', 0],
    [2 ** 53 - 1, 'integer', 2 ** 53 - 1],
    [1.5, 'real', 1.5],
    [1e20, 'real', 1e20],
    [NaN, 'null', null],
    ['text', 'text', 'text'],
    ['', 'text', ''],
    ['a\u0000b', 'text', 'a\u0000b'],
    [Buffer.from([1, 2]), 'blob', Buffer.from([1, 2])],
    [Buffer.alloc(0), 'blob', Buffer.alloc(0)],
    [new Uint16Array([1]), 'blob', Buffer.from([1, 0])],
    [true, 'integer', 1],
    [false, 'integer', 0],
    [10n, 'integer', 10],
    [-(2n ** 63n), 'integer', -(2 ** 63)],
    [null, 'null', null],
    [undefined, 'null', null],
    [new Date(86400000), 'real', 86400000],
  ];
  db.function('ret', (i) => returns[i][0]);
  for (let i = 0; i < returns.length; i++) {
    const [value, type, expected] = returns[i];
    // typeof() and the value from separate calls; -2^63 is read back through real()
    // because the number integer mode cannot read it as an integer.
    const sql = value === -(2n ** 63n) ? 'SELECT typeof(ret(?)) AS t, CAST(ret(?) AS REAL) AS v' : 'SELECT typeof(ret(?)) AS t, ret(?) AS v';
    const [got] = await rows(db, sql, i, i);
    assert.equal(got.t, type, `type of ${String(value)}`);
    assert.deepEqual(got.v, expected, `value of ${String(value)}`);
  }
  const [empty] = await rows(db, 'SELECT length(ret(?)) AS n, ret(?) IS NULL AS missing', 10, 10);
  assert.deepEqual(empty, { n: 0, missing: 0 });
});

test('a return value that cannot be bound fails the call with the converter error as cause', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    [{}, TypeError, "Cannot bind the return value of function 'ret': unsupported type Object. Serialize it explicitly (e.g. JSON.stringify) before binding."],
    [[1], TypeError, "Cannot bind the return value of function 'ret': unsupported type Array. Serialize it explicitly (e.g. JSON.stringify) before binding."],
    [Symbol('s'), TypeError, "Cannot bind the return value of function 'ret': unsupported type Symbol. Serialize it explicitly (e.g. JSON.stringify) before binding."],
    [2n ** 63n, RangeError, "Cannot bind the return value of function 'ret': BigInt 9223372036854775808 is outside the signed 64-bit integer range"],
  ];
  let current;
  db.function('ret', () => current);
  for (const [value, type, text] of cases) {
    current = value;
    const err = await failure(db, 'SELECT ret()');
    assertSqlError(err, text);
    assert.ok(err.cause instanceof type);
    assert.equal(err.cause.message, text);
  }
});

test('integer arguments follow the connection integer mode', async (t) => {
  const db = await openDatabase(t);
  const seen = [];
  db.function('seen', (x) => {
    seen.push(x);
    return x;
  });
  db.configure('integerMode', 'bigint');
  assert.deepEqual(await rows(db, 'SELECT seen(42) AS v'), [{ v: 42n }]);
  // Other types are the same in every mode; a returned BigInt is an SQL integer.
  db.function('big', () => 2n ** 62n);
  assert.deepEqual(await rows(db, "SELECT big() AS b, typeof(big()) AS t, seen(1.5) AS f, seen('s') AS s, seen(x'01') AS x"), [
    { b: 2n ** 62n, t: 'integer', f: 1.5, s: 's', x: Buffer.from([1]) },
  ]);
  seen.length = 0;
  db.configure('integerMode', 'mixed');
  assert.deepEqual(await rows(db, 'SELECT seen(42) AS a, seen(9007199254740992) AS b'), [{ a: 42, b: 9007199254740992n }]);
  assert.deepEqual(seen, [42, 9007199254740992n]);
  db.configure('integerMode', 'number');
  const err = await failure(db, 'SELECT seen(9007199254740993)');
  const rangeText =
    "Integer 9007199254740993 in argument 1 of function 'seen' is outside the safe integer range " +
    "(-(2^53-1) .. 2^53-1); configure('integerMode', 'bigint' | 'mixed') to read it exactly";
  assertSqlError(err, `cannot pass argument 1 of function 'seen' to JavaScript: ${rangeText}`);
  assert.ok(err.cause instanceof RangeError);
  assert.equal(err.cause.message, rangeText);
});

test('a throwing function fails its statement with the thrown value as cause of that error only', async (t) => {
  const db = await openDatabase(t);
  const getterThrows = {
    get message() {
      throw new Error('getter');
    },
  };
  const cases = [
    [new RangeError('bad input'), 'bad input'],
    ['plain text', 'plain text'],
    [42, 'non-error value thrown'],
    [null, 'non-error value thrown'],
    [undefined, 'non-error value thrown'],
    [{ message: 7 }, 'non-error value thrown'],
    [getterThrows, 'non-error value thrown'],
  ];
  let thrown;
  db.function('boom', () => {
    throw thrown;
  });
  for (const [value, text] of cases) {
    thrown = value;
    const err = await failure(db, 'SELECT boom()');
    assertSqlError(err, `user-defined function 'boom' threw: ${text}`);
    assert.ok(Object.hasOwn(err, 'cause'));
    assert.equal(err.cause, value);
  }
  const later = await failure(db, 'SELECT * FROM missing_table');
  assert.equal(later.message, 'SQLITE_ERROR: no such table: missing_table');
  assert.ok(!Object.hasOwn(later, 'cause'));
  // exec reports the same way.
  thrown = new Error('from exec');
  const execErr = await new Promise((resolve) => db.exec('SELECT boom()', resolve));
  assertSqlError(execErr, "user-defined function 'boom' threw: from exec");
  assert.equal(execErr.cause, thrown);
});

// The native registration methods the friendly ones call: their own argument checks
// (the friendly methods never pass such arguments, but the underscore methods stay
// callable and must refuse them without a crash), and what they do with values the
// friendly methods refuse before calling them (lib.database-extras.test.js).
test('native registration methods: argument checks throw their TypeError and queue nothing', async (t) => {
  const db = await openDatabase(t);
  const fn = () => 0;
  const cases = [
    ['_registerFunction', [], 'Argument 0 must be a string'],
    ['_registerFunction', [1, 1, 0, fn], 'Argument 0 must be a string'],
    ['_registerFunction', ['f'], 'Argument 1 must be an integer'],
    ['_registerFunction', ['f', '1', 0, fn], 'Argument 1 must be an integer'],
    ['_registerFunction', ['f', 1, null, fn], 'Argument 2 must be an integer'],
    ['_registerFunction', ['f', 1, 0], 'Argument 3 must be a function'],
    ['_registerFunction', ['f', 1, 0, {}], 'Argument 3 must be a function'],
    ['_registerAggregate', [null, 1, 0, fn, fn, fn], 'Argument 0 must be a string'],
    ['_registerAggregate', ['a', 1n, 0, fn, fn, fn], 'Argument 1 must be an integer'],
    ['_registerAggregate', ['a', 1, '0', fn, fn, fn], 'Argument 2 must be an integer'],
    ['_registerAggregate', ['a', 1, 0, undefined, fn, fn], 'Argument 3 must be a function'],
    ['_registerAggregate', ['a', 1, 0, fn, 1, fn], 'Argument 4 must be a function'],
    ['_registerAggregate', ['a', 1, 0, fn, fn], 'Argument 5 must be a function'],
    ['_registerAggregate', ['a', 1, 0, fn, fn, fn, null], 'Argument 6 must be a function'],
    ['_registerAggregate', ['a', 1, 0, fn, fn, fn, 'inverse'], 'Argument 6 must be a function'],
    ['_registerCollation', [{}, fn], 'Argument 0 must be a string'],
    ['_registerCollation', ['c'], 'Argument 1 must be a function'],
    ['_removeFunction', [], 'Argument 0 must be a string'],
    ['_removeFunction', [5], 'Argument 0 must be a string'],
    ['_removeCollation', [undefined], 'Argument 0 must be a string'],
  ];
  for (const [method, args, message] of cases) {
    assert.throws(() => db[method](...args), { name: 'TypeError', message }, `${method}(${args.length} args)`);
  }
  assert.equal(db.queued, 0);
  assert.equal(db._registerFunction('f', 1.9, 0, fn), db, 'methods return this; counts are truncated');
  assert.deepEqual(await rows(db, 'SELECT f(1) AS v'), [{ v: 0 }]);
  // A name ends at its first NUL; encoding bits in the flags are ignored: the function
  // is UTF-8, so removal finds it.
  db._registerFunction('name\u0000ignored', 0, 0, () => 'cut at NUL');
  db._registerFunction('wide', 0, 4 /* SQLITE_UTF16 */, () => 'utf-8 after all');
  assert.deepEqual(await rows(db, 'SELECT name() AS c, wide() AS w'), [{ c: 'cut at NUL', w: 'utf-8 after all' }]);
  db.removeFunction('wide');
  assert.equal((await failure(db, 'SELECT wide()')).message, 'SQLITE_ERROR: no such function: wide');
  assert.deepEqual(await rows(db, 'SELECT name() AS c'), [{ c: 'cut at NUL' }]);
});

test('re-registering replaces the function; removal is by exact name and takes every argument count', async (t) => {
  const db = await openDatabase(t);
  db.function('f', { argumentCount: 1 }, () => 'first');
  db.function('f', { argumentCount: 1, deterministic: true }, () => 'second');
  db.function('f', { argumentCount: 2 }, () => 'two');
  db.function('other', () => 'kept');
  assert.deepEqual(await rows(db, 'SELECT f(1) AS a, f(1, 2) AS b, other() AS c'), [{ a: 'second', b: 'two', c: 'kept' }]);
  db.removeFunction('F');  // SQL names ignore case, removal does not
  assert.deepEqual(await rows(db, 'SELECT f(1) AS a'), [{ a: 'second' }]);
  db.removeFunction('f');
  for (const sql of ['SELECT f(1)', 'SELECT f(1, 2)']) {
    const err = await failure(db, sql);
    assert.equal(err.message, 'SQLITE_ERROR: no such function: f');
  }
  db.removeFunction('never registered');
  assert.deepEqual(await rows(db, 'SELECT other() AS c'), [{ c: 'kept' }]);
});

test('re-registering and removing while statements call the function never loses a call', async (t) => {
  const db = await openDatabase(t);
  await new Promise((resolve, reject) =>
    db.exec(
      'CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO t SELECT i FROM n',
      (err) => (err ? reject(err) : resolve()),
    ),
  );
  const base = (300 * 301) / 2;
  db.function('f', (x) => x);
  const statements = await Promise.all([1, 2, 3].map(() => prepare(db, 'SELECT sum(f(x)) AS s FROM t')));
  const outcomes = [];
  for (let round = 1; round <= 40; round++) {
    const runs = statements.map((s) => new Promise((resolve) => s.all((err, found) => resolve(err || found[0].s))));
    if (round % 5 === 0) {
      db.removeFunction('f');
    } else {
      db.function('f', (x) => x + round);
    }
    outcomes.push(...(await Promise.all(runs)));
  }
  for (const outcome of outcomes) {
    if (outcome instanceof Error) {
      assert.equal(outcome.message, 'SQLITE_ERROR: no such function: f');
    } else {
      assert.equal((outcome - base) % 300, 0, `sum ${outcome} comes from one registration`);
    }
  }
  assert.ok(outcomes.some((o) => !(o instanceof Error)));
  assert.ok(outcomes.some((o) => o instanceof Error), 'some runs came after a removal');
  for (const s of statements) await new Promise((resolve) => s.finalize(resolve));
});

test('SQLite refusals arrive as error events; the registration is discarded or kept', async (t) => {
  const db = await openDatabase(t);
  db.function('f', { argumentCount: 1 }, () => 'original');
  db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)');
  const active = await prepare(db, 'SELECT f(x) AS v FROM t');
  assert.deepEqual(await call(active, 'get'), { v: 'original' });  // the statement stays active

  let err = await errorEvent(db, () => db.function('f', { argumentCount: 1 }, () => 'replacement'));
  assert.equal(err.message, 'SQLITE_BUSY: unable to delete/modify user-function due to active statements');
  assert.equal(err.errno, 5);
  err = await errorEvent(db, () => db.removeFunction('f'));
  assert.equal(err.code, 'SQLITE_BUSY');
  assert.deepEqual(await call(active, 'get'), { v: 'original' }, 'kept after the failed removal');
  await call(active, 'reset');
  await new Promise((resolve) => active.finalize(resolve));

  // SQLite refuses function names longer than 255 bytes.
  const long = 'g'.repeat(256);
  err = await errorEvent(db, () => db.function(long, () => 0));
  assert.equal(err.errno, 21);
  assert.equal(err.code, 'SQLITE_MISUSE');
  assert.equal((await failure(db, `SELECT ${long}()`)).message, `SQLITE_ERROR: no such function: ${long}`);
  db.removeFunction('f');
  assert.equal((await failure(db, 'SELECT f(1)')).message, 'SQLITE_ERROR: no such function: f');
});

test('deadlock guards: counters inside a function, sync methods, collations and progress', async (t) => {
  const db = await openDatabase(t);
  const midCall = [];
  db.function('peek', () => {
    for (const counter of ['changes', 'totalChanges']) {
      try {
        db[counter];
      } catch (err) {
        midCall.push(err.message);
      }
    }
    return 1;
  });
  assert.deepEqual(await rows(db, 'SELECT peek() AS v'), [{ v: 1 }]);
  const mid = (name) =>
    `db.${name} cannot be read while a JavaScript function, collation or progress callback is mid-call ` +
    'on this connection; read it from a callback or after the query';
  assert.deepEqual(midCall, [mid('changes'), mid('totalChanges')]);

  const statement = await prepare(db, 'SELECT peek() AS v');
  assert.throws(() => statement.getSync(), {
    message:
      "SQLITE_ERROR: user-defined function 'peek' cannot be invoked from a synchronous method " +
      '(getSync/runSync/allSync): the JavaScript thread is blocked inside SQLite and cannot run the ' +
      'callback, which would deadlock. Use the asynchronous get/run/all/each instead, or express the logic in SQL.',
    code: 'SQLITE_ERROR',
  });
  const plain = await prepare(db, 'SELECT 1 AS v');
  assert.deepEqual(plain.getSync(), { v: 1 });
  assert.equal(plain.getSync(), undefined);  // done: no statement stays active

  const refused = {
    message:
      'sync methods cannot be used while a JavaScript collation or progress callback is registered on this ' +
      'connection: a comparison or progress check would have to run JS on the thread that is blocked inside ' +
      'SQLite (a deadlock), and SQLite provides no way to fail a single one. removeCollation()/db.progress() ' +
      'first, or use the asynchronous API',
  };
  const waitQueue = () => new Promise((resolve) => db.wait(resolve));
  db.collation('c', () => 0);
  await waitQueue();
  assert.throws(() => plain.runSync(), refused);
  db.removeCollation('c');
  db.progress(() => false, { period: 100 });
  await waitQueue();
  assert.throws(() => plain.allSync(), refused);
  db.progress(null);
  await waitQueue();
  assert.deepEqual(plain.allSync(), [{ v: 1 }]);
  for (const s of [statement, plain]) await new Promise((resolve) => s.finalize(resolve));
});

// The connection's object holds what is registered: replacing or removing a
// registration lets its functions go at once, while the connection lives on.
test('replaced and removed registrations let their functions be collected while the connection lives', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    const gone = [];
    const registry = new FinalizationRegistry((name) => gone.push(name));
    const track = (name, fn) => { registry.register(fn, name); return fn; };
    db.function('f', track('replaced function', () => 1));
    db.function('f', () => 2);
    db.function('g', track('removed function', () => 1));
    db.removeFunction('g');
    db.aggregate('a', { start: 0, step: track('removed aggregate', (acc) => acc), inverse: (acc) => acc });
    db.removeFunction('a');
    db.collation('c', track('removed collation', () => 0));
    db.removeCollation('c');
    db.progress(track('replaced progress callback', () => false), { period: 100 });
    db.progress(new Int32Array(new SharedArrayBuffer(4)));
    db.function('kept', track('kept function', () => 3));
    db.exec('SELECT 1', (err) => {
      if (err) throw err;
      globalThis.gc();
      setTimeout(() => {
        globalThis.gc();
        setTimeout(() => {
          console.log(JSON.stringify(gone.sort()));
          db.close();
        }, 20);
      }, 20);
    });
  `, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), ['removed aggregate', 'removed collation', 'removed function', 'replaced function', 'replaced progress callback']);
});

test('an idle connection with functions, or whose functions were removed, does not keep the process alive', () => {
  const result = runNode(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    const other = new Database(':memory:');
    db.function('f', (x) => x + 1);
    other.function('g', (x) => x);
    other.removeFunction('g');
    const s = new Statement(db, 'SELECT f(1) AS v', () => s.all((err, rows) => {
      console.log(JSON.stringify(rows));
      other.exec('SELECT 1', () => console.log('idle'));
    }));
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, '[{"v":2}]\nidle\n');
});

test('many statements on several connections call functions at once, more than the pool has threads', () => {
  const result = runNode(
    `
    const { Database, Statement } = require(${LIB});
    const ROWS = 2000;
    const pending = [];
    for (let c = 0; c < 4; c++) {
      const db = new Database(':memory:');
      db.function('f', (x) => x * (c + 1));
      db.aggregate('total', { start: () => 0, step: (acc, x) => acc + x, result: (acc) => acc });
      for (let q = 0; q < 4; q++) {
        pending.push(new Promise((resolve, reject) => {
          const sql = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ' + ROWS + ') ' +
            'SELECT sum(f(i)) AS s, total(f(i)) AS t FROM n';
          const s = new Statement(db, sql, (err) => err ? reject(err) : s.get((err, row) => err ? reject(err) : resolve([c, row])));
        }));
      }
    }
    Promise.all(pending).then((results) => {
      const base = ROWS * (ROWS + 1) / 2;
      const wrong = results.filter(([c, row]) => row.s !== base * (c + 1) || row.t !== base * (c + 1));
      console.log(results.length + ' done, ' + wrong.length + ' wrong');
      process.exit(0);
    }, (err) => { console.log(String(err)); process.exit(1); });
  `,
    [],
    { env: { ...process.env, UV_THREADPOOL_SIZE: '4' } },
  );
  assert.equal(result.status, 0, result.stderr + result.stdout);
  assert.equal(result.stdout, '16 done, 0 wrong\n');
});

test('process.exit() while a worker waits inside a function call does not hang', () => {
  const query =
    "'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT sum(f(i)) FROM n'";
  for (const [where, source] of [
    ['from a timer', `setTimeout(() => process.exit(7), 100);`],
    ['inside the function', `exitAt = 500;`],
  ]) {
    const started = Date.now();
    const result = runNode(`
      const { Database } = require(${LIB});
      let calls = 0;
      let exitAt = Infinity;
      for (let c = 0; c < 3; c++) {
        const db = new Database(':memory:');
        db.function('f', (x) => { if (++calls === exitAt) process.exit(7); return x; });
        db.exec(${query}, () => console.log('query ended'));
      }
      ${source}
    `);
    assert.equal(result.status, 7, `${where}: ${result.stderr}`);
    assert.equal(result.stdout, '', where);
    assert.ok(Date.now() - started < 20000, where);
  }
});

test('a Worker that exits while its queries are inside function calls ends cleanly', () => {
  const result = runEndingWorkers(`
    const { Database } = require(${LIB});
    const { parentPort } = require('node:worker_threads');
    let calls = 0;
    for (let c = 0; c < 3; c++) {
      const db = new Database(':memory:');
      db.function('f', (x) => {
        if (++calls === 2000 && mode === 'inside') process.exit(5);
        if (calls === 2000) parentPort.postMessage('busy');
        return x;
      });
      db.aggregate('total', { start: () => 0, step: (a, x) => a + x, result: (a) => a });
      db.exec('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) ' +
        'SELECT sum(f(i)), total(i) FROM n', () => parentPort.postMessage('query ended'));
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'inside 5, timer 6, terminate 1\n');
});
