'use strict';
// Faults: a write lock held by another process (with and without busyTimeout), a
// full disk (a small tmpfs, else RLIMIT_FSIZE), a read-only file, a file deleted
// under an open connection, out-of-memory through RLIMIT_AS, and interrupts and
// cancellation at random moments. Each must report SQLite's error to the callback
// of the operation that met it, leave the connection usable, and keep what was
// committed. Scenarios that change process limits run in a child (--scenario).

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  LIB, SLOW, SANITIZED, parseArgs, prng, say, tempDir, removeDir, call, openDb, runChild, crashed, tail, Checks, sleep, withTimeout,
} = require('./common.js');

const args = parseArgs();
const tarnwick = require(LIB);

function all(db, sql, ...params) {
  return new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, sql);
    s.all(...params, (err, rows) => s.finalize(() => (err ? reject(err) : resolve(rows))));
  });
}
const scalar = async (db, sql) => Object.values((await all(db, sql))[0])[0];
const codeOf = (p) => p.then(() => 'ok', (err) => err.code || err.message);

// ---------------------------------------------------------------- busy

// The other process: takes the write lock, reports LOCKED, commits on a line on stdin.
const HOLDER = `
const t = require(${JSON.stringify(LIB)});
const db = new t.Database(process.argv[1]);
db.exec('BEGIN IMMEDIATE; INSERT INTO r VALUES (NULL, ' + "'holder'" + ')', (err) => {
  if (err) { console.log('ERR ' + err.code); process.exit(1); }
  console.log('LOCKED');
  process.stdin.once('data', () => db.exec('COMMIT', (e) => { console.log(e ? 'ERR ' + e.code : 'COMMITTED'); db.close(); process.stdin.destroy(); }));
});`;

async function busy(dir, checks, figures, rounds) {
  for (const journal of ['wal', 'delete']) {
    const file = path.join(dir, `busy-${journal}.db`);
    const db = await openDb(file);
    await call(db, 'exec', `PRAGMA journal_mode = ${journal}; CREATE TABLE r(id INTEGER PRIMARY KEY, who)`);
    const insert = await new Promise((resolve, reject) => {
      const s = new tarnwick.Statement(db, 'INSERT INTO r(who) VALUES (?)', (err) => (err ? reject(err) : resolve(s)));
    });
    let ours = 0;
    let holders = 0;
    for (let i = 0; i < rounds; i++) {
      let release;
      const locked = new Promise((resolve) => { release = resolve; });
      const child = runChild(['-e', HOLDER, file], {
        keepStdin: true,
        timeoutMs: 30000 * SLOW,
        onStdout(chunk, c) {
          if (chunk.includes('LOCKED')) release(c);
        },
      });
      const holder = await withTimeout(locked, 20000 * SLOW, 'lock holder');
      // Without a timeout: BUSY at once, to this operation's callback.
      db.configure('busyTimeout', 0);
      const started = Date.now();
      const r1 = await codeOf(call(insert, 'run', 'ours'));
      figures.faultsInjected++;
      checks.check(/^SQLITE_BUSY/.test(r1), `busy/${journal}: insert under a foreign write lock without busyTimeout gave ${r1}`);
      checks.check(Date.now() - started < 900 * SLOW, `busy/${journal}: busyTimeout 0 still waited ${Date.now() - started} ms`);
      const r2 = await codeOf(call(db, 'exec', 'BEGIN IMMEDIATE'));
      checks.check(/^SQLITE_BUSY/.test(r2), `busy/${journal}: BEGIN IMMEDIATE under a foreign write lock gave ${r2}`);
      // Still usable: reads work (WAL), and a failed statement holds nothing.
      if (journal === 'wal') checks.check(typeof (await scalar(db, 'SELECT count(*) FROM r')) === 'number', `busy/${journal}: read failed`);
      // With a timeout: waits, and succeeds once the holder commits.
      db.configure('busyTimeout', 10000 * SLOW);
      const pending = codeOf(call(insert, 'run', 'ours'));
      await sleep(100);
      holder.stdin.write('go\n');
      const r3 = await pending;
      checks.check(r3 === 'ok', `busy/${journal}: insert with busyTimeout, lock released meanwhile, gave ${r3}`);
      if (r3 === 'ok') ours++;
      const c = await child;
      checks.check(c.code === 0 && c.stdout.includes('COMMITTED'), `busy/${journal}: holder did not commit (${c.code}) ${tail(c.stdout + c.stderr, 5)}`);
      if (c.stdout.includes('COMMITTED')) holders++;
      // A transaction right after the failures commits (nothing left active).
      const r4 = await codeOf(call(db, 'exec', "BEGIN; INSERT INTO r(who) VALUES ('ours'); COMMIT"));
      checks.check(r4 === 'ok', `busy/${journal}: transaction after the busy failures gave ${r4}`);
      if (r4 === 'ok') ours++;
      else await codeOf(call(db, 'exec', 'ROLLBACK'));
    }
    const counts = await all(db, "SELECT sum(who = 'ours') AS ours, sum(who = 'holder') AS holders FROM r");
    checks.check(counts[0].ours === ours && counts[0].holders === holders, `busy/${journal}: rows ${JSON.stringify(counts[0])}, committed ours ${ours}, holders ${holders}`);
    await call(insert, 'finalize');
    await call(db, 'close');
  }
}

