#!/usr/bin/env node
'use strict';
// The benchmark harness: tarnwick against better-sqlite3, node:sqlite and the
// plain-C limit. Run from the repository root:
//   npm run bench [-- --quick] [-- --reps N] [-- --only W1,W3] [-- --out FILE]
// Every repetition of every contender is a fresh process; repetitions are
// interleaved (rep 1 of every contender, then rep 2, ...), with the order of
// the contenders rotated each time. Tables are printed as Markdown and written
// to bench/.build/last-run.md (and the raw numbers to last-run.json).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { ensureBuilt, ROOT, OUT } = require('./lib/build.js');
const { PRAGMAS, SQL, READ_ROWS, LOOKUP_SEED, sizes: sizesFor, WORKLOADS } = require('./lib/workloads.js');
const { summarize, ratio, fmtMs, fmtRate, fmtRatio } = require('./lib/stats.js');

function parseArgs(argv) {
  const opts = { quick: false, reps: null, only: null, out: path.join(OUT, 'last-run.md'), cores: defaultCores() };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--quick') opts.quick = true;
    else if (a === '--reps') opts.reps = Number(argv[++i]);
    else if (a === '--only') opts.only = argv[++i].split(',').map((s) => s.trim().toUpperCase());
    else if (a === '--out') opts.out = path.resolve(argv[++i]);
    else if (a === '--one-core') opts.cores[1] = argv[++i];
    else if (a === '--two-cores') opts.cores[2] = argv[++i];
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: npm run bench -- [--quick] [--reps N] [--only W1,W2,...] [--out FILE] [--one-core CPU] [--two-cores CPU,CPU]\n');
      process.exit(0);
    } else {
      process.stderr.write(`unknown argument: ${a}\n`);
      process.exit(2);
    }
  }
  if (opts.reps !== null && !(Number.isInteger(opts.reps) && opts.reps >= 1)) {
    process.stderr.write('--reps must be a positive integer\n');
    process.exit(2);
  }
  return opts;
}

const log = (msg) => process.stderr.write(`[bench] ${msg}\n`);

// The cores the pinned workloads (W3-1, W7-2, ...) run on: by default the last two
// CPUs this process may use, and the first of those two for one core.
function defaultCores() {
  const r = spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' });
  const list = [];
  const m = r.status === 0 ? /:\s*([\d,-]+)\s*$/.exec(r.stdout.trim()) : null;
  if (m) {
    for (const part of m[1].split(',')) {
      const [a, b = a] = part.split('-').map(Number);
      for (let c = a; c <= b; c++) list.push(c);
    }
  }
  if (list.length < 2) return { 1: null, 2: null };
  const two = list.slice(-2);
  return { 1: String(two[0]), 2: two.join(',') };
}

function removeDb(file) {
  for (const suffix of ['', '-wal', '-shm', '-journal']) fs.rmSync(file + suffix, { force: true });
}

// ---------------------------------------------------------------- runners --

function runProcess(cmd, args, timeoutMs) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: timeoutMs, maxBuffer: 64 << 20, cwd: ROOT });
  if (r.error) return { error: r.error.code === 'ETIMEDOUT' ? `timed out after ${timeoutMs / 1000} s` : r.error.message };
  const lines = (r.stdout || '').trim().split('\n');
  let parsed = null;
  try {
    parsed = JSON.parse(lines[lines.length - 1]);
  } catch { /* reported below */ }
  if (!parsed) {
    const why = (r.stderr || r.stdout || '').trim().split('\n').slice(-3).join(' | ');
    return { error: `exit ${r.status === null ? r.signal : r.status}: ${why || 'no output'}` };
  }
  return parsed;
}

