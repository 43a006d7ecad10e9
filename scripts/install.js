#!/usr/bin/env node
'use strict';
// The package's install script. Does nothing when the prebuilt binary for this
// platform loads; builds build/Release/tarnwick.node from source when there is
// none, when it does not load, when asked (`npm install --build-from-source`,
// `--build-from-source=tarnwick`, or TARNWICK_BUILD_FROM_SOURCE=1), and always in
// a repository checkout.

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { checkNodeApi, elfProblem, prebuildPath, prebuildTag } = require('../lib/binding.js');

const ROOT = path.resolve(__dirname, '..');
const YES = /^(1|on|true|yes)$/i;

function log(msg) {
  process.stderr.write(`tarnwick: ${msg}\n`);
}

function die(msg) {
  process.stderr.write(`tarnwick: ERROR: ${msg}\n`);
  process.exit(1);
}

// Loads the binary in a child process (a broken file may crash the process that
// loads it); returns null when it loads, else the reason it did not.
function loadProblem(file) {
  const broken = elfProblem(file);
  if (broken) return broken;
  const r = spawnSync(process.execPath, ['-e', 'process.dlopen({ exports: {} }, process.argv[1])', file],
    { encoding: 'utf8', timeout: 60000 });
  if (r.status === 0) return null;
  if (r.error) return r.error.message;
  if (r.signal) return `loading it killed the process (${r.signal})`;
  const lines = (r.stderr || '').split('\n').map((l) => l.trim()).filter(Boolean);
  const reason = lines.find((l) => /^Error:/.test(l)) || lines[0] || `exit ${r.status === null ? r.signal : r.status}`;
  return reason.replace(/^Error:\s*/, '');
}

// `--build-from-source` asks for every package; `--build-from-source=tarnwick,...`
// (the convention of other native packages) names the ones it asks for.
function askedToBuild() {
  const flag = process.env.npm_config_build_from_source || '';
  return YES.test(flag) || flag.split(',').map((s) => s.trim()).includes('tarnwick') ||
    YES.test(process.env.TARNWICK_BUILD_FROM_SOURCE || '');
}

function buildReason() {
  if (askedToBuild()) return 'asked for';
  if (fs.existsSync(path.join(ROOT, '.git'))) return 'repository checkout';
  const file = prebuildPath(ROOT);
  if (!fs.existsSync(file)) return `the package has no prebuilt binary for ${prebuildTag()}`;
  const problem = loadProblem(file);
  if (problem) return `the prebuilt binary ${file} does not load (${problem})`;
  return null;
}

function main() {
  try {
    checkNodeApi();
  } catch (e) {
    die(`${e.message}. Install it with Node.js 22.14 or later.`);
  }
  const reason = buildReason();
  if (reason === null) {
    log(`using the prebuilt binary ${path.relative(ROOT, prebuildPath(ROOT))}`);
    return;
  }
  log(`building from source: ${reason}`);
  const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--type', 'Release'],
    { cwd: ROOT, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status || 1); // build.js has said why
  const out = path.join(ROOT, 'build', 'Release', 'tarnwick.node');
  const problem = loadProblem(out);
  if (problem) die(`the binary built from source, ${out}, does not load: ${problem}`);
  if (reason !== 'repository checkout') {
    // An installed package keeps the add-on, not the object files.
    fs.rmSync(path.join(ROOT, 'build', 'cmake-release'), { recursive: true, force: true });
  }
}

module.exports = { loadProblem };

if (require.main === module) main();
