#!/usr/bin/env node
'use strict';
// Runs the examples of the documentation (test/docs.test.js), the smoke test
// test/runtimes/smoke.cjs and Workers ending with work in flight
// (test/runtimes/workers.cjs) under Bun and Deno, against build/Release.
//   node scripts/test-runtimes.js [bun] [deno]
//
// The runtimes are the pinned versions below, installed from the npm registry on
// first use into the cache (~/.cache/tarnwick/runtimes, or TARNWICK_CACHE_DIR /
// XDG_CACHE_HOME), about 100 MB each; they are no devDependencies, so that `npm ci`
// stays small. Later runs find them there and need no network. TARNWICK_BUN and
// TARNWICK_DENO name binaries to use instead.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const BUN_VERSION = '1.4.5';
const DENO_VERSION = '2.9.6';

function die(message) {
  process.stderr.write(`[test:runtimes] ERROR: ${message}\n`);
  process.exit(1);
}

function cacheDir() {
  if (process.env.TARNWICK_CACHE_DIR) return process.env.TARNWICK_CACHE_DIR;
  const base = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(base, 'tarnwick');
}

function isMusl() {
  const header = process.report && process.report.getReport().header;
  return process.platform === 'linux' && !(header && header.glibcVersionRuntime);
}

// Bun's binary comes in one npm package per platform, Deno's through the `deno`
// package and its platform dependency.
const RUNTIMES = {
  bun: {
    env: 'TARNWICK_BUN',
    version: BUN_VERSION,
    spec: () => `@oven/bun-${process.platform}-${process.arch === 'x64' ? 'x64' : 'aarch64'}${isMusl() ? '-musl' : ''}@${BUN_VERSION}`,
    find: (modules) => {
      const dir = path.join(modules, '@oven');
      for (const entry of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
        const bin = path.join(dir, entry, 'bin', process.platform === 'win32' ? 'bun.exe' : 'bun');
        if (fs.existsSync(bin)) return bin;
      }
      return null;
    },
  },
  deno: {
    env: 'TARNWICK_DENO',
    version: DENO_VERSION,
    spec: () => `deno@${DENO_VERSION}`,
    find: (modules) => {
      const dir = path.join(modules, '@deno');
      for (const entry of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
        const bin = path.join(dir, entry, process.platform === 'win32' ? 'deno.exe' : 'deno');
        if (fs.existsSync(bin)) return bin;
      }
      return null;
    },
  },
};

// The binary of `name`: from its environment variable, the cache, or a fresh
// install into the cache (npm prefers what its own cache holds).
function binary(name) {
  const runtime = RUNTIMES[name];
  const given = process.env[runtime.env];
  if (given) return given;
  const prefix = path.join(cacheDir(), 'runtimes', `${name}-${runtime.version}`);
  const modules = path.join(prefix, 'node_modules');
  let bin = runtime.find(modules);
  if (bin !== null) return bin;
  fs.mkdirSync(prefix, { recursive: true });
  fs.writeFileSync(path.join(prefix, 'package.json'), '{"name":"tarnwick-runtimes","version":"1.0.0","private":true}\n');
  console.log(`[test:runtimes] installing ${runtime.spec()} into ${prefix}`);
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const result = spawnSync(npm, ['install', '--prefix', prefix, '--no-package-lock', '--no-save', '--prefer-offline',
    '--ignore-scripts', '--loglevel=error', '--no-audit', '--no-fund', runtime.spec()], { stdio: 'inherit' });
  bin = runtime.find(modules);
  if (result.status !== 0 || bin === null) {
    die(`could not install ${runtime.spec()} (npm exited with ${result.status}); set ${runtime.env} to a ${name} binary instead`);
  }
  return bin;
}

function run(label, command, args, env) {
  const started = process.hrtime.bigint();
  const result = spawnSync(command, args, { cwd: ROOT, stdio: 'inherit', env: { ...process.env, ...env } });
  const seconds = (Number(process.hrtime.bigint() - started) / 1e9).toFixed(1);
  if (result.status !== 0) die(`${label} failed (exit ${result.status ?? result.signal})`);
  console.log(`[test:runtimes] ${label}: passed in ${seconds} s`);
}

const names = process.argv.slice(2);
for (const name of names) if (!Object.hasOwn(RUNTIMES, name)) die(`unknown runtime ${name} (bun, deno)`);
const chosen = names.length > 0 ? names : Object.keys(RUNTIMES);
const env = { TARNWICK_BUILD: 'Release' };
if (!fs.existsSync(path.join(ROOT, 'build', 'Release', 'tarnwick.node'))) die('no build/Release/tarnwick.node: run `npm run build`');

for (const name of chosen) {
  const bin = binary(name);
  const version = spawnSync(bin, ['--version'], { encoding: 'utf8' });
  if (version.status !== 0) die(`${bin} --version failed: ${version.stderr}`);
  console.log(`[test:runtimes] ${name}: ${bin} (${version.stdout.trim().split('\n')[0]})`);
  const smokeArgs = name === 'deno' ? ['run', '--allow-all', '--quiet'] : [];
  run(`${name}: smoke test`, bin, [...smokeArgs, path.join('test', 'runtimes', 'smoke.cjs')], env);
  run(`${name}: Workers ending with work in flight`, bin, [...smokeArgs, path.join('test', 'runtimes', 'workers.cjs')], env);
  run(`${name}: the examples of the documentation`, process.execPath,
    ['--test', '--test-concurrency=4', path.join('test', 'docs.test.js')],
    { ...env, TARNWICK_DOCS_RUNTIME: name, TARNWICK_DOCS_RUNTIME_BIN: bin });
}
