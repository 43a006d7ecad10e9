'use strict';
// Tables written in JavaScript (db.table): rows from a generator joined, filtered and
// aggregated by SQL, parameters as table-valued function arguments, generator
// errors, early ends and cancellation, memory while many rows stream, the
// authorizer, the deadlock guards and bad definitions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, rows, failure, runNode, runEndingWorkers, runTerminatedWorkers, tempDir, LIB, tarnwick } = require('./helpers.js');
const promises = require('../lib/promises/index.js');
const path = require('node:path');

// seq(length, start = 0): the integers from start, `length` of them, with their squares.
function exec(db, sql) {
  return new Promise((resolve, reject) => db.exec(sql, (err) => (err ? reject(err) : resolve())));
}

function defineSeq(db, log = null) {
  db.table('seq', {
    columns: [{ name: 'value', type: 'INTEGER' }, 'square'],
    parameters: ['length', 'start'],
    rows: function* (length, start = 0) {
      if (log !== null) log.push(['open', length, start]);
      try {
        for (let n = start; n < start + length; n++) yield [n, n * n];
      } finally {
        if (log !== null) log.push(['closed', length, start]);
      }
    },
  });
}

test('SQL joins, filters and aggregates a JavaScript table; parameters are hidden columns', async (t) => {
  const db = await openDatabase(t);
  defineSeq(db);
  await exec(db, "CREATE TABLE names(n INTEGER PRIMARY KEY, name TEXT); INSERT INTO names VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  assert.deepEqual(await rows(db, 'SELECT value, square FROM seq(4)'), [
    { value: 0, square: 0 }, { value: 1, square: 1 }, { value: 2, square: 4 }, { value: 3, square: 9 },
  ]);
  assert.deepEqual(await rows(db, 'SELECT value FROM seq(?, ?) WHERE square % 2 = 1', 5, 10), [{ value: 11 }, { value: 13 }]);
  assert.deepEqual(await rows(db, 'SELECT name, square FROM names JOIN seq(10) ON value = n ORDER BY name'), [
    { name: 'one', square: 1 }, { name: 'three', square: 9 }, { name: 'two', square: 4 },
  ]);
  // A parameter taken from another table: the planner scans names first and opens
  // the generator once per row with that row's value.
  assert.deepEqual(await rows(db, 'SELECT name, count(*) AS c, sum(value) AS s FROM names, seq(names.n) GROUP BY name ORDER BY n'), [
    { name: 'one', c: 1, s: 0 }, { name: 'two', c: 2, s: 1 }, { name: 'three', c: 3, s: 3 },
  ]);
  assert.deepEqual(await rows(db, 'SELECT length, start, value FROM seq WHERE length = 2 AND start = 7'), [
    { length: 2, start: 7, value: 7 }, { length: 2, start: 7, value: 8 },
  ]);
  // A parameter not given is undefined to the generator (its default applies) and
  // NULL in SQL.
  assert.deepEqual(await rows(db, 'SELECT value, start FROM seq(2)'), [{ value: 0, start: null }, { value: 1, start: null }]);
  assert.deepEqual(await rows(db, 'SELECT rowid, value FROM seq(2, 5)'), [{ rowid: 1, value: 5 }, { rowid: 2, value: 6 }]);
  const err = await failure(db, 'SELECT * FROM seq(1, 2, 3)');
  assert.match(err.message, /too many arguments on seq/);
  assert.equal((await failure(db, 'CREATE VIRTUAL TABLE v USING seq')).code, 'SQLITE_ERROR');
});

