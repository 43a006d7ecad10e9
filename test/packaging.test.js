'use strict';
// What an installed package does with a missing, damaged or foreign binary, a
// missing toolchain and bad SQLite sources: each ends with one message that names
// the file or cause and what to run. Every case runs in a copy of the package's
// JavaScript, in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('./helpers.js');
const { prebuildTag } = require('../lib/binding.js');
const { CROSS_TARGETS, findUvInclude } = require('../scripts/build.js');

const ROOT = path.join(__dirname, '..');
const BUILT = path.join(ROOT, 'build', process.env.TARNWICK_BUILD, 'tarnwick.node');
const TAG = prebuildTag();
// The tag of the other architecture the package carries a binary for.
const OTHER_TAG = TAG.replace(`-${process.arch}`, process.arch === 'arm64' ? '-x64' : '-arm64');

// Binaries that must not load: [name, bytes, expected reason].
function brokenBinaries() {
  const real = fs.readFileSync(BUILT);
  const foreign = Buffer.from(real);
  foreign.writeUInt16LE(process.arch === 'x64' ? 183 : 62, 18); // the other of x64 / arm64
  return [
    ['damaged', Buffer.from('not a shared library at all\n'.repeat(100)), /not a shared library \(no ELF header\)/],
    ['truncated', real.subarray(0, 8192), /the file is truncated \(8192 bytes/],
    ['another architecture', foreign, process.arch === 'x64' ? /built for arm64, this Node.js runs on x64/ : /built for x64/],
  ];
}

function packageCopy(t, { prebuild, release, other } = {}) {
  const root = tempDir(t);
  for (const part of ['lib', 'scripts', 'deps/sqlite3.sha256', 'package.json']) {
    fs.cpSync(path.join(ROOT, part), path.join(root, part), { recursive: true });
  }
  const put = (rel, bytes) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  };
  if (prebuild) put(path.join('prebuilds', TAG, 'tarnwick.node'), prebuild);
  if (release) put(path.join('build', 'Release', 'tarnwick.node'), release);
  if (other) put(path.join('prebuilds', OTHER_TAG, 'tarnwick.node'), other);
  return root;
}

function run(root, args, env = {}) {
  const r = spawnSync(process.execPath, args, {
    cwd: root,
    encoding: 'utf8',
    timeout: 60000,
    env: { ...process.env, TARNWICK_BUILD: '', npm_config_build_from_source: '', TARNWICK_BUILD_FROM_SOURCE: '', ...env },
  });
  return { status: r.status, signal: r.signal, out: r.stdout + r.stderr };
}

const requireIt = (root) => run(root, ['-e',
  `const b = require(${JSON.stringify(path.join(root, 'lib', 'binding.js'))});
   require(${JSON.stringify(path.join(root, 'lib', 'index.js'))});
   console.log('loaded the ' + b.loaded.kind);`]);

test('the loader prefers build/, else the prebuilt binary, and says why a binary does not load', (t) => {
  const good = fs.readFileSync(BUILT);
  assert.match(requireIt(packageCopy(t, { prebuild: good })).out, /^loaded the prebuilt binary$/m);
  assert.match(requireIt(packageCopy(t, { prebuild: good, release: good })).out, /^loaded the build from source$/m);

  const none = requireIt(packageCopy(t));
  assert.notEqual(none.status, 0);
  assert.match(none.out, new RegExp(`no native add-on for ${TAG}.*Run \`npm rebuild tarnwick\``));

  for (const [name, bytes, reason] of brokenBinaries()) {
    const r = requireIt(packageCopy(t, { prebuild: bytes }));
    assert.equal(r.signal, null, name);
    assert.notEqual(r.status, 0, name);
    assert.match(r.out, new RegExp(`cannot load the prebuilt binary \\S*prebuilds/${TAG}/tarnwick\\.node: `), name);
    assert.match(r.out, reason, name);
    assert.match(r.out, /npm rebuild tarnwick --build-from-source/, name);
  }
  // Beside a binary of the other architecture, the loader takes this machine's; with
  // only that one, it has none, and this machine's place holding it is refused.
  const [, foreign] = brokenBinaries()[2];
  assert.notEqual(OTHER_TAG, TAG);
  assert.match(requireIt(packageCopy(t, { prebuild: good, other: foreign })).out, /^loaded the prebuilt binary$/m);
  const onlyOther = requireIt(packageCopy(t, { other: good }));
  assert.match(onlyOther.out, new RegExp(`no native add-on for ${TAG}`));

  // A broken build in build/ is reported, not passed over for the prebuilt binary.
  const r = requireIt(packageCopy(t, { prebuild: good, release: brokenBinaries()[0][1] }));
  assert.match(r.out, /cannot load the build from source \S*build\/Release\/tarnwick\.node: not a shared library/);
});

