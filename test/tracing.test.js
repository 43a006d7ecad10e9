'use strict';
// The TracingChannels "tarnwick:query" and "tarnwick:transaction": what each call
// of both APIs publishes, with its context, and the caller's asynchronous context
// seen by the subscriber and kept for the caller.
const test = require('node:test');
const assert = require('node:assert/strict');
const diagnostics = require('node:diagnostics_channel');
const { AsyncLocalStorage } = require('node:async_hooks');
const { open } = require('../lib/promises/index.js');
const { tarnwick } = require('./helpers.js');

const EVENTS = ['start', 'end', 'asyncStart', 'asyncEnd', 'error'];

// Records every event of both channels as [event, operation, sql, request] (the
// AsyncLocalStorage store of the caller at that moment); and, through bindStore,
// gives the traced call a span store of its own.
function subscribe(t) {
  const request = new AsyncLocalStorage();
  const span = new AsyncLocalStorage();
  const seen = [];
  const channels = [diagnostics.tracingChannel('tarnwick:query'), diagnostics.tracingChannel('tarnwick:transaction')];
  for (const channel of channels) {
    const handlers = {};
    for (const event of EVENTS) {
      handlers[event] = (context) => {
        seen.push({ event, operation: context.operation, sql: context.sql, database: context.database,
          request: request.getStore(), span: span.getStore(), error: context.error, result: context.result, mode: context.mode });
      };
    }
    channel.subscribe(handlers);
    channel.start.bindStore(span, (context) => `span of ${context.operation}`);
    t.after(() => {
      channel.unsubscribe(handlers);
      channel.start.unbindStore(span);
    });
  }
  return { request, span, seen };
}

function brief(seen) {
  return seen.map(({ event, operation, sql }) => `${event} ${operation} ${sql ?? ''}`.trim());
}

function traced(operation, sql, failed = false) {
  const events = [`start ${operation} ${sql}`, `end ${operation} ${sql}`];
  if (failed) events.push(`error ${operation} ${sql}`);
  return [...events, `asyncStart ${operation} ${sql}`, `asyncEnd ${operation} ${sql}`];
}

