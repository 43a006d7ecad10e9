'use strict';
// Load: 8 connections on one WAL file with mixed work (transactions through exec
// and through statements, reads, each, user functions, hooks, a session whose
// changesets are applied to a mirror, blobs, backups, checkpoints). Afterwards:
// every callback was called exactly once, integrity_check is ok, and the ledger
// holds exactly the transactions reported committed.
// Then, each in a child process of its own: close with everything in flight,
// Workers terminated mid-query, mid-user-function, mid-apply and mid-backup, and
// process.exit() with work in flight; each must end within its bound and leave a
// sound file.

const fs = require('node:fs');
const path = require('node:path');
const {
  LIB, SLOW, parseArgs, prng, say, tempDir, removeDir, call, openDb, runChild, crashed, keepLog, dropLog, Checks, sleep,
} = require('./common.js');

const args = parseArgs();

// Exactly-once bookkeeping for the callbacks of one scenario.
function tracker() {
  const t = { issued: 0, answered: 0, twice: [], open: new Map() };
  let next = 0;
  t.cb = (label, body) => {
    const id = next++;
    t.issued++;
    t.open.set(id, label);
    let calls = 0;
    return function (...a) {
      if (++calls > 1) {
        t.twice.push(label);
        return undefined;
      }
      t.answered++;
      t.open.delete(id);
      return body ? body.apply(this, a) : undefined;
    };
  };
  t.lost = () => [...t.open.values()];
  return t;
}

// ---------------------------------------------------------------- the load

