'use strict';
// JavaScript aggregates and window functions: the reducer convention, GROUP BY,
// frames that remove rows through inverse, and failures of each part.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, prepare, rows, failure, call } = require('./helpers.js');

async function withTable(t, values) {
  const db = await openDatabase(t);
  await new Promise((resolve, reject) =>
    db.exec(`CREATE TABLE t(g, x); INSERT INTO t VALUES ${values.map(([g, x]) => `('${g}', ${x})`).join(', ')}`, (err) =>
      err ? reject(err) : resolve()),
  );
  return db;
}

test('aggregates reduce each group: start, step with the accumulator first, result', async (t) => {
  const db = await withTable(t, [['a', 1], ['b', 10], ['a', 2], ['b', 20], ['a', 3]]);
  const calls = [];
  db.aggregate('collect', {
    varargs: true,
    start: () => {
      calls.push('start');
      return [];
    },
    step: (acc, x, extra) => {
      calls.push('step');
      return [...acc, extra === undefined ? x : `${x}${extra}`];
    },
    result: (acc) => {
      calls.push('result');
      return acc.join('+');
    },
  });
  assert.deepEqual(await rows(db, 'SELECT g, collect(x) AS c FROM t GROUP BY g ORDER BY g'), [
    { g: 'a', c: '1+2+3' },
    { g: 'b', c: '10+20' },
  ]);
  assert.deepEqual(calls, ['start', 'step', 'step', 'step', 'result', 'start', 'step', 'step', 'result']);
  assert.deepEqual(await rows(db, "SELECT collect(x, '!') AS c FROM t WHERE g = 'b'"), [{ c: '10!+20!' }]);

  // Zero rows: start, then result once.
  calls.length = 0;
  assert.deepEqual(await rows(db, "SELECT collect(x) AS c FROM t WHERE g = 'none'"), [{ c: '' }]);
  assert.deepEqual(calls, ['start', 'result']);

  // A step that returns nothing makes the accumulator undefined for the next step.
  const accumulators = [];
  db.aggregate('forgetful', {
    argumentCount: 1,
    start: () => 'initial',
    step: (acc) => {
      accumulators.push(acc);
    },
    result: (acc) => String(acc),
  });
  assert.deepEqual(await rows(db, "SELECT forgetful(x) AS v FROM t WHERE g = 'a'"), [{ v: 'undefined' }]);
  assert.deepEqual(accumulators, ['initial', undefined, undefined]);
});

test('window functions with inverse follow sliding frames', async (t) => {
  const values = [3, 1, 4, 1, 5, 9, 2, 6];
  const db = await withTable(t, values.map((x, i) => ['w', x * 10 + i]));
  const counts = { step: 0, inverse: 0 };
  db.aggregate('jsum', {
    start: () => 0,
    step: (acc, x) => {
      counts.step++;
      return acc + x;
    },
    result: (acc) => acc,
    inverse: (acc, x) => {
      counts.inverse++;
      return acc - x;
    },
  });
  for (const frame of [
    'ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING',
    'ROWS BETWEEN 2 PRECEDING AND CURRENT ROW',
    'ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING',
  ]) {
    const sql = `SELECT x, jsum(x) OVER (ORDER BY x ${frame}) AS js, sum(x) OVER (ORDER BY x ${frame}) AS s FROM t ORDER BY x`;
    const got = await rows(db, sql);
    assert.equal(got.length, values.length);
    for (const row of got) assert.equal(row.js, row.s, `${frame} at ${row.x}`);
  }
  assert.ok(counts.inverse > 0, 'the sliding frames removed rows through inverse');

  // A window over an empty frame calls start and result only.
  const [row] = await rows(db, 'SELECT jsum(x) OVER (ORDER BY x ROWS BETWEEN 1 FOLLOWING AND 1 FOLLOWING) AS v FROM t ORDER BY x DESC LIMIT 1');
  assert.equal(row.v, 0);
  // Without inverse it is an ordinary aggregate, which SQL refuses as a window.
  db.aggregate('plain', { start: () => 0, step: (acc, x) => acc + x, result: (acc) => acc });
  const err = await failure(db, 'SELECT plain(x) OVER (ORDER BY x) FROM t');
  assert.equal(err.message, 'SQLITE_ERROR: plain() may not be used as a window function');
});

test('a failing part ends the statement with its prefixed message and the thrown value as cause', async (t) => {
  const db = await withTable(t, [['a', 1], ['a', 2], ['a', 3]]);
  const thrown = new Error('boom');
  const resultCalls = [];
  const parts = {
    start: () => 0,
    step: (acc, x) => acc + x,
    result: (acc) => {
      resultCalls.push(acc);
      return acc;
    },
    inverse: (acc, x) => acc - x,
  };
  const failing = (name) => ({
    ...parts,
    [name]: () => {
      throw thrown;
    },
  });
  for (const part of ['start', 'step', 'result', 'inverse']) {
    db.aggregate(`bad_${part}`, { argumentCount: 1, ...failing(part) });
    const sql = part === 'inverse'
      ? `SELECT bad_${part}(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t`
      : `SELECT bad_${part}(x) FROM t`;
    resultCalls.length = 0;
    const err = await failure(db, sql);
    assert.equal(err.message, `SQLITE_ERROR: aggregate function 'bad_${part}' threw in ${part}: boom`);
    assert.equal(err.code, 'SQLITE_ERROR');
    assert.equal(err.cause, thrown);
    if (part === 'step') assert.deepEqual(resultCalls, [], 'a failed group never reaches result');
  }
  db.aggregate('bad_return', { argumentCount: 1, start: () => 0, step: (acc) => acc, result: () => ({}) });
  const err = await failure(db, 'SELECT bad_return(x) FROM t');
  assert.equal(
    err.message,
    "SQLITE_ERROR: Cannot bind the return value of function 'bad_return': unsupported type Object. Serialize it explicitly (e.g. JSON.stringify) before binding.",
  );
  assert.ok(err.cause instanceof TypeError);
  // The connection is fine afterwards.
  assert.deepEqual(await rows(db, 'SELECT count(*) AS n FROM t'), [{ n: 3 }]);
});

test('aggregates reached from synchronous methods refuse, and their groups are released', async (t) => {
  const db = await withTable(t, [['a', 1], ['a', 2]]);
  db.aggregate('total', { start: () => 0, step: (acc, x) => acc + x, result: (acc) => acc, inverse: (acc, x) => acc - x });
  const statement = await prepare(db, 'SELECT total(x) AS v FROM t');
  assert.throws(() => statement.getSync(), {
    message: /^SQLITE_ERROR: user-defined function 'total' cannot be invoked from a synchronous method/,
  });
  // A window statement stepped once asynchronously holds a group; finishing it
  // synchronously refuses the remaining calls and still releases the group.
  const windowed = await prepare(db, 'SELECT total(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS v FROM t');
  assert.deepEqual(await call(windowed, 'get'), { v: 1 });
  assert.throws(() => windowed.getSync(), { message: /cannot be invoked from a synchronous method/ });
  await call(windowed, 'reset');
  assert.deepEqual(await call(windowed, 'all'), [{ v: 1 }, { v: 3 }]);
  for (const s of [statement, windowed]) await new Promise((resolve) => s.finalize(resolve));
});
