#!/usr/bin/env node
'use strict';
// Builds build/Asan/tarnwick.node (incrementally) and runs the test suite
// (the same `node --test ...` arguments as the "test" script in package.json)
// with that binary loaded into an uninstrumented node through LD_PRELOAD of the
// compiler's ASan/UBSan runtimes.
//   node scripts/test-asan.js [--no-build] [extra node --test args...]

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const BIN_DIR = path.join(ROOT, 'build', 'cmake-asan');

function die(msg) {
  process.stderr.write(`[test:asan] ERROR: ${msg}\n`);
  process.exit(1);
}

function compiler() {
  try {
    const cache = fs.readFileSync(path.join(BIN_DIR, 'CMakeCache.txt'), 'utf8');
    const m = /^CMAKE_CXX_COMPILER:[A-Z]+=(.+)$/m.exec(cache);
    if (m) return m[1].trim();
  } catch { /* fall through */ }
  return process.env.CXX || 'g++';
}

function runtime(cxx, lib) {
  const r = spawnSync(cxx, [`-print-file-name=${lib}`], { encoding: 'utf8' });
  const p = (r.stdout || '').trim();
  if (r.status !== 0 || !path.isAbsolute(p) || !fs.existsSync(p)) {
    die(`${cxx} does not know ${lib} (got "${p}"); install the compiler's sanitizer runtimes ` +
      '(Debian: libasan8 libubsan1, from libgcc-12-dev)');
  }
  return fs.realpathSync(p);
}

// The "test" script is the single source of the test-runner arguments.
function testArgs() {
  const pkg = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const words = (pkg.scripts.test.match(/"[^"]*"|'[^']*'|\S+/g) || [])
    .map((w) => w.replace(/^(["'])(.*)\1$/, '$2'));
  if (words[0] !== 'node') die('scripts.test in package.json must start with `node`');
  // Instrumented code runs several times slower: triple the per-test timeout.
  return words.slice(1).map((w) => {
    const m = /^--test-timeout=(\d+)$/.exec(w);
    return m ? `--test-timeout=${Number(m[1]) * 3}` : w;
  });
}

// Node >= 22 is needed (test globs, Node-API 10). `npm run test:asan` puts the
// project's node (devDependency) first on PATH; if run with an older node
// directly, switch to that one.
function nodeBinary() {
  if (Number(process.versions.node.split('.')[0]) >= 22) return process.execPath;
  const local = path.join(ROOT, 'node_modules', '.bin', process.platform === 'win32' ? 'node.cmd' : 'node');
  if (fs.existsSync(local)) return local;
  die(`node ${process.version} is too old (need >= 22); run \`npm run test:asan\``);
}

// The environment that loads build/Asan/tarnwick.node into an uninstrumented node:
// the compiler's sanitizer runtimes preloaded and their options set. Also used by
// test/stress/run.js --asan.
function sanitizerEnv(base = process.env) {
  const cxx = compiler();
  const preload = [runtime(cxx, 'libasan.so'), runtime(cxx, 'libubsan.so')];
  if (base.LD_PRELOAD) preload.push(base.LD_PRELOAD);
  const join = (opts, extra) => [opts, extra].filter(Boolean).join(':');
  return {
    ...base,
    TARNWICK_BUILD: 'Asan',
    LD_PRELOAD: preload.join(':'),
    // node itself is not instrumented and leaks at exit by design: no leak check.
    ASAN_OPTIONS: join('detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86' +
      ':strict_init_order=1:detect_stack_use_after_return=1', base.ASAN_OPTIONS),
    UBSAN_OPTIONS: join('halt_on_error=1:print_stacktrace=1:exitcode=87', base.UBSAN_OPTIONS),
  };
}

function buildAsan() {
  const b = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--type', 'Asan'],
    { cwd: ROOT, stdio: 'inherit' });
  if (b.status !== 0) die('Asan build failed');
  if (!fs.existsSync(path.join(ROOT, 'build', 'Asan', 'tarnwick.node'))) die('build/Asan/tarnwick.node is missing');
}

function main() {
  let args = process.argv.slice(2);
  const noBuild = args.includes('--no-build');
  args = args.filter((a) => a !== '--no-build');

  if (!noBuild) buildAsan();
  else if (!fs.existsSync(path.join(ROOT, 'build', 'Asan', 'tarnwick.node'))) die('build/Asan/tarnwick.node is missing');

  const env = sanitizerEnv();
  const node = nodeBinary();
  const full = [...testArgs(), ...args];
  process.stderr.write(`[test:asan] LD_PRELOAD=${env.LD_PRELOAD}\n` +
    `[test:asan] ASAN_OPTIONS=${env.ASAN_OPTIONS}\n[test:asan] UBSAN_OPTIONS=${env.UBSAN_OPTIONS}\n` +
    `[test:asan] TARNWICK_BUILD=Asan ${node} ${full.join(' ')}\n`);
  const r = spawnSync(node, full, { cwd: ROOT, stdio: 'inherit', env });
  if (r.error) die(r.error.message);
  process.exit(r.status === null ? 1 : r.status);
}

if (require.main === module) main();

module.exports = { sanitizerEnv, buildAsan };
