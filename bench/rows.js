'use strict';
// The row path, measured against better-sqlite3 (when bench/node_modules has it)
// and node:sqlite: all() of 100,000 rows x 5 mixed columns from a file (rows/s and
// peak RSS) and point lookups by primary key in memory (lookups/s).
//
//   node_modules/.bin/node bench/rows.js            # every contender, ratios
//   NODE_PATH=<dir with better-sqlite3> node_modules/.bin/node bench/rows.js
//
// Each measurement runs in a fresh child process so that peak RSS belongs to one
// contender alone; contenders alternate, and the median of the rounds is kept.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROWS = 100000;
const LOOKUPS = 500000;
const ROUNDS = Number(process.env.ROUNDS || 5);
const ALL_SQL = 'SELECT id, name, score, flag, note FROM items';
// Lookups run on an in-memory copy, so that file locking at the start of every
// read transaction does not hide the cost of the library itself.
const LOAD_SQL = (file) =>
  `ATTACH '${file}' AS src; CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, note TEXT);` +
  ' INSERT INTO items SELECT * FROM src.items; DETACH src';
const GET_SQL = 'SELECT id, name, score, flag, note FROM items WHERE id = ?';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function loadPeer(name) {
  try {
    return require(name);
  } catch {
    return null;
  }
}

// ---- contenders: open(file) -> { all(): Promise<rows>, get(id) -> row } ----

const contenders = {
  'tarnwick all': async (file) => {
    const { Database, Statement } = require('../lib/index.js');
    const db = await new Promise((resolve, reject) => {
      const d = new Database(file, (err) => (err ? reject(err) : resolve(d)));
    });
    const all = new Statement(db, ALL_SQL, undefined, true);
    return () => new Promise((resolve, reject) => all.all((err, rows) => (err ? reject(err) : resolve(rows))));
  },
  'tarnwick allSync': async (file) => {
    const { Database, Statement } = require('../lib/index.js');
    const db = await new Promise((resolve, reject) => {
      const d = new Database(file, (err) => (err ? reject(err) : resolve(d)));
    });
    const all = new Statement(db, ALL_SQL, undefined, true);
    return () => all.allSync();
  },
  'better-sqlite3 all': async (file) => {
    const Database = loadPeer('better-sqlite3');
    if (!Database) return null;
    const all = new Database(file).prepare(ALL_SQL);
    return () => all.all();
  },
  'node:sqlite all': async (file) => {
    const { DatabaseSync } = require('node:sqlite');
    const all = new DatabaseSync(file).prepare(ALL_SQL);
    return () => all.all();
  },
  'tarnwick getSync': async (file) => {
    const { Database, Statement } = require('../lib/index.js');
    const db = await new Promise((resolve, reject) => {
      const d = new Database(':memory:', (err) => (err ? reject(err) : resolve(d)));
    });
    await new Promise((resolve, reject) => db.exec(LOAD_SQL(file), (err) => (err ? reject(err) : resolve())));
    const get = new Statement(db, GET_SQL, undefined, true);
    return (id) => get.getSync(id);
  },
  'better-sqlite3 get': async (file) => {
    const Database = loadPeer('better-sqlite3');
    if (!Database) return null;
    const db = new Database(':memory:');
    db.exec(LOAD_SQL(file));
    const get = db.prepare(GET_SQL);
    return (id) => get.get(id);
  },
  'node:sqlite get': async (file) => {
    const { DatabaseSync } = require('node:sqlite');
    const db = new DatabaseSync(':memory:');
    db.exec(LOAD_SQL(file));
    const get = db.prepare(GET_SQL);
    return (id) => get.get(id);
  },
};

