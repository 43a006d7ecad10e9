'use strict';
// Memory: long loops of each operation kind with the resident set sampled (after
// a collection). After a warm-up, each loop must stay within BOUND_MB of where the
// warm-up left it: growth beyond that is memory kept per operation.
// Each kind gets an equal share of the budget: a quarter warms up, the rest is measured.

const path = require('node:path');
const { LIB, SANITIZED, parseArgs, say, tempDir, removeDir, call, openDb, Checks } = require('./common.js');

const args = parseArgs();
const tarnwick = require(LIB);
const { Statement, Blob, Session, Backup } = tarnwick;

// The sanitizer build runs with its quarantine off here (see run.js), but its
// allocator still keeps more per thread.
const BOUND_MB = SANITIZED ? 40 : 8;

const prepared = (db, sql) => new Promise((resolve, reject) => {
  const s = new Statement(db, sql, (err) => (err ? reject(err) : resolve(s)));
});

function kinds(db, dir) {
  let n = 0;
  return {
    'prepare/finalize': async () => {
      const s = await prepared(db, `SELECT ${n++ % 1000} AS a, * FROM t WHERE id = ?`);
      await call(s, 'finalize');
    },
    'get/run/all': async (ctx) => {
      ctx.ins ||= await prepared(db, 'INSERT OR REPLACE INTO t(id, v) VALUES (?, ?)');
      ctx.sel ||= await prepared(db, 'SELECT * FROM t WHERE id > ? LIMIT 10');
      await call(ctx.ins, 'run', n++ % 500, 'value '.repeat(10));
      await call(ctx.sel, 'get', 1);
      await call(ctx.sel, 'all', 100);
    },
    'user functions': async (ctx) => {
      if (!ctx.fn) {
        db.function('double_it', (x) => x * 2);
        db.aggregate('sum_it', { start: 0, step: (a, x) => a + x });
        ctx.fn = await prepared(db, 'SELECT double_it(id) AS d, (SELECT sum_it(id) FROM t) AS s FROM t LIMIT 50');
      }
      await call(ctx.fn, 'all');
    },
    'JavaScript tables': async (ctx) => {
      if (!ctx.scan) {
        db.table('stress_rows', {
          columns: ['n', 'text'],
          parameters: ['count'],
          rows: function* (count) {
            for (let i = 0; i < count; i++) yield [i, `row ${i}`];
            if (count === 7) throw new Error('seven');
          },
        });
        ctx.scan = await prepared(db, 'SELECT count(*) AS c, max(text) AS m FROM stress_rows(300)');
        ctx.early = await prepared(db, 'SELECT n FROM stress_rows(100000) LIMIT 20');
        ctx.failing = await prepared(db, 'SELECT * FROM stress_rows(7)');
      }
      await call(ctx.scan, 'all');
      await call(ctx.early, 'all');
      await call(ctx.failing, 'all').catch(() => {});
    },
    blobs: async () => {
      const b = await new Promise((resolve, reject) => {
        const x = new Blob(db, 'main', 'b', 'data', 1, false, (err) => (err ? reject(err) : resolve(x)));
      });
      await call(b, 'write', Buffer.alloc(1000, n++ & 255), 0);
      await call(b, 'read', Buffer.alloc(1000), 0);
      await call(b, 'close');
    },
    'sessions and changesets': async () => {
      const s = await new Promise((resolve, reject) => {
        const x = new Session(db, 'main', 'c', false, (err) => (err ? reject(err) : resolve(x)));
      });
      await call(db, 'exec', `INSERT OR REPLACE INTO c VALUES (${n++ % 50}, randomblob(100)); UPDATE c SET v = randomblob(50) WHERE id = ${n % 50}`);
      const bytes = await call(s, 'changeset');
      await call(s, 'patchset');
      await call(s, 'close');
      for (const change of tarnwick.iterateChangeset(bytes)) void change;
      tarnwick.concatChangeset(bytes, tarnwick.invertChangeset(bytes));
    },
    images: async (ctx) => {
      ctx.mem ||= await openDb(':memory:');
      const bytes = await db.serializeToBytes();
      await ctx.mem.deserialize(bytes);
    },
    backups: async () => {
      const b = await new Promise((resolve, reject) => {
        const x = new Backup(db, path.join(dir, 'copy.db'), 'main', 'main', true, (err) => (err ? reject(err) : resolve(x)));
      });
      while (!(await call(b, 'step', 20)));
      await call(b, 'finish');
    },
  };
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

const turn = () => new Promise((resolve) => setImmediate(resolve));

// Resident set and V8's external memory (buffers handed to JavaScript), in MB, once
// what is garbage has been freed. A collection only queues the free of an external
// buffer (an image or changeset made by SQLite): Node calls its finalizer on a later
// turn of the event loop. Read straight after gc(), the figure would include every
// such buffer made since V8's last collection, tens of MB up or down by chance.
async function settledMb() {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await turn();
  }
  const { rss, external } = process.memoryUsage();
  return { rss: rss / 1048576, external: external / 1048576 };
}

