'use strict';
// Tables written in JavaScript (db.table): rows per second of
//   SELECT count(*), sum(n), sum(length(label)) FROM seq(N)
// where seq(count) is a generator yielding [n, label] rows (arrays) or { n, label }
// objects. tarnwick runs the query on a worker thread and pulls the generator on
// the JavaScript thread a batch of rows per round trip; better-sqlite3 runs query
// and generator in-thread. better-sqlite3 is used when it can be required (point
// NODE_PATH at a node_modules that has it); node:sqlite has no JavaScript tables.
//
//   node bench/tables.js [--runs N] [--rows N]

const path = require('node:path');
const tarnwick = require(path.join(__dirname, '..', 'lib', 'index.js'));
const { spread } = require('./lib/stats.js');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const RUNS = option('--runs', 15);
const ROWS = option('--rows', 200000);

const QUERY = 'SELECT count(*) AS c, sum(n) AS s, sum(length(label)) AS l FROM seq(?)';
const LABELS = Array.from({ length: 100 }, (_, i) => `label-${i}`);
const SHAPES = {
  arrays: function* (count) {
    for (let n = 0; n < count; n++) yield [n, LABELS[n % 100]];
  },
  objects: function* (count) {
    for (let n = 0; n < count; n++) yield { n, label: LABELS[n % 100] };
  },
};
const EXPECTED_SUM = (ROWS * (ROWS - 1)) / 2;
const DEFINITION = (rows) => ({ columns: ['n', 'label'], parameters: ['count'], rows });

function report(name, rates) {
  const { median: m, min, max } = spread(rates);
  const fmt = (v) => `${(v / 1e6).toFixed(2)}M`;
  console.log(`${name.padEnd(34)} median ${fmt(m).padStart(6)} rows/s  (${(1e9 / m).toFixed(0)} ns/row; min ${fmt(min)}, max ${fmt(max)})`);
  return m;
}

function check(row) {
  if (Number(row.c) !== ROWS || Number(row.s) !== EXPECTED_SUM) throw new Error(`wrong result ${JSON.stringify(row)}`);
}

function promisify(fn) {
  return new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
}

async function timed(query) {
  const rates = [];
  for (let run = 0; run < RUNS + 1; run++) {
    const start = process.hrtime.bigint();
    check(await query());
    const ns = Number(process.hrtime.bigint() - start);
    if (run > 0) rates.push(ROWS / (ns / 1e9));  // the first run warms up
  }
  return rates;
}

async function runTarnwick(shape) {
  const db = await promisify((cb) => {
    const handle = new tarnwick.Database(':memory:', (err) => cb(err, handle));
  });
  db.table('seq', DEFINITION(SHAPES[shape]));
  const statement = await promisify((cb) => {
    const s = new tarnwick.Statement(db, QUERY, (err) => cb(err, s));
  });
  const rates = await timed(() => promisify((cb) => statement.get(ROWS, cb)));
  await new Promise((resolve) => statement.finalize(resolve));
  await promisify((cb) => db.close(cb));
  return report(`tarnwick ${shape} (worker thread)`, rates);
}

async function runPeer(shape) {
  let BetterSqlite3;
  try {
    BetterSqlite3 = require('better-sqlite3');
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    return null;
  }
  const db = new BetterSqlite3(':memory:');
  db.table('seq', DEFINITION(SHAPES[shape]));
  const statement = db.prepare(QUERY);
  const rates = await timed(async () => statement.get(ROWS));
  db.close();
  return report(`better-sqlite3 ${shape} (in-thread)`, rates);
}

(async () => {
  console.log(`${ROWS} rows, ${RUNS} runs each, node ${process.version}`);
  for (const shape of Object.keys(SHAPES)) {
    const ours = await runTarnwick(shape);
    const peer = await runPeer(shape);
    if (peer !== null) console.log(`  ${shape}: ${(ours / peer).toFixed(2)}x better-sqlite3`);
  }
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