async function child(name, file) {
  const run = await contenders[name](file);
  if (!run) return { skipped: true };
  if (name.endsWith('get') || name.endsWith('getSync')) {
    for (let i = 1; i <= 10000; i++) run(i); // warm-up
    const start = process.hrtime.bigint();
    let checksum = 0;
    for (let i = 0; i < LOOKUPS; i++) checksum += run(((i * 7919) % ROWS) + 1).flag;
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    return { perSecond: LOOKUPS / seconds, checksum, maxRSS: process.resourceUsage().maxRSS };
  }
  const times = [];
  for (let round = 0; round < 7; round++) {
    const start = process.hrtime.bigint();
    const rows = await run();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
    if (rows.length !== ROWS) throw new Error(`${name}: ${rows.length} rows`);
  }
  const seconds = median(times.slice(1)); // the first round warms the page cache
  return { perSecond: ROWS / seconds, ms: seconds * 1000, maxRSS: process.resourceUsage().maxRSS };
}

function createFixture(file) {
  const { DatabaseSync } = require('node:sqlite');
  const db = new DatabaseSync(file);
  db.exec('CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, note TEXT)');
  const insert = db.prepare('INSERT INTO items VALUES (?, ?, ?, ?, ?)');
  db.exec('BEGIN');
  for (let i = 1; i <= ROWS; i++) {
    insert.run(i, `item number ${i}`, i * 0.37, i % 7, i % 3 === 0 ? null : `note ${i % 1000} for this row`);
  }
  db.exec('COMMIT');
  db.close();
}

async function main() {
  if (process.argv[2] === 'child') {
    process.stdout.write(JSON.stringify(await child(process.argv[3], process.argv[4])));
    return;
  }
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-')), 'rows.db');
  createFixture(file);
  const results = {};
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of Object.keys(contenders)) {
      const out = spawnSync(process.execPath, [__filename, 'child', name, file], { encoding: 'utf8', env: process.env });
      if (out.status !== 0) throw new Error(`${name} failed:\n${out.stderr}`);
      const result = JSON.parse(out.stdout);
      if (result.skipped) continue;
      (results[name] ||= []).push(result);
    }
  }
  fs.rmSync(path.dirname(file), { recursive: true, force: true });

  const summary = {};
  for (const [name, runs] of Object.entries(results)) {
    summary[name] = {
      perSecond: median(runs.map((r) => r.perSecond)),
      maxRSSMiB: median(runs.map((r) => r.maxRSS)) / 1024,
      ms: runs[0].ms !== undefined ? median(runs.map((r) => r.ms)) : undefined,
    };
  }
  console.log(`node ${process.version}, ${ROWS} rows x 5 columns, ${LOOKUPS} lookups, median of ${ROUNDS} processes`);
  for (const [name, s] of Object.entries(summary)) {
    const time = s.ms !== undefined ? `${s.ms.toFixed(1)} ms/all, ` : '';
    console.log(`${name.padEnd(20)} ${time}${Math.round(s.perSecond).toLocaleString('en')} /s, peak RSS ${s.maxRSSMiB.toFixed(1)} MiB`);
  }
  const peer = summary['better-sqlite3 all'] ? 'better-sqlite3' : 'node:sqlite';
  const ratio = (a, b) => (summary[a] && summary[b] ? (summary[a].perSecond / summary[b].perSecond).toFixed(2) : 'n/a');
  const rss = (a, b) => (summary[a] && summary[b] ? (summary[a].maxRSSMiB / summary[b].maxRSSMiB).toFixed(2) : 'n/a');
  console.log(`\nagainst ${peer}:`);
  console.log(`  async all  ${ratio('tarnwick all', `${peer} all`)}x rows/s (target >= 0.8), peak RSS ${rss('tarnwick all', `${peer} all`)}x (target <= 1.3)`);
  console.log(`  allSync    ${ratio('tarnwick allSync', `${peer} all`)}x rows/s (target >= 0.95), peak RSS ${rss('tarnwick allSync', `${peer} all`)}x`);
  console.log(`  getSync    ${ratio('tarnwick getSync', `${peer} get`)}x lookups/s (target >= 0.95)`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
