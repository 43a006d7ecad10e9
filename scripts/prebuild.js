#!/usr/bin/env node
'use strict';
// `npm run prebuild`: builds the Release add-on for this machine and, on a Linux
// glibc machine, cross-compiles it for the other Linux glibc architecture
// (linux-x64-glibc, linux-arm64-glibc); each goes, without its symbol table, to
// prebuilds/<platform>-<arch>[-<libc>]/tarnwick.node. This machine's binary is
// checked to load; a cross-compiled one to be a whole ELF file of its architecture
// (CI loads it under emulation). Being Node-API 10, one binary per target serves
// every Node.js from 22.14 on.
//
// A cross target whose compiler is missing is skipped with a message saying what to
// install, except when packing or when TARNWICK_PREBUILD_TARGETS names the targets
// (`linux-x64-glibc,linux-arm64-glibc`): then every target must build.
//   --pack   the `prepack` step: every target, no binary of another target left in
//            prebuilds/, and the SQLite sources staged into deps/sqlite3/

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { elfProblem, prebuildPath, prebuildTag } = require('../lib/binding.js');
const { loadProblem } = require('./install.js');
const { stage } = require('./fetch-sqlite.js');
const { CROSS_TARGETS, crossToolchain } = require('./build.js');

const ROOT = path.resolve(__dirname, '..');

function log(msg) {
  process.stderr.write(`[prebuild] ${msg}\n`);
}

function die(msg) {
  process.stderr.write(`[prebuild] ERROR: ${msg}\n`);
  process.exit(1);
}

// [targets, whether a missing cross compiler fails the run]
function targets(pack) {
  const host = prebuildTag();
  const named = (process.env.TARNWICK_PREBUILD_TARGETS || '').split(',').map((s) => s.trim()).filter(Boolean);
  if (named.length) {
    for (const tag of named) {
      if (tag !== host && !CROSS_TARGETS[tag]) {
        die(`TARNWICK_PREBUILD_TARGETS: cannot build ${tag} here (this machine is ${host}; ` +
          `cross targets: ${Object.keys(CROSS_TARGETS).join(', ')})`);
      }
    }
    return [named, true];
  }
  const cross = CROSS_TARGETS[host] ? Object.keys(CROSS_TARGETS).filter((tag) => tag !== host) : [];
  return [[host, ...cross], pack];
}

function build(tag) {
  const args = [path.join(__dirname, 'build.js'), '--type', 'Release'];
  if (tag !== prebuildTag()) args.push('--target', tag);
  const b = spawnSync(process.execPath, args, { cwd: ROOT, stdio: 'inherit' });
  if (b.status !== 0) die(`the Release build for ${tag} failed`);
  return tag === prebuildTag()
    ? path.join(ROOT, 'build', 'Release', 'tarnwick.node')
    : path.join(ROOT, 'build', 'cross', tag, 'tarnwick.node');
}

function install(tag, from, stripTool) {
  const to = prebuildPath(ROOT, tag);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  const tmp = `${to}.tmp-${process.pid}`;
  fs.copyFileSync(from, tmp);
  const strip = process.platform === 'darwin' ? [stripTool, ['-x', tmp]] : [stripTool, ['--strip-unneeded', tmp]];
  const s = spawnSync(strip[0], strip[1], { stdio: 'inherit' });
  if (s.error && s.error.code !== 'ENOENT') die(`${stripTool}: ${s.error.message}`);
  if (s.status !== 0 && !s.error) die(`${stripTool} failed on ${tmp}`);
  const problem = tag === prebuildTag() ? loadProblem(tmp) : elfProblem(tmp, CROSS_TARGETS[tag].arch);
  if (problem) {
    fs.rmSync(tmp, { force: true });
    die(`${from} does not ${tag === prebuildTag() ? 'load' : 'check out'} once copied: ${problem}`);
  }
  fs.renameSync(tmp, to);
  log(`${path.relative(ROOT, to)} (${(fs.statSync(to).size / 1048576).toFixed(1)} MiB)`);
}

function main() {
  const pack = process.argv.includes('--pack');
  const [tags, required] = targets(pack);
  // Every cross compiler is looked for before anything is built, so a run that
  // must fail fails at once.
  const plan = [];
  for (const tag of tags) {
    if (tag === prebuildTag()) {
      plan.push([tag, 'strip']);
      continue;
    }
    const { problem, tools } = crossToolchain(tag);
    if (!problem) {
      plan.push([tag, tools.strip]);
    } else if (required) {
      die(`cannot cross-compile for ${tag}: ${problem}. A package must carry every prebuilt binary; ` +
        `to pack without this one, name the targets to build: TARNWICK_PREBUILD_TARGETS=${prebuildTag()}`);
    } else {
      log(`skipping ${tag}: ${problem}`);
    }
  }
  for (const [tag, stripTool] of plan) install(tag, build(tag), stripTool);
  if (pack) {
    // A binary left from an earlier run of another target would be packed stale.
    const dir = path.join(ROOT, 'prebuilds');
    for (const entry of fs.readdirSync(dir)) {
      if (!tags.includes(entry)) {
        fs.rmSync(path.join(dir, entry), { recursive: true, force: true });
        log(`removed prebuilds/${entry}: not a target of this package`);
      }
    }
    try {
      log(`SQLite sources staged in ${path.relative(ROOT, stage())}`);
    } catch (e) {
      die(e.tarnwickFatal ? e.message : e.stack);
    }
  }
}

main();