// The C limit: maps a workload to a limit.c command. Warm-up iterations are
// run and dropped as in the JavaScript contenders.
function runC(paths, workload, contender, ctx) {
  const { sizes } = ctx;
  const cmd = (...args) => runProcess(paths.limit, args.map(String), 10 * 60e3);
  let r;
  switch (workload.id) {
    case 'W1':
      r = cmd('insert', PRAGMAS, ctx.w1File, sizes.w1Rows);
      return r.error ? r : { samples: [r.ms], ops: sizes.w1Rows };
    case 'W2':
      r = cmd('scan', PRAGMAS, ctx.readDb, SQL.scan, sizes.w2Warmup + sizes.w2Iterations);
      return r.error ? r : { samples: r.ms.slice(sizes.w2Warmup), ops: r.rows };
    case 'W3':
      r = cmd('lookup', PRAGMAS, ctx.readDb, SQL.lookup, sizes.w3Lookups, READ_ROWS, LOOKUP_SEED);
      return r.error ? r : { samples: [r.ms], ops: sizes.w3Lookups };
    case 'W4':
      r = cmd('func', PRAGMAS, ctx.readDb, SQL.func, 1 + sizes.w4Iterations);
      return r.error ? r : { samples: r.ms.slice(1), ops: READ_ROWS, result: r.result };
    case 'W5a':
      r = cmd('parallel', PRAGMAS, ctx.readDb, SQL.heavy, 4, sizes.w5Queries);
      return r.error ? r : { samples: [r.ms], ops: 4 * sizes.w5Queries };
    case 'W5b':
      r = cmd('plookup', PRAGMAS, ctx.readDb, SQL.lookup, contender.connections, sizes.w5Lookups, READ_ROWS, LOOKUP_SEED);
      return r.error ? r : { samples: [r.ms], ops: sizes.w5Lookups };
    default:
      return { error: `no C limit for ${workload.id}` };
  }
}

function runNodeChild(workload, contender, ctx) {
  let sizes = ctx.sizes;
  // Pinned: fewer calls (one may take 100 µs there), the same count for everyone.
  if (workload.pin) {
    sizes = { ...sizes, w3Lookups: sizes.pinnedAwaitedLookups, w3AwaitedLookups: sizes.pinnedAwaitedLookups,
      w7Requests: sizes.pinnedW7Requests };
  }
  const spec = {
    module: contender.module,
    task: workload.task || workload.id.toLowerCase(),
    variant: contender.variant,
    connections: contender.connections,
    db: workload.id === 'W1' || workload.freshCopy ? ctx.w1File : ctx.readDb,
    sizes,
  };
  const args = ['--expose-gc', '--no-warnings', path.join(__dirname, 'lib', 'child.js'), JSON.stringify(spec)];
  const cpus = workload.pin ? ctx.cores[workload.pin] : null;
  if (workload.pin && !cpus) return { error: `no cores to pin to (--one-core / --two-cores)` };
  const r = cpus ? runProcess('taskset', ['-c', cpus, process.execPath, ...args], 10 * 60e3)
    : runProcess(process.execPath, args, 10 * 60e3);
  if (r.error) return r;
  return r.ok ? r.result : { error: r.error };
}

function runOne(paths, workload, contender, ctx) {
  return contender.module === 'c' ? runC(paths, workload, contender, ctx) : runNodeChild(workload, contender, ctx);
}

// ------------------------------------------------------------------ setup --

function versions(paths) {
  const out = {};
  const c = runProcess(paths.limit, ['info'], 60e3);
  out['C limit'] = c;
  for (const [name, module] of [['better-sqlite3', 'better-sqlite3'], ['node:sqlite', 'node-sqlite'], ['tarnwick', 'tarnwick']]) {
    const r = runNodeChild({ id: 'info' }, { module }, { sizes: {} });
    out[name] = r;
  }
  return out;
}

function describeVersions(info) {
  const base = info['C limit'].compileOptions || [];
  const strip = (opts) => opts.filter((o) => !o.startsWith('COMPILER='));
  const lines = ['| contender | SQLite | compile options vs the C limit (= tarnwick\'s build) |', '|---|---|---|'];
  for (const [name, r] of Object.entries(info)) {
    if (r.error) {
      lines.push(`| ${name} | n/a | ${r.error} |`);
      continue;
    }
    let diff = 'reference';
    if (name !== 'C limit') {
      const a = new Set(strip(base));
      const b = new Set(strip(r.compileOptions));
      const missing = [...a].filter((o) => !b.has(o));
      const extra = [...b].filter((o) => !a.has(o));
      diff = !missing.length && !extra.length ? 'identical'
        : [missing.length ? `lacks ${missing.join(' ')}` : '', extra.length ? `adds ${extra.join(' ')}` : ''].filter(Boolean).join('; ');
    }
    lines.push(`| ${name} | ${r.version} | ${diff} |`);
  }
  return lines.join('\n');
}

