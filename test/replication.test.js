'use strict';
// The replication recipe of docs/replication.md, run as printed: its `file-replica`
// Litestream configuration replicates a WAL database while eight writers commit
// transfer transactions through tarnwick/promises, then `litestream restore` makes a
// copy that must hold every transaction the writers saw committed. Once after the
// writers finished, once after they were killed with SIGKILL in mid-run. Litestream
// is the pinned devDependency; without it these tests fail, they never skip.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { tempDir } = require('./helpers.js');
const { fencedBlocks } = require('./docs-examples.js');
const { open } = require('../lib/promises/index.js');

const ROOT = path.join(__dirname, '..');
const PROMISES = JSON.stringify(path.join(ROOT, 'lib', 'promises', 'index.js'));
const ACCOUNTS = 100;
const START_BALANCE = 1000;
const SLOW = Number(process.env.TARNWICK_TEST_SLOWDOWN) || 1;

function litestreamBinary() {
  let dir;
  try {
    dir = path.dirname(require.resolve('@flydotio/litestream-linux-x64/package.json', { paths: [ROOT] }));
  } catch {
    assert.fail('Litestream is missing: the devDependency @flydotio/litestream-linux-x64 is not installed (run `npm ci`)');
  }
  const binary = path.join(dir, 'litestream');
  const version = spawnSync(binary, ['version'], { encoding: 'utf8' });
  assert.equal(version.error, undefined, `${binary} does not run: ${version.error}`);
  assert.equal(version.stdout.trim(), 'v0.3.13');
  return binary;
}

// The configuration the page shows for a file replica.
function documentedConfig() {
  const text = fs.readFileSync(path.join(ROOT, 'docs', 'replication.md'), 'utf8');
  const blocks = fencedBlocks(text).filter((b) => b.lang === 'yaml' && b.words.includes('file-replica'));
  assert.equal(blocks.length, 1, 'docs/replication.md has one ```yaml file-replica block');
  return blocks[0].code;
}

// Each writer moves money between accounts in a transaction that also appends to
// the ledger, and records the ledger id only once the commit has been answered.
const WRITER = `
const fs = require('node:fs');
const { open } = require(${PROMISES});
const [file, acks, ms] = process.argv.slice(1);
(async () => {
  const db = await open(file, { wal: true, busyTimeout: 5000 });
  const ack = fs.openSync(acks, 'a');
  const end = Date.now() + Number(ms);
  await Promise.all(Array.from({ length: 8 }, (_, worker) => (async () => {
    while (Date.now() < end) {
      const src = Math.floor(Math.random() * ${ACCOUNTS});
      const dst = Math.floor(Math.random() * ${ACCOUNTS});
      const amount = 1 + Math.floor(Math.random() * 10);
      const id = await db.transaction(async (tx) => {
        await tx.run('UPDATE accounts SET balance = balance - ? WHERE id = ?', [amount, src]);
        await tx.run('UPDATE accounts SET balance = balance + ? WHERE id = ?', [amount, dst]);
        return (await tx.run('INSERT INTO ledger (worker, src, dst, amount) VALUES (?, ?, ?, ?)', [worker, src, dst, amount])).lastInsertRowid;
      });
      fs.writeSync(ack, id + '\\n');
    }
  })()));
  await db.close();
})().catch((e) => { console.error(e); process.exit(1); });
`;

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve([child.exitCode, child.signalCode]);
    else child.once('exit', (code, signal) => resolve([code, signal]));
  });
}

async function until(ready, what, ms) {
  const deadline = Date.now() + ms * SLOW;
  while (!ready()) {
    if (Date.now() > deadline) assert.fail(`timed out after ${ms * SLOW} ms waiting for ${what}`);
    await sleep(20);
  }
}