test('the promise API: every query method and transaction, with context, errors and the caller\'s context', async (t) => {
  const { request, span, seen } = subscribe(t);
  const db = await open(':memory:');
  t.after(() => db.close());
  await request.run('request 1', async () => {
    await db.exec('CREATE TABLE t (v)');
    await db.run('INSERT INTO t VALUES (?)', ['a']);
    assert.deepEqual(await db.get('SELECT v FROM t'), { v: 'a' });
    assert.equal(span.getStore(), undefined);  // the span store was the call's only
    await db.all('SELECT v FROM t');
    await assert.rejects(db.get('SELECT nope'), { code: 'SQLITE_ERROR' });
    for await (const row of db.iterate('SELECT v FROM t')) assert.deepEqual(row, { v: 'a' });
    const stmt = await db.prepare('SELECT ? AS x');
    await stmt.get([1]);
    await stmt.all([2]);
    for await (const row of stmt.iterate([3])) assert.deepEqual(row, { x: 3 });
    await db.transaction(async (tx) => {
      assert.equal(request.getStore(), 'request 1');  // the function runs in the caller's context
      await tx.run("INSERT INTO t VALUES ('b')");
    }, { mode: 'immediate' });
    db.getSync('SELECT 1 AS one');
    stmt.finalize();
  });
  assert.deepEqual(brief(seen), [
    ...traced('exec', 'CREATE TABLE t (v)'),
    ...traced('run', 'INSERT INTO t VALUES (?)'),
    ...traced('get', 'SELECT v FROM t'),
    ...traced('all', 'SELECT v FROM t'),
    ...traced('get', 'SELECT nope', true),
    ...traced('iterate', 'SELECT v FROM t'),
    ...traced('prepare', 'SELECT ? AS x'),
    ...traced('get', 'SELECT ? AS x'),
    ...traced('all', 'SELECT ? AS x'),
    ...traced('iterate', 'SELECT ? AS x'),
    'start transaction', 'end transaction',
    ...traced('run', "INSERT INTO t VALUES ('b')"),
    'asyncStart transaction', 'asyncEnd transaction',
    'start get SELECT 1 AS one', 'end get SELECT 1 AS one',
  ]);
  for (const record of seen) {
    assert.equal(record.request, 'request 1', `${record.event} ${record.operation}`);
    assert.equal(record.database, ':memory:');
    // The span store is entered at start, for the call and its continuation.
    if (record.event !== 'start') assert.equal(record.span, `span of ${record.operation}`, `${record.event} ${record.operation}`);
  }
  const failure = seen.find((r) => r.event === 'error');
  assert.equal(failure.error.code, 'SQLITE_ERROR');
  assert.deepEqual(seen.find((r) => r.event === 'asyncEnd' && r.operation === 'run').result, { changes: 1, lastInsertRowid: 1 });
  assert.equal(seen.find((r) => r.operation === 'transaction').mode, 'immediate');
  // A refused call is traced too: its error is the refusal.
  seen.length = 0;
  await assert.rejects(db.run('BEGIN'), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.deepEqual(brief(seen), traced('run', 'BEGIN', true));
});

test('the callback API: exec, preparation and statement calls, in the caller\'s context', async (t) => {
  const { request, seen } = subscribe(t);
  const db = new tarnwick.Database(':memory:');
  t.after(() => new Promise((resolve) => db.close(resolve)));
  const contexts = [];
  await request.run('request 2', () => new Promise((resolve, reject) => {
    db.exec('CREATE TABLE t (v)', (err) => {
      if (err) return reject(err);
      contexts.push(request.getStore());
      const stmt = new tarnwick.Statement(db, 'INSERT INTO t VALUES (?)', (err) => {
        if (err) return reject(err);
        return stmt.run('a', function (err) {
          if (err) return reject(err);
          contexts.push(request.getStore(), this.changes);
          const read = new tarnwick.Statement(db, 'SELECT v FROM t');
          return read.all((err, rows) => {
            contexts.push(rows);
            read.each((err, row) => contexts.push(row), (err, count) => {
              contexts.push(count);
              stmt.finalize();
              read.finalize();
              db.exec('SELECT nope', (err) => {
                contexts.push(err.code);
                resolve();
              });
            });
          });
        });
      });
    });
  }));
  assert.deepEqual(contexts, ['request 2', 'request 2', 1, [{ v: 'a' }], { v: 'a' }, 1, 'SQLITE_ERROR']);
  const ops = brief(seen);
  for (const [operation, sql] of [['exec', 'CREATE TABLE t (v)'], ['prepare', 'INSERT INTO t VALUES (?)'], ['run', 'INSERT INTO t VALUES (?)'], ['all', 'SELECT v FROM t'], ['each', 'SELECT v FROM t']]) {
    for (const event of ['start', 'end', 'asyncStart', 'asyncEnd']) assert.ok(ops.includes(`${event} ${operation} ${sql}`), `${event} ${operation}: ${ops.join('\n')}`);
  }
  // A preparation without a callback: start and end only.
  assert.ok(ops.includes('start prepare SELECT v FROM t') && !ops.includes('asyncStart prepare SELECT v FROM t'));
  assert.ok(ops.includes('error exec SELECT nope'));
  for (const record of seen) assert.equal(record.request, 'request 2', `${record.event} ${record.operation}`);
  assert.ok(seen.every((r) => r.database === ':memory:'));
});

test('without a subscriber nothing is published and calls answer as before', async () => {
  const channel = diagnostics.tracingChannel('tarnwick:query');
  assert.equal(channel.hasSubscribers, false);
  const db = await open(':memory:');
  assert.deepEqual(await db.get('SELECT 1 AS one'), { one: 1 });
  await db.close();
});