// Load averages when the run started and ended: the machine may be shared.
function machine(loadAtStart) {
  const cpus = os.cpus();
  const load = (l) => l.map((x) => x.toFixed(1)).join(' ');
  return [
    `- CPU: ${cpus[0] ? cpus[0].model : 'unknown'}, ${os.availableParallelism()} logical cores; ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB RAM`,
    `- OS: ${os.type()} ${os.release()} (${os.arch()}); temp files in ${os.tmpdir()}`,
    `- Node ${process.version}; libuv thread pool: ${process.env.UV_THREADPOOL_SIZE || '4 (default)'} threads`,
    `- cc: ${spawnSync('cc', ['--version'], { encoding: 'utf8' }).stdout.split('\n')[0]}`,
    `- load average (1/5/15 min) at start ${load(loadAtStart)}, at end ${load(os.loadavg())}`,
  ].join('\n');
}

// --------------------------------------------------------------- reporting --

const fmtUs = (us) => (us >= 100 ? us.toFixed(0) : us >= 10 ? us.toFixed(1) : us.toFixed(2));

function contenderRow(c, s, refs, workload) {
  if (s.error) return `| ${c.name} | failed: ${s.error} |`;
  const cells = [c.name, fmtMs(s.ms.median), `${fmtMs(s.ms.min)} – ${fmtMs(s.ms.max)} (${(s.ms.max / s.ms.min).toFixed(2)}x)`,
    `${fmtRate(s.rate)} ${workload.unit}/s`];
  if (workload.perOp || workload.id === 'W4') cells.push(`${fmtUs((s.ms.median * 1000) / s.ops)} µs`);
  const peerCpu = refs.length && refs[0].summary.cpuUs ? refs[0].summary.cpuUs.median : null;
  cells.push(s.cpuUs ? `${fmtUs(s.cpuUs.median)} µs (${fmtUs(s.cpuUs.min)} – ${fmtUs(s.cpuUs.max)})` : '');
  cells.push(s.cpuUs && peerCpu ? `${(s.cpuUs.median / peerCpu).toFixed(2)}x` : '');
  cells.push(s.cores !== undefined ? s.cores.toFixed(2) : '');
  for (const ref of refs) cells.push(fmtRatio(ratio(s, ref.summary)));
  if (workload.rss) cells.push(s.rssPeak ? `${s.rssPeak.median.toFixed(0)} MB (+${s.rssDelta.median.toFixed(0)})` : '');
  return `| ${cells.join(' | ')} |`;
}