// A primary database with its accounts, Litestream replicating it with the
// documented configuration, and the writer's files.
async function setUp(t) {
  const binary = litestreamBinary();
  const appDir = tempDir(t);
  const file = path.join(appDir, 'app.db');
  const db = await open(file, { wal: true });
  await db.exec(`CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance INTEGER NOT NULL);
    CREATE TABLE ledger (id INTEGER PRIMARY KEY, worker INTEGER, src INTEGER, dst INTEGER, amount INTEGER);
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS - 1})
    INSERT INTO accounts SELECT i, ${START_BALANCE} FROM n`);
  await db.close();
  const config = path.join(appDir, 'litestream.yml');
  fs.writeFileSync(config, documentedConfig());
  const env = { ...process.env, APP_DIR: appDir };
  let log = '';
  let logged = Date.now();
  const litestream = spawn(binary, ['replicate', '-config', config], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  litestream.stdout.on('data', (chunk) => { log += chunk; logged = Date.now(); });
  litestream.stderr.on('data', (chunk) => { log += chunk; logged = Date.now(); });
  t.after(() => litestream.kill('SIGKILL'));
  await until(() => /msg="sync: new generation"/.test(log) || litestream.exitCode !== null, 'Litestream to start', 10000);
  assert.equal(litestream.exitCode, null, `Litestream stopped:\n${log}`);

  const acks = path.join(appDir, 'acks');
  fs.writeFileSync(acks, '');
  const startWriters = (ms) => {
    const child = spawn(process.execPath, ['-e', WRITER, file, acks, String(ms)], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    t.after(() => child.kill('SIGKILL'));
    return { child, stderr: () => stderr };
  };
  const acknowledged = () => fs.readFileSync(acks, 'utf8').split('\n').filter(Boolean).map(Number);

  // SIGINT: Litestream copies what it has not yet copied, then exits (v0.3.13 then
  // reports a cancelled checkpoint and exits with 1), and the documented restore runs.
  // `quiet`: the signal waits until Litestream has been quiet for longer than its
  // sync interval (1 s), for writers that ended cleanly: v0.3.13 may panic
  // ("generation name required") when the signal lands while it writes a WAL
  // segment, a fault of its own shutdown. Not after a SIGKILL of the writers: given
  // that time, Litestream may also copy a commit frame the killed writer wrote but
  // never indexed, which the primary then does not have.
  const stopAndRestore = async ({ quiet = false } = {}) => {
    if (quiet) await until(() => Date.now() - logged > 1500, 'Litestream to finish copying', 30000);
    litestream.kill('SIGINT');
    await exited(litestream);
    assert.match(log, /msg="litestream shut down"/, log);
    const restored = path.join(tempDir(t), 'restored.db');
    const r = spawnSync(binary, ['restore', '-config', config, '-o', restored, file], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, `litestream restore failed:\n${r.stdout}${r.stderr}\n--- replicate:\n${log}`);
    return restored;
  };
  return { file, startWriters, acknowledged, stopAndRestore };
}

async function state(file) {
  const db = await open(file, { readOnly: true });
  try {
    return {
      integrity: (await db.get('PRAGMA integrity_check')).integrity_check,
      ledger: await db.get('SELECT count(*) AS count, max(id) AS last, total(amount) AS moved FROM ledger'),
      balance: (await db.get('SELECT sum(balance) AS b FROM accounts')).b,
      ids: new Set((await db.all('SELECT id FROM ledger', [], { rowMode: 'array' })).map(([id]) => id)),
    };
  } finally {
    await db.close();
  }
}

function assertComplete(restored, primary, acknowledged) {
  assert.equal(restored.integrity, 'ok');
  assert.equal(restored.balance, ACCOUNTS * START_BALANCE, 'the transfers add up');
  assert.deepEqual(restored.ledger, primary.ledger, 'the restore has every committed transaction');
  assert.equal(restored.ledger.count, restored.ledger.last, 'ledger ids without a gap');
  const lost = acknowledged.filter((id) => !restored.ids.has(id));
  assert.deepEqual(lost, [], 'acknowledged transactions missing from the restore');
}

test('concurrent transactions replicated by Litestream are all in the restore', async (t) => {
  const { file, startWriters, acknowledged, stopAndRestore } = await setUp(t);
  const writers = startWriters(2000);
  const [code, signal] = await exited(writers.child);
  assert.deepEqual([code, signal], [0, null], writers.stderr());
  const restored = await state(await stopAndRestore({ quiet: true }));
  const primary = await state(file);
  assert.equal(primary.integrity, 'ok');
  const acks = acknowledged();
  assert.ok(acks.length > 100, `only ${acks.length} transactions in 2 s`);
  assert.equal(acks.length, primary.ledger.count);
  assertComplete(restored, primary, acks);
});

test('after a SIGKILL of the writers in mid-run, nothing they saw committed is lost', async (t) => {
  const { file, startWriters, acknowledged, stopAndRestore } = await setUp(t);
  const writers = startWriters(60000);
  await until(() => acknowledged().length >= 500 || writers.child.exitCode !== null, '500 commits', 30000);
  writers.child.kill('SIGKILL');
  assert.deepEqual(await exited(writers.child), [null, 'SIGKILL'], writers.stderr());
  const acks = acknowledged();
  // Litestream, still running, copies the rest of the WAL the killed process left.
  const restored = await state(await stopAndRestore());
  const primary = await state(file);
  assert.equal(primary.integrity, 'ok');
  assert.ok(primary.ledger.count >= acks.length);
  assertComplete(restored, primary, acks);
});