test('rows may be arrays or objects and carry every value type; arguments follow the integer mode', async (t) => {
  const db = await openDatabase(t);
  const values = [42, -1.5, 'h\u00e9llo', Buffer.from([0, 255]), null, undefined, 2n ** 62n, true, new Date(1000), new Uint8Array(0)];
  db.table('typed', {
    columns: ['v'],
    rows: function* () {
      for (const v of values) yield [v];
    },
  });
  assert.deepEqual((await rows(db, 'SELECT typeof(v) AS t FROM typed')).map((r) => r.t),
    ['integer', 'real', 'text', 'blob', 'null', 'null', 'integer', 'integer', 'real', 'blob']);
  assert.deepEqual((await rows(db, 'SELECT quote(v) AS q FROM typed')).map((r) => r.q),
    ['42', '-1.5', "'h\u00e9llo'", "X'00FF'", 'NULL', 'NULL', '4611686018427387904', '1', '1000.0', "X''"]);
  // Objects are read by column name; a missing property is NULL.
  db.table('plain', { columns: ['a', 'b'], rows: () => new Set([{ a: 1, b: 'x' }, { b: 'y' }]) });
  assert.deepEqual(await rows(db, 'SELECT * FROM plain'), [{ a: 1, b: 'x' }, { a: null, b: 'y' }]);

  const seen = [];
  for (const [integers, expected] of [[undefined, 2 ** 40], ['bigint', 2n ** 40n], ['mixed', 2 ** 40]]) {
    const name = `echo_${integers}`;
    db.table(name, { columns: ['x'], integers, rows: function* (n) { seen.push(n); yield [1]; } });
    await rows(db, `SELECT * FROM ${name}(${2 ** 40})`);
    assert.deepEqual(seen.pop(), expected);
  }
  db.table('big', { columns: ['x'], rows: function* (n) { yield [n]; } });
  const unsafe = await failure(db, 'SELECT * FROM big(9007199254740993)');
  assert.match(unsafe.message, /cannot pass argument 1 of table 'big' to JavaScript/);
  assert.ok(unsafe.cause instanceof RangeError);
});

test('a generator that throws or misbehaves fails the query with a clear error and its cause', async (t) => {
  const db = await openDatabase(t);
  const cases = [
    ['throws before its first row', function* () { throw new Error('no rows today'); }, "table 't' threw: no rows today", Error],
    ['throws after a few batches', function* () { for (let i = 0; i < 1000; i++) yield [i, i]; throw new Error('late'); }, "table 't' threw: late", Error],
    ['throws a string', function* () { throw 'plain'; }, "table 't' threw: plain", null],
    ['returns no iterator', () => 42, "table 't': rows() must return an iterator (write it as a generator function)", TypeError],
    ['yields a number', function* () { yield 7; }, "table 't': yielded a number; rows must be arrays or objects of column values", TypeError],
    ['yields null', function* () { yield null; }, "table 't': yielded null; rows must be arrays or objects of column values", TypeError],
    ['yields a short array', function* () { yield [1]; }, "table 't': yielded an array of 1 values for 2 columns", TypeError],
    ['yields a symbol value', function* () { yield [Symbol('s'), 1]; }, /^Cannot bind column 'a' of table 't': unsupported type Symbol/, TypeError],
    ['has an iterator whose next() returns a number', () => ({ next: () => 1 }), "table 't': its iterator's next() returned a non-object", TypeError],
  ];
  let index = 0;
  for (const [what, generator, message, causeClass] of cases) {
    const name = `t${index++}`;
    db.table(name, { columns: ['a', 'b'], rows: generator });
    const err = await failure(db, `SELECT count(*) FROM ${name}`);
    assert.equal(err.code, 'SQLITE_ERROR', what);
    const expected = typeof message === 'string' ? `SQLITE_ERROR: ${message.replace("'t'", `'${name}'`)}` : message;
    if (typeof expected === 'string') assert.equal(err.message, expected, what);
    else assert.match(err.message.replace('SQLITE_ERROR: ', ''), new RegExp(expected.source.replace("'t'", `'${name}'`)), what);
    if (causeClass === null) assert.equal(err.cause, 'plain', what);
    else assert.ok(err.cause instanceof causeClass, what);
  }
  // The connection goes on.
  defineSeq(db);
  assert.deepEqual(await rows(db, 'SELECT sum(value) AS s FROM seq(4)'), [{ s: 6 }]);
});

