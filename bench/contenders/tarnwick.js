'use strict';
// tarnwick, the add-on of this repository (build/Release), through its
// asynchronous Statement methods and its synchronous ones.

const path = require('node:path');
const { PRAGMAS, SQL, rowName, rowScore, rowQty, lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');

const tarnwick = require(path.join(__dirname, '..', '..', 'lib', 'index.js'));
const { Database, Statement } = tarnwick;

// Promise over a callback-last method; resolves with the first result.
function call(target, method, ...args) {
  return new Promise((resolve, reject) => {
    target[method](...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

async function open(file) {
  const db = await new Promise((resolve, reject) => {
    const d = new Database(file, (err) => (err ? reject(err) : resolve(d)));
  });
  await call(db, 'exec', PRAGMAS);
  return db;
}

// Statements of each connection, finalized by close (SQLite refuses to close
// a connection that still has statements).
const statements = new Map();

const prepare = (db, sql) => new Promise((resolve, reject) => {
  const s = new Statement(db, sql, (err) => (err ? reject(err) : resolve(s)));
  if (!statements.has(db)) statements.set(db, []);
  statements.get(db).push(s);
});

// A lookup statement whose get resets it after its row, as the peers' get does:
// each lookup ends its read transaction (a statement left on its row would keep
// one open for the whole run, which the peers do not get).
async function prepareLookup(db) {
  const s = await prepare(db, SQL.lookup);
  s._setRowMode('object', true);
  return s;
}

async function prepareMany(db, sql, n) {
  const stmts = [];
  for (let i = 0; i < n; i++) stmts.push(await prepare(db, sql));
  return stmts;
}

async function close(db) {
  await Promise.all((statements.get(db) || []).map((s) => new Promise((resolve) => s.finalize(resolve))));
  statements.delete(db);
  await call(db, 'close');
}

// One full read of the scan statement through `variant`; resolves with the
// number of rows seen. each and fetch consume rows as they arrive.
function scanOnce(stmt, variant) {
  switch (variant) {
    case 'all':
      return call(stmt, 'all').then((rows) => rows.length);
    case 'allSync':
      return Promise.resolve(stmt.allSync().length);
    case 'each':
      return new Promise((resolve, reject) => {
        let seen = 0;
        stmt.each((err, row) => {
          if (err) reject(err);
          else if (row.id > 0) seen++;
        }, (err, count) => (err ? reject(err) : resolve(seen === count ? seen : -1)));
      });
    case 'fetch':
      return new Promise((resolve, reject) => {
        let seen = 0;
        const page = (err, rows, done) => {
          if (err) return reject(err);
          for (let i = 0; i < rows.length; i++) if (rows[i].id > 0) seen++;
          if (done) resolve(seen);
          else stmt.fetch(1000, page);
        };
        stmt.reset(() => stmt.fetch(1000, page));
      });
    default:
      throw new Error(`unknown scan variant ${variant}`);
  }
}

// `count` lookups with `inFlight` outstanding, spread over the statements
// round-robin (a statement runs one operation at a time).
function lookupPipeline(stmts, ids, inFlight) {
  return m.pipeline(ids.length, inFlight, (i, done) => {
    stmts[i % stmts.length].get(ids[i], (err, row) => done(err || (row ? null : new Error(`no row ${ids[i]}`))));
  });
}

const tasks = {
  async info() {
    const db = await open(':memory:');
    const version = (await call(await prepare(db, SQL.version), 'get')).v;
    const compileOptions = (await call(await prepare(db, SQL.compileOptions), 'all')).map((r) => r.compile_options);
    await close(db);
    return { version, compileOptions };
  },

  async w1({ db: file, variant, sizes }) {
    const db = await open(file);
    await call(db, 'exec', SQL.createW1);
    const stmt = await prepare(db, SQL.insertW1);
    const n = variant === 'run-awaited' ? sizes.w1AwaitedRows : sizes.w1Rows;
    const names = Array.from({ length: n + 1 }, (_, i) => rowName(i));
    const rssBase = m.rssMb();
    const t0 = m.start();
    await call(db, 'exec', 'BEGIN');
    if (variant === 'runSync') {
      for (let i = 1; i <= n; i++) stmt.runSync(i, names[i], rowScore(i), rowQty(i));
    } else {
      // pipelined: every call issued at once; awaited: the next one in the
      // callback of the previous one.
      const inFlight = variant === 'run-pipelined' ? n : 1;
      await m.pipeline(n, inFlight, (k, done) => {
        const i = k + 1;
        stmt.run(i, names[i], rowScore(i), rowQty(i), done);
      });
    }
    await call(db, 'exec', 'COMMIT');
    const ms = m.since(t0);
    await close(db);
    return { samples: [ms], ops: n, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },

  async w2({ db: file, variant, sizes }) {
    const db = await open(file);
    const stmt = await prepare(db, SQL.scan);
    const rssBase = m.rssMb();
    let rows = 0;
    const samples = await m.timeIterations(async () => { rows = await scanOnce(stmt, variant); },
      sizes.w2Warmup, sizes.w2Iterations);
    await close(db);
    if (rows !== READ_ROWS) throw new Error(`read ${rows} of ${READ_ROWS} rows`);
    return { samples, ops: rows, rssPeakMb: m.peakRssMb(), rssBaseMb: rssBase };
  },

  async w3({ db: file, variant, sizes }) {
    // The same awaited gets with the callback API's call-site capture on.
    if (variant === 'get-awaited-stacks') {
      tarnwick.captureStacks(true);
      variant = 'get-awaited';
    }
    const db = await open(file);
    const awaited = variant === 'get-awaited';
    const ids = lookupIds(awaited ? sizes.w3AwaitedLookups : sizes.w3Lookups, READ_ROWS);
    const warm = ids.subarray(0, 2000);
    let run;
    if (variant === 'getSync') {
      const stmt = await prepare(db, SQL.lookup);
      run = (list) => {
        for (let i = 0; i < list.length; i++) if (stmt.getSync(list[i]) === undefined) throw new Error(`no row ${list[i]}`);
      };
    } else if (variant === 'reset-inflight') {
      const stmts = await prepareMany(db, SQL.lookup, sizes.statements);
      run = (list) => m.pipeline(list.length, sizes.inFlight, (i, done) => stmts[i % stmts.length].reset(done));
    } else {
      const stmts = [];
      for (let i = 0; i < (awaited ? 1 : sizes.statements); i++) stmts.push(await prepareLookup(db));
      run = (list) => lookupPipeline(stmts, list, awaited ? 1 : sizes.inFlight);
    }
    await run(warm);
    const t0 = m.start();
    await run(ids);
    const ms = m.since(t0);
    await close(db);
    return { samples: [ms], ops: ids.length };
  },

  // `connections` queries at once, each on a connection of its own.
  async w4({ db: file, sizes, connections = 1 }) {
    const dbs = await Promise.all(Array.from({ length: connections }, () => open(file)));
    const stmts = [];
    for (const db of dbs) {
      if (typeof db._registerFunction !== 'function') throw new Error('_registerFunction is not available in this build');
      db._registerFunction('f', 1, 0, (x) => x + 1);
      stmts.push(await prepare(db, SQL.func));
    }
    let result;
    // all, not get: a get without parameters continues where the last one
    // stopped (after the only row), while all restarts the statement.
    const samples = await m.timeIterations(async () => {
      const results = await Promise.all(stmts.map((stmt) => call(stmt, 'all')));
      result = Object.values(results[0][0])[0];
    }, 1, sizes.w4Iterations);
    await Promise.all(dbs.map(close));
    return { samples, ops: READ_ROWS * connections, result: Number(result) };
  },

  async w5a({ db: file, sizes, connections }) {
    const dbs = await Promise.all(Array.from({ length: connections }, () => open(file)));
    const stmts = await Promise.all(dbs.map((db) => prepare(db, SQL.heavy)));
    await Promise.all(stmts.map((s) => call(s, 'all')));
    // The same total as the peers run one after another: 4 x queries.
    const perConnection = (4 * sizes.w5Queries) / connections;
    const t0 = m.start();
    await Promise.all(stmts.map((s) => m.pipeline(perConnection, 1, (i, done) => s.all(done))));
    const ms = m.since(t0);
    await Promise.all(dbs.map(close));
    return { samples: [ms], ops: 4 * sizes.w5Queries };
  },

  async w5b({ db: file, sizes, connections }) {
    const dbs = await Promise.all(Array.from({ length: connections }, () => open(file)));
    const perConnection = Math.max(1, sizes.statements / connections);
    const stmts = [];
    for (let s = 0; s < perConnection; s++) for (const db of dbs) stmts.push(await prepareLookup(db));
    const ids = lookupIds(sizes.w5Lookups, READ_ROWS);
    await lookupPipeline(stmts, ids.subarray(0, 2000), sizes.inFlight);
    const t0 = m.start();
    await lookupPipeline(stmts, ids, sizes.inFlight);
    const ms = m.since(t0);
    await Promise.all(dbs.map(close));
    return { samples: [ms], ops: ids.length };
  },

  // About 1,000 lookups a second: one per timer tick, each awaited.
  async wl({ db: file, sizes }) {
    const db = await open(file);
    const stmt = await prepareLookup(db);
    const lookup = (id) => call(stmt, 'get', id);
    const r = await m.lowRate(lookup, lookupIds(sizes.lowRateLookups + 200, READ_ROWS));
    await close(db);
    return r;
  },

  async w6({ db: file, variant, sizes }) {
    const db = await open(file);
    const stmt = await prepare(db, SQL.scan);
    await scanOnce(stmt, variant);
    const r = await m.loopDelay(async () => {
      for (let p = 0; p < sizes.w6Passes; p++) await scanOnce(stmt, variant);
    });
    await close(db);
    return { ...r, ops: READ_ROWS * sizes.w6Passes };
  },
};

module.exports = { tasks };