// ---------------------------------------------------------------- full disk

// In a child whose disk (tmpfs) or file size limit (RLIMIT_FSIZE) is small: write
// until SQLite reports the disk full; then the connection must still read, roll
// back and, once space is freed, write again; every committed row must be there.
async function scenarioFull() {
  const out = {};
  for (const journal of ['wal', 'delete']) {
    const file = path.join(args.dir, `full-${journal}.db`);
    const filler = path.join(args.dir, `filler-${journal}`);
    const db = await openDb(file);
    await call(db, 'exec', `PRAGMA journal_mode = ${journal}; CREATE TABLE f(id INTEGER PRIMARY KEY, v BLOB)`);
    let committed = 0;
    let error = null;
    for (let i = 0; i < 10000 && !error; i++) {
      try {
        await call(db, 'exec', 'BEGIN; INSERT INTO f(v) VALUES (randomblob(4000)); INSERT INTO f(v) VALUES (randomblob(4000)); COMMIT');
        committed += 2;
      } catch (err) {
        error = err.code;
        await call(db, 'exec', 'ROLLBACK').catch(() => {});
      }
    }
    const rows = await scalar(db, 'SELECT count(*) FROM f');
    // Free space: a file the parent made, or rows of our own.
    let again = 'not tried';
    if (fs.existsSync(filler)) fs.rmSync(filler);
    await call(db, 'exec', 'DELETE FROM f WHERE id % 2 = 0').catch(() => {});
    again = await codeOf(call(db, 'exec', 'INSERT INTO f(v) VALUES (randomblob(100))'));
    const integrity = await scalar(db, 'PRAGMA integrity_check').catch((e) => e.code);
    const closed = await codeOf(call(db, 'close'));
    out[journal] = { committed, error, rows, again, integrity, closed };
    for (const f of [file, `${file}-wal`, `${file}-shm`, `${file}-journal`]) fs.rmSync(f, { force: true });
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

async function fullDisk(dir, checks, figures) {
  const mnt = path.join(dir, 'tmpfs');
  fs.mkdirSync(mnt);
  let how = 'tmpfs';
  let r;
  const script = [__filename, '--scenario', 'full', '--dir', mnt];
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tarnwick-stress', mnt], { stdio: 'ignore' }).status === 0) {
    try {
      fs.writeFileSync(path.join(mnt, 'filler-wal'), Buffer.alloc(200000));
      fs.writeFileSync(path.join(mnt, 'filler-delete'), Buffer.alloc(200000));
      r = await runChild(script, { timeoutMs: 120000 * SLOW });
    } finally {
      spawnSync('umount', ['-l', mnt], { stdio: 'ignore' });
    }
  } else {
    // SIGXFSZ ignored (inherited through exec), so writes past the limit fail with EFBIG.
    how = 'RLIMIT_FSIZE';
    r = await runChild(['-c', `trap '' XFSZ; ulimit -f 2048; exec "$0" "$@"`, process.execPath, ...script], { command: 'sh', timeoutMs: 120000 * SLOW });
  }
  checks.check(r.code === 0, `full disk (${how}): child ended with ${r.signal || r.code}${crashed(r) ? ' (crash)' : ''}`, tail(r.stderr));
  if (r.code !== 0) return;
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  for (const [journal, o] of Object.entries(out)) {
    figures.faultsInjected++;
    checks.check(/^SQLITE_(FULL|IOERR)/.test(o.error || ''), `full disk (${how}) ${journal}: writes ended with ${o.error}, expected SQLITE_FULL`);
    checks.check(o.rows === o.committed, `full disk (${how}) ${journal}: ${o.rows} rows, ${o.committed} committed`);
    checks.check(o.again === 'ok' && o.integrity === 'ok' && o.closed === 'ok', `full disk (${how}) ${journal}: after freeing space: write ${o.again}, integrity ${o.integrity}, close ${o.closed}`);
  }
  say(`full disk via ${how}: ${JSON.stringify(out)}`);
}

// ---------------------------------------------------------------- read-only file

async function scenarioReadOnly() {
  const out = {};
  const db = await openDb(args.file);
  out.read = await scalar(db, 'SELECT count(*) FROM t').catch((e) => e.code);
  out.write = await codeOf(call(db, 'exec', 'INSERT INTO t VALUES (99)'));
  out.stmt = await codeOf(new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, 'UPDATE t SET x = x + 1');
    s.run((err) => s.finalize(() => (err ? reject(err) : resolve())));
  }));
  out.readAfter = await scalar(db, 'SELECT count(*) FROM t').catch((e) => e.code);
  out.closed = await codeOf(call(db, 'close'));
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

