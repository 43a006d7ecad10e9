'use strict';
// The workloads, defined once: SQL, pragmas, sizes, generated data and the
// contenders of each. The plain-C limit receives the SQL and pragmas from here
// on its command line, so every contender runs exactly the same statements.

// Same for every contender that lets them be set (the C limit, better-sqlite3,
// node:sqlite, tarnwick): WAL, synchronous=NORMAL and a 64 MB page cache.
const PRAGMAS = 'PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000;';

const SQL = {
  createW1: 'CREATE TABLE w1 (id INTEGER PRIMARY KEY, name TEXT, score REAL, qty INTEGER)',
  insertW1: 'INSERT INTO w1 VALUES (?, ?, ?, ?)',
  scan: 'SELECT id, name, score, qty, data FROM t',
  lookup: 'SELECT id, name, score, qty, data FROM t WHERE id = ?',
  func: 'SELECT sum(f(qty)) FROM t',
  // About 10 ms of SQLite work over the 100,000-row table, one result row.
  heavy: 'SELECT count(*), sum(score), max(length(name)), avg(qty), count(DISTINCT qty % 977) FROM t',
  // W7: the log a service writes beside its lookups.
  createW7: 'CREATE TABLE IF NOT EXISTS w7 (id INTEGER PRIMARY KEY, item INTEGER, at INTEGER)',
  insertW7: 'INSERT INTO w7 (item, at) VALUES (?, ?)',
  // W8: transactions of 100 inserts each.
  createW8: 'CREATE TABLE IF NOT EXISTS w8 (id INTEGER PRIMARY KEY, item INTEGER, at INTEGER)',
  insertW8: 'INSERT INTO w8 (item, at) VALUES (?, ?)',
  version: 'SELECT sqlite_version() AS v',
  compileOptions: 'PRAGMA compile_options',
};

// Row i (1-based) of the generated tables; bench/c/limit.c makes the same values.
const rowName = (i) => 'user_' + String(i).padStart(15, '0');
const rowScore = (i) => i * 0.5 + 0.25;
const rowQty = (i) => (i * 7919) % 100000;

// Point-lookup ids: the LCG of limit.c's lookup command.
const LOOKUP_SEED = 12345;
function lookupIds(count, rows, seed = LOOKUP_SEED) {
  const ids = new Int32Array(count);
  let x = seed >>> 0;
  for (let i = 0; i < count; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    ids[i] = 1 + (x % rows);
  }
  return ids;
}

// The read table (W2 to W6) always has this many rows; bench/c/limit.c's
// prepare command fills it: five columns (INTEGER, TEXT, REAL, INTEGER, BLOB
// of 16 bytes, every fourth one NULL).
const READ_ROWS = 100000;

function sizes(quick) {
  return {
    reps: quick ? 3 : 5,
    w1Rows: quick ? 100000 : 1000000,
    // The awaited-one-by-one variant is a million round trips; it gets a tenth
    // of the rows so a full run stays within minutes (its rate is reported).
    w1AwaitedRows: quick ? 20000 : 100000,
    w2Warmup: quick ? 1 : 2,
    w2Iterations: quick ? 2 : 5,
    w3Lookups: quick ? 50000 : 200000,
    w3AwaitedLookups: quick ? 20000 : 100000,
    w4Iterations: quick ? 2 : 4,
    w5Queries: quick ? 4 : 8, // per connection
    w5Lookups: quick ? 50000 : 200000,
    w6Passes: quick ? 3 : 5,
    w7Requests: quick ? 20000 : 100000,
    w7Concurrency: 2000,
    w8Transactions: quick ? 500 : 2000,
    w8Inserts: 100,
    lowRateLookups: quick ? 1000 : 3000,
    // On 1 and 2 cores an awaited call may cost 100 µs: fewer of them there.
    pinnedAwaitedLookups: quick ? 10000 : 50000,
    pinnedW7Requests: quick ? 20000 : 50000,
    inFlight: 64,
    statements: 16,
  };
}

