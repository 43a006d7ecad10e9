'use strict';
// tarnwick/promises, the Promise-first layer over the same add-on, measured
// against the callback rows of the same workloads in the same run.

const path = require('node:path');
const { PRAGMAS, SQL, rowName, rowScore, rowQty, lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');
const { serviceRequests } = require('./service.js');

const { open } = require(path.join(__dirname, '..', '..', 'lib', 'promises', 'index.js'));

// The pragmas are per-connection settings: open's `setup` gives them to every
// connection of a read pool (the journal mode, a property of the file, is WAL).
async function openDb(file, readers = 0) {
  return open(file, { readers, setup: PRAGMAS });
}

// `count` calls of start(i) with `inFlight` outstanding.
async function keepInFlight(count, inFlight, start) {
  let next = 0;
  const worker = async () => {
    while (next < count) await start(next++);
  };
  await Promise.all(Array.from({ length: Math.min(inFlight, count) }, worker));
}

// The iteration workload: a generated result of this many rows, no table.
const ITERATED_ROWS = 1000000;
const ITERATE_SQL = `WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ${ITERATED_ROWS}) ` +
  "SELECT n AS id, 'user_' || n AS name, n * 0.5 AS score FROM c";
// Growth of the peak RSS over the start that for-await may cause: pages of rows
// are dropped as they are consumed, so this is generous.
const ITERATE_RSS_BOUND_MB = 64;

const tasks = {
  async w2({ db: file, variant, sizes }) {
    const db = await openDb(file);
    const stmt = await db.prepare(SQL.scan);
    const scans = {
      'db-all': async () => (await db.all(SQL.scan)).length,
      'stmt-all': async () => (await stmt.all()).length,
      iterate: async () => {
        let seen = 0;
        for await (const row of stmt.iterate()) if (row.id > 0) seen++;
        return seen;
      },
    };
    const scan = scans[variant];
    const rssBase = m.rssMb();
    let rows = 0;
    const samples = await m.timeIterations(async () => { rows = await scan(); }, sizes.w2Warmup, sizes.w2Iterations);
    await db.close();
    if (rows !== READ_ROWS) throw new Error(`read ${rows} of ${READ_ROWS} rows`);
    return { samples, ops: rows, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },

  async w3({ db: file, variant, sizes }) {
    const db = await openDb(file);
    const ids = lookupIds(variant === 'stmt-get-inflight' ? sizes.w3Lookups : sizes.w3AwaitedLookups, READ_ROWS);
    const stmt = await db.prepare(SQL.lookup);
    const native = stmt.native;
    const lookups = {
      // The callback get wrapped in a bare Promise: what awaiting costs by itself.
      'native-promise-awaited': (id) => new Promise((resolve, reject) => {
        native.get(id, (err, row) => (err ? reject(err) : resolve(row)));
      }),
      'stmt-get-awaited': (id) => stmt.get(id),
      'db-get-awaited': (id) => db.get(SQL.lookup, id),
    };
    const inFlight = variant === 'stmt-get-inflight';
    const lookup = inFlight ? lookups['stmt-get-awaited'] : lookups[variant];
    const run = async (list) => {
      const one = async (i) => {
        if ((await lookup(list[i])) === undefined) throw new Error(`no row ${list[i]}`);
      };
      if (inFlight) await keepInFlight(list.length, sizes.inFlight, one);
      else for (let i = 0; i < list.length; i++) await one(i);
    };
    await run(ids.subarray(0, 2000));
    const t0 = m.start();
    await run(ids);
    const ms = m.since(t0);
    await db.close();
    return { samples: [ms], ops: ids.length };
  },

  async wl({ db: file, variant, sizes }) {
    const db = await openDb(file);
    const stmt = await db.prepare(SQL.lookup);
    const lookup = variant === 'stmt-get' ? (id) => stmt.get(id) : (id) => db.get(SQL.lookup, id);
    const r = await m.lowRate(lookup, lookupIds(sizes.lowRateLookups + 200, READ_ROWS));
    await db.close();
    return r;
  },

  async w1({ db: file, variant, sizes }) {
    const db = await openDb(file);
    await db.exec(SQL.createW1);
    const stmt = await db.prepare(SQL.insertW1);
    const pipelined = variant === 'promise-run-pipelined';
    const n = pipelined ? sizes.w1Rows : sizes.w1AwaitedRows;
    const names = Array.from({ length: n + 1 }, (_, i) => rowName(i));
    const rssBase = m.rssMb();
    const t0 = m.start();
    // One transaction (a raw BEGIN through the layer is refused).
    await db.transaction(async () => {
      if (pipelined) {
        const runs = new Array(n);
        for (let i = 1; i <= n; i++) runs[i - 1] = stmt.run([i, names[i], rowScore(i), rowQty(i)]);
        await Promise.all(runs);
      } else {
        for (let i = 1; i <= n; i++) await stmt.run([i, names[i], rowScore(i), rowQty(i)]);
      }
    });
    const ms = m.since(t0);
    await db.close();
    return { samples: [ms], ops: n, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },

  // Point lookups, 64 in flight, through a read pool of `connections` readers.
  async w5b({ db: file, sizes, connections }) {
    const db = await openDb(file, connections);
    if (db.readers !== connections) throw new Error(`the pool has ${db.readers} readers, not ${connections}`);
    const ids = lookupIds(sizes.w5Lookups, READ_ROWS);
    const get = async (i) => {
      if ((await db.get(SQL.lookup, [ids[i]])) === undefined) throw new Error(`no row ${ids[i]}`);
    };
    await keepInFlight(2000, sizes.inFlight, get);
    const t0 = m.start();
    await keepInFlight(ids.length, sizes.inFlight, get);
    const ms = m.since(t0);
    await db.close();
    return { samples: [ms], ops: ids.length };
  },

  async w7({ db: file, sizes, connections }) {
    const db = await openDb(file, connections);
    if (db.readers !== connections) throw new Error(`the pool has ${db.readers} readers, not ${connections}`);
    await db.exec(SQL.createW7);
    const handlers = {
      lookup: (id) => db.get(SQL.lookup, [id]),
      insert: (id, at) => db.run(SQL.insertW7, [id, at]),
    };
    const r = await serviceRequests(handlers, sizes);
    await db.close();
    return r;
  },
  async w8({ db: file, variant, sizes }) {
    const db = await openDb(file);
    await db.exec(SQL.createW8);
    const insert = await db.prepare(SQL.insertW8);
    const n = sizes.w8Inserts;
    const body = variant === 'together'
      ? (k) => async () => {
        const runs = new Array(n);
        for (let j = 0; j < n; j++) runs[j] = insert.run([j, k]);
        await Promise.all(runs);
      }
      : (k) => async () => {
        for (let j = 0; j < n; j++) await insert.run([j, k]);
      };
    for (let k = 0; k < 50; k++) await db.transaction(body(k));
    const t0 = m.start();
    for (let k = 0; k < sizes.w8Transactions; k++) await db.transaction(body(k));
    const ms = m.since(t0);
    await db.close();
    return { samples: [ms], ops: sizes.w8Transactions };
  },

  async wp1() {
    const db = await open(':memory:');
    m.gc();
    const rssBase = m.rssMb();
    let seen = 0;
    const t0 = m.start();
    for await (const row of db.iterate(ITERATE_SQL)) if (row.id > 0) seen++;
    const ms = m.since(t0);
    await db.close();
    if (seen !== ITERATED_ROWS) throw new Error(`iterated ${seen} of ${ITERATED_ROWS} rows`);
    const growth = m.peakRssMb() - rssBase;
    if (growth > ITERATE_RSS_BOUND_MB) throw new Error(`peak RSS grew by ${growth.toFixed(0)} MB (bound ${ITERATE_RSS_BOUND_MB} MB)`);
    return { samples: [ms], ops: seen, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },
};

module.exports = { tasks, ITERATE_RSS_BOUND_MB };
