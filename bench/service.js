'use strict';
// What the service features cost on the path where nothing goes wrong and no
// one listens: calls per second of awaited promise calls (db.get with its
// statement cache, stmt.get) and of callback stmt.get, in child processes that
// alternate between a baseline checkout (before caller frames, the one-statement
// check and the tracing channels) and this one, with no subscriber, then with a
// "tarnwick:query" subscriber; and the failing path (a constraint error, whose
// rejection carries the awaiting caller's frames).
//
//   node bench/service.js [--baseline DIR] [--rounds N] [--calls N] [--only db.get,stmt.get]
//
// DIR is a built checkout (default: /work/main). Medians of N rounds per row.

const path = require('node:path');
const { execFileSync } = require('node:child_process');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};

async function child(root, workload, calls, subscribe) {
  if (subscribe) {
    require('node:diagnostics_channel').tracingChannel('tarnwick:query').subscribe({
      start() {}, end() {}, asyncStart() {}, asyncEnd() {}, error() {},
    });
  }
  const { open } = require(path.join(root, 'lib', 'promises', 'index.js'));
  const tarnwick = require(path.join(root, 'lib', 'index.js'));
  const db = await open(':memory:');
  await db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, \'a\')');
  const stmt = await db.prepare('SELECT v FROM t WHERE id = ?');
  const native = new tarnwick.Database(':memory:');
  const nativeStmt = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(native, 'SELECT 1 AS one', (err) => (err ? reject(err) : resolve(s)));
  });
  const loops = {
    'db.get': async (n) => { for (let i = 0; i < n; i++) await db.get('SELECT v FROM t WHERE id = ?', [1]); },
    'stmt.get': async (n) => { for (let i = 0; i < n; i++) await stmt.get([1]); },
    'callback stmt.get': (n) => new Promise((resolve) => {
      let left = n;
      const next = () => (left-- === 0 ? resolve() : nativeStmt.get(next));
      next();
    }),
    'failing db.run': async (n) => {
      for (let i = 0; i < n; i++) {
        try {
          await db.run('INSERT INTO t VALUES (1, ?)', ['dup']);
        } catch {
          // the constraint error, with its frames
        }
      }
    },
  };
  await loops[workload](Math.min(calls, 2000));  // warm-up
  const start = process.hrtime.bigint();
  await loops[workload](calls);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(String(calls / seconds));
  nativeStmt.finalize();
  native.close();
  await db.close();
}

function main() {
  const baseline = path.resolve(option('--baseline', '/work/main'));
  const here = path.join(__dirname, '..');
  const rounds = Number(option('--rounds', 7));
  const calls = Number(option('--calls', 20000));
  const variants = [
    ['baseline', baseline, false],
    ['this checkout', here, false],
    ['this checkout, subscriber', here, true],
  ];
  const rows = [];
  const only = option('--only', '');
  const workloads = ['db.get', 'stmt.get', 'callback stmt.get', 'failing db.run'].filter((w) => only === '' || only.split(',').includes(w));
  for (const workload of workloads) {
    const rates = variants.map(() => []);
    for (let r = 0; r < rounds; r++) {
      variants.forEach(([, root, subscribe], v) => {
        const out = execFileSync(process.execPath, [__filename, '--child', root, workload, String(calls), subscribe ? '1' : '0'], { encoding: 'utf8' });
        rates[v].push(Number(out));
      });
    }
    const medians = rates.map((list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)]);
    rows.push([workload, ...medians]);
  }
  console.log(`| calls/s (median of ${rounds} × ${calls}) | ${variants.map(([name]) => name).join(' | ')} | this/baseline |`);
  console.log(`|---|${variants.map(() => '---:').join('|')}|---:|`);
  for (const [workload, ...medians] of rows) {
    console.log(`| ${workload} | ${medians.map((m) => `${(m / 1000).toFixed(1)}k`).join(' | ')} | ${(medians[1] / medians[0]).toFixed(3)} |`);
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5]), process.argv[6] === '1').catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main();
}