async function load(checks, figures) {
  const tarnwick = require(LIB);
  const rng = prng(Number(args.seed || 1));
  const dir = tempDir('load');
  const file = path.join(dir, 'load.db');
  const budget = Number(args.budget || 20000);
  const seconds = Math.max(5000, budget * 0.6);
  const until = Date.now() + seconds;
  const t = tracker();
  const committed = new Set();
  const stats = { transactions: 0, committed: 0, busy: 0, otherErrors: 0, reads: 0, rowsStreamed: 0, functionCalls: 0, changes: 0, blobChecks: 0, backups: 0, applies: 0, checkpoints: 0 };
  const unexpected = [];
  const note = (what, err) => {
    if (err && /BUSY|LOCKED/.test(err.code)) stats.busy++;
    else if (err) {
      stats.otherErrors++;
      if (unexpected.length < 20) unexpected.push(`${what}: ${err.code || ''} ${err.message}`);
    }
  };
  const p = (target, method, ...a) => new Promise((resolve) => target[method](...a, t.cb(`${method}`, (err, ...r) => resolve([err, ...r]))));

  const setup = await openDb(file);
  await call(setup, 'exec', 'PRAGMA journal_mode = wal;' +
    'CREATE TABLE ledger(conn INTEGER, seq INTEGER, v BLOB, PRIMARY KEY (conn, seq));' +
    'CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB);' +
    'WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < 7) INSERT INTO blobs SELECT n, zeroblob(4096) FROM c;' +
    'CREATE TABLE notes(id INTEGER PRIMARY KEY, conn INTEGER, body TEXT)');
  await call(setup, 'close');
  const mirror = await openDb(path.join(dir, 'mirror.db'));
  await call(mirror, 'exec', 'CREATE TABLE notes(id INTEGER PRIMARY KEY, conn INTEGER, body TEXT)');

  async function worker(i) {
    const db = await openDb(file);
    db.configure('busyTimeout', 2000);
    db.function('twice', { deterministic: true }, (x) => {
      stats.functionCalls++;
      return typeof x === 'number' ? x * 2 : x;
    });
    db.aggregate('total', { start: 0, step: (acc, x) => acc + (typeof x === 'number' ? x : 0) });
    db.on('change', () => { stats.changes++; });
    db.on('error', (err) => note('db error event', err));
    const insert = await new Promise((resolve, reject) => {
      const s = new tarnwick.Statement(db, 'INSERT INTO ledger VALUES (?, ?, ?)', t.cb('prepare', (err) => (err ? reject(err) : resolve(s))));
    });
    const session = i === 0 ? await new Promise((resolve, reject) => {
      const s = new tarnwick.Session(db, 'main', 'notes', false, t.cb('session', (err) => (err ? reject(err) : resolve(s))));
    }) : null;
    let seq = 0;
    const commitOrRollback = async (what, err, keys) => {
      stats.transactions++;
      if (!err) {
        for (const k of keys) committed.add(k);
        stats.committed++;
        return;
      }
      note(what, err);
      const [rb] = await p(db, 'exec', 'ROLLBACK');
      if (rb && !/no transaction is active/.test(rb.message)) note('rollback', rb);
    };
    while (Date.now() < until) {
      const op = rng.weighted([[6, 'exec-txn'], [1, 'stmt-txn'], [3, 'read'], [2, 'each'], [1, 'function'], [1, 'note'], [1, 'blob'], [0.3, 'backup'], [0.3, 'changeset'], [0.3, 'checkpoint']]);
      if (op === 'exec-txn') {
        const keys = [];
        let sql = 'BEGIN IMMEDIATE;';
        for (let n = rng.range(1, 5); n > 0; n--, seq++) {
          keys.push(`${i}:${seq}`);
          sql += `INSERT INTO ledger VALUES (${i}, ${seq}, randomblob(${rng.int(2000)}));`;
        }
        const [err] = await p(db, 'exec', `${sql} COMMIT`);
        await commitOrRollback('exec transaction', err, keys);
      } else if (op === 'stmt-txn') {
        const keys = [];
        let [err] = await p(db, 'exec', 'BEGIN IMMEDIATE');
        for (let n = rng.range(1, 5); n > 0 && !err; n--, seq++) {
          keys.push(`${i}:${seq}`);
          [err] = await p(insert, 'run', i, seq, Buffer.alloc(rng.int(3000), i));
        }
        if (!err) [err] = await p(db, 'exec', 'COMMIT');
        await commitOrRollback('statement transaction', err, keys);
      } else if (op === 'read') {
        const s = new tarnwick.Statement(db, 'SELECT conn, count(*) AS n, total(seq) AS s FROM ledger GROUP BY conn');
        const [err] = await p(s, 'all');
        note('read', err);
        stats.reads++;
        await p(s, 'finalize');
      } else if (op === 'each') {
        const s = new tarnwick.Statement(db, 'SELECT * FROM ledger WHERE conn = ? ORDER BY seq DESC LIMIT 200');
        await new Promise((resolve) => s.each(i, () => { stats.rowsStreamed++; }, t.cb('each', (err) => { note('each', err); resolve(); })));
        await p(s, 'finalize');
      } else if (op === 'function') {
        const s = new tarnwick.Statement(db, 'SELECT twice(seq) AS d FROM ledger WHERE conn = ? LIMIT 100');
        note('function', (await p(s, 'all', i))[0]);
        await p(s, 'finalize');
      } else if (op === 'note') {
        const [err] = await p(db, 'exec', `INSERT INTO notes(conn, body) VALUES (${i}, 'note ${seq}')`);
        note('note', err);
      } else if (op === 'blob') {
        const data = Buffer.alloc(4096, rng.int(256));
        const blob = await new Promise((resolve) => {
          const b = new tarnwick.Blob(db, 'main', 'blobs', 'data', i, false, t.cb('blob open', (err) => resolve(err ? (note('blob open', err), null) : b)));
        });
        if (blob) {
          const [werr] = await p(blob, 'write', data, 0);
          const back = Buffer.alloc(4096);
          const [rerr] = werr ? [werr] : await p(blob, 'read', back, 0);
          note('blob io', werr || rerr);
          if (!werr && !rerr) {
            stats.blobChecks++;
            if (!back.equals(data)) unexpected.push(`blob ${i}: read back differs from what was written`);
          }
          await p(blob, 'close');
        }
      } else if (op === 'backup') {
        const target = path.join(dir, `backup-${i}.db`);
        const b = await new Promise((resolve) => {
          const bk = new tarnwick.Backup(db, target, 'main', 'main', true, t.cb('backup open', (err) => resolve(err ? (note('backup open', err), null) : bk)));
        });
        if (b) {
          let done = false;
          let err = null;
          for (let n = 0; n < 200 && !done && !err; n++) [err, done] = await p(b, 'step', rng.pick([5, 50, -1]));
          note('backup step', err);
          await p(b, 'finish');
          if (done) stats.backups++;
        }
      } else if (op === 'changeset' && session) {
        const [err, bytes] = await p(session, 'changeset');
        note('changeset', err);
        if (!err && bytes.length) {
          const [aerr] = await p(mirror, 'applyChangeset', bytes, { onConflict: 'replace' });
          note('apply', aerr);
          stats.applies++;
        }
      } else if (op === 'checkpoint') {
        note('checkpoint', (await p(db, 'checkpoint', rng.pick(['passive', 'full'])))[0]);
        stats.checkpoints++;
      }
    }
    await p(insert, 'finalize');
    if (session) await p(session, 'close');
    const [cerr] = await p(db, 'close');
    if (cerr) unexpected.push(`close ${i}: ${cerr.message}`);
  }

  await Promise.all(Array.from({ length: 8 }, (_, i) => worker(i)));
  await call(mirror, 'close');
  // What the file holds now, through a fresh connection.
  const check = await openDb(file);
  const rows = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(check, "SELECT conn || ':' || seq AS k FROM ledger");
    s.all((err, r) => s.finalize(() => (err ? reject(err) : resolve(r.map((x) => x.k)))));
  });
  const integrity = await new Promise((resolve) => {
    const s = new tarnwick.Statement(check, 'PRAGMA integrity_check');
    s.all((err, r) => s.finalize(() => resolve(err ? err.code : r.map((x) => x.integrity_check).join('; '))));
  });
  await call(check, 'close');
  const present = new Set(rows);
  const lost = [...committed].filter((k) => !present.has(k));
  const extra = rows.filter((k) => !committed.has(k));
  await sleep(50);
  checks.check(t.lost().length === 0, `load: ${t.lost().length} callbacks never called: ${[...new Set(t.lost())].join(', ')}`);
  checks.check(t.twice.length === 0, `load: callbacks called twice: ${t.twice.join(', ')}`);
  checks.check(integrity === 'ok', `load: integrity_check ${integrity}`);
  checks.check(lost.length === 0, `load: ${lost.length} committed rows missing: ${lost.slice(0, 10)}`);
  checks.check(extra.length === 0, `load: ${extra.length} rows present that were reported failed: ${extra.slice(0, 10)}`);
  checks.check(unexpected.length === 0, `load: unexpected errors:\n  ${unexpected.join('\n  ')}`);
  checks.check(stats.committed > 0 && stats.reads > 0, 'load: no work got done');
  for (const f of fs.readdirSync(dir).filter((n) => /^backup-\d+\.db$/.test(n))) {
    const b = await openDb(path.join(dir, f));
    const ok = await new Promise((resolve) => b.exec('PRAGMA integrity_check', (err) => resolve(!err)));
    checks.check(ok, `load: backup ${f} is unreadable`);
    await call(b, 'close');
  }
  removeDir(dir);
  figures.callbacks = t.answered;
  figures.transactionsCommitted = stats.committed;
  figures.transactionsLost = lost.length;
  figures.lostCallbacks = t.lost().length;
  say(`load: ${Math.round(seconds / 1000)} s, ${JSON.stringify(stats)}, ${t.answered} callbacks`);
}