test('a scan that ends early closes its iterator before the query completes; rescans close the last one', async (t) => {
  const db = await openDatabase(t);
  const log = [];
  defineSeq(db, log);
  assert.deepEqual(await rows(db, 'SELECT value FROM seq(1000000) LIMIT 2'), [{ value: 0 }, { value: 1 }]);
  assert.deepEqual(log, [['open', 1000000, 0], ['closed', 1000000, 0]]);
  log.length = 0;
  await rows(db, 'SELECT count(*) FROM seq(3) a, seq(a.value + 1) b');
  const opened = log.filter(([what]) => what === 'open').length;
  assert.equal(opened, 4);
  assert.equal(log.filter(([what]) => what === 'closed').length, opened);

  // The generator runs a batch ahead of SQLite: an error it meets there only fails a
  // query that reads that far, and never becomes the cause of another error.
  db.table('late', { columns: ['a'], rows: function* () { for (let i = 0; i < 20; i++) yield [i]; throw new Error('too far'); } });
  assert.equal((await rows(db, 'SELECT a FROM late LIMIT 5')).length, 5);
  assert.equal((await failure(db, 'SELECT * FROM no_such_table')).cause, undefined);
  assert.equal((await failure(db, 'SELECT a FROM late')).cause.message, 'too far');

  // A query that fails also closes the iterator (its finally runs).
  let finished = false;
  db.table('fails', { columns: ['a'], rows: function* () { try { yield [1]; yield [Symbol('x')]; } finally { finished = true; } } });
  await failure(db, 'SELECT * FROM fails');
  assert.equal(finished, true);
});

test('the generator is pulled a batch at a time: memory stays bounded while many rows stream', async (t) => {
  const db = await openDatabase(t);
  let yielded = 0;
  const text = 'x'.repeat(10000);
  db.table('big', { columns: ['n', 'text'], rows: function* (count) { for (let i = 0; i < count; i++) { yielded++; yield [i, text]; } } });
  await rows(db, 'SELECT n FROM big(1000000) LIMIT 10');
  assert.ok(yielded <= 10 + 256, `yielded ${yielded} rows for LIMIT 10`);
  // 200,000 rows of 10 kB (2 GB in all) pass through a query that keeps none of
  // them; measured in a child after a warm-up run (without ASan's quarantine, which
  // would hold freed memory).
  const source = `
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    const text = 'x'.repeat(10000);
    db.table('big', { columns: ['n', 'text'], rows: function* (count) { for (let i = 0; i < count; i++) yield [i, text]; } });
    const run = (count) => new Promise((resolve, reject) => db.exec('SELECT count(*), sum(length(text)) FROM big(' + count + ')', (e) => (e ? reject(e) : resolve())));
    run(20000).then(() => {
      gc();
      const start = process.memoryUsage().rss;
      return run(200000).then(() => {
        const grown = (process.memoryUsage().rss - start) / 2 ** 20;
        console.log(grown < 128 ? 'ok' : 'grew ' + grown.toFixed(1) + ' MiB');
        db.close();
      });
    });`;
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const result = runNode(source, ['--expose-gc'], { timeout: 120000, env: { ...process.env, ASAN_OPTIONS: asan } });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'ok');
});

test('interrupt(), the progress callback and a cancellation token stop an endless table', async (t) => {
  const forever = { columns: ['n'], rows: function* () { for (let i = 0; ; i++) yield [i]; } };
  for (const [what, setup] of [
    ['interrupt', (db) => setTimeout(() => db.interrupt(), 50)],
    ['progress callback', (db) => { const end = Date.now() + 50; db.progress(() => Date.now() > end, { period: 1000 }); }],
    ['cancellation token', (db) => {
      const token = new Int32Array(new SharedArrayBuffer(4));
      db.progress(token, { period: 1000 });
      setTimeout(() => { token[0] = 1; }, 50);
    }],
  ]) {
    const db = await openDatabase(t);
    db.table('forever', forever);
    setup(db);
    const err = await failure(db, 'SELECT count(*) FROM forever');
    assert.equal(err.code, 'SQLITE_INTERRUPT', what);
  }
});