// Contenders per workload. `c` runs bench/c/limit.c; the others run one child
// Node process per repetition (bench/lib/child.js) with the contender module
// bench/contenders/<module>.js. `ref` marks the rows the ratios are taken to.
const WORKLOADS = [
  {
    id: 'W1',
    title: 'W1 bulk insert (one transaction, one prepared statement)',
    unit: 'rows',
    rss: true,
    contenders: [
      { name: 'C limit', module: 'c', ref: 'c' },
      { name: 'better-sqlite3 run', module: 'better-sqlite3', variant: 'run', ref: 'peer' },
      { name: 'node:sqlite run', module: 'node-sqlite', variant: 'run' },
      { name: 'tarnwick runSync', module: 'tarnwick', variant: 'runSync' },
      { name: 'tarnwick run (pipelined)', module: 'tarnwick', variant: 'run-pipelined' },
      { name: 'tarnwick run (awaited one by one)', module: 'tarnwick', variant: 'run-awaited' },
      { name: 'tarnwick/promises await stmt.run() (pipelined)', module: 'tarnwick-promises', variant: 'promise-run-pipelined' },
      { name: 'tarnwick/promises await stmt.run() (one by one)', module: 'tarnwick-promises', variant: 'promise-run-awaited' },
    ],
  },
  {
    id: 'W2',
    title: 'W2 read 100,000 rows x 5 mixed columns',
    unit: 'rows',
    rss: true,
    contenders: [
      { name: 'C limit', module: 'c', ref: 'c' },
      { name: 'better-sqlite3 all', module: 'better-sqlite3', variant: 'all', ref: 'peer' },
      { name: 'node:sqlite all', module: 'node-sqlite', variant: 'all' },
      { name: 'tarnwick all (async)', module: 'tarnwick', variant: 'all' },
      { name: 'tarnwick allSync', module: 'tarnwick', variant: 'allSync' },
      { name: 'tarnwick each', module: 'tarnwick', variant: 'each' },
      { name: 'tarnwick fetch(1000)', module: 'tarnwick', variant: 'fetch' },
      { name: 'tarnwick/promises await db.all()', module: 'tarnwick-promises', variant: 'db-all' },
      { name: 'tarnwick/promises await stmt.all()', module: 'tarnwick-promises', variant: 'stmt-all' },
      { name: 'tarnwick/promises for await stmt.iterate()', module: 'tarnwick-promises', variant: 'iterate' },
    ],
  },
  {
    id: 'W3',
    title: 'W3 point lookups by primary key',
    unit: 'lookups',
    contenders: [
      { name: 'C limit', module: 'c', ref: 'c' },
      { name: 'better-sqlite3 get', module: 'better-sqlite3', variant: 'get', ref: 'peer' },
      { name: 'node:sqlite get', module: 'node-sqlite', variant: 'get' },
      { name: 'tarnwick getSync', module: 'tarnwick', variant: 'getSync' },
      { name: 'tarnwick get (awaited one by one)', module: 'tarnwick', variant: 'get-awaited' },
      { name: 'tarnwick get (awaited one by one, captureStacks on)', module: 'tarnwick', variant: 'get-awaited-stacks' },
      { name: 'tarnwick get in a bare Promise (awaited one by one)', module: 'tarnwick-promises', variant: 'native-promise-awaited' },
      { name: 'tarnwick/promises await stmt.get() (one by one)', module: 'tarnwick-promises', variant: 'stmt-get-awaited' },
      { name: 'tarnwick/promises await db.get(sql) (one by one)', module: 'tarnwick-promises', variant: 'db-get-awaited' },
      { name: 'floor: bare Node-API async work (one at a time)', module: 'floor', variant: 'floor-awaited' },
      { name: 'tarnwick get (64 in flight)', module: 'tarnwick', variant: 'get-inflight' },
      { name: 'floor: bare Node-API async work (16 in flight)', module: 'floor', variant: 'floor', ref: 'floor' },
      { name: 'tarnwick reset (64 in flight)', module: 'tarnwick', variant: 'reset-inflight' },
      { name: 'tarnwick/promises await stmt.get() (64 in flight)', module: 'tarnwick-promises', variant: 'stmt-get-inflight' },
    ],
  },
  {
    id: 'W4',
    title: 'W4 JavaScript scalar function, SELECT sum(f(x)) over 100,000 rows',
    unit: 'calls',
    contenders: [
      { name: 'C limit (C function)', module: 'c', ref: 'c' },
      { name: 'better-sqlite3 function', module: 'better-sqlite3', variant: 'func', ref: 'peer' },
      { name: 'node:sqlite function', module: 'node-sqlite', variant: 'func' },
      { name: 'tarnwick _registerFunction (async all)', module: 'tarnwick', variant: 'func', connections: 1 },
      { name: 'tarnwick, 2 queries at once on 2 connections', module: 'tarnwick', variant: 'func', connections: 2 },
      { name: 'tarnwick, 4 queries at once on 4 connections', module: 'tarnwick', variant: 'func', connections: 4 },
    ],
  },
  {
    id: 'W5a',
    title: 'W5 heavy reads: 4 connections at once vs one after another',
    unit: 'queries',
    contenders: [
      { name: 'C limit (4 threads)', module: 'c', variant: 'parallel', ref: 'c' },
      { name: 'better-sqlite3 sequential', module: 'better-sqlite3', variant: 'heavy', ref: 'peer' },
      { name: 'node:sqlite sequential', module: 'node-sqlite', variant: 'heavy' },
      { name: 'tarnwick 1 connection (async)', module: 'tarnwick', variant: 'heavy', connections: 1 },
      { name: 'tarnwick 4 connections (async)', module: 'tarnwick', variant: 'heavy', connections: 4 },
    ],
  },
  {
    id: 'W5b',
    title: 'W5 point lookups through the async API on 1, 2, 4, 8 connections',
    unit: 'lookups',
    contenders: [
      { name: 'C limit (1 thread)', module: 'c', connections: 1, ref: 'c' },
      { name: 'C limit (4 threads)', module: 'c', connections: 4 },
      { name: 'better-sqlite3 get (one thread)', module: 'better-sqlite3', variant: 'get', ref: 'peer' },
      ...[1, 2, 4, 8].map((n) => ({
        name: `tarnwick get, ${n} connection${n > 1 ? 's' : ''} (64 in flight)`,
        module: 'tarnwick',
        variant: 'get-connections',
        connections: n,
      })),
      ...[1, 2, 4].map((n) => ({
        name: `tarnwick/promises db.get, read pool of ${n} (64 in flight)`,
        module: 'tarnwick-promises',
        connections: n,
      })),
    ],
  },
  {
    id: 'W6',
    title: 'W6 event-loop delay while 100,000 rows are read',
    unit: 'rows',
    latency: true,
    contenders: [
      { name: 'better-sqlite3 all (sync)', module: 'better-sqlite3', variant: 'all', ref: 'peer' },
      { name: 'node:sqlite all (sync)', module: 'node-sqlite', variant: 'all' },
      { name: 'tarnwick all (async)', module: 'tarnwick', variant: 'all' },
      { name: 'tarnwick each', module: 'tarnwick', variant: 'each' },
      { name: 'tarnwick fetch(1000)', module: 'tarnwick', variant: 'fetch' },
    ],
  },
  {
    id: 'WP1',
    title: 'WP1 for await over 1,000,000 generated rows through tarnwick/promises (peak RSS bounded)',
    unit: 'rows',
    rss: true,
    contenders: [
      { name: 'tarnwick/promises for await db.iterate()', module: 'tarnwick-promises', ref: 'peer' },
    ],
  },
  {
    id: 'W7',
    title: 'W7 service: 2,000 requests at once, each a point lookup, every tenth also an insert',
    unit: 'requests',
    freshCopy: true,
    contenders: [
      { name: 'better-sqlite3 (synchronous calls in the same handlers)', module: 'better-sqlite3', ref: 'peer' },
      { name: 'tarnwick/promises, one connection', module: 'tarnwick-promises', connections: 0 },
      { name: 'tarnwick/promises, read pool of 4', module: 'tarnwick-promises', connections: 4 },
    ],
  },
];

