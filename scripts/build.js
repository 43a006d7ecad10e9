#!/usr/bin/env node
'use strict';
// Builds the add-on with plain CMake (no header downloads):
//   node scripts/build.js [--type Release|Debug|Asan] [--target TAG] [--werror] [--clean] [--native-tests] [--verbose]
// Output: build/<Type>/tarnwick.node; CMake tree: build/cmake-<type>/.
// --native-tests also builds the GoogleTest unit tests (repository checkouts only).
// --target linux-<arch>-glibc cross-compiles a Release build for another Linux
// architecture with Debian's cross toolchain (<triple>-gcc/g++), into
// build/cross/<tag>/tarnwick.node (CMake tree: build/cmake-<tag>/).
// Environment: TARNWICK_BUILD (the default --type), TARNWICK_WERROR=ON|OFF (default:
// ON in a repository checkout, OFF in an installed package), TARNWICK_UV_INCLUDE_DIR, CMAKE_GENERATOR, CC/CXX, and those of
// scripts/fetch-sqlite.js.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureSqlite } = require('./fetch-sqlite');

const ROOT = path.resolve(__dirname, '..');
// Linux targets a glibc machine can cross-compile for: the CMake processor name and
// the GNU triple that Debian's cross compilers are named by.
const CROSS_TARGETS = {
  'linux-x64-glibc': { arch: 'x64', processor: 'x86_64', triple: 'x86_64-linux-gnu', apt: 'g++-x86-64-linux-gnu' },
  'linux-arm64-glibc': { arch: 'arm64', processor: 'aarch64', triple: 'aarch64-linux-gnu', apt: 'g++-aarch64-linux-gnu' },
};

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
  // Warnings fail the build in a repository checkout, as they do in CI; an installed
  // package builds with the warnings of whatever compiler the user has.
  const werror = process.env.TARNWICK_WERROR !== undefined && process.env.TARNWICK_WERROR !== ''
    ? /^(1|on|true|yes)$/i.test(process.env.TARNWICK_WERROR)
    : fs.existsSync(path.join(ROOT, '.git'));
  const opts = { type: process.env.TARNWICK_BUILD || 'Release', target: null, nativeTests: false, werror, clean: false, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--type') opts.type = argv[++i];
    else if (a.startsWith('--type=')) opts.type = a.slice(7);
    else if (a === '--target') opts.target = argv[++i];
    else if (a.startsWith('--target=')) opts.target = a.slice(9);
    else if (a === '--werror') opts.werror = true;
    else if (a === '--clean') opts.clean = true;
    else if (a === '--native-tests') opts.nativeTests = true;
    else if (a === '--verbose' || a === '-v') opts.verbose = true;
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: node scripts/build.js [--type Release|Debug|Asan] [--target TAG] [--werror] [--clean] [--native-tests] [--verbose]\n');
      process.exit(0);
    } else die(`unknown argument: ${a}`);
  }
  const match = Object.keys(TYPES).find((t) => t.toLowerCase() === String(opts.type).toLowerCase());
  if (!match) die(`--type must be one of ${Object.keys(TYPES).join(', ')} (got ${opts.type})`);
  opts.type = match;
  if (opts.target !== null) {
    if (!CROSS_TARGETS[opts.target]) die(`--target must be one of ${Object.keys(CROSS_TARGETS).join(', ')} (got ${opts.target})`);
    if (opts.type !== 'Release') die('--target builds Release only');
    if (opts.nativeTests) die('--native-tests cannot run a cross-compiled build');
  }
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

function onPath(names) {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const name of names) {
    if (path.isAbsolute(name)) {
      if (fs.existsSync(name)) return name;
      continue;
    }
    for (const dir of dirs) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch { /* not here */ }
    }
  }
  return null;
}

// The cross compilers of `tag`, or a message that names the package to install.
function crossToolchain(tag) {
  const { triple, apt } = CROSS_TARGETS[tag];
  const tools = { cc: `${triple}-gcc`, cxx: `${triple}-g++`, strip: `${triple}-strip` };
  const missing = Object.values(tools).filter((tool) => !onPath([tool]));
  if (missing.length) {
    return { problem: `${missing.join(', ')} not found on PATH (Debian/Ubuntu: \`apt-get install ${apt}\`)` };
  }
  return { tools };
}

// Fails before CMake does, with one message instead of CMake's page of output.
function checkToolchain() {
  const missing = [];
  if (!onPath(['cmake'])) missing.push('CMake >= 3.18 (`cmake`)');
  const cxx = process.env.CXX ? [process.env.CXX.split(' ')[0]] : ['c++', 'g++', 'clang++'];
  if (!onPath(cxx)) missing.push(`a C++ compiler (${cxx.join(', ')})`);
  const cc = process.env.CC ? [process.env.CC.split(' ')[0]] : ['cc', 'gcc', 'clang'];
  if (!onPath(cc)) missing.push(`a C compiler (${cc.join(', ')})`);
  if (process.platform !== 'win32' && !onPath(['make', 'ninja'])) missing.push('make or ninja');
  if (missing.length) {
    die(`cannot build tarnwick from source: ${missing.join(', ')} not found on PATH. ` +
      'Install them (Debian/Ubuntu: `apt-get install cmake g++ make`; macOS: `xcode-select --install` ' +
      'and `brew install cmake`), or use a platform for which the package has a prebuilt binary.');
  }
}

