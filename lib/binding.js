'use strict';
// Finds and loads the native add-on. In order:
// - TARNWICK_BUILD=Release|Debug|Asan: exactly build/<type>/tarnwick.node (development
//   and the test suite, which must never run against anything else);
// - build/Release/tarnwick.node when it exists (a development build, or the build from
//   source that the install script made);
// - the prebuilt binary of this platform, prebuilds/<platform>-<arch>[-<libc>]/tarnwick.node.
// Every failure names the file, the reason and what to run.

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const REQUIRED_NAPI = 10;
const BUILDS = ['Release', 'Debug', 'Asan'];

function checkNodeApi() {
  const napiVersion = Number(process.versions.napi);
  if (!(napiVersion >= REQUIRED_NAPI)) {
    throw new Error(
      `tarnwick requires Node-API version ${REQUIRED_NAPI} (Node.js >= 22.14); ` +
        `this Node.js ${process.version} provides Node-API version ${process.versions.napi}`,
    );
  }
}

// glibc and musl builds of Linux binaries do not load in each other's processes.
function linuxLibc() {
  try {
    const ldd = fs.readFileSync('/usr/bin/ldd', 'latin1');
    if (ldd.includes('musl')) return 'musl';
    if (/GNU C Library|GLIBC/.test(ldd)) return 'glibc';
  } catch { /* no ldd: ask the runtime */ }
  const header = process.report && process.report.getReport().header;
  return header && header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The binary for this process: platform, architecture and, on Linux, the libc.
function prebuildTag() {
  const parts = [process.platform, process.arch];
  if (process.platform === 'linux') parts.push(linuxLibc());
  return parts.join('-');
}

function prebuildPath(root = ROOT, tag = prebuildTag()) {
  return path.join(root, 'prebuilds', tag, 'tarnwick.node');
}

// A damaged or foreign binary can make dlopen crash the process (a truncated file
// is mapped past its end) or fail with a misleading message, so ELF files are
// checked first: header, architecture, and a size that covers the section table.
const ELF_MACHINES = { ia32: 3, arm: 40, x64: 62, ppc64: 21, s390x: 22, arm64: 183, riscv64: 243, loong64: 258 };

// `arch` is the architecture the file must be built for (by default this process's).
function elfProblem(file, arch = process.arch) {
  if (process.platform === 'darwin' || process.platform === 'win32') return null;
  let head;
  let size;
  try {
    const fd = fs.openSync(file, 'r');
    try {
      size = fs.fstatSync(fd).size;
      head = Buffer.alloc(64);
      fs.readSync(fd, head, 0, 64, 0);
    } finally {
      fs.closeSync(fd);
    }
  } catch (e) {
    return e.message;
  }
  if (size < 64 || head.readUInt32BE(0) !== 0x7f454c46) return 'not a shared library (no ELF header): the file is damaged';
  const le = head[5] === 1;
  const u16 = (at) => (le ? head.readUInt16LE(at) : head.readUInt16BE(at));
  const machine = u16(18);
  const expected = ELF_MACHINES[arch];
  if (expected !== undefined && machine !== expected) {
    const name = Object.keys(ELF_MACHINES).find((k) => ELF_MACHINES[k] === machine) || `ELF machine ${machine}`;
    return arch === process.arch ? `it is built for ${name}, this Node.js runs on ${arch}` : `it is built for ${name}, not ${arch}`;
  }
  const wide = head[4] === 2;
  const shoff = wide ? Number(le ? head.readBigUInt64LE(40) : head.readBigUInt64BE(40))
    : (le ? head.readUInt32LE(32) : head.readUInt32BE(32));
  const end = shoff + u16(wide ? 58 : 46) * u16(wide ? 60 : 48);
  if (size < end) return `the file is truncated (${size} bytes; its headers need ${end})`;
  return null;
}

function failure(code, message, cause) {
  const err = new Error(message, cause ? { cause } : undefined);
  err.code = code;
  return err;
}

// Which binary to load, and what to tell the user when it is missing or broken.
function choose(root) {
  const requested = process.env.TARNWICK_BUILD;
  if (requested !== undefined && requested !== '') {
    if (!BUILDS.includes(requested)) {
      throw failure('TARNWICK_BAD_BUILD',
        `TARNWICK_BUILD must be one of ${BUILDS.join(', ')}; got ${JSON.stringify(requested)}`);
    }
    const script = requested === 'Release' ? 'build' : `build:${requested.toLowerCase()}`;
    return { file: path.join(root, 'build', requested, 'tarnwick.node'), kind: `${requested} build`,
      remedy: `run \`npm run ${script}\`` };
  }
  const built = path.join(root, 'build', 'Release', 'tarnwick.node');
  if (fs.existsSync(built)) {
    return { file: built, kind: 'build from source',
      remedy: 'build it again (`npm rebuild tarnwick --build-from-source`; `npm run build` in a checkout)' };
  }
  const file = prebuildPath(root);
  if (fs.existsSync(file)) {
    return { file, kind: 'prebuilt binary',
      remedy: 'build from source instead: `npm rebuild tarnwick --build-from-source` (needs CMake and a C++ compiler)' };
  }
  throw failure('TARNWICK_NO_BINARY',
    `tarnwick: no native add-on for ${prebuildTag()} (Node.js ${process.version}): neither ` +
      `${path.join(root, 'build', 'Release', 'tarnwick.node')} nor ${file} exists. ` +
      'The package ships no prebuilt binary for this platform, and its install script, which builds ' +
      'one, did not run (npm install --ignore-scripts, or a policy that does not allow its scripts). ' +
      'Run `npm rebuild tarnwick` to build it (needs CMake and a C++ compiler).');
}

let loaded = null;

function loadBinding(root = ROOT) {
  checkNodeApi();
  const choice = choose(root);
  let binding;
  try {
    const problem = fs.existsSync(choice.file) ? elfProblem(choice.file) : null;
    if (problem) throw new Error(problem);
    binding = require(choice.file);
  } catch (e) {
    const missing = e.code === 'MODULE_NOT_FOUND' && !fs.existsSync(choice.file);
    throw failure(missing ? 'TARNWICK_NO_BINARY' : 'TARNWICK_BINARY_LOAD_FAILED',
      `tarnwick: cannot load the ${choice.kind} ${choice.file}: ` +
        `${missing ? 'the file does not exist' : e.message}. To fix it, ${choice.remedy}.`, e);
  }
  loaded = { file: choice.file, kind: choice.kind };
  return binding;
}

module.exports = {
  loadBinding,
  checkNodeApi,
  elfProblem,
  prebuildTag,
  prebuildPath,
  // The binary the last loadBinding() loaded: { file, kind }.
  get loaded() { return loaded; },
};