// Transactions of 100 inserts, one after another: the peer's synchronous
// db.transaction() against the promise layer's, its inserts issued together
// (Promise.all) or awaited one by one.
WORKLOADS.push({
  id: 'W8',
  title: 'W8 transactions of 100 inserts, one after another',
  unit: 'transactions',
  freshCopy: true,
  perOp: true,
  contenders: [
    { name: 'better-sqlite3 db.transaction()', module: 'better-sqlite3', ref: 'peer' },
    { name: 'tarnwick/promises db.transaction(), 100 runs at once', module: 'tarnwick-promises', variant: 'together' },
    { name: 'tarnwick/promises db.transaction(), runs awaited one by one', module: 'tarnwick-promises', variant: 'awaited' },
  ],
});

// The rows that show how tarnwick does on a small machine: the awaited lookups of
// W3 and the W7 service again, each contender pinned (taskset) to one core and to
// two cores (`pin`: run.js picks the cores, see --one-core / --two-cores), with the
// same peers pinned the same way.
for (const cores of [1, 2]) {
  const where = cores === 1 ? 'on one core' : 'on two cores';
  WORKLOADS.push({
    id: `W3-${cores}`,
    task: 'w3',
    pin: cores,
    perOp: true,
    title: `W3 awaited lookups ${where} (taskset)`,
    unit: 'lookups',
    contenders: [
      { name: 'better-sqlite3 get', module: 'better-sqlite3', variant: 'get', ref: 'peer' },
      { name: 'node:sqlite get', module: 'node-sqlite', variant: 'get' },
      { name: 'tarnwick get (awaited one by one)', module: 'tarnwick', variant: 'get-awaited' },
      { name: 'tarnwick/promises await stmt.get() (one by one)', module: 'tarnwick-promises', variant: 'stmt-get-awaited' },
      { name: 'tarnwick/promises await db.get(sql) (one by one)', module: 'tarnwick-promises', variant: 'db-get-awaited' },
      { name: 'floor: bare Node-API async work (one at a time)', module: 'floor', variant: 'floor-awaited' },
    ],
  });
  WORKLOADS.push({
    id: `W7-${cores}`,
    task: 'w7',
    pin: cores,
    freshCopy: true,
    title: `W7 service ${where} (taskset)`,
    unit: 'requests',
    contenders: [
      { name: 'better-sqlite3 (synchronous calls in the same handlers)', module: 'better-sqlite3', ref: 'peer' },
      { name: 'tarnwick/promises, one connection', module: 'tarnwick-promises', connections: 0 },
      { name: 'tarnwick/promises, read pool of 4', module: 'tarnwick-promises', connections: 4 },
    ],
  });
}

// A nearly idle service: one awaited lookup per timer tick (about 1,000 a second),
// where what counts is the CPU each lookup costs, not the rate.
WORKLOADS.push({
  id: 'WL',
  title: 'WL low rate: one awaited lookup per 1 ms timer tick (CPU per lookup counts)',
  unit: 'lookups',
  perOp: true,
  contenders: [
    { name: 'better-sqlite3 get', module: 'better-sqlite3', ref: 'peer' },
    { name: 'node:sqlite get', module: 'node-sqlite' },
    { name: 'tarnwick get (callback)', module: 'tarnwick' },
    { name: 'tarnwick/promises await stmt.get()', module: 'tarnwick-promises', variant: 'stmt-get' },
    { name: 'tarnwick/promises await db.get(sql)', module: 'tarnwick-promises', variant: 'db-get' },
  ],
});

module.exports = { PRAGMAS, SQL, READ_ROWS, LOOKUP_SEED, rowName, rowScore, rowQty, lookupIds, sizes, WORKLOADS };
