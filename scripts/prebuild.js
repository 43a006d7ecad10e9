#!/usr/bin/env node
'use strict';
// `npm run prebuild`: builds the Release add-on and puts it, without its symbol
// table, at prebuilds/<platform>-<arch>[-<libc>]/tarnwick.node, checked to load.
// It is Node-API 10, so one binary serves every Node.js from 22.14 on.
//   --pack   also stage the SQLite sources into deps/sqlite3/ (the `prepack` step)

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { prebuildPath } = require('../lib/binding.js');
const { loadProblem } = require('./install.js');
const { stage } = require('./fetch-sqlite.js');

const ROOT = path.resolve(__dirname, '..');

function die(msg) {
  process.stderr.write(`[prebuild] ERROR: ${msg}\n`);
  process.exit(1);
}

function main() {
  const pack = process.argv.includes('--pack');
  const b = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--type', 'Release'],
    { cwd: ROOT, stdio: 'inherit' });
  if (b.status !== 0) die('the Release build failed');

  const from = path.join(ROOT, 'build', 'Release', 'tarnwick.node');
  const to = prebuildPath(ROOT);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  const tmp = `${to}.tmp-${process.pid}`;
  fs.copyFileSync(from, tmp);
  const strip = process.platform === 'darwin' ? ['strip', ['-x', tmp]] : ['strip', ['--strip-unneeded', tmp]];
  const s = spawnSync(strip[0], strip[1], { stdio: 'inherit' });
  if (s.error && s.error.code !== 'ENOENT') die(`strip: ${s.error.message}`);
  if (s.status !== 0 && !s.error) die(`strip failed on ${tmp}`);
  const problem = loadProblem(tmp);
  if (problem) {
    fs.rmSync(tmp, { force: true });
    die(`${from} does not load once copied: ${problem}`);
  }
  fs.renameSync(tmp, to);
  process.stderr.write(`[prebuild] ${path.relative(ROOT, to)} (${(fs.statSync(to).size / 1048576).toFixed(1)} MiB)\n`);

  if (pack) {
    try {
      process.stderr.write(`[prebuild] SQLite sources staged in ${path.relative(ROOT, stage())}\n`);
    } catch (e) {
      die(e.tarnwickFatal ? e.message : e.stack);
    }
  }
}

main();
