'use strict';
// JavaScript scalar functions called from SQL: calls per second of
//   SELECT sum(f(x)) FROM t      (100,000 rows, f = x => x + 1)
// Every call is one round trip from the worker thread stepping the statement to the
// JavaScript thread and back. The same query runs beside better-sqlite3's function()
// (in-thread calls) when it can be required (point NODE_PATH at a node_modules that
// has it), else beside node:sqlite's function().
//
//   node bench/functions.js [--runs N] [--rows N]

const path = require('node:path');
const tarnwick = require(path.join(__dirname, '..', 'lib', 'index.js'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const RUNS = option('--runs', 15);
const ROWS = option('--rows', 100000);

const FILL = `CREATE TABLE t(x INTEGER);
  WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${ROWS})
  INSERT INTO t SELECT i FROM c;`;
const QUERY = 'SELECT sum(f(x)) AS s FROM t';
const EXPECTED = (ROWS * (ROWS + 1)) / 2 + ROWS;
const f = (x) => x + 1;

function summary(name, ratesPerSecond) {
  const sorted = [...ratesPerSecond].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const fmt = (v) => `${(v / 1000).toFixed(0)}k`;
  console.log(
    `${name.padEnd(26)} median ${fmt(median).padStart(6)} calls/s  ` +
      `(${(1e9 / median).toFixed(0)} ns/call; min ${fmt(sorted[0])}, max ${fmt(sorted[sorted.length - 1])})`,
  );
  return median;
}

function check(value) {
  if (Number(value) !== EXPECTED) throw new Error(`wrong sum ${value}, expected ${EXPECTED}`);
}

function promisify(fn) {
  return new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
}

async function runTarnwick() {
  const db = await promisify((cb) => {
    const handle = new tarnwick.Database(':memory:', (err) => cb(err, handle));
  });
  db._registerFunction('f', 1, 0, f);
  await promisify((cb) => db.exec(FILL, cb));
  const statement = await promisify((cb) => {
    const s = new tarnwick.Statement(db, QUERY, (err) => cb(err, s));
  });
  const query = () => promisify((cb) => statement.all(cb)).then((found) => found[0].s);
  const rates = [];
  for (let run = 0; run < RUNS + 1; run++) {
    const start = process.hrtime.bigint();
    check(await query());
    const ns = Number(process.hrtime.bigint() - start);
    if (run > 0) rates.push(ROWS / (ns / 1e9));  // the first run warms up
  }
  await new Promise((resolve) => statement.finalize(resolve));
  await promisify((cb) => db.close(cb));
  return summary('tarnwick (worker thread)', rates);
}

function runInThread(name, db, prepare) {
  db.exec(FILL);
  const statement = prepare();
  const rates = [];
  for (let run = 0; run < RUNS + 1; run++) {
    const start = process.hrtime.bigint();
    check(statement.get().s);
    const ns = Number(process.hrtime.bigint() - start);
    if (run > 0) rates.push(ROWS / (ns / 1e9));
  }
  db.close();
  return summary(name, rates);
}

function runPeer() {
  try {
    const BetterSqlite3 = require('better-sqlite3');
    const db = new BetterSqlite3(':memory:');
    db.function('f', f);
    return runInThread('better-sqlite3 (in-thread)', db, () => db.prepare(QUERY));
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
  }
  const { DatabaseSync } = require('node:sqlite');
  const db = new DatabaseSync(':memory:');
  db.function('f', f);
  return runInThread('node:sqlite (in-thread)', db, () => db.prepare(QUERY));
}

(async () => {
  console.log(`${ROWS} rows, ${RUNS} runs each, node ${process.version}`);
  const ours = await runTarnwick();
  const peer = runPeer();
  console.log(`round trip: ${(1e9 / ours - 1e9 / peer).toFixed(0)} ns/call over the in-thread call`);
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