async function readOnly(dir, checks, figures) {
  const sub = path.join(dir, 'ro');
  fs.mkdirSync(sub);
  for (let d = sub; d.startsWith(path.dirname(path.dirname(dir))) && d !== '/tmp' && d !== '/'; d = path.dirname(d)) fs.chmodSync(d, 0o755);
  const file = path.join(sub, 'ro.db');
  const db = await openDb(file);
  await call(db, 'exec', 'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)');
  await call(db, 'close');
  fs.chmodSync(file, 0o444);
  // root may write any file: the child gives up root first.
  const asRoot = process.getuid && process.getuid() === 0;
  const r = await runChild([__filename, '--scenario', 'readonly', '--file', file], {
    timeoutMs: 60000 * SLOW,
    spawnOptions: asRoot ? { uid: 65534, gid: 65534, cwd: '/' } : {},
  });
  checks.check(r.code === 0, `read-only file: child ended with ${r.signal || r.code}`, tail(r.stderr));
  if (r.code !== 0) return;
  const o = JSON.parse(r.stdout.trim().split('\n').pop());
  figures.faultsInjected += 2;
  checks.check(o.read === 3 && o.readAfter === 3, `read-only file: reads gave ${o.read}, ${o.readAfter}`);
  checks.check(/^SQLITE_READONLY/.test(o.write) && /^SQLITE_READONLY/.test(o.stmt), `read-only file: writes gave ${o.write}, ${o.stmt}`);
  checks.check(o.closed === 'ok', `read-only file: close gave ${o.closed}`);
}

// ---------------------------------------------------------------- deleted file

async function deleted(dir, checks, figures) {
  for (const journal of ['delete', 'wal']) {
    const file = path.join(dir, `gone-${journal}.db`);
    const db = await openDb(file);
    await call(db, 'exec', `PRAGMA journal_mode = ${journal}; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)`);
    for (const f of [file, `${file}-wal`, `${file}-shm`]) fs.rmSync(f, { force: true });
    figures.faultsInjected++;
    const write = await codeOf(call(db, 'exec', 'INSERT INTO t VALUES (3)'));
    // A rollback journal notices the move; WAL writes go on into the unlinked file.
    if (journal === 'delete') checks.check(/^SQLITE_READONLY_DBMOVED/.test(write), `deleted file (${journal}): write gave ${write}`);
    else checks.check(write === 'ok' || /^SQLITE_/.test(write), `deleted file (${journal}): write gave ${write}`);
    const read = await scalar(db, 'SELECT count(*) FROM t').catch((e) => e.code);
    checks.check(read === (write === 'ok' ? 3 : 2), `deleted file (${journal}): read gave ${read} after write ${write}`);
    const closed = await codeOf(call(db, 'close'));
    checks.check(closed === 'ok', `deleted file (${journal}): close gave ${closed}`);
  }
}

