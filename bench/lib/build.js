'use strict';
// Installs and builds everything the harness runs besides tarnwick itself, once,
// into bench/node_modules and bench/.build (both ignored by git):
//   - better-sqlite3 (the version pinned in bench/package.json), built from
//     source with node-gyp against the Node headers of the root `node`
//     devDependency (nodedir, so node-gyp downloads nothing), with the SQLite,
//     compile options and flags it ships; the build runs in a network namespace without network where one can be
//     made, which proves that nothing is fetched;
//   - bench/c/limit.c, the plain-C limit, and SQLite compiled with cc as
//     CMakeLists.txt compiles it for the add-on (Release: -O2 -DNDEBUG);
//   - bench/c/floor.c, the bare Node-API async-work add-on.
// A stamp per product records its inputs; changed inputs rebuild it.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const BENCH = path.join(ROOT, 'bench');
const OUT = path.join(BENCH, '.build');
const BS3_DIR = path.join(BENCH, 'node_modules', 'better-sqlite3');
const PATHS = {
  limit: path.join(OUT, 'limit'),
  floor: path.join(OUT, 'floor.node'),
  betterSqlite3Binding: path.join(BS3_DIR, 'build', 'Release', 'better_sqlite3.node'),
  betterSqlite3: BS3_DIR,
};
// The add-on's Release flags for SQLite (CMakeLists.txt: CMAKE_C_FLAGS_RELEASE).
const SQLITE_CFLAGS = ['-O2', '-DNDEBUG'];

function log(msg) {
  process.stderr.write(`[bench] ${msg}\n`);
}

function fail(msg) {
  const err = new Error(msg);
  err.benchSetup = true;
  throw err;
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', ...opts });
  if (r.error) fail(`${cmd}: ${r.error.message}`);
  if (r.status !== 0) {
    const out = `${r.stdout || ''}${r.stderr || ''}`.trim().split('\n').slice(-40).join('\n');
    fail(`${cmd} ${args.join(' ')} failed (exit ${r.status === null ? r.signal : r.status})\n${out}`);
  }
  return r;
}

// The SQLite compile definitions of the add-on, read from CMakeLists.txt so
// the peers and the C limit follow any change there.
function sqliteDefinitions() {
  const cmake = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  const m = /target_compile_definitions\(\s*sqlite3\s+PRIVATE([^)]*)\)/.exec(cmake);
  if (!m) fail('CMakeLists.txt: no target_compile_definitions(sqlite3 PRIVATE ...) block');
  const defs = m[1].split(/\s+/).filter(Boolean).map((d) => {
    const [name, value] = d.split('=');
    return { name, value: value === undefined ? '1' : value };
  });
  if (!defs.length) fail('CMakeLists.txt: the sqlite3 target has no compile definitions');
  return defs;
}

function sqliteSourceDir() {
  const { ensureSqlite, SQLITE_VERSION } = require(path.join(ROOT, 'scripts', 'fetch-sqlite.js'));
  return { dir: ensureSqlite(), version: SQLITE_VERSION };
}

// Runs `build` unless the stamp next to `product` records the same inputs.
function stamped(product, inputs, build) {
  const stamp = `${product}.stamp`;
  const key = JSON.stringify(inputs);
  if (fs.existsSync(product) && fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === key) return false;
  fs.rmSync(stamp, { force: true });
  build();
  fs.writeFileSync(stamp, key);
  return true;
}

function ccVersion() {
  return run('cc', ['--version']).stdout.split('\n')[0];
}

function npmCommand() {
  // Under `npm run`, npm_execpath is the running npm's CLI script.
  const execPath = process.env.npm_execpath;
  if (execPath && /\.[cm]?js$/.test(execPath)) return { cmd: process.execPath, pre: [execPath] };
  return { cmd: 'npm', pre: [] };
}

