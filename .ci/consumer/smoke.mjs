// Run by .ci/run in a project that installed the packed tarball, under the arm64
// Node.js in emulation: a few hundred calls through both APIs on a WAL file, each
// answer checked. Prints the binary it loaded and "N passed, 0 failed".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import tarnwick from 'tarnwick';
import { open } from 'tarnwick/promises';

const require = createRequire(import.meta.url);
// The loader module the package's entry used (not an export of the package).
const { loaded } = require(path.join(path.dirname(require.resolve('tarnwick')), 'binding.js'));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-smoke-'));
let calls = 0;
const count = (value) => { calls++; return value; };
const checks = [];
const check = (name, fn) => checks.push([name, fn]);

check('callback API: statements on a file in WAL mode', () => new Promise((resolve, reject) => {
  const db = new tarnwick.Database(path.join(dir, 'callback.db'), (err) => {
    if (err) return reject(err);
    db.exec('PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, big INTEGER)', (err) => {
      if (err) return reject(err);
      const insert = new tarnwick.Statement(db, 'INSERT INTO t (v, big) VALUES (?, ?)');
      let left = 100;
      for (let i = 0; i < 100; i++) {
        insert.run(`row ${i}`, 2 ** 40 + i, function (err) {
          count();
          if (err) return reject(err);
          if (--left > 0) return;
          insert.finalize();
          const query = new tarnwick.Statement(db, 'SELECT count(*) AS n, sum(big) AS s, max(id) AS m FROM t');
          query.get((err, row) => {
            count();
            if (err) return reject(err);
            try {
              assert.deepEqual(row, { n: 100, s: 100 * 2 ** 40 + 4950, m: 100 });
            } catch (e) { return reject(e); }
            query.finalize(() => db.close((err) => (err ? reject(err) : resolve())));
          });
        });
      }
    });
  });
}));

check('promise API: transactions, iteration, functions, errors, images', async () => {
  const db = count(await open(path.join(dir, 'promises.db')));
  await count(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE k (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n REAL)"));
  for (let batch = 0; batch < 5; batch++) {
    await db.transaction(async (tx) => {
      for (let i = 0; i < 20; i++) count(await tx.run('INSERT INTO k (name, n) VALUES (?, ?)', [`k${batch}-${i}`, batch + i / 10]));
    });
  }
  assert.equal(count(await db.get('SELECT count(*) AS c FROM k')).c, 100);
  const rolled = await db.transaction(async (tx) => {
    await tx.run("INSERT INTO k (name) VALUES ('gone')");
    throw new Error('roll back');
  }).catch((e) => e);
  assert.equal(rolled.message, 'roll back');
  assert.equal(count(await db.get("SELECT count(*) AS c FROM k WHERE name = 'gone'")).c, 0);
  const failure = await db.run('INSERT INTO k (name) VALUES (NULL)').catch((e) => e);
  assert.equal(failure.code, 'SQLITE_CONSTRAINT_NOTNULL');
  db.function('twice', { deterministic: true }, (x) => x * 2);
  db.aggregate('product', { start: 1, step: (acc, x) => acc * x });
  assert.deepEqual(count(await db.get('SELECT twice(21) AS a, product(id) AS p FROM k WHERE id <= 5')), { a: 42, p: 120 });
  let seen = 0;
  for await (const row of db.iterate('SELECT id, name FROM k ORDER BY id')) { seen++; count(row); }
  assert.equal(seen, 100);
  const stmt = count(await db.prepare('SELECT name FROM k WHERE id = ?'));
  for (let id = 1; id <= 50; id++) assert.equal(count(await stmt.get([id])).name, `k${Math.floor((id - 1) / 20)}-${(id - 1) % 20}`);
  stmt.finalize();
  const bytes = count(await db.serializeToBytes());
  const copy = count(await open(':memory:'));
  await count(copy.deserialize(bytes));
  assert.equal(count(await copy.get('SELECT count(*) AS c FROM k')).c, 100);
  await copy.close();
  const { logFrames } = count(await db.checkpoint('truncate'));
  assert.equal(logFrames, 0);
  const aborted = await db.all('SELECT * FROM k', [], { signal: AbortSignal.abort() }).catch((e) => e);
  assert.equal(aborted.code, 'ABORT_ERR');
  const integrity = count(await db.get('PRAGMA integrity_check'));
  assert.equal(integrity.integrity_check, 'ok');
  await db.close();
});

check('promise API: 8 writers and a read pool at once', async () => {
  const file = path.join(dir, 'pool.db');
  const db = await open(file, { readers: 2 });
  await db.exec('PRAGMA journal_mode = WAL; CREATE TABLE w (writer INTEGER, i INTEGER)');
  await Promise.all(Array.from({ length: 8 }, (_, writer) => (async () => {
    for (let i = 0; i < 10; i++) {
      count(await db.run('INSERT INTO w VALUES (?, ?)', [writer, i]));
      count(await db.get('SELECT count(*) AS c FROM w'));
    }
  })()));
  assert.equal(count(await db.get('SELECT count(*) AS c, sum(i) AS s FROM w')).c, 80);
  await db.close();
});

let passed = 0;
let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    passed++;
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}
fs.rmSync(dir, { recursive: true, force: true });
console.log(`smoke: ${calls} calls under Node.js ${process.version} on ${process.arch}, ${loaded.kind} ${path.relative(process.cwd(), loaded.file)}`);
console.log(`${passed} passed, ${failed} failed`);
if (failed > 0) process.exitCode = 1;