// ---------------------------------------------------------------- out of memory

async function scenarioOom() {
  const db = await openDb(path.join(args.dir, 'oom.db'));
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t(v) VALUES (1)');
  // Ready: the parent now lowers RLIMIT_AS to a little above what is mapped.
  fs.writeSync(1, 'READY\n');
  await new Promise((resolve) => process.stdin.once('data', resolve));
  const out = {};
  out.big = await codeOf(all(db, 'SELECT length(randomblob(900000000)) AS n'));
  out.concat = await codeOf(all(db, 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 600) SELECT length(group_concat(randomblob(1000000))) FROM c'));
  out.sort = await codeOf(all(db, 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000) SELECT n FROM c ORDER BY randomblob(300000)'));
  out.after = await codeOf(call(db, 'exec', "BEGIN; INSERT INTO t(v) VALUES ('after'); COMMIT"));
  out.rows = await scalar(db, 'SELECT count(*) FROM t').catch((e) => e.code);
  out.closed = await codeOf(call(db, 'close'));
  fs.writeSync(1, `${JSON.stringify(out)}\n`);
  process.stdin.destroy();
}

function vmSize(pid) {
  const m = /VmSize:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

async function oom(dir, checks, figures) {
  const env = SANITIZED ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:allocator_may_return_null=1` } : {};
  let limited = 'not set';
  const r = await runChild(['--max-old-space-size=64', __filename, '--scenario', 'oom', '--dir', dir], {
    env,
    keepStdin: true,
    timeoutMs: 120000 * SLOW,
    onStdout(chunk, child) {
      if (chunk.includes('READY')) {
        const limit = vmSize(child.pid) + 256 * 1024 * 1024;
        const p = spawnSync('prlimit', ['--pid', String(child.pid), `--as=${limit}:${limit}`], { encoding: 'utf8' });
        limited = p.status === 0 ? `${Math.round(limit / 1048576)} MB` : `prlimit failed: ${p.stderr}`;
        child.stdin.write('go\n');
      }
    },
  });
  checks.check(r.code === 0, `out of memory (RLIMIT_AS ${limited}): child ended with ${r.signal || r.code}${crashed(r) ? ' (crash)' : ''}`, tail(r.stderr));
  if (r.code !== 0) return;
  const o = JSON.parse(r.stdout.trim().split('\n').pop());
  figures.faultsInjected += 3;
  const failedCleanly = (c) => /^SQLITE_(NOMEM|TOOBIG|FULL)/.test(c);
  checks.check(failedCleanly(o.big) && failedCleanly(o.concat), `out of memory: big allocations gave ${o.big}, ${o.concat}`);
  checks.check(o.sort === 'ok' || failedCleanly(o.sort), `out of memory: large sort gave ${o.sort}`);
  checks.check(o.after === 'ok' && o.rows === 2 && o.closed === 'ok', `out of memory: afterwards write ${o.after}, rows ${o.rows}, close ${o.closed}`);
  say(`out of memory (RLIMIT_AS ${limited}): ${JSON.stringify(o)}`);
}

// ---------------------------------------------------------------- interrupts

const LONG = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) AS n FROM c';

async function interrupts(dir, checks, figures, rounds, rng) {
  const db = await openDb(path.join(dir, 'intr.db'));
  await call(db, 'exec', 'PRAGMA journal_mode = wal; CREATE TABLE w(id INTEGER PRIMARY KEY, batch INTEGER)');
  const token = new Int32Array(new SharedArrayBuffer(4));
  const committed = new Set();
  let interrupted = 0;
  let completed = 0;
  for (let i = 0; i < rounds; i++) {
    const useToken = rng.chance(0.4);
    db.progress(useToken ? token : null);
    await call(db, 'wait');
    const kind = rng.int(4);
    let op;
    if (kind === 0) op = all(db, LONG);
    else if (kind === 1) op = call(db, 'exec', LONG);
    else if (kind === 2) {
      // A write transaction with a slow part: interrupted, it is rolled back.
      op = call(db, 'exec', `BEGIN; INSERT INTO w(batch) VALUES (${i}); INSERT INTO w(batch) SELECT ${i} FROM (${LONG.replace('count(*) AS n', 'x')}) LIMIT 1000 OFFSET 200000; COMMIT`)
        .then(() => committed.add(i), async (err) => {
          await codeOf(call(db, 'exec', 'ROLLBACK'));
          throw err;
        });
    } else {
      op = new Promise((resolve, reject) => {
        // An interrupt may land in the preparation: each's completion reports it.
        const s = new tarnwick.Statement(db, LONG.replace('count(*) AS n', 'x'), () => {});
        s.each(() => {}, (err) => s.finalize(() => (err ? reject(err) : resolve())));
      });
    }
    const delay = rng.int(rng.pick([5, 40, 400]));
    const timer = setTimeout(() => {
      figures.faultsInjected++;
      if (useToken) Atomics.store(token, 0, 1);
      else {
        try {
          db.interrupt();
        } catch { /* not open */ }
      }
    }, delay);
    const outcome = await withTimeout(codeOf(op), 60000 * SLOW, `interrupt round ${i}`).catch((e) => e.message);
    clearTimeout(timer);
    Atomics.store(token, 0, 0);
    if (outcome === 'ok') completed++;
    else if (outcome === 'SQLITE_INTERRUPT') interrupted++;
    else checks.fail(`interrupt round ${i} (${useToken ? 'token' : 'interrupt()'}, kind ${kind}): ${outcome}`);
  }
  db.progress(null);
  const rows = await all(db, 'SELECT batch, count(*) AS n FROM w GROUP BY batch');
  const batches = new Set(rows.map((r) => r.batch));
  const lost = [...committed].filter((b) => !batches.has(b));
  const extra = [...batches].filter((b) => !committed.has(b));
  checks.check(lost.length === 0 && extra.length === 0, `interrupts: committed batches lost ${lost}, uncommitted present ${extra}`);
  checks.check(rows.every((r) => r.n === 1001), `interrupts: partial batches ${JSON.stringify(rows.filter((r) => r.n !== 1001))}`);
  checks.check((await scalar(db, 'PRAGMA integrity_check')) === 'ok', 'interrupts: integrity_check');
  await call(db, 'close');
  say(`interrupts: ${rounds} rounds, ${interrupted} interrupted, ${completed} completed, ${committed.size} transactions committed`);
}

// ---------------------------------------------------------------- main

async function main() {
  if (args.scenario === 'full') return scenarioFull();
  if (args.scenario === 'readonly') return scenarioReadOnly();
  if (args.scenario === 'oom') return scenarioOom();
  const checks = new Checks('faults');
  const rng = prng(Number(args.seed || 1));
  const budget = Number(args.budget || 30000);
  const until = Date.now() + budget;
  const dir = tempDir('faults');
  const figures = { faultsInjected: 0, cycles: 0 };
  const timings = {};
  const timed = async (name, fn) => {
    const t0 = Date.now();
    await fn();
    timings[name] = +((Date.now() - t0) / 1000).toFixed(1);
  };
  try {
    // Long mode repeats the whole set until the budget is spent.
    do {
      const d = path.join(dir, `cycle-${figures.cycles}`);
      fs.mkdirSync(d);
      await timed('busy', () => busy(d, checks, figures, args.long ? 5 : 2));
      await timed('full disk', () => fullDisk(d, checks, figures));
      await timed('read-only', () => readOnly(d, checks, figures));
      await timed('deleted', () => deleted(d, checks, figures));
      await timed('oom', () => oom(d, checks, figures));
      await timed('interrupts', () => interrupts(d, checks, figures, args.long ? 100 : 30, rng));
      figures.cycles++;
      removeDir(d);
    } while (args.long && Date.now() < until && checks.failures.length === 0);
  } finally {
    removeDir(dir);
  }
  say(`faults: seconds per scenario (last cycle) ${JSON.stringify(timings)}`);
  checks.exit(figures);
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