async function main() {
  const checks = new Checks('memory');
  const budget = Number(args.budget || 40000);
  const dir = tempDir('memory');
  const db = await openDb(path.join(dir, 'mem.db'));
  await call(db, 'exec', 'PRAGMA journal_mode = wal; PRAGMA synchronous = off; CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE b(id INTEGER PRIMARY KEY, data BLOB); CREATE TABLE c(id INTEGER PRIMARY KEY, v);' +
    "INSERT INTO b VALUES (1, zeroblob(4096)); WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 300) INSERT INTO t SELECT n, 'row ' || n FROM r");
  if (!global.gc) throw new Error('memory.js needs node --expose-gc');
  const every = kinds(db, dir);
  // --kinds a,b runs some loops only (to look at one alone).
  const only = args.kinds ? String(args.kinds).split(',') : null;
  const all = Object.fromEntries(Object.entries(every).filter(([name]) => !only || only.includes(name)));
  if (only && Object.keys(all).length !== only.length) {
    throw new Error(`unknown kind in ${only.join(', ')}; kinds: ${Object.keys(every).join(', ')}`);
  }
  const slot = budget / Object.keys(all).length;
  const figures = { operations: 0, bound: BOUND_MB, growthMb: {}, externalGrowthMb: {} };
  for (const [name, op] of Object.entries(all)) {
    const ctx = {};
    const warmEnd = Date.now() + slot * 0.25;
    const end = Date.now() + slot;
    let count = 0;
    while (Date.now() < warmEnd) {
      await op(ctx);
      count++;
    }
    // Samples once garbage is freed; growth compares the medians of the first and
    // the last quarter of them, so one high or low sample (an allocator keeping pages
    // for a while) does not decide.
    const samples = [await settledMb()];
    let next = Date.now() + slot / 24;
    while (Date.now() < end) {
      await op(ctx);
      count++;
      if (Date.now() >= next) {
        samples.push(await settledMb());
        next = Date.now() + slot / 24;
      }
    }
    samples.push(await settledMb());
    const quarter = Math.max(1, Math.floor(samples.length / 4));
    const growthOf = (key) => {
      const base = median(samples.slice(0, quarter).map((x) => x[key]));
      const last = median(samples.slice(-quarter).map((x) => x[key]));
      return { base, last, growth: +(last - base).toFixed(1) };
    };
    const rss = growthOf('rss');
    const external = growthOf('external');
    const peak = Math.max(...samples.map((x) => x.rss));
    for (const s of [ctx.ins, ctx.sel, ctx.fn]) if (s) await call(s, 'finalize');
    if (ctx.mem) await call(ctx.mem, 'close');
    figures.operations += count;
    figures.growthMb[name] = rss.growth;
    figures.externalGrowthMb[name] = external.growth;
    say(`memory ${name}: ${count} operations, ${samples.length} samples, rss ${rss.base.toFixed(1)} -> ${rss.last.toFixed(1)} MB after warm-up (peak ${peak.toFixed(1)}), external ${external.base.toFixed(1)} -> ${external.last.toFixed(1)} MB`);
    checks.check(rss.growth <= BOUND_MB, `memory ${name}: resident set grew ${rss.growth} MB after warm-up over ${count} operations (bound ${BOUND_MB} MB)`);
    checks.check(external.growth <= BOUND_MB, `memory ${name}: external memory grew ${external.growth} MB after warm-up over ${count} operations (bound ${BOUND_MB} MB)`);
  }
  await call(db, 'close');
  removeDir(dir);
  checks.exit(figures);
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