// ---------------------------------------------------------------- ending with work in flight

// Runs for seconds: long enough to be in flight whenever a scenario ends.
const ENDLESS_SQL = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c';
const SLOW_SQL = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) SELECT count(*) FROM c';

// Child scenarios: each prints one JSON line; `work(db, tarnwick, report)` starts
// the work in flight.
const INFLIGHT = `
const t = require(LIB);
const SLOW_SQL = ${JSON.stringify(SLOW_SQL)};
function start(db, tag, answers) {
  const cb = (what) => (err) => { answers[what] = (answers[what] || 0) + 1; };
  db.exec('CREATE TABLE IF NOT EXISTS w(x); BEGIN; INSERT INTO w VALUES (randomblob(1000)); COMMIT', cb(tag + ' exec'));
  const s = new t.Statement(db, SLOW_SQL, cb(tag + ' prepare'));
  s.get(cb(tag + ' get'));
  s.all(cb(tag + ' all'));
  const e = new t.Statement(db, 'SELECT * FROM w');
  e.each(() => {}, cb(tag + ' each'));
  db.function('slowfn', (x) => { const end = Date.now() + 50; while (Date.now() < end); return x; });
  const f = new t.Statement(db, 'SELECT slowfn(x) FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3)');
  f.all(cb(tag + ' function'));
  db.checkpoint(cb(tag + ' checkpoint'));
  return [s, e, f];
}
`;

