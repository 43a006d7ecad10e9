#!/usr/bin/env node
'use strict';
// Builds the add-on with plain CMake (no header downloads):
//   node scripts/build.js [--type Release|Debug|Asan] [--werror] [--clean] [--verbose]
// Output: build/<Type>/tarnwick.node; CMake tree: build/cmake-<type>/.
// Environment: TARNWICK_WERROR=ON|1 (same as --werror), CMAKE_GENERATOR,
// CC/CXX, and those of scripts/fetch-sqlite.js.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureSqlite, npmPack, cacheRoot, run: runQuiet } = require('./fetch-sqlite');

const ROOT = path.resolve(__dirname, '..');
const TYPES = {
  Release: { cmakeType: 'Release', sanitize: false },
  Debug: { cmakeType: 'Debug', sanitize: false },
  Asan: { cmakeType: 'Debug', sanitize: true },
};

function die(msg) {
  process.stderr.write(`[build] ERROR: ${msg}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const opts = { type: 'Release', werror: /^(1|on|true|yes)$/i.test(process.env.TARNWICK_WERROR || ''), clean: false, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--type') opts.type = argv[++i];
    else if (a.startsWith('--type=')) opts.type = a.slice(7);
    else if (a === '--werror') opts.werror = true;
    else if (a === '--clean') opts.clean = true;
    else if (a === '--verbose' || a === '-v') opts.verbose = true;
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: node scripts/build.js [--type Release|Debug|Asan] [--werror] [--clean] [--verbose]\n');
      process.exit(0);
    } else die(`unknown argument: ${a}`);
  }
  const match = Object.keys(TYPES).find((t) => t.toLowerCase() === String(opts.type).toLowerCase());
  if (!match) die(`--type must be one of ${Object.keys(TYPES).join(', ')} (got ${opts.type})`);
  opts.type = match;
  return opts;
}

function packageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [ROOT] }));
  } catch {
    die(`${name} is not installed; run \`npm install\` first`);
  }
}

function run(cmd, args) {
  process.stderr.write(`[build] ${cmd} ${args.join(' ')}\n`);
  const r = spawnSync(cmd, args, { cwd: ROOT, stdio: 'inherit' });
  if (r.error) {
    if (r.error.code === 'ENOENT') die(`${cmd} not found on PATH (need CMake >= 3.18 and a C/C++ compiler)`);
    die(`${cmd}: ${r.error.message}`);
  }
  if (r.status !== 0) die(`${cmd} failed (exit ${r.status === null ? r.signal : r.status})`);
}

// libuv's headers (uv.h, uv/); node-api-headers has only the Node-API headers.
// In order: TARNWICK_NODE_INCLUDE_DIR; the running Node.js's own include/node
// (official builds ship it in <prefix>/include/node); the platform package of
// the `node` devDependency (the pinned Node 24, already in node_modules); a
// cached copy; else the registry package of the same Node.js build
// (node-<platform>-<arch>@<version>), unpacked into the cache like SQLite.
// libuv 1.x keeps a stable ABI and node exports the uv_* symbols at load time.
function findNodeInclude() {
  const hasUv = (d) => fs.existsSync(path.join(d, 'uv.h'));
  if (process.env.TARNWICK_NODE_INCLUDE_DIR) {
    const d = path.resolve(process.env.TARNWICK_NODE_INCLUDE_DIR);
    if (!hasUv(d)) die(`no uv.h in TARNWICK_NODE_INCLUDE_DIR=${d}`);
    return d;
  }
  const own = path.resolve(fs.realpathSync(process.execPath), '..', '..', 'include', 'node');
  if (hasUv(own)) return own;

  const version = process.version.slice(1);
  const spec = `node-${process.platform}-${process.arch}@${version}`;
  try {
    const nodePkg = path.dirname(require.resolve('node/package.json', { paths: [ROOT] }));
    const platPkg = path.dirname(require.resolve(`node-${process.platform}-${process.arch}/package.json`,
      { paths: [nodePkg] }));
    const d = path.join(platPkg, 'include', 'node');
    if (require(path.join(platPkg, 'package.json')).version === version && hasUv(d)) return d;
  } catch { /* no node devDependency (e.g. a user install) */ }

  const dir = path.join(cacheRoot(), `node-headers-${version}`, 'include', 'node');
  if (hasUv(dir)) return dir;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-uv-'));
  try {
    const tgz = npmPack(work, spec);
    const out = path.join(work, 'out');
    fs.mkdirSync(out);
    runQuiet('tar', ['-xzf', tgz, '-C', out, '--strip-components=1',
      'package/include/node/uv.h', 'package/include/node/uv']);
    fs.mkdirSync(path.dirname(dir), { recursive: true });
    fs.rmSync(dir, { recursive: true, force: true });
    fs.renameSync(path.join(out, 'include', 'node'), dir);
  } catch (e) {
    die(`libuv headers not found beside ${process.execPath} and not obtainable from ${spec}: ${e.message}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return dir;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const cfg = TYPES[opts.type];
  const started = Date.now();
  process.stderr.write(`[build] ${opts.type} build, node ${process.version}\n`);

  const napiInclude = require(packageDir('node-api-headers')).include_dir;
  const addonApiInclude = packageDir('node-addon-api'); // napi.h lives at the package root
  const nodeInclude = findNodeInclude();
  let sqliteDir;
  try {
    sqliteDir = ensureSqlite();
  } catch (e) {
    die(e.tarnwickFatal ? e.message : e.stack);
  }

  const binDir = path.join(ROOT, 'build', `cmake-${opts.type.toLowerCase()}`);
  const outDir = path.join(ROOT, 'build', opts.type);
  if (opts.clean) fs.rmSync(binDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });

  run('cmake', [
    '-S', ROOT,
    '-B', binDir,
    `-DCMAKE_BUILD_TYPE=${cfg.cmakeType}`,
    `-DTARNWICK_SANITIZE=${cfg.sanitize ? 'ON' : 'OFF'}`,
    `-DTARNWICK_WERROR=${opts.werror ? 'ON' : 'OFF'}`,
    `-DTARNWICK_OUTPUT_DIR=${outDir}`,
    `-DNODE_API_HEADERS_DIR=${napiInclude}`,
    `-DNODE_ADDON_API_DIR=${addonApiInclude}`,
    `-DSQLITE_AMALGAMATION_DIR=${sqliteDir}`,
    `-DNODE_INCLUDE_DIR=${nodeInclude}`,
    '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON',
  ]);
  const jobs = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  run('cmake', ['--build', binDir, '--config', cfg.cmakeType, '--parallel', String(jobs),
    ...(opts.verbose ? ['--verbose'] : [])]);

  const out = path.join(outDir, 'tarnwick.node');
  if (!fs.existsSync(out)) die(`build finished but ${out} is missing`);
  process.stderr.write(`[build] ${opts.type}: ${path.relative(ROOT, out)} (${((Date.now() - started) / 1000).toFixed(1)} s)\n`);
}

main();