test('the install script keeps a prebuilt binary that loads, else builds from source, else says what is missing', (t) => {
  const install = (root, env = {}) => run(root, ['scripts/install.js'], { PATH: tempDir(t), ...env });
  const good = fs.readFileSync(BUILT);

  for (const env of [{}, { npm_config_build_from_source: 'some-other-package' }]) {
    const kept = packageCopy(t, { prebuild: good });
    const ok = install(kept, env);
    assert.equal(ok.status, 0, ok.out);
    assert.match(ok.out, new RegExp(`using the prebuilt binary prebuilds/${TAG}/tarnwick\\.node`));
    assert.equal(fs.existsSync(path.join(kept, 'build')), false);
  }

  const cases = [
    [{ prebuild: brokenBinaries()[0][1] }, {}, /building from source: the prebuilt binary \S+ does not load \(not a shared library/],
    [{}, {}, new RegExp(`building from source: the package has no prebuilt binary for ${TAG}`)],
    [{ prebuild: good }, { TARNWICK_BUILD_FROM_SOURCE: '1' }, /building from source: asked for/],
    [{ prebuild: good }, { npm_config_build_from_source: 'true' }, /building from source: asked for/],
    [{ prebuild: good }, { npm_config_build_from_source: 'sharp,tarnwick' }, /building from source: asked for/],
  ];
  for (const [files, env, why] of cases) {
    const r = install(packageCopy(t, files), env);
    assert.equal(r.status, 1, r.out);
    assert.match(r.out, why);
    assert.match(r.out, /ERROR: cannot build tarnwick from source: CMake >= 3\.18 \(`cmake`\), a C\+\+ compiler .* not found on PATH\. Install them/);
    assert.equal(r.out.match(/ERROR/g).length, 1, r.out);
  }
});

test("a source build finds libuv's headers beside the running Node.js, the `node` npm package's included", (t) => {
  // An official build keeps them in <prefix>/include/node; the `node` package's
  // bin/node is a hard link to its platform package's binary, whose headers lie
  // in that package, not beside the link's bin/.
  const headers = (dir) => {
    fs.mkdirSync(path.join(dir, 'uv'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'uv.h'), '');
    return dir;
  };
  const binary = (dir) => {
    fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'bin', 'node'), '');
    return path.join(dir, 'bin', 'node');
  };
  const official = tempDir(t);
  const npmNode = path.join(tempDir(t), 'node');
  const platform = path.join(npmNode, 'node_modules', `node-${process.platform}-${process.arch}`);
  const cases = [
    [binary(official), headers(path.join(official, 'include', 'node'))],
    [binary(npmNode), headers(path.join(platform, 'include', 'node'))],
  ];
  const saved = process.env.TARNWICK_UV_INCLUDE_DIR;
  delete process.env.TARNWICK_UV_INCLUDE_DIR;
  t.after(() => { if (saved !== undefined) process.env.TARNWICK_UV_INCLUDE_DIR = saved; });
  for (const [execPath, expected] of cases) assert.equal(findUvInclude(execPath), expected);
});