// libuv's headers (uv.h, uv/) come from the machine; node-api-headers has only the
// Node-API headers, and nothing is downloaded for them. In order:
// TARNWICK_UV_INCLUDE_DIR; the running Node.js's include/node (official builds and
// the registry's `node` packages ship it; the `node` package's bin/node is a hard
// link into its platform package node_modules/node-<platform>-<arch>, which holds
// the headers, so realpath does not lead there); the platform package of the
// `node` devDependency; the headers of a system Node.js or of a system libuv. libuv 1.x keeps a stable ABI and node exports the uv_* symbols
// at load time, so the headers of another 1.x release serve as well.
// `execPath`: the running Node.js binary.
function findUvInclude(execPath = process.execPath) {
  const hasUv = (d) => fs.existsSync(path.join(d, 'uv.h')) && fs.existsSync(path.join(d, 'uv'));
  if (process.env.TARNWICK_UV_INCLUDE_DIR) {
    const d = path.resolve(process.env.TARNWICK_UV_INCLUDE_DIR);
    if (!hasUv(d)) die(`no uv.h and uv/ in TARNWICK_UV_INCLUDE_DIR=${d}`);
    return d;
  }
  const home = path.resolve(fs.realpathSync(execPath), '..', '..');
  const candidates = [
    path.join(home, 'include', 'node'),
    path.join(home, 'node_modules', `node-${process.platform}-${process.arch}`, 'include', 'node'),
  ];
  try {
    const nodePkg = path.dirname(require.resolve('node/package.json', { paths: [ROOT] }));
    const platPkg = path.dirname(require.resolve(`node-${process.platform}-${process.arch}/package.json`,
      { paths: [nodePkg] }));
    candidates.push(path.join(platPkg, 'include', 'node'));
  } catch { /* no node devDependency (e.g. a user install) */ }
  for (const prefix of ['/usr/local', '/usr', '/opt/homebrew']) {
    candidates.push(path.join(prefix, 'include', 'node'), path.join(prefix, 'include'));
  }
  const found = candidates.find(hasUv);
  if (!found) {
    die(`cannot build tarnwick from source: libuv's headers (uv.h) were not found (looked in ${candidates.join(', ')}). ` +
      'Install them (Debian/Ubuntu: `apt-get install libuv1-dev`; macOS: `brew install libuv`), ' +
      'use a Node.js build that ships include/node (nodejs.org, nvm, the `node` npm package), ' +
      'or set TARNWICK_UV_INCLUDE_DIR to a directory holding uv.h and uv/.');
  }
  return found;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const cfg = TYPES[opts.type];
  const started = Date.now();
  process.stderr.write(`[build] ${opts.type} build${opts.target ? ` for ${opts.target}` : ''}, node ${process.version}\n`);

  checkToolchain();
  let cross = [];
  if (opts.target !== null) {
    const { problem, tools } = crossToolchain(opts.target);
    if (problem) die(`cannot cross-compile for ${opts.target}: ${problem}`);
    const { processor, triple } = CROSS_TARGETS[opts.target];
    // Debian's cross toolchains keep the target's libraries under /usr/<triple>.
    cross = [
      '-DCMAKE_SYSTEM_NAME=Linux',
      `-DCMAKE_SYSTEM_PROCESSOR=${processor}`,
      `-DCMAKE_C_COMPILER=${tools.cc}`,
      `-DCMAKE_CXX_COMPILER=${tools.cxx}`,
      `-DCMAKE_FIND_ROOT_PATH=/usr/${triple}`,
      '-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER',
      '-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY',
      '-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY',
    ];
  }
  const napiInclude = require(packageDir('node-api-headers')).include_dir;
  const addonApiInclude = packageDir('node-addon-api'); // napi.h lives at the package root
  const nodeInclude = findUvInclude();
  let sqliteDir;
  try {
    sqliteDir = ensureSqlite();
  } catch (e) {
    die(e.tarnwickFatal ? e.message : e.stack);
  }

  const binDir = path.join(ROOT, 'build', `cmake-${opts.target || opts.type.toLowerCase()}`);
  const outDir = opts.target ? path.join(ROOT, 'build', 'cross', opts.target) : path.join(ROOT, 'build', opts.type);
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
    ...cross,
    ...(opts.nativeTests ? ['-DTARNWICK_NATIVE_TESTS=ON'] : []),
  ]);
  const jobs = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  run('cmake', ['--build', binDir, '--config', cfg.cmakeType, '--parallel', String(jobs),
    ...(opts.verbose ? ['--verbose'] : [])]);

  const out = path.join(outDir, 'tarnwick.node');
  if (!fs.existsSync(out)) die(`build finished but ${out} is missing`);
  process.stderr.write(`[build] ${opts.type}: ${path.relative(ROOT, out)} (${((Date.now() - started) / 1000).toFixed(1)} s)\n`);
}

module.exports = { CROSS_TARGETS, crossToolchain, findUvInclude };

if (require.main === module) main();