const SCENARIOS = {
  // close() right after issuing work: every callback once, close last.
  'close with work in flight': `
    const answers = {};
    const file = process.argv[1];
    const dbs = [0, 1, 2, 3].map(() => new t.Database(file));
    let closed = 0;
    dbs.forEach((db, i) => {
      const stmts = start(db, 'db' + i, answers);
      setTimeout(() => {
        try { db.interrupt(); } catch { /* still opening */ }
        for (const s of stmts) s.finalize();
        db.close((err) => {
          answers['close ' + (err ? err.code : 'ok')] = (answers['close ' + (err ? err.code : 'ok')] || 0) + 1;
          if (++closed === dbs.length) setImmediate(() => console.log(JSON.stringify(answers)));
        });
      }, i * 7);
    });`,
  // process.exit() while SQL runs, one statement of it without end.
  'process.exit with work in flight': `
    const db = new t.Database(process.argv[1]);
    start(db, 'db', {});
    db.exec(${JSON.stringify(ENDLESS_SQL)}, () => {});
    const other = new t.Database(process.argv[1]);
    start(other, 'other', {});
    setTimeout(() => process.exit(0), Number(process.argv[2]));`,
};

// Workers terminated at a random moment of what they run; the main thread then
// checks the file is sound.
const WORKER_CASES = {
  'mid-query': `db.exec(SLOW_SQL, () => {}); parentPort.postMessage('started');`,
  'mid-query that never ends': `db.exec(ENDLESS_SQL, () => {}); parentPort.postMessage('started');`,
  'mid-user-function': `db.function('spin', () => { parentPort.postMessage('started'); const end = Date.now() + 3000; while (Date.now() < end); return 1; });
    db.exec('SELECT spin()', () => {});`,
  'mid-apply': `const src = new t.Database(':memory:');
    src.exec('CREATE TABLE notes(id INTEGER PRIMARY KEY, body)', () => {
      const s = new t.Session(src, 'main', '', false);
      src.exec("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT INTO notes SELECT n, 'x' FROM c", () => {
        s.changeset((err, bytes) => {
          db.applyChangeset(bytes, { onConflict: () => { parentPort.postMessage('started'); const end = Date.now() + 50; while (Date.now() < end); return 'replace'; } }, () => {});
        });
      });
    });`,
  'mid-backup': `const b = new t.Backup(db, FILE + '.copy', 'main', 'main', true, () => {
      parentPort.postMessage('started');
      const step = () => b.step(1, (err, done) => { if (!done && !err) step(); });
      step();
    });`,
};

function workerHost(file, kind) {
  const body = `
    const { parentPort } = require('node:worker_threads');
    const t = require(${JSON.stringify(LIB)});
    const FILE = ${JSON.stringify(file)};
    const SLOW_SQL = ${JSON.stringify(SLOW_SQL)};
    const ENDLESS_SQL = ${JSON.stringify(ENDLESS_SQL)};
    const db = new t.Database(FILE);
    db.configure('busyTimeout', 5000);
    ${WORKER_CASES[kind]}`;
  return `
    const { Worker } = require('node:worker_threads');
    const t = require(${JSON.stringify(LIB)});
    const delay = Number(process.argv[1]);
    const w = new Worker(${JSON.stringify(body)}, { eval: true });
    w.on('error', (e) => console.log(JSON.stringify({ workerError: String(e) })));
    w.once('message', () => setTimeout(() => {
      const t0 = Date.now();
      w.terminate().then(() => {
        const ms = Date.now() - t0;
        const db = new t.Database(${JSON.stringify(file)});
        db.exec('PRAGMA integrity_check', (err) => {
          db.close(() => console.log(JSON.stringify({ terminateMs: ms, integrity: err ? err.code : 'ok' })));
        });
      });
    }, delay));`;
}

// Interrupted SQL lets an exit or terminate finish at once; a backup step is the
// one thing that finishes first.
const EXIT_BOUND_MS = 3000 * SLOW;

