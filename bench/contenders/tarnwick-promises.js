'use strict';
// tarnwick/promises, the Promise-first layer over the same add-on, measured
// against the callback rows of the same workloads in the same run.

const path = require('node:path');
const { PRAGMAS, SQL, lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');

const { open } = require(path.join(__dirname, '..', '..', 'lib', 'promises', 'index.js'));

async function openDb(file) {
  const db = await open(file);
  await db.exec(PRAGMAS);
  return db;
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
    const ids = lookupIds(sizes.w3AwaitedLookups, READ_ROWS);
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
    const lookup = lookups[variant];
    const run = async (list) => {
      for (let i = 0; i < list.length; i++) if ((await lookup(list[i])) === undefined) throw new Error(`no row ${list[i]}`);
    };
    await run(ids.subarray(0, 2000));
    const t0 = m.now();
    await run(ids);
    const ms = m.now() - t0;
    await db.close();
    return { samples: [ms], ops: ids.length };
  },

  async wp1() {
    const db = await open(':memory:');
    m.gc();
    const rssBase = m.rssMb();
    let seen = 0;
    const t0 = m.now();
    for await (const row of db.iterate(ITERATE_SQL)) if (row.id > 0) seen++;
    const ms = m.now() - t0;
    await db.close();
    if (seen !== ITERATED_ROWS) throw new Error(`iterated ${seen} of ${ITERATED_ROWS} rows`);
    const growth = m.peakRssMb() - rssBase;
    if (growth > ITERATE_RSS_BOUND_MB) throw new Error(`peak RSS grew by ${growth.toFixed(0)} MB (bound ${ITERATE_RSS_BOUND_MB} MB)`);
    return { samples: [ms], ops: seen, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },
};

module.exports = { tasks, ITERATE_RSS_BOUND_MB };
