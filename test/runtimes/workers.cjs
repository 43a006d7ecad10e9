'use strict';
// Run directly under Bun and Deno (scripts/test-runtimes.js), never by node --test:
// Workers whose SQL is in flight when they call process.exit() or are terminated,
// at random moments. Each Worker keeps every kind of asynchronous work going (queued
// statements, each() rows, hook events, a user function, the Promise API), so that
// its environment goes away with completions, row wake-ups and events still due.
// The process must outlive them all; exits 0 once every Worker has exited.
//   <runtime> test/runtimes/workers.cjs [workers]
const assert = require('node:assert/strict');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const SERIES = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT ?) SELECT i FROM n';

function work() {
  const { Database, Statement } = require('../../lib/index.js');
  const { open } = require('../../lib/promises/index.js');
  const db = new Database(':memory:');
  db.on('change', () => {});
  const series = new Statement(db, SERIES);
  const again = () => series.all(2000, again);
  for (let i = 0; i < 4; i++) again();
  const rows = new Statement(db, SERIES, () => rows.each(100000, () => {}, () => {}));
  db.exec('CREATE TABLE t (v)', () => {
    const insert = new Statement(db, 'INSERT INTO t VALUES (?)');
    const more = () => insert.run(Math.random(), more);
    more();
  });
  open(':memory:').then((pdb) => {
    pdb.function('twice', (x) => x * 2);
    const loop = () => pdb.all('SELECT twice(i) AS v FROM (' + SERIES + ')', [500]).then(loop, () => {});
    loop();
    loop();
  });
  if (workerData.exitAfter !== null) setTimeout(() => process.exit(0), workerData.exitAfter);
  parentPort.postMessage('busy');
}

function main() {
  const total = Number(process.argv[2] || 48);
  const concurrent = 6;
  let started = 0;
  let exited = 0;
  const start = () => {
    const n = started++;
    // A third exit on their own, a third are terminated once busy, a third may be
    // terminated before they get there.
    const kind = n % 3;
    const delay = Math.random() * 40;
    const worker = new Worker(__filename, { workerData: { exitAfter: kind === 0 ? delay : null } });
    worker.on('error', (err) => {
      console.error(err);
      process.exitCode = 1;
    });
    if (kind === 1) worker.on('message', () => setTimeout(() => worker.terminate(), delay));
    if (kind === 2) setTimeout(() => worker.terminate(), delay * 2);
    worker.on('exit', () => {
      exited++;
      if (started < total) start();
      if (exited === total) {
        assert.equal(process.exitCode ?? 0, 0);
        console.log(`workers: ${total} exited or were terminated with work in flight: ok`);
      }
    });
  };
  for (let i = 0; i < concurrent && i < total; i++) start();
}

if (isMainThread) main();
else work();
