'use strict';
// The workloads for the synchronous peers (better-sqlite3 and node:sqlite),
// written once over a small adapter, since both offer prepare/run/get/all:
//   adapter.open(file)          -> a connection with exec, prepare, function, close
//   adapter.scalar(stmt)        -> the first column of the statement's first row
//   adapter.transaction(db, fn) -> fn wrapped in BEGIN ... COMMIT (ROLLBACK when it throws)

const { PRAGMAS, SQL, rowName, rowScore, rowQty, lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');
const { serviceRequests } = require('./service.js');

function makeTasks(adapter) {
  const open = (file) => {
    const db = adapter.open(file);
    db.exec(PRAGMAS);
    return db;
  };

  function lookups(file, count) {
    const db = open(file);
    const stmt = db.prepare(SQL.lookup);
    const ids = lookupIds(count, READ_ROWS);
    for (let i = 0; i < 2000; i++) stmt.get(ids[i]);
    let found = 0;
    const t0 = m.start();
    for (let i = 0; i < ids.length; i++) if (stmt.get(ids[i]) !== undefined) found++;
    const ms = m.since(t0);
    db.close();
    if (found !== ids.length) throw new Error(`found ${found} of ${ids.length} rows`);
    return { samples: [ms], ops: ids.length };
  }

  return {
    info() {
      const db = open(':memory:');
      const version = adapter.scalar(db.prepare(SQL.version));
      const compileOptions = db.prepare(SQL.compileOptions).all().map((r) => r.compile_options);
      db.close();
      return { version, compileOptions };
    },

    w1({ db: file, sizes }) {
      const db = open(file);
      db.exec(SQL.createW1);
      const stmt = db.prepare(SQL.insertW1);
      const n = sizes.w1Rows;
      const names = Array.from({ length: n + 1 }, (_, i) => rowName(i));
      const rssBase = m.rssMb();
      const t0 = m.start();
      db.exec('BEGIN');
      for (let i = 1; i <= n; i++) stmt.run(i, names[i], rowScore(i), rowQty(i));
      db.exec('COMMIT');
      const ms = m.since(t0);
      db.close();
      return { samples: [ms], ops: n, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
    },

    async w2({ db: file, sizes }) {
      const db = open(file);
      const stmt = db.prepare(SQL.scan);
      const rssBase = m.rssMb();
      let rows = 0;
      const samples = await m.timeIterations(() => { rows = stmt.all().length; }, sizes.w2Warmup, sizes.w2Iterations);
      db.close();
      return { samples, ops: rows, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
    },

    w3: ({ db, sizes }) => lookups(db, sizes.w3Lookups),

    async w4({ db: file, sizes }) {
      const db = open(file);
      db.function('f', (x) => x + 1);
      const stmt = db.prepare(SQL.func);
      let result;
      const samples = await m.timeIterations(() => { result = adapter.scalar(stmt); }, 1, sizes.w4Iterations);
      db.close();
      return { samples, ops: READ_ROWS, result: Number(result) };
    },

    w5a({ db: file, sizes }) {
      const db = open(file);
      const stmt = db.prepare(SQL.heavy);
      stmt.all();
      const queries = 4 * sizes.w5Queries;
      const t0 = m.start();
      for (let q = 0; q < queries; q++) stmt.all();
      const ms = m.since(t0);
      db.close();
      return { samples: [ms], ops: queries };
    },

    w5b: ({ db, sizes }) => lookups(db, sizes.w5Lookups),

    async wl({ db: file, sizes }) {
      const db = open(file);
      const stmt = db.prepare(SQL.lookup);
      const r = await m.lowRate((id) => stmt.get(id), lookupIds(sizes.lowRateLookups + 200, READ_ROWS));
      db.close();
      return r;
    },

    async w7({ db: file, sizes }) {
      const db = open(file);
      db.exec(SQL.createW7);
      const lookup = db.prepare(SQL.lookup);
      const insert = db.prepare(SQL.insertW7);
      const r = await serviceRequests({ lookup: (id) => lookup.get(id), insert: (id, at) => insert.run(id, at) }, sizes);
      db.close();
      return r;
    },

    w8({ db: file, sizes }) {
      const db = open(file);
      db.exec(SQL.createW8);
      const insert = db.prepare(SQL.insertW8);
      const tx = adapter.transaction(db, (k) => {
        for (let j = 0; j < sizes.w8Inserts; j++) insert.run(j, k);
      });
      for (let k = 0; k < 50; k++) tx(k);
      const t0 = m.start();
      for (let k = 0; k < sizes.w8Transactions; k++) tx(k);
      const ms = m.since(t0);
      db.close();
      return { samples: [ms], ops: sizes.w8Transactions };
    },

    async w6({ db: file, sizes }) {
      const db = open(file);
      const stmt = db.prepare(SQL.scan);
      stmt.all();
      const r = await m.loopDelay(async () => {
        for (let p = 0; p < sizes.w6Passes; p++) {
          stmt.all();
          await m.turn();
        }
      });
      db.close();
      return { ...r, ops: READ_ROWS * sizes.w6Passes };
    },
  };
}

module.exports = { makeTasks };
