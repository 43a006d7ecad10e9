'use strict';
// Durability: a child writes transactions and reports each commit the moment its
// callback runs; the parent kills it with SIGKILL at a random moment, then checks
// the file: integrity_check is ok, every transaction reported committed is there,
// and no transaction is there in part. For WAL and rollback journal, each with
// synchronous NORMAL and FULL. Quick: 10 kills per mode; --long: 100.

const fs = require('node:fs');
const path = require('node:path');
const {
  LIB, SLOW, parseArgs, prng, say, tempDir, removeDir, call, openDb, runChild, crashed, tail, Checks,
} = require('./common.js');

const args = parseArgs();

const MODES = [
  ['wal', 'normal'], ['wal', 'full'], ['delete', 'normal'], ['delete', 'full'],
];

// ---- the writer (child): transactions of 1..20 rows in `part` plus a header row
// in `txn` that names how many; three ways of writing them.
async function writer() {
  const tarnwick = require(LIB);
  const rng = prng(Number(args.seed));
  const db = await openDb(args.file);
  await call(db, 'exec', `PRAGMA journal_mode = ${args.journal}; PRAGMA synchronous = ${args.sync};` +
    'CREATE TABLE IF NOT EXISTS txn(id INTEGER PRIMARY KEY, parts INTEGER NOT NULL);' +
    'CREATE TABLE IF NOT EXISTS part(txn INTEGER NOT NULL, n INTEGER NOT NULL, payload BLOB, PRIMARY KEY (txn, n))');
  const insert = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, 'INSERT INTO part VALUES (?, ?, ?)', (err) => (err ? reject(err) : resolve(s)));
  });
  let id = (await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, 'SELECT coalesce(max(id), 0) AS m FROM txn');
    s.get((err, row) => (err ? reject(err) : s.finalize(() => resolve(row.m))));
  })) + 1;
  fs.writeSync(1, 'READY\n');
  for (;;) {
    const parts = rng.range(1, 20);
    const size = rng.chance(0.1) ? 20000 : rng.range(0, 300);
    const how = rng.int(3);
    if (how === 0) {
      let sql = `BEGIN; INSERT INTO txn VALUES (${id}, ${parts});`;
      for (let n = 0; n < parts; n++) sql += `INSERT INTO part VALUES (${id}, ${n}, randomblob(${size}));`;
      await call(db, 'exec', `${sql} COMMIT`);
    } else if (how === 1) {
      await call(db, 'exec', 'BEGIN IMMEDIATE');
      await call(db, 'exec', `INSERT INTO txn VALUES (${id}, ${parts})`);
      for (let n = 0; n < parts; n++) await call(insert, 'run', id, n, Buffer.alloc(size, n));
      await call(db, 'exec', 'COMMIT');
    } else {
      await call(db, 'exec', `BEGIN; INSERT INTO txn VALUES (${id}, ${parts});` +
        `WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n + 1 < ${parts}) ` +
        `INSERT INTO part SELECT ${id}, n, zeroblob(${size}) FROM c; COMMIT`);
    }
    fs.writeSync(1, `C ${id}\n`);
    id++;
  }
}

// ---- the killer (parent)
async function verify(file, committed) {
  const db = await openDb(file);
  try {
    const { Statement } = require(LIB);
    const rows = (sql) => new Promise((resolve, reject) => {
      const s = new Statement(db, sql);
      s.all((err, r) => s.finalize(() => (err ? reject(err) : resolve(r))));
    });
    const integrity = (await rows('PRAGMA integrity_check')).map((r) => r.integrity_check).join('; ');
    const txns = await rows('SELECT t.id, t.parts, (SELECT count(*) FROM part p WHERE p.txn = t.id) AS found FROM txn t');
    const orphans = (await rows('SELECT count(*) AS n FROM part WHERE txn NOT IN (SELECT id FROM txn)'))[0].n;
    const present = new Map(txns.map((t) => [t.id, t]));
    const lost = [...committed].filter((id) => !present.has(id));
    const partial = txns.filter((t) => t.found !== t.parts).map((t) => t.id);
    return { integrity, lost, partial, orphans, rows: txns.length };
  } finally {
    await call(db, 'close');
  }
}

async function killer() {
  const checks = new Checks('durability');
  const kills = Number(args.kills || (args.long ? 100 : 10));
  // The kills are the measure; the budget only stops a run that got far too slow
  // (the driver's own limit is twice the budget).
  const budget = Number(args.budget || 120000);
  const until = Date.now() + budget * 1.8;
  const rng = prng(Number(args.seed || 1));
  const dir = tempDir('durability');
  const totals = { kills: 0, transactionsReported: 0, transactionsLost: 0, partial: 0, integrityFailures: 0, writerCrashes: 0 };
  const perMode = {};
  try {
    for (const [journal, sync] of MODES) {
      const mode = `${journal}/${sync}`;
      const file = path.join(dir, `${journal}-${sync}.db`);
      const committed = new Set();
      let done = 0;
      for (; done < kills && Date.now() < until; done++) {
        const delay = rng.range(5, 400) * SLOW;
        let ready = false;
        let timer = null;
        let out = '';
        const r = await runChild([__filename, '--writer', '--file', file, '--journal', journal, '--sync', sync, '--seed', String(rng.int(2 ** 31))], {
          timeoutMs: 60000 * SLOW,
          onStdout(chunk, child) {
            out += chunk;
            if (!ready && out.includes('READY\n')) {
              ready = true;
              timer = setTimeout(() => child.kill('SIGKILL'), delay);
            }
          },
        });
        clearTimeout(timer);
        for (const m of out.matchAll(/^C (\d+)$/gm)) committed.add(Number(m[1]));
        if (r.signal !== 'SIGKILL' || r.timedOut) {
          totals.writerCrashes++;
          checks.fail(`${mode}: the writer ended by itself (${r.signal || `exit ${r.code}`}${r.timedOut ? ', timed out' : ''})${crashed(r) ? ' (crash)' : ''}`, tail(r.stderr));
          break;
        }
        totals.kills++;
        const v = await verify(file, committed);
        totals.transactionsLost += v.lost.length;
        totals.partial += v.partial.length;
        if (v.integrity !== 'ok') totals.integrityFailures++;
        checks.check(v.integrity === 'ok', `${mode}: integrity_check after kill ${done + 1}: ${v.integrity}`);
        checks.check(v.lost.length === 0, `${mode}: transactions reported committed are missing after kill ${done + 1}: ${v.lost.slice(0, 10)}`);
        checks.check(v.partial.length === 0 && v.orphans === 0, `${mode}: partial transactions after kill ${done + 1}: ${v.partial.slice(0, 10)}, ${v.orphans} orphan rows`);
      }
      checks.check(done === kills, `${mode}: only ${done} of ${kills} kills fitted in the budget`);
      totals.transactionsReported += committed.size;
      perMode[mode] = { kills: done, committed: committed.size };
      say(`${mode}: ${done} kills, ${committed.size} transactions reported committed`);
    }
  } finally {
    removeDir(dir);
  }
  checks.exit({ ...totals, perMode });
}

if (args.writer) {
  writer().catch((err) => {
    process.stderr.write(`writer: ${err.stack}\n`);
    process.exit(3);
  });
} else {
  killer();
}
