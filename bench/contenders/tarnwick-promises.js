'use strict';
// tarnwick through its promise API (tarnwick/promises), with and without a read
// pool (open(file, { readers: N })).

const path = require('node:path');
const { PRAGMAS, SQL, rowName, rowScore, rowQty, lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');
const { serviceRequests } = require('./service.js');

const { open } = require(path.join(__dirname, '..', '..', 'lib', 'promises', 'index.js'));

async function openDb(file, readers = 0) {
  // The pragmas go to the writer; a pool's readers read with their defaults, which
  // for journal_mode (a property of the file) is WAL already.
  const db = await open(file, { readers });
  await db.exec(PRAGMAS);
  return db;
}

// `count` calls of start(i) with `inFlight` outstanding.
async function keepInFlight(count, inFlight, start) {
  let next = 0;
  const worker = async () => {
    while (next < count) await start(next++);
  };
  await Promise.all(Array.from({ length: Math.min(inFlight, count) }, worker));
}

const tasks = {
  async w1({ db: file, variant, sizes }) {
    const db = await openDb(file);
    await db.exec(SQL.createW1);
    const stmt = await db.prepare(SQL.insertW1);
    const pipelined = variant === 'promise-run-pipelined';
    const n = pipelined ? sizes.w1Rows : sizes.w1AwaitedRows;
    const names = Array.from({ length: n + 1 }, (_, i) => rowName(i));
    const rssBase = m.rssMb();
    const t0 = m.now();
    await db.exec('BEGIN');
    if (pipelined) {
      const runs = new Array(n);
      for (let i = 1; i <= n; i++) runs[i - 1] = stmt.run([i, names[i], rowScore(i), rowQty(i)]);
      await Promise.all(runs);
    } else {
      for (let i = 1; i <= n; i++) await stmt.run([i, names[i], rowScore(i), rowQty(i)]);
    }
    await db.exec('COMMIT');
    const ms = m.now() - t0;
    await db.close();
    return { samples: [ms], ops: n, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },

  async w3({ db: file, variant, sizes }) {
    const db = await openDb(file);
    const stmt = await db.prepare(SQL.lookup);
    const awaited = variant === 'promise-get-awaited';
    const ids = lookupIds(awaited ? sizes.w3AwaitedLookups : sizes.w3Lookups, READ_ROWS);
    const run = async (list) => {
      const get = async (i) => {
        if ((await stmt.get([list[i]])) === undefined) throw new Error(`no row ${list[i]}`);
      };
      if (awaited) for (let i = 0; i < list.length; i++) await get(i);
      else await keepInFlight(list.length, sizes.inFlight, get);
    };
    await run(ids.subarray(0, 2000));
    const t0 = m.now();
    await run(ids);
    const ms = m.now() - t0;
    await db.close();
    return { samples: [ms], ops: ids.length };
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
    const t0 = m.now();
    await keepInFlight(ids.length, sizes.inFlight, get);
    const ms = m.now() - t0;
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
};

module.exports = { tasks };