test('a read pool has the table on every reader; an AbortSignal stops a query on a table', async (t) => {
  const dir = tempDir(t);
  const pool = await promises.open(path.join(dir, 'pool.db'), { wal: true, readers: 2 });
  t.after(() => pool.close());
  let opens = 0;
  assert.equal(pool.table('seq', {
    columns: ['value'],
    parameters: ['length'],
    rows: function* (length) { opens++; for (let n = 0; n < length; n++) yield { value: n }; },
  }), pool);
  // The first run of a text is the writer's; the later ones go to the readers.
  for (let i = 0; i < 6; i++) assert.deepEqual(await pool.get('SELECT sum(value) AS s FROM seq(?)', [i + 2]), { s: ((i + 2) * (i + 1)) / 2 });
  assert.equal(opens, 6);
  assert.deepEqual(await Promise.all([1, 2, 3, 4].map((n) => pool.get('SELECT count(*) AS c FROM seq(?)', [n]))),
    [{ c: 1 }, { c: 2 }, { c: 3 }, { c: 4 }]);

  const db = await promises.open(path.join(dir, 'plain.db'));
  t.after(() => db.close());
  db.table('forever', { columns: ['n'], rows: function* () { for (let i = 0; ; i++) yield [i]; } });
  const controller = new AbortController();
  setTimeout(() => controller.abort(), 50);
  await assert.rejects(db.get('SELECT count(*) FROM forever', [], { signal: controller.signal }), { name: 'AbortError' });
  await assert.rejects(db.get('SELECT count(*) FROM forever', [], { signal: AbortSignal.timeout(50) }));
  assert.deepEqual(await db.get('SELECT n FROM forever LIMIT 1'), { n: 0 });
});

test('the authorizer sees a JavaScript table as a virtual table; the attach gate leaves it alone', async (t) => {
  const db = await openDatabase(t);
  defineSeq(db);
  db.authorizer({ default: 'ok', rules: [{ action: tarnwick.READ, arg1: 'seq', arg2: 'square', verdict: 'ignore' }, { action: tarnwick.READ, arg1: 'seq', arg2: 'value', verdict: 'deny' }] });
  assert.deepEqual(await rows(db, 'SELECT square FROM seq(2)'), [{ square: null }, { square: null }]);
  const err = await failure(db, 'SELECT value FROM seq(2)');
  assert.equal(err.code, 'SQLITE_AUTH');
  db.authorizer(null);
  db.attachGate(true);
  assert.deepEqual(await rows(db, 'SELECT value FROM seq(2)'), [{ value: 0 }, { value: 1 }]);
});

test('directOnly refuses the table inside views and triggers; synchronous methods are refused, not deadlocked', async (t) => {
  const db = await openDatabase(t);
  db.table('direct', { columns: ['n'], directOnly: true, rows: function* () { yield [1]; } });
  defineSeq(db);
  await exec(db, 'CREATE VIEW v AS SELECT n FROM direct');
  assert.match((await failure(db, 'SELECT * FROM v')).message, /unsafe use of virtual table "direct"/);
  assert.deepEqual(await rows(db, 'SELECT n FROM direct'), [{ n: 1 }]);
  const statement = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, 'SELECT * FROM seq(2)', (e) => (e ? reject(e) : resolve(s)));
  });
  assert.throws(() => statement.allSync(), (err) => {
    assert.match(err.message, /^SQLITE_ERROR: table 'seq' cannot be read from a synchronous method/);
    return true;
  });
  await new Promise((resolve) => statement.finalize(resolve));
});