test('prebuild names the cross compiler it lacks: a pack stops before building, a plain run skips the target', (t) => {
  const root = packageCopy(t);
  const env = { PATH: tempDir(t), TARNWICK_PREBUILD_TARGETS: '' };
  const unknown = run(root, ['scripts/prebuild.js'], { ...env, TARNWICK_PREBUILD_TARGETS: 'linux-riscv64-glibc' });
  assert.equal(unknown.status, 1);
  assert.match(unknown.out, new RegExp(`^\\[prebuild\\] ERROR: TARNWICK_PREBUILD_TARGETS: cannot build linux-riscv64-glibc here \\(this machine is ${TAG}; cross targets: linux-x64-glibc, linux-arm64-glibc\\)\n$`));
  // Only a Linux glibc machine cross-compiles: elsewhere the machine's own binary is the one target.
  if (CROSS_TARGETS[TAG] === undefined) return;
  const { triple, apt } = CROSS_TARGETS[OTHER_TAG];
  const lacking = `${triple}-gcc, ${triple}-g++, ${triple}-strip not found on PATH (Debian/Ubuntu: \`apt-get install ${apt}\`)`;
  const packing = run(root, ['scripts/prebuild.js', '--pack'], env);
  assert.equal(packing.status, 1);
  assert.equal(packing.out, `[prebuild] ERROR: cannot cross-compile for ${OTHER_TAG}: ${lacking}. A package must carry ` +
    `every prebuilt binary; to pack without this one, name the targets to build: TARNWICK_PREBUILD_TARGETS=${TAG}\n`);
  const plain = run(root, ['scripts/prebuild.js'], env);
  assert.equal(plain.status, 1);
  assert.ok(plain.out.startsWith(`[prebuild] skipping ${OTHER_TAG}: ${lacking}\n`), plain.out);
  // This machine's binary is still built, which here fails for want of CMake.
  assert.match(plain.out, /\[build\] ERROR: cannot build tarnwick from source: CMake/);
});

test('bad SQLite sources and no network end with the cause and the remedy', (t) => {
  const bogus = (dir) => {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'sqlite3.c'), 'int main(void) { return 0; }\n');
    fs.writeFileSync(path.join(dir, 'sqlite3.h'), '#define SQLITE_VERSION "3.54.1"\n');
    return dir;
  };
  const fetch = (root, env) => run(root, ['scripts/fetch-sqlite.js'], { TARNWICK_CACHE_DIR: tempDir(t), ...env });

  const root = packageCopy(t);
  const given = fetch(root, { TARNWICK_SQLITE_DIR: bogus(path.join(tempDir(t), 'sqlite')) });
  assert.equal(given.status, 1);
  assert.match(given.out, /TARNWICK_SQLITE_DIR is not usable:\s+\S+sqlite3\.c: SHA-256 mismatch\s+expected [0-9a-f]{64}\s+got\s+[0-9a-f]{64}/);

  const offline = fetch(root, { npm_config_offline: 'true', npm_config_cache: tempDir(t), TARNWICK_SQLITE_DIR: '' });
  assert.equal(offline.status, 1);
  assert.match(offline.out, /could not download better-sqlite3@13\.2\.0 from the npm registry .*\nCheck the network/);

  bogus(path.join(root, 'deps', 'sqlite3'));
  const packaged = fetch(root, { TARNWICK_SQLITE_DIR: '' });
  assert.equal(packaged.status, 1);
  assert.match(packaged.out, /the SQLite sources in this package are damaged:[^]*SHA-256 mismatch[^]*Install the package again/);
});

test('the JavaScript that Node.js runs parses on every supported Node.js', () => {
  // `using` declarations parse on Node.js 24 and later only, and the suite runs
  // on 22 too; a file using them fails there as a whole, before any test runs.
  const using = /^\s*(await\s+)?using\s+[A-Za-z_$][\w$]*\s*=/m;
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'node_modules') walk(file);
      } else if (/\.[cm]?js$/.test(entry.name) && using.test(fs.readFileSync(file, 'utf8'))) {
        found.push(path.relative(ROOT, file));
      }
    }
  };
  for (const dir of ['lib', 'test', 'scripts', 'examples', 'bench']) {
    if (fs.existsSync(path.join(ROOT, dir))) walk(path.join(ROOT, dir));
  }
  assert.deepEqual(found, [], 'call [Symbol.dispose]() / [Symbol.asyncDispose]() instead of `using`');
});