function nodeGypScript() {
  const candidates = [];
  const npm = npmCommand();
  if (npm.pre.length) candidates.push(path.join(path.dirname(npm.pre[0]), '..', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'));
  const which = spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' });
  if (which.status === 0) {
    const real = fs.realpathSync(which.stdout.trim());
    candidates.push(path.join(path.dirname(real), '..', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'));
  }
  const found = candidates.find((c) => fs.existsSync(c));
  if (!found) fail(`node-gyp not found (looked beside npm: ${candidates.join(', ')})`);
  return found;
}

// The Node 24 headers for node-gyp: the platform package of the root `node`
// devDependency (include/node with common.gypi), else a cached header tree.
function nodeHeadersDir() {
  const hasGypi = (d) => fs.existsSync(path.join(d, 'include', 'node', 'common.gypi'));
  const candidates = [];
  try {
    const nodePkg = path.dirname(require.resolve('node/package.json', { paths: [ROOT] }));
    candidates.push(path.dirname(require.resolve(`node-${process.platform}-${process.arch}/package.json`, { paths: [nodePkg] })));
  } catch { /* not installed: fall through */ }
  const { cacheRoot } = require(path.join(ROOT, 'scripts', 'fetch-sqlite.js'));
  candidates.push(path.join(cacheRoot(), `node-headers-${process.version.slice(1)}`));
  const found = candidates.find(hasGypi);
  if (!found) fail(`no Node ${process.version} headers with common.gypi in: ${candidates.join(', ')} (run \`npm install\` at the root first)`);
  return found;
}

// A command prefix that runs its command without any network, when this
// machine lets us make a network namespace (root: unshare -n; otherwise a user
// namespace: unshare -rn).
function offlinePrefix() {
  for (const flags of [['-n'], ['-rn']]) {
    const r = spawnSync('unshare', [...flags, 'true'], { stdio: 'ignore' });
    if (r.status === 0) return ['unshare', ...flags];
  }
  return [];
}

function installPeers() {
  const pkg = require(path.join(BENCH, 'package.json'));
  const want = pkg.dependencies['better-sqlite3'];
  let have = null;
  try {
    have = JSON.parse(fs.readFileSync(path.join(BS3_DIR, 'package.json'), 'utf8')).version;
  } catch { /* not installed */ }
  if (have === want) return;
  log(`installing bench peers (better-sqlite3 ${want}) into bench/node_modules; scripts off, the add-on is built below`);
  const npm = npmCommand();
  const lock = fs.existsSync(path.join(BENCH, 'package-lock.json'));
  run(npm.cmd, [...npm.pre, lock ? 'ci' : 'install', '--ignore-scripts', '--no-audit', '--no-fund'], { cwd: BENCH });
}

// better-sqlite3 as it ships: its own bundled SQLite amalgamation, compile
// options (deps/defines.gypi) and flags (deps/common.gypi: -O3), only built here
// from source against the Node 24 headers instead of taken prebuilt. The report
// prints how its compile options differ from tarnwick's.
function buildBetterSqlite3() {
  const nodedir = nodeHeadersDir();
  const gyp = nodeGypScript();
  const version = JSON.parse(fs.readFileSync(path.join(BS3_DIR, 'package.json'), 'utf8')).version;
  stamped(PATHS.betterSqlite3Binding, { shipped: true, version, nodedir, node: process.version, cc: ccVersion() }, () => {
    const offline = offlinePrefix();
    log(`building better-sqlite3 ${version} from source with its own SQLite and options (node-gyp, nodedir=${path.relative(ROOT, nodedir)}, ` +
      `${offline.length ? `no network: ${offline.join(' ')}` : 'network namespace unavailable'}) ...`);
    const started = Date.now();
    const args = [gyp, 'rebuild', '--release', '--force_build=1', `--nodedir=${nodedir}`,
      `--jobs=${Math.max(2, require('node:os').availableParallelism())}`];
    const cmd = offline.length ? offline[0] : process.execPath;
    const full = offline.length ? [...offline.slice(1), process.execPath, ...args] : args;
    const env = { ...process.env, npm_config_nodedir: nodedir };
    delete env.CFLAGS;
    delete env.CXXFLAGS;
    run(cmd, full, { cwd: BS3_DIR, env });
    if (!fs.existsSync(PATHS.betterSqlite3Binding)) fail(`node-gyp finished but ${PATHS.betterSqlite3Binding} is missing`);
    log(`better-sqlite3 built in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  });
}

function buildLimit(src, defs, inputs) {
  const object = path.join(OUT, 'sqlite3.o');
  const dflags = defs.map((d) => `-D${d.name}=${d.value}`);
  stamped(object, { ...inputs, dflags }, () => {
    log('compiling SQLite for the C limit (cc, the add-on\'s options) ...');
    run('cc', [...SQLITE_CFLAGS, ...dflags, '-w', '-c', path.join(src.dir, 'sqlite3.c'), '-o', object]);
  });
  const source = path.join(BENCH, 'c', 'limit.c');
  stamped(PATHS.limit, { ...inputs, dflags, source: fs.readFileSync(source, 'utf8') }, () => {
    run('cc', ['-O2', '-Wall', '-Wextra', '-I', src.dir, source, object, '-o', PATHS.limit, '-lpthread', '-ldl', '-lm']);
  });
}

function buildFloor(inputs) {
  const source = path.join(BENCH, 'c', 'floor.c');
  const include = require(path.dirname(require.resolve('node-api-headers/package.json', { paths: [ROOT] }))).include_dir;
  stamped(PATHS.floor, { ...inputs, source: fs.readFileSync(source, 'utf8') }, () => {
    run('cc', ['-O2', '-Wall', '-Wextra', '-shared', '-fPIC', '-I', include, source, '-o', PATHS.floor]);
  });
}

// Makes every product present and current; returns their paths.
function ensureBuilt() {
  fs.mkdirSync(OUT, { recursive: true });
  const src = sqliteSourceDir();
  const defs = sqliteDefinitions();
  const inputs = { sqlite: src.version, defs, cflags: SQLITE_CFLAGS, cc: ccVersion() };
  installPeers();
  buildLimit(src, defs, inputs);
  buildFloor(inputs);
  buildBetterSqlite3();
  return PATHS;
}

module.exports = { ensureBuilt, PATHS, ROOT, BENCH, OUT };