test('bad definitions throw at once with their code and message', async (t) => {
  const db = await openDatabase(t);
  const rowsFn = function* () {};
  const cases = [
    [[''], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The argument 'name' must not be empty. Received ''"],
    [['t'], TypeError, 'ERR_INVALID_ARG_TYPE', "db.table(): The \"definition\" argument must be of type object (with 'columns' and 'rows'). Received undefined"],
    [['t', { columns: ['a'] }], TypeError, 'ERR_INVALID_ARG_TYPE', 'db.table(): The "definition.rows" property must be of type function. Received undefined'],
    [['t', { columns: [], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The property 'definition.columns' must not be empty. Received []"],
    [['t', { columns: 'a', rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_TYPE', "db.table(): The \"definition.columns\" property must be an instance of Array. Received type string ('a')"],
    [['t', { columns: ['a', 3], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_TYPE', 'db.table(): The "definition.columns[1]" property must be of type string. Received type number (3)'],
    [['t', { columns: ['a', 'A'], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The property 'definition.columns' must not use the column or parameter name 'A' twice"],
    [['t', { columns: ['a'], parameters: ['a'], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The property 'definition.columns' must not use the column or parameter name 'a' twice"],
    [['t', { columns: [{ name: 'a', type: 'INT); DROP TABLE x; --' }], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE',
      "db.table(): The property 'definition.columns[0].type' must be a declared type such as 'INTEGER' or 'VARCHAR(20)'. Received 'INT); DROP TABLE x; --'"],
    [['t', { columns: [{ name: 'a', size: 3 }], rows: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The property 'definition.columns[0]' has an unknown option 'size' (known: name, type)"],
    [['t', { columns: ['a'], parameters: Array.from({ length: 33 }, (_, i) => `p${i}`), rows: rowsFn }], RangeError, 'ERR_OUT_OF_RANGE',
      'db.table(): The value of "definition.parameters.length" is out of range. It must be at most 32. Received 33'],
    [['t', { columns: ['a'], rows: rowsFn, integers: 'float' }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The property 'definition.integers' must be 'number', 'bigint' or 'mixed'. Received 'float'"],
    [['t', { columns: ['a'], rows: rowsFn, directOnly: 1 }], TypeError, 'ERR_INVALID_ARG_TYPE', 'db.table(): The "definition.directOnly" property must be of type boolean. Received type number (1)'],
    [['t', { columns: ['a'], row: rowsFn }], TypeError, 'ERR_INVALID_ARG_VALUE', "db.table(): The argument 'definition' has an unknown option 'row' (known: columns, parameters, rows, directOnly, integers)"],
  ];
  for (const [args, errorClass, code, message] of cases) {
    assert.throws(() => db.table(...args), (err) => {
      assert.ok(err instanceof errorClass, message);
      assert.equal(err.code, code, message);
      assert.equal(err.message, message);
      return true;
    });
  }
  db.table('once', { columns: ['a'], rows: rowsFn });
  assert.throws(() => db.table('ONCE', { columns: ['a'], rows: rowsFn }), {
    name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: "db.table(): The argument 'name' must not name a table already defined on this connection. Received 'ONCE'",
  });
  // The native half checks its own arguments too, and reports a second definition
  // of a name as an "error" event.
  const error = new Promise((resolve) => db.once('error', resolve));
  db._registerTable('Once', ['a'], [''], [], rowsFn, false, -1);
  assert.equal((await error).message, "SQLITE_ERROR: table 'Once' is already defined on this connection");
  assert.throws(() => db._registerTable('t', ['a'], [''], [], rowsFn, false, 9), { name: 'RangeError', code: 'ERR_INVALID_ARG_VALUE' });
  for (const type of ['x);', 'INT, b TEXT', 'INT"', 'DECIMAL((1))']) {
    assert.throws(() => db._registerTable('t', ['a'], [type], [], rowsFn, false, -1), {
      name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: `invalid declared type '${type}'`,
    });
  }
  assert.throws(() => db._registerTable('t', 'a', [''], [], rowsFn, false, -1), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('an idle connection with tables lets the process exit; process.exit() inside a scan does not hang', () => {
  const idle = runNode(`
    const { Database, Statement } = require(${LIB});
    const db = new Database(':memory:');
    db.table('seq', { columns: ['n'], rows: function* (k) { for (let i = 0; i < k; i++) yield [i]; } });
    const s = new Statement(db, 'SELECT count(*) AS c FROM seq(1000)', () => s.all((err, rows) => console.log(err ? String(err) : JSON.stringify(rows))));
  `);
  assert.equal(idle.status, 0, idle.stderr);
  assert.equal(idle.stdout, '[{"c":1000}]\n');
  for (const [where, source] of [['from a timer', 'setTimeout(() => process.exit(7), 100);'], ['inside the generator', 'exitAt = 5000;']]) {
    const result = runNode(`
      const { Database } = require(${LIB});
      let pulled = 0;
      let exitAt = Infinity;
      for (let c = 0; c < 3; c++) {
        const db = new Database(':memory:');
        db.table('forever', { columns: ['n'], rows: function* () { for (let i = 0; ; i++) { if (++pulled === exitAt) process.exit(7); yield [i]; } } });
        db.exec('SELECT count(*) FROM forever', () => console.log('query ended'));
      }
      ${source}
    `);
    assert.equal(result.status, 7, `${where}: ${result.stderr}`);
    assert.equal(result.stdout, '', where);
  }
});

test('a Worker that exits or is terminated while its queries pull a table ends cleanly', () => {
  const result = runEndingWorkers(`
    const { Database } = require(${LIB});
    const { parentPort } = require('node:worker_threads');
    let pulled = 0;
    for (let c = 0; c < 3; c++) {
      const db = new Database(':memory:');
      db.table('forever', { columns: ['n'], rows: function* () {
        for (let i = 0; ; i++) {
          if (++pulled === 20000 && mode === 'inside') process.exit(5);
          if (pulled === 20000) parentPort.postMessage('busy');
          yield [i];
        }
      } });
      db.exec('SELECT count(*) FROM forever', () => parentPort.postMessage('query ended'));
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'inside 5, timer 6, terminate 1\n');
});

test('Workers terminated at random moments while their queries pull tables all end cleanly', () => {
  // Rows as arrays and as objects, so that termination lands between any two of
  // the calls that read a row, and between those that make a batch ahead.
  const result = runTerminatedWorkers(`
    const { Database } = require(${LIB});
    const { parentPort } = require('node:worker_threads');
    let pulled = 0;
    for (const asObjects of [false, true]) {
      const db = new Database(':memory:');
      db.table('forever', { columns: ['n', 'm'], rows: function* () {
        for (let i = 0; ; i++) {
          if (++pulled === 2000) parentPort.postMessage('busy');
          yield asObjects ? { n: i, m: 'x' } : [i, 'x'];
        }
      } });
      db.exec('SELECT count(*) FROM forever');
    }`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'all terminated\n');
});

test('close waits for a running scan; the table is gone afterwards', async (t) => {
  const db = await openDatabase(t);
  defineSeq(db);
  let pulled = 0;
  db.table('counted', { columns: ['n'], rows: function* () { for (let i = 0; i < 300000; i++) { pulled++; yield [i]; } } });
  const scan = exec(db, 'SELECT count(*) FROM counted');
  const closed = new Promise((resolve, reject) => db.close((err) => (err ? reject(err) : resolve())));
  await scan;
  assert.equal(pulled, 300000);
  await closed;
  assert.equal((await failure(db, 'SELECT 1')).code, 'SQLITE_MISUSE');
});
