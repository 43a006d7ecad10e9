'use strict';
// Memory held by a queued call while it waits: 100,000 calls issued at once on one
// prepared statement, measured right after the last one is issued (before any
// completes): RSS and V8 heap growth per call over the start.
//
//   node_modules/.bin/node --expose-gc bench/queued.js [--calls N] [--rounds N]
//
// Shapes: the W1 run (four values, one callback shared by every call, as a
// pipeline passes its `done`), the same run with a new closure per call, and a
// lookup get (one value, a closure per call). Each round of each shape is a fresh
// child process; the median of the rounds is printed.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SHAPES = {
  'run, one shared callback': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', shared: true },
  'run, a closure per call': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', shared: false },
  'get, a closure per call': { sql: 'SELECT * FROM t WHERE id = ?', kind: 'get', shared: false },
};

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
}

async function child(shapeName, calls) {
  const { Database, Statement } = require(path.join(__dirname, '..', 'lib', 'index.js'));
  const shape = SHAPES[shapeName];
  const file = path.join(os.tmpdir(), `tarnwick-queued-${process.pid}.db`);
  const call = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
  const db = await new Promise((resolve, reject) => {
    const d = new Database(file, (err) => (err ? reject(err) : resolve(d)));
  });
  await call((cb) => db.exec('PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, qty INTEGER); INSERT INTO t VALUES (1, \'a\', 0.5, 1)', cb));
  const statement = await new Promise((resolve, reject) => {
    const s = new Statement(db, shape.sql, (err) => (err ? reject(err) : resolve(s)));
  });
  await call((cb) => db.exec('BEGIN', cb));
  const names = Array.from({ length: calls + 2 }, (_, i) => 'user_' + String(i).padStart(15, '0'));
  let left = calls;
  let finished;
  const all = new Promise((resolve) => { finished = resolve; });
  const done = (err) => {
    if (err) throw err;
    if (--left === 0) finished();
  };
  global.gc();
  const before = { rss: process.memoryUsage.rss(), heap: process.memoryUsage().heapUsed };
  for (let i = 2; i < calls + 2; i++) {
    const callback = shape.shared ? done : (err) => done(err);
    if (shape.kind === 'run') statement.run(i, names[i], i * 0.5 + 0.25, (i * 7919) % 100000, callback);
    else statement.get(1, callback);
  }
  const after = { rss: process.memoryUsage.rss(), heap: process.memoryUsage().heapUsed };
  await all;
  await call((cb) => db.exec('COMMIT', cb));
  await call((cb) => statement.finalize(cb));
  await call((cb) => db.close(cb));
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
  process.stdout.write(JSON.stringify({ rss: (after.rss - before.rss) / calls, heap: (after.heap - before.heap) / calls }));
}

function main() {
  const calls = option('--calls', 100000);
  const rounds = option('--rounds', 5);
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log('| shape | RSS per queued call (B) | V8 heap per queued call (B) |');
  console.log('|---|---:|---:|');
  for (const shapeName of Object.keys(SHAPES)) {
    const results = [];
    for (let round = 0; round < rounds; round++) {
      const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--child', shapeName, '--calls', String(calls)], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`${shapeName}: ${r.stderr}`);
      results.push(JSON.parse(r.stdout));
    }
    console.log(`| ${shapeName} | ${median(results.map((x) => x.rss)).toFixed(0)} | ${median(results.map((x) => x.heap)).toFixed(0)} |`);
  }
}

const childAt = process.argv.indexOf('--child');
if (childAt !== -1) {
  child(process.argv[childAt + 1], option('--calls', 100000)).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main();
}
