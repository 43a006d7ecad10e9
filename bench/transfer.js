#!/usr/bin/env node
'use strict';
// Backup, blob reads and serialization: tarnwick against the plain-C calls
// (bench/c/transfer.c) on the same files, with the same SQLite build.
//   node_modules/.bin/node --expose-gc bench/transfer.js [--reps N] [--mb SIZE]
// Builds the add-on's Release build first if it is missing, compiles the C side
// against build/cmake-release/libsqlite3.a (the SQLite the add-on links), makes a
// SIZE MB database (default 100) and a 64 MB blob in a temporary directory, then
// runs each workload REPS times (default 5) alternating C and JavaScript and prints
// the medians and the ratio JavaScript / C.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const OUT = path.join(ROOT, 'build', 'bench');
const C_BIN = path.join(OUT, 'transfer');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const REPS = option('--reps', 5);
const DB_MB = option('--mb', 100);
const BLOB_MB = 64;
const CHUNK = 1 << 20;
const BLOB_PASSES = 4;
const SERIALIZE_ITERATIONS = 3;

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 24, ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

function build() {
  if (!fs.existsSync(path.join(ROOT, 'build', 'Release', 'tarnwick.node'))) {
    run(process.execPath, [path.join(ROOT, 'scripts', 'build.js'), '--type', 'Release'], { stdio: 'inherit' });
  }
  const lib = path.join(ROOT, 'build', 'cmake-release', 'libsqlite3.a');
  const cache = fs.readFileSync(path.join(ROOT, 'build', 'cmake-release', 'CMakeCache.txt'), 'utf8');
  const amalgamation = /^SQLITE_AMALGAMATION_DIR:PATH=(.+)$/m.exec(cache)[1].trim();
  fs.mkdirSync(OUT, { recursive: true });
  run('cc', ['-O2', '-DNDEBUG', '-I', amalgamation, path.join(__dirname, 'c', 'transfer.c'), lib,
    '-lpthread', '-ldl', '-lm', '-o', C_BIN]);
}

const { Database, Backup, Blob } = require(path.join(ROOT, 'lib', 'index.js'));

const promise = (fn) => new Promise((resolve, reject) => fn((err, value) => (err ? reject(err) : resolve(value))));
const open = (file) => new Promise((resolve, reject) => {
  const db = new Database(file, (err) => (err ? reject(err) : resolve(db)));
});

async function makeFixtures(dir) {
  const source = path.join(dir, 'source.db');
  const db = await open(source);
  // 1 MB rows of random bytes: DB_MB of pages that do not compress away.
  await promise((cb) => db.exec(`CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${DB_MB})
    INSERT INTO t(b) SELECT randomblob(${CHUNK} - 64) FROM n;
    CREATE TABLE big(b BLOB); INSERT INTO big VALUES (randomblob(${BLOB_MB * CHUNK}))`, cb));
  await promise((cb) => db.close(cb));
  return { source };
}

function now() { return Number(process.hrtime.bigint()) / 1e6; }

const workloads = {
  async backup({ source, dir }) {
    const dest = path.join(dir, 'js-copy.db');
    fs.rmSync(dest, { force: true });
    const db = await open(source);
    const start = now();
    const backup = await new Promise((resolve, reject) => {
      const b = new Backup(db, dest, 'main', 'main', true, (err) => (err ? reject(err) : resolve(b)));
    });
    const done = await promise((cb) => backup.step(-1, cb));
    await new Promise((resolve) => backup.finish(resolve));
    const ms = now() - start;
    if (!done) throw new Error('backup did not complete');
    await promise((cb) => db.close(cb));
    return ms;
  },
  cBackup({ source, dir }) {
    const dest = path.join(dir, 'c-copy.db');
    fs.rmSync(dest, { force: true });
    return JSON.parse(run(C_BIN, ['backup', source, dest])).ms;
  },

  async blob({ source }) {
    const db = await open(source);
    const blob = await new Promise((resolve, reject) => {
      const b = new Blob(db, 'main', 'big', 'b', 1, true, (err) => (err ? reject(err) : resolve(b)));
    });
    const size = blob.size;
    const buf = Buffer.allocUnsafe(CHUNK);
    const start = now();
    for (let p = 0; p < BLOB_PASSES; p++) {
      for (let at = 0; at + CHUNK <= size; at += CHUNK) await promise((cb) => blob.read(buf, at, cb));
    }
    const ms = now() - start;
    await promise((cb) => blob.close(cb));
    await promise((cb) => db.close(cb));
    return ms;
  },
  cBlob({ source }) {
    return JSON.parse(run(C_BIN, ['blob', source, 'big', 'b', '1', String(CHUNK), String(BLOB_PASSES)])).ms;
  },

  async serialize({ source }) {
    const db = await open(source);
    let total = 0;
    for (let i = 0; i < SERIALIZE_ITERATIONS; i++) {
      const start = now();
      const bytes = await promise((cb) => db._serializeToBytes('main', cb));
      total += now() - start;
      if (bytes.length < DB_MB * CHUNK) throw new Error('short image');
      // Release the image before the next one (not timed; C frees inside its loop,
      // which is timed, so this slightly favours JavaScript).
      if (global.gc) global.gc();
    }
    await promise((cb) => db.close(cb));
    return total;
  },
  cSerialize({ source }) {
    return JSON.parse(run(C_BIN, ['serialize', source, String(SERIALIZE_ITERATIONS)])).ms;
  },
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  if (!global.gc) process.stderr.write('[bench] run with --expose-gc so images are released between serializations\n');
  build();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-transfer-'));
  try {
    const fixtures = { ...(await makeFixtures(dir)), dir };
    const rows = [
      ['backup of the database (step(-1))', 'backup', 'cBackup', `${DB_MB + BLOB_MB} MB`],
      [`blob reads, 1 MB chunks (${BLOB_PASSES} passes)`, 'blob', 'cBlob', `${BLOB_MB * BLOB_PASSES} MB`],
      [`serialize "main" (${SERIALIZE_ITERATIONS} times)`, 'serialize', 'cSerialize', `${(DB_MB + BLOB_MB) * SERIALIZE_ITERATIONS} MB`],
    ];
    // Warm the page cache once.
    await workloads.backup(fixtures);
    workloads.cBackup(fixtures);
    const lines = ['| workload | data | C median ms | tarnwick median ms | ratio |', '|---|---|---|---|---|'];
    for (const [label, js, c, data] of rows) {
      const jsTimes = [];
      const cTimes = [];
      for (let rep = 0; rep < REPS; rep++) {
        // Alternate which side goes first.
        if (rep % 2) {
          jsTimes.push(await workloads[js](fixtures));
          cTimes.push(workloads[c](fixtures));
        } else {
          cTimes.push(workloads[c](fixtures));
          jsTimes.push(await workloads[js](fixtures));
        }
      }
      const cMs = median(cTimes);
      const jsMs = median(jsTimes);
      lines.push(`| ${label} | ${data} | ${cMs.toFixed(1)} | ${jsMs.toFixed(1)} | ${(jsMs / cMs).toFixed(3)} |`);
    }
    process.stdout.write(`${lines.join('\n')}\n`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
