#!/usr/bin/env node
'use strict';
// The reliability suite: runs each part in a child process of its own, with a hard
// time limit, and prints the time and the figures of every part.
//
//   npm run test:stress                      quick mode (CI), a few minutes
//   npm run test:stress -- --long            release check, an hour (--minutes N to change)
//   npm run test:stress -- --asan            the same against build/Asan (ASan/UBSan)
//   npm run test:stress -- --only fuzz --seed 1234 --runs 1    replay one fuzz seed
//
// Options: --only a,b (parts: see PARTS), --seed N (fuzz base seed, default random),
// --summary file (figures as JSON), --no-build (with --asan: use the existing build).

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs, say, runChild, crashed, keepLog, dropLog, ROOT } = require('./common.js');

// budget: share of the long run's time (time-bounded parts); quickMs: the quick budget.
const PARTS = [
  { name: 'fuzz', quickMs: 75000, share: 0.55, node: ['--expose-gc'] },
  // Eight connections that wait on each other's locks need more than libuv's four threads.
  { name: 'load', quickMs: 20000, share: 0.15, env: { UV_THREADPOOL_SIZE: '16' } },
  { name: 'durability', quickMs: 60000, share: 0.12 },
  { name: 'faults', quickMs: 30000, share: 0.06 },
  { name: 'hostile-sql', quickMs: 20000, share: 0.02 },
  // Freed memory the sanitizer holds back (its quarantine) would read as growth.
  // One malloc arena and a fixed mmap threshold: buffers freed on another thread than
  // they were made on, and large ones kept in the heap, would otherwise stay with
  // the allocator for a while and read as growth. A young generation of fixed size:
  // when V8 grows it mid-loop, more garbage buffers wait for a collection at once and
  // the heap's high-water mark steps up by tens of MB for good.
  { name: 'memory', quickMs: 40000, share: 0.10, node: ['--expose-gc', '--min-semi-space-size=1', '--max-semi-space-size=1'], asanOptions: 'quarantine_size_mb=0', env: { MALLOC_ARENA_MAX: '1', MALLOC_MMAP_THRESHOLD_: '65536' } },
];

function main() {
  const args = parseArgs();
  const long = Boolean(args.long);
  const minutes = Number(args.minutes || 60);
  const only = args.only ? String(args.only).split(',') : null;
  const seed = args.seed !== undefined ? Number(args.seed) : (Date.now() % 1e9);
  const env = { ...process.env };
  if (args.asan) {
    const asan = require(path.join(ROOT, 'scripts', 'test-asan.js'));
    if (!args.noBuild) asan.buildAsan();
    Object.assign(env, asan.sanitizerEnv(process.env));
  }
  const build = env.TARNWICK_BUILD || 'Release';
  const unknown = only && only.filter((n) => !PARTS.some((p) => p.name === n));
  if (unknown && unknown.length) {
    say(`unknown part(s) ${unknown.join(', ')}; parts: ${PARTS.map((p) => p.name).join(', ')}`);
    process.exit(2);
  }
  const passOn = ['runs', 'jobs', 'kills', 'kinds'].filter((k) => args[k] !== undefined)
    .flatMap((k) => [`--${k}`, String(args[k])]);
  say(`stress: ${long ? `long (${minutes} min)` : 'quick'} mode, ${build} build, seed ${seed}, node ${process.version}`);
  return runParts({ long, minutes, only, seed, env, passOn, build, summary: args.summary });
}

async function runParts({ long, minutes, only, seed, env, passOn, build, summary }) {
  const results = [];
  const started = Date.now();
  for (const part of PARTS) {
    if (only && !only.includes(part.name)) continue;
    const budget = long ? Math.round(minutes * 60000 * part.share) : part.quickMs;
    const script = path.join(__dirname, `${part.name}.js`);
    const args = [...(part.node || []), script, '--budget', String(budget), '--seed', String(seed), ...passOn];
    if (long) args.push('--long');
    say(`\n---- ${part.name} (budget ${Math.round(budget / 1000)} s)`);
    let figures = null;
    let buffered = '';
    const partEnv = { ...env, ...part.env };
    if (part.asanOptions && partEnv.TARNWICK_BUILD === 'Asan') partEnv.ASAN_OPTIONS = `${partEnv.ASAN_OPTIONS}:${part.asanOptions}`;
    const r = await runChild(args, {
      env: partEnv,
      log: part.name,
      // Parts stop by their budget; the limit only catches a part that hangs.
      timeoutMs: budget * 2 + 180000,
      onStdout(chunk) {
        process.stdout.write(chunk);
        buffered += chunk;
        const m = /^FIGURES (.*)$/m.exec(buffered);
        if (m) figures = JSON.parse(m[1]);
        buffered = buffered.slice(buffered.lastIndexOf('\n') + 1);
      },
    });
    const ok = r.code === 0 && !r.timedOut;
    let why = '';
    if (r.timedOut) why = 'hung (killed at the time limit)';
    else if (crashed(r)) why = `crashed (${r.signal || `exit ${r.code}`})`;
    else if (!ok) why = `failed (exit ${r.code})`;
    if (!ok) say(`${part.name}: ${why}\n${keepLog(r)}`);
    else dropLog(r);
    results.push({ part: part.name, ok, seconds: +(r.ms / 1000).toFixed(1), why, figures });
  }
  say('\n---- stress summary');
  for (const r of results) {
    say(`${r.ok ? 'ok  ' : 'FAIL'} ${r.part.padEnd(12)} ${String(r.seconds).padStart(7)} s  ${r.why}` +
      `${r.figures ? `  ${JSON.stringify(r.figures)}` : ''}`);
  }
  const total = ((Date.now() - started) / 1000).toFixed(1);
  say(`total ${total} s, ${build} build`);
  if (summary) {
    fs.writeFileSync(summary, JSON.stringify({ build, long, minutes, seed, total: Number(total), node: process.version, results }, null, 2));
  }
  process.exitCode = results.every((r) => r.ok) ? 0 : 1;
}

main();