async function endings(checks, figures) {
  const rng = prng(Number(args.seed || 1) + 7);
  const dir = tempDir('endings');
  const rounds = args.long ? 10 : 2;
  const bound = 20000 * SLOW;
  const prepare = async (file) => {
    const db = await openDb(file);
    await call(db, 'exec', 'PRAGMA journal_mode = wal; CREATE TABLE IF NOT EXISTS w(x);' +
      'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000) INSERT INTO w SELECT randomblob(1000) FROM c;' +
      'CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body);' +
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT OR IGNORE INTO notes SELECT n, 'old' FROM c");
    await call(db, 'close');
  };
  const integrityOf = async (file) => {
    const db = await openDb(file);
    const r = await new Promise((resolve) => db.exec('PRAGMA integrity_check', (err) => resolve(err ? err.code : 'ok')));
    await call(db, 'close');
    return r;
  };
  try {
    for (let round = 0; round < rounds; round++) {
      for (const [name, body] of Object.entries(SCENARIOS)) {
        const file = path.join(dir, `s-${round}-${name.replace(/\W+/g, '-')}.db`);
        await prepare(file);
        const source = `const LIB = ${JSON.stringify(LIB)};${INFLIGHT}${body}`;
        const delay = rng.int(200);
        const r = await runChild(['-e', source, file, String(delay)], { timeoutMs: bound, log: 'load-ending' });
        figures.endings++;
        if (name.startsWith('process.exit')) {
          // Node's own start and exit included; the SQL must not hold the exit up.
          checks.check(r.ms - delay < EXIT_BOUND_MS + 2000 * SLOW, `${name}: the process took ${r.ms} ms to exit (exit called after ${delay} ms)`);
          figures.maxExitMs = Math.max(figures.maxExitMs, r.ms - delay);
        }
        const ok = r.code === 0 && !r.timedOut;
        if (checks.check(ok, `${name}: ${r.timedOut ? `did not end within ${bound} ms` : `ended with ${r.signal || r.code}`}${crashed(r) ? ' (crash)' : ''}`, keepLog(r))) dropLog(r);
        if (name.startsWith('close')) {
          const answers = ok ? JSON.parse(r.stdout.trim().split('\n').pop()) : {};
          const each = Object.entries(answers).filter(([k]) => !k.startsWith('close'));
          checks.check(ok && each.length === 4 * 7 && each.every(([, n]) => n === 1) && answers['close ok'] === 4,
            `${name}: answers ${JSON.stringify(answers)} (every callback once, 4 closes ok)`);
        }
        checks.check((await integrityOf(file)) === 'ok', `${name}: integrity_check afterwards`);
      }
      for (const kind of Object.keys(WORKER_CASES)) {
        const file = path.join(dir, `w-${round}-${kind}.db`);
        await prepare(file);
        const r = await runChild(['-e', workerHost(file, kind), String(rng.int(100))], { timeoutMs: bound, log: 'load-worker' });
        figures.endings++;
        let out = {};
        try {
          out = JSON.parse(r.stdout.trim().split('\n').pop());
        } catch { /* reported below */ }
        const ended = checks.check(r.code === 0 && !r.timedOut && out.integrity === 'ok',
          `Worker terminated ${kind}: ${r.timedOut ? `no end within ${bound} ms` : `exit ${r.signal || r.code}`}${crashed(r) ? ' (crash)' : ''}, ${r.stdout.trim()}`, keepLog(r));
        if (ended) dropLog(r);
        if (out.terminateMs !== undefined) figures.maxTerminateMs = Math.max(figures.maxTerminateMs, out.terminateMs);
        checks.check(!(out.terminateMs > EXIT_BOUND_MS), `Worker terminated ${kind}: terminate() took ${out.terminateMs} ms (bound ${EXIT_BOUND_MS} ms)`);
      }
    }
  } finally {
    removeDir(dir);
  }
  say(`endings: ${figures.endings} processes ended with work in flight, slowest Worker.terminate() ${figures.maxTerminateMs} ms, slowest process.exit() ${figures.maxExitMs} ms`);
}

async function main() {
  const checks = new Checks('load');
  const figures = { endings: 0, maxTerminateMs: 0, maxExitMs: 0 };
  await load(checks, figures);
  await endings(checks, figures);
  checks.exit(figures);
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
