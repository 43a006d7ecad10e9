'use strict';
// Memory held by a queued call while it waits: 100,000 calls issued at once on one
// prepared statement, measured right after the last one is issued (before any
// completes): RSS and V8 heap growth per call over the start.
//
//   node_modules/.bin/node --expose-gc bench/queued.js [--calls N] [--rounds N]
//
// Shapes: the W1 run (four values, one callback shared by every call, as a
// pipeline passes its `done`), the same run with a new closure per call, and a
// lookup get (one value, a closure per call), and the promise layer's runs
// pipelined inside db.transaction() (`stmt.run()` and `db.run(sql)`, as W1's promise
// row issues them). Each round of each shape is a fresh child process; the median
// of the rounds is printed. `--snapshot SHAPE` instead prints what the V8 heap
// holds per queued call of that shape, by constructor (one heap snapshot).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SHAPES = {
  'run, one shared callback': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', shared: true },
  'run, a closure per call': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', shared: false },
  'get, a closure per call': { sql: 'SELECT * FROM t WHERE id = ?', kind: 'get', shared: false },
  'promise stmt.run() in a transaction': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', promise: 'stmt' },
  'promise db.run(sql) in a transaction': { sql: 'INSERT INTO t VALUES (?, ?, ?, ?)', kind: 'run', promise: 'db' },
};

// Self sizes of the heap's objects by constructor (or type), over `calls`.
function heapBreakdown(calls) {
  const v8 = require('node:v8');
  const snapshot = JSON.parse(readAll(v8.getHeapSnapshot()));
  const { node_fields: fields, node_types: [types] } = snapshot.snapshot.meta;
  const width = fields.length;
  const at = (name) => fields.indexOf(name);
  const [iType, iName, iSize] = [at('type'), at('name'), at('self_size')];
  const totals = new Map();
  const nodes = snapshot.nodes;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + iType]];
    const name = type === 'object' || type === 'closure' ? `${type} ${snapshot.strings[nodes[i + iName]]}` : type;
    const entry = totals.get(name) || { count: 0, size: 0 };
    entry.count++;
    entry.size += nodes[i + iSize];
    totals.set(name, entry);
  }
  return [...totals].filter(([, e]) => e.count >= calls * 0.9).sort((a, b) => b[1].size - a[1].size)
    .map(([name, e]) => ({ name, perCall: e.count / calls, bytes: e.size / calls }));
}

function readAll(stream) {
  const chunks = [];
  let chunk;
  while ((chunk = stream.read()) !== null) chunks.push(chunk);
  return Buffer.concat(chunks).toString();
}

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
}

const names = (calls) => Array.from({ length: calls + 2 }, (_, i) => 'user_' + String(i).padStart(15, '0'));

async function promiseChild(shape, calls, snapshot) {
  const { open } = require(path.join(__dirname, '..', 'lib', 'promises', 'index.js'));
  const file = path.join(os.tmpdir(), `tarnwick-queued-${process.pid}.db`);
  const db = await open(file);
  await db.exec('PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, qty INTEGER)');
  const stmt = await db.prepare(shape.sql);
  const texts = names(calls);
  let result;
  await db.transaction(async () => {
    const runs = new Array(calls);
    global.gc();
    const before = { rss: process.memoryUsage.rss(), heap: process.memoryUsage().heapUsed };
    for (let i = 2; i < calls + 2; i++) {
      const params = [i, texts[i], i * 0.5 + 0.25, (i * 7919) % 100000];
      runs[i - 2] = shape.promise === 'stmt' ? stmt.run(params) : db.run(shape.sql, params);
    }
    const after = { rss: process.memoryUsage.rss(), heap: process.memoryUsage().heapUsed };
    result = snapshot ? heapBreakdown(calls) : { rss: (after.rss - before.rss) / calls, heap: (after.heap - before.heap) / calls };
    await Promise.all(runs);
  });
  await db.close();
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
  process.stdout.write(JSON.stringify(result));
}

async function child(shapeName, calls, snapshot) {
  const shape = SHAPES[shapeName];
  if (shape.promise !== undefined) return promiseChild(shape, calls, snapshot);
  const { Database, Statement } = require(path.join(__dirname, '..', 'lib', 'index.js'));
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
  const texts = names(calls);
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
    if (shape.kind === 'run') statement.run(i, texts[i], i * 0.5 + 0.25, (i * 7919) % 100000, callback);
    else statement.get(1, callback);
  }
  const after = { rss: process.memoryUsage.rss(), heap: process.memoryUsage().heapUsed };
  const breakdown = snapshot ? heapBreakdown(calls) : null;
  await all;
  await call((cb) => db.exec('COMMIT', cb));
  await call((cb) => statement.finalize(cb));
  await call((cb) => db.close(cb));
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
  process.stdout.write(JSON.stringify(breakdown !== null ? breakdown
    : { rss: (after.rss - before.rss) / calls, heap: (after.heap - before.heap) / calls }));
  return undefined;
}

function main() {
  const calls = option('--calls', 100000);
  const snapshotAt = process.argv.indexOf('--snapshot');
  if (snapshotAt !== -1) {
    const shapeName = process.argv[snapshotAt + 1];
    const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--child', shapeName, '--calls', String(calls), '--snapshot'], { encoding: 'utf8', maxBuffer: 1 << 26 });
    if (r.status !== 0) throw new Error(`${shapeName}: ${r.stderr}`);
    console.log(`| ${shapeName}: held by | per call | bytes per call |`);
    console.log('|---|---:|---:|');
    for (const row of JSON.parse(r.stdout)) console.log(`| ${row.name} | ${row.perCall.toFixed(2)} | ${row.bytes.toFixed(0)} |`);
    return;
  }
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
  child(process.argv[childAt + 1], option('--calls', 100000), process.argv.includes('--snapshot')).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main();
}