function workloadTable(workload, summaries) {
  const refs = ['peer', 'c', 'floor']
    .map((kind) => workload.contenders.find((c) => c.ref === kind))
    .filter((c) => c && summaries.get(c) && !summaries.get(c).error)
    .map((c) => ({ name: c.name, summary: summaries.get(c) }));
  const head = ['contender', 'median ms', 'min – max ms (spread)', 'throughput'];
  if (workload.perOp || workload.id === 'W4') head.push('wall per op');
  head.push('CPU per op (min – max)', `CPU x ${refs.length ? refs[0].name : 'peer'}`, 'cores busy', ...refs.map((r) => `x ${r.name}`));
  if (workload.rss) head.push('peak RSS (over start)');
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`];
  for (const c of workload.contenders) if (summaries.get(c)) lines.push(contenderRow(c, summaries.get(c), refs, workload));
  return lines.join('\n');
}

function latencyTable(workload, summaries) {
  const lines = ['| contender | p50 delay ms | p99 delay ms | max delay ms (min – max) | total ms |', '|---|---|---|---|---|'];
  for (const c of workload.contenders) {
    const s = summaries.get(c);
    if (!s) continue;
    if (s.error) {
      lines.push(`| ${c.name} | failed: ${s.error} |`);
      continue;
    }
    lines.push(`| ${c.name} | ${fmtMs(s.p50.median)} | ${fmtMs(s.p99.median)} | ${fmtMs(s.max.median)} (${fmtMs(s.max.min)} – ${fmtMs(s.max.max)}) | ${fmtMs(s.ms.median)} |`);
  }
  return lines.join('\n');
}

// The targets, each a ratio of two contenders measured in this run.
function targets(results) {
  const get = (w, name) => {
    const entry = results.find((r) => r.workload.id === w);
    if (!entry) return null;
    const c = entry.workload.contenders.find((x) => x.name === name);
    const s = c && entry.summaries.get(c);
    return s && !s.error ? s : null;
  };
  const checks = [];
  const rateCheck = (label, w, a, bs, min) => {
    const sa = get(w, a);
    const sb = bs.map((b) => get(w, b)).filter(Boolean);
    if (!sa || sb.length !== bs.length) return checks.push({ label, value: 'not measured', pass: null });
    const best = sb.reduce((x, y) => (y.rate > x.rate ? y : x));
    const r = sa.rate / best.rate;
    checks.push({ label, value: `${r.toFixed(3)}x`, pass: r >= min });
  };
  rateCheck('W1 runSync >= 1.0x the faster peer', 'W1', 'tarnwick runSync', ['better-sqlite3 run', 'node:sqlite run'], 1.0);
  rateCheck('W1 async run pipelined >= 0.5x better-sqlite3 run', 'W1', 'tarnwick run (pipelined)', ['better-sqlite3 run'], 0.5);
  const piped = get('W1', 'tarnwick run (pipelined)');
  const bs1 = get('W1', 'better-sqlite3 run');
  // Growth over the start: the absolute peaks share some 300 MB (Node, the names)
  // that say nothing about a queued call.
  if (piped && bs1 && piped.rssDelta && bs1.rssDelta) {
    const r = piped.rssDelta.median / bs1.rssDelta.median;
    const perCall = (piped.rssDelta.median * 2 ** 20) / piped.ops;
    checks.push({ label: 'W1 run pipelined peak RSS growth <= 2x better-sqlite3 run\'s growth', value: `${r.toFixed(3)}x (+${piped.rssDelta.median.toFixed(0)} MB vs +${bs1.rssDelta.median.toFixed(0)} MB; ${perCall.toFixed(0)} B per queued run)`, pass: r <= 2 });
  } else checks.push({ label: 'W1 run pipelined peak RSS growth <= 2x better-sqlite3 run\'s growth', value: 'not measured', pass: null });
  rateCheck('W2 allSync >= 0.95x better-sqlite3', 'W2', 'tarnwick allSync', ['better-sqlite3 all'], 0.95);
  rateCheck('W2 async all >= 0.8x better-sqlite3', 'W2', 'tarnwick all (async)', ['better-sqlite3 all'], 0.8);
  const all = get('W2', 'tarnwick all (async)');
  const bs2 = get('W2', 'better-sqlite3 all');
  if (all && bs2 && all.rssPeak && bs2.rssPeak) {
    const r = all.rssPeak.median / bs2.rssPeak.median;
    checks.push({ label: 'W2 async all peak RSS <= 1.3x better-sqlite3', value: `${r.toFixed(3)}x`, pass: r <= 1.3 });
  } else checks.push({ label: 'W2 async all peak RSS <= 1.3x better-sqlite3', value: 'not measured', pass: null });
  rateCheck('W2 each >= 0.7x better-sqlite3', 'W2', 'tarnwick each', ['better-sqlite3 all'], 0.7);
  rateCheck('W2 fetch(1000) >= 0.7x better-sqlite3', 'W2', 'tarnwick fetch(1000)', ['better-sqlite3 all'], 0.7);
  rateCheck('W2 promises await db.all() within 1.05x of callback all()', 'W2', 'tarnwick/promises await db.all()',
    ['tarnwick all (async)'], 1 / 1.05);
  rateCheck('W3 promises await stmt.get() within 1.10x of callback get, one by one', 'W3',
    'tarnwick/promises await stmt.get() (one by one)', ['tarnwick get (awaited one by one)'], 1 / 1.1);
  rateCheck('W3 promises await stmt.get() within 1.10x of the callback get in a bare Promise', 'W3',
    'tarnwick/promises await stmt.get() (one by one)', ['tarnwick get in a bare Promise (awaited one by one)'], 1 / 1.1);
  const wp1 = get('WP1', 'tarnwick/promises for await db.iterate()');
  checks.push(wp1 ? { label: 'WP1 for await 1,000,000 rows: peak RSS growth (bound checked in the run)', value: `+${wp1.rssDelta.median.toFixed(0)} MB`, pass: true }
    : { label: 'WP1 for await 1,000,000 rows: peak RSS growth', value: 'not measured', pass: null });
  // The cost of the callback API's call-site capture, which has no target: it is
  // off by default, and its documentation states what it costs.
  const stacksOff = get('W3', 'tarnwick get (awaited one by one)');
  const stacksOn = get('W3', 'tarnwick get (awaited one by one, captureStacks on)');
  const stacksLabel = 'W3 captureStacks on: added time per awaited get (no target)';
  checks.push(stacksOff && stacksOn
    ? { label: stacksLabel, value: `${((1e6 / stacksOn.rate) - (1e6 / stacksOff.rate)).toFixed(2)} µs (${(stacksOn.rate / stacksOff.rate).toFixed(3)}x of off)`, pass: null }
    : { label: stacksLabel, value: 'not measured', pass: null });
  rateCheck('W3 getSync >= 0.95x better-sqlite3', 'W3', 'tarnwick getSync', ['better-sqlite3 get'], 0.95);
  rateCheck('W3 get, 64 in flight >= 0.8x the bare async work (16 in flight)', 'W3', 'tarnwick get (64 in flight)',
    ['floor: bare Node-API async work (16 in flight)'], 0.8);
  rateCheck('W3 get awaited one by one >= 1.0x the bare async work one at a time', 'W3', 'tarnwick get (awaited one by one)',
    ['floor: bare Node-API async work (one at a time)'], 1.0);
  const w4 = get('W4', 'tarnwick _registerFunction (async all)');
  if (w4) {
    const us = (w4.ms.median * 1000) / w4.ops;
    checks.push({ label: 'W4 <= 5 µs per cross-thread call', value: `${us.toFixed(2)} µs`, pass: us <= 5 });
  } else checks.push({ label: 'W4 <= 5 µs per cross-thread call', value: 'not measured', pass: null });
  rateCheck('W5 4 connections >= 3x better-sqlite3 sequential', 'W5a', 'tarnwick 4 connections (async)', ['better-sqlite3 sequential'], 3);
  const lookupName = (n) => `tarnwick get, ${n} connection${n > 1 ? 's' : ''} (64 in flight)`;
  rateCheck('W5 lookups on 4 connections >= 2x better-sqlite3 get', 'W5b', lookupName(4), ['better-sqlite3 get (one thread)'], 2);
  const steps = [1, 2, 4, 8].map((n) => get('W5b', lookupName(n)));
  if (steps.every(Boolean)) {
    const rates = steps.map((x) => x.rate);
    const worst = Math.min(...rates.slice(1).map((r, i) => r / rates[i]));
    checks.push({ label: 'W5 lookups: each step 1 → 2 → 4 → 8 connections no slower than the one before',
      value: `${rates.map((r) => fmtRate(r)).join(' → ')} /s (worst step ${worst.toFixed(2)}x)`, pass: worst >= 1 });
  } else checks.push({ label: 'W5 lookups: each step 1 → 2 → 4 → 8 connections no slower than the one before', value: 'not measured', pass: null });
  rateCheck('W4 4 queries at once on 4 connections >= 1.0x one query alone (calls/s)', 'W4', 'tarnwick, 4 queries at once on 4 connections',
    ['tarnwick _registerFunction (async all)'], 1.0);
  rateCheck('W8 100-insert promise transaction (runs at once) <= 1.5x the time of better-sqlite3\'s', 'W8',
    'tarnwick/promises db.transaction(), 100 runs at once', ['better-sqlite3 db.transaction()'], 1 / 1.5);
  rateCheck('W7 service through a read pool >= 1.5x better-sqlite3', 'W7', 'tarnwick/promises, read pool of 4',
    ['better-sqlite3 (synchronous calls in the same handlers)'], 1.5);
  for (const name of ['tarnwick each', 'tarnwick fetch(1000)']) {
    const s = get('W6', name);
    const label = `W6 ${name.replace('tarnwick ', '')} p99 event-loop delay < 5 ms`;
    checks.push(s ? { label, value: `${fmtMs(s.p99.median)} ms`, pass: s.p99.median < 5 } : { label, value: 'not measured', pass: null });
  }
  const w6all = get('W6', 'tarnwick all (async)');
  const w6bs = get('W6', 'better-sqlite3 all (sync)');
  if (w6all && w6bs) {
    checks.push({ label: 'W6 async all: longest block vs better-sqlite3 whole all()', value: `${fmtMs(w6all.max.median)} ms vs ${fmtMs(w6bs.max.median)} ms`, pass: null });
  }
  const perOp = (w, name, max, label) => {
    const x = get(w, name);
    if (!x) return checks.push({ label, value: 'not measured', pass: null });
    const us = (x.ms.median * 1000) / x.ops;
    checks.push({ label, value: `${us.toFixed(1)} µs`, pass: us <= max });
  };
  perOp('W3-1', 'tarnwick/promises await db.get(sql) (one by one)', 20, 'one core: sequential await db.get() <= 20 µs');
  rateCheck('one core: W7 read pool of 4 >= 0.85x better-sqlite3', 'W7-1', 'tarnwick/promises, read pool of 4',
    ['better-sqlite3 (synchronous calls in the same handlers)'], 0.85);
  rateCheck('one core: W7 one connection >= 0.85x better-sqlite3', 'W7-1', 'tarnwick/promises, one connection',
    ['better-sqlite3 (synchronous calls in the same handlers)'], 0.85);
  const cpuCheck = (label, w, a, b, max, sameRate) => {
    const sa = get(w, a);
    const sb = get(w, b);
    if (!sa || !sb || !sa.cpuUs || !sb.cpuUs) return checks.push({ label, value: 'not measured', pass: null });
    const r = sa.cpuUs.median / sb.cpuUs.median;
    const rate = sa.rate / sb.rate;
    checks.push({ label, value: `${r.toFixed(2)}x (${fmtUs(sa.cpuUs.median)} vs ${fmtUs(sb.cpuUs.median)} µs${sameRate ? `; rate ${rate.toFixed(2)}x` : ''})`,
      pass: r <= max && (!sameRate || rate >= 1) });
  };
  for (const name of ['tarnwick get (callback)', 'tarnwick/promises await db.get(sql)']) {
    cpuCheck(`low rate: ${name} CPU per lookup <= 2x better-sqlite3`, 'WL', name, 'better-sqlite3 get', 2);
  }
  cpuCheck('W7 read pool of 4: CPU per request <= 1.5x better-sqlite3 at the same or higher rate', 'W7',
    'tarnwick/promises, read pool of 4', 'better-sqlite3 (synchronous calls in the same handlers)', 1.5, true);
  const lines = ['| target | this run | met |', '|---|---|---|'];
  for (const c of checks) lines.push(`| ${c.label} | ${c.value} | ${c.pass === null ? '–' : c.pass ? 'yes' : '**no**'} |`);
  return lines.join('\n');
}

// ------------------------------------------------------------------- main --

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const started = Date.now();
  const loadAtStart = os.loadavg();
  if (Number(process.versions.napi) < 10) {
    process.stderr.write(`Node ${process.version} has Node-API ${process.versions.napi}; run through \`npm run bench\` (Node 24 from the root devDependency)\n`);
    process.exit(1);
  }
  if (!fs.existsSync(path.join(ROOT, 'build', 'Release', 'tarnwick.node'))) {
    process.stderr.write('build/Release/tarnwick.node is missing: run `npm install` (or `npm run build`) at the root first\n');
    process.exit(1);
  }
  let paths;
  try {
    paths = ensureBuilt();
  } catch (e) {
    process.stderr.write(`[bench] setup failed: ${e.benchSetup ? e.message : e.stack}\n`);
    process.exit(1);
  }

  const sizes = sizesFor(opts.quick);
  if (opts.reps) sizes.reps = opts.reps;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-bench-'));
  const readDb = path.join(tmp, 'read.db');
  try {
    const prep = runProcess(paths.limit, ['prepare', PRAGMAS, readDb, String(READ_ROWS)], 120e3);
    if (prep.error) throw new Error(`preparing the read table: ${prep.error}`);
    const info = versions(paths);
    log(`SQLite: ${Object.entries(info).map(([k, v]) => `${k} ${v.version || 'n/a'}`).join(', ')}`);

    const selected = WORKLOADS.filter((w) => !opts.only || opts.only.some((o) => w.id.toUpperCase() === o || w.id.toUpperCase().startsWith(o)));
    const results = [];
    for (const workload of selected) {
      const samples = new Map(workload.contenders.map((c) => [c, []]));
      for (let rep = 0; rep < sizes.reps; rep++) {
        const n = workload.contenders.length;
        const order = workload.contenders.map((_, i) => workload.contenders[(i + rep) % n]);
        for (const c of order) {
          if (samples.get(c).error) continue;
          const w1File = path.join(tmp, `w1-${rep}.db`);
          removeDb(w1File);
          // Workloads that write into the read table's file get a copy of their own.
          if (workload.freshCopy) fs.copyFileSync(readDb, w1File);
          const t0 = Date.now();
          const r = runOne(paths, workload, c, { sizes, readDb, w1File, cores: opts.cores });
          removeDb(w1File);
          if (r.error) {
            log(`${workload.id} ${c.name}: ${r.error}`);
            samples.get(c).error = r.error;
            continue;
          }
          samples.get(c).push(r);
          log(`${workload.id} rep ${rep + 1}/${sizes.reps} ${c.name}: ${(Date.now() - t0) / 1000} s`);
        }
      }
      const summaries = new Map(workload.contenders.map((c) => [c, summarize(samples.get(c))]));
      results.push({ workload, summaries });
    }

    const cmdline = `npm run bench${process.argv.length > 2 ? ` -- ${process.argv.slice(2).join(' ')}` : ''}`;
    const parts = [
      `## Run of ${new Date().toISOString().slice(0, 10)}: \`${cmdline}\``,
      '',
      machine(loadAtStart),
      `- pinned workloads: one core = CPU ${opts.cores[1]}, two cores = CPUs ${opts.cores[2]} (taskset); the others run on every CPU of the harness`,
      `- ${sizes.reps} repetitions per contender, each a fresh process, interleaved; medians of the repetitions; ratios are of throughput (> 1 is faster) to a contender of the same run`,
      `- pragmas for all: \`${PRAGMAS}\``,
      '',
      describeVersions(info),
    ];
    for (const { workload, summaries } of results) {
      parts.push('', `### ${workload.title}`, '', workload.latency ? latencyTable(workload, summaries) : workloadTable(workload, summaries));
    }
    parts.push('', '### Targets', '', targets(results), '', `(harness wall time ${((Date.now() - started) / 1000).toFixed(0)} s)`);
    const report = parts.join('\n') + '\n';
    process.stdout.write(`\n${report}`);
    fs.mkdirSync(path.dirname(opts.out), { recursive: true });
    fs.writeFileSync(opts.out, report);
    const json = results.map(({ workload, summaries }) => ({
      id: workload.id,
      contenders: workload.contenders.map((c) => ({ name: c.name, ...summaries.get(c) })),
    }));
    fs.writeFileSync(opts.out.replace(/\.md$/, '') + '.json', JSON.stringify({ sizes, info, results: json }, null, 1));
    log(`report written to ${path.relative(ROOT, opts.out)}`);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main();
