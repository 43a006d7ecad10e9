'use strict';
// Delivery of hook events from the thread running SQLite to JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, call, closeDatabase, runNode, spinUntil, LIB } = require('./helpers.js');

// One statement that writes rows 1..n.
const insertRows = (n) =>
  `INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${n}) ` +
  'SELECT x FROM c';
const INSERT_1000 = insertRows(1000);

// Blocks the JavaScript thread until the worker has written `rows` rows, so that
// every event of the statement is waiting in the channel, undelivered.
function waitForRows(db, rows) {
  spinUntil(() => db.totalChanges >= rows, `the statement to write ${rows} rows`);
}

async function tableWithChangeListener(t) {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const rowids = [];
  const listener = (type, database, table, rowid) => rowids.push(rowid);
  db.on('change', listener);
  return { db, rowids, listener };
}

const oneToN = (n) => Array.from({ length: n }, (_, i) => i + 1);

test('turning a hook off first delivers its waiting events, in order', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE t(x)');
  const seen = [];
  const emit = db.emit;
  db.emit = function (name, ...args) {
    if (name === 'change') seen.push(args[3]);
    return emit.call(this, name, ...args);
  };
  db.configure('change', true);
  await new Promise((resolve) => {
    db.exec(INSERT_1000, () => {
      db.configure('change', false);
      // Delivered synchronously, inside configure().
      assert.deepEqual(seen, oneToN(1000));
      resolve();
    });
    waitForRows(db, 1000);
    assert.equal(seen.length, 0);
  });
  await call(db, 'exec', INSERT_1000);
  assert.equal(seen.length, 1000);
});

test('closing the connection first delivers the waiting events', async (t) => {
  const { db, rowids } = await tableWithChangeListener(t);
  let closed = false;
  await new Promise((resolve) => {
    db.exec(INSERT_1000, () => {
      db.close(() => {
        closed = true;
        resolve();
      });
      assert.equal(closed, false);
      assert.deepEqual(rowids, oneToN(1000));
    });
    waitForRows(db, 1000);
  });
  assert.equal(db.listenerCount('change'), 1);
});

test('events posted while a drain delivers arrive once each, in order', async (t) => {
  const { db, rowids } = await tableWithChangeListener(t);
  const rows = 50000;
  let blocked = false;
  db.on('change', () => {
    // Hold the first drain until the statement has posted everything else.
    if (blocked) return;
    blocked = true;
    waitForRows(db, rows);
  });
  await call(db, 'exec', insertRows(rows));
  await closeDatabase(db);
  assert.equal(blocked, true);
  assert.equal(rowids.length, rows);
  assert.ok(rowids.every((rowid, i) => rowid === i + 1));
});

test('a listener that throws does not stop later events or the connection', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const thrown = [];
    process.on('uncaughtException', (err) => thrown.push(err === 42 ? 42 : err.message));
    const db = new Database(':memory:');
    const rowids = [];
    db.on('change', (type, database, table, rowid) => {
      rowids.push(rowid);
      if (rowid === 2) throw new Error('listener failed');
      if (rowid === 3) throw 42;
    });
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3), (4)', (err) => {
      if (err) throw err;
      db.exec('INSERT INTO t VALUES (5)', (err) => {
        if (err) throw err;
        db.close(() => console.log(JSON.stringify({ rowids, thrown })));
      });
    });
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), {
    rowids: [1, 2, 3, 4, 5],
    thrown: ['listener failed', 42],
  });
});

test('without an uncaughtException handler a throwing listener ends the process', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    db.on('commit', () => { throw new Error('listener failed'); });
    db.exec('CREATE TABLE t(x)');
  `);
  assert.equal(result.status, 1);
  assert.match(result.stderr, /Error: listener failed/);
});

test('promise work queued by a listener runs right after the event', () => {
  // Nothing else happens on the loop: the continuation must not wait for it.
  const result = runNode(`
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    db.exec('CREATE TABLE t(x)', () => {
      db.once('change', () => {
        Promise.resolve().then(() => {
          console.log('continued');
          process.exit(0);
        });
      });
      db.exec('INSERT INTO t VALUES (1)');
    });
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'continued\n');
});

test('an open channel keeps the process alive; once closed it may exit', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    const listener = () => {};
    db.on('trace', listener);
    // Fires only while something else keeps the loop running.
    setTimeout(() => {
      console.log('still running');
      db.off('trace', listener);
    }, 200).unref();
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'still running\n');
});

test('a collected connection drops its waiting events without calling JavaScript', () => {
  const result = runNode(`
    const { Database } = require(${LIB});
    ${spinUntil}
    let db = new Database(':memory:');
    let events = 0;
    db.on('change', () => { events++; });
    db.exec('CREATE TABLE t(x); ' + ${JSON.stringify(INSERT_1000)}, () => {
      // The events may still be waiting; the object goes away before they are drained.
      spinUntil(() => db.totalChanges >= 1000, 'the rows to be written');
      db = null;
      setImmediate(() => {
        globalThis.gc();
        setImmediate(() => console.log('collected after', events < 1000 ? 'some' : 'all'));
      });
    });
  `, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^collected after (some|all)\n$/);
});

test('worker threads can end with channels open and events waiting', () => {
  const worker = `
    const { Database } = require(${LIB});
    const { parentPort, workerData } = require('node:worker_threads');
    ${spinUntil}
    const db = new Database(':memory:');
    db.on('change', () => {});
    db.on('trace', () => {});
    db.exec(${JSON.stringify(`CREATE TABLE t(x); ${INSERT_1000}; ${INSERT_1000}`)}, () => {
      spinUntil(() => db.totalChanges >= 2000, 'the rows to be written');
      if (workerData.exit) process.exit(0);
    });
    parentPort.postMessage('running');
  `;
  // Workers that exit themselves, and workers terminated from here at any moment:
  // while loading, while the statement runs, while events are delivered.
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const source = ${JSON.stringify(worker)};
    let ended = 0;
    const end = () => { if (++ended === 16) console.log('workers ended'); };
    for (let i = 0; i < 4; i++) {
      new Worker(source, { eval: true, workerData: { exit: true } }).on('exit', (code) => {
        if (code !== 0) throw new Error('worker exit ' + code);
        end();
      });
    }
    for (let i = 0; i < 12; i++) {
      const w = new Worker(source, { eval: true, workerData: { exit: false } });
      const stop = () => setTimeout(() => w.terminate(), i % 4 * 5);
      if (i < 3) w.once('online', stop);
      else w.once('message', stop);
      w.on('exit', end);
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'workers ended\n');
});
