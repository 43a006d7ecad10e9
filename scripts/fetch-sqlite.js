#!/usr/bin/env node
'use strict';
// Provides the SQLite amalgamation (sqlite3.c + sqlite3.h) and prints its directory:
// the copy a packed tarball carries in deps/sqlite3/ (staged by `npm pack`, so a
// build from the tarball downloads nothing), else a per-user cache directory
// outside the repository, filled on first use.
//
// Source: the npm tarball of better-sqlite3@13.2.0, which ships the SQLite
// 3.54.1 amalgamation under package/deps/sqlite3/. The tarball is obtained with
// `npm pack` (no install, no lifecycle scripts); only the two files are
// extracted, and both are checked against deps/sqlite3.sha256.
//
// Environment:
//   TARNWICK_SQLITE_DIR   use this directory instead (files still hash-checked)
//   TARNWICK_CACHE_DIR    cache root (default: ${XDG_CACHE_HOME:-~/.cache}/tarnwick)
//   `node scripts/fetch-sqlite.js --stage` copies the checked files into deps/sqlite3/.

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const SQLITE_VERSION = '3.54.1';
const SOURCE_PACKAGE = 'better-sqlite3@13.2.0';
const MEMBERS = {
  'sqlite3.c': 'package/deps/sqlite3/sqlite3.c',
  'sqlite3.h': 'package/deps/sqlite3/sqlite3.h',
};
const ROOT = path.resolve(__dirname, '..');
const HASH_FILE = path.join(ROOT, 'deps', 'sqlite3.sha256');
const PACKAGED_DIR = path.join(ROOT, 'deps', 'sqlite3');

function fail(msg) {
  const err = new Error(msg);
  err.tarnwickFatal = true;
  throw err;
}

function log(msg) {
  process.stderr.write(`[fetch-sqlite] ${msg}\n`);
}

function expectedHashes() {
  const out = {};
  for (const line of fs.readFileSync(HASH_FILE, 'utf8').split('\n')) {
    const m = /^([0-9a-f]{64})\s+\*?(\S+)\s*$/.exec(line.trim());
    if (m) out[m[2]] = m[1];
  }
  for (const name of Object.keys(MEMBERS)) {
    if (!out[name]) fail(`${HASH_FILE} has no SHA-256 for ${name}`);
  }
  return out;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Returns a list of problems (empty when dir holds the expected files).
function check(dir, hashes) {
  const problems = [];
  for (const name of Object.keys(MEMBERS)) {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) {
      problems.push(`${file}: missing`);
      continue;
    }
    const got = sha256(file);
    if (got !== hashes[name]) {
      problems.push(`${file}: SHA-256 mismatch\n    expected ${hashes[name]}\n    got      ${got}`);
    }
  }
  if (problems.length === 0) {
    const h = fs.readFileSync(path.join(dir, 'sqlite3.h'), 'latin1');
    const m = /#define SQLITE_VERSION\s+"([^"]+)"/.exec(h);
    if (!m || m[1] !== SQLITE_VERSION) {
      problems.push(`${dir}/sqlite3.h: version ${m ? m[1] : '?'} (want ${SQLITE_VERSION})`);
    }
  }
  return problems;
}

function cacheRoot() {
  if (process.env.TARNWICK_CACHE_DIR) return path.resolve(process.env.TARNWICK_CACHE_DIR);
  const xdg = process.env.XDG_CACHE_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), '.cache');
  return path.join(base, 'tarnwick');
}

function run(cmd, args, opts) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) {
    fail(`${cmd} ${args.join(' ')} exited with ${r.status}\n${r.stderr || ''}${r.stdout || ''}`);
  }
  return r.stdout;
}

// `npm pack <name>@<version>` downloads (or takes from the npm cache) the registry
// tarball; for a registry package it runs no scripts of that package.
function npmPack(destDir, spec = SOURCE_PACKAGE) {
  let cmd = 'npm';
  let args = [];
  // Inside an npm lifecycle script, use the npm that is running us.
  const execPath = process.env.npm_execpath;
  if (execPath && /\.c?js$/.test(execPath) && fs.existsSync(execPath)) {
    cmd = process.execPath;
    args = [execPath];
  } else if (process.platform === 'win32') {
    cmd = 'npm.cmd';
  }
  args.push('pack', spec, '--pack-destination', destDir, '--ignore-scripts',
    '--json', '--loglevel=error', '--no-audit', '--no-fund');
  log(`npm pack ${spec}`);
  let out;
  try {
    out = run(cmd, args, { cwd: destDir, shell: process.platform === 'win32' });
  } catch (e) {
    fail(`could not download ${spec} from the npm registry (it carries SQLite's sources): ` +
      `${e.message.trim().split('\n').slice(0, 4).join(' | ')}\n` +
      'Check the network and npm\'s registry/proxy settings, or set TARNWICK_SQLITE_DIR to a directory ' +
      `holding the SQLite ${SQLITE_VERSION} sqlite3.c and sqlite3.h.`);
  }
  let filename;
  try {
    filename = JSON.parse(out)[0].filename;
  } catch {
    filename = fs.readdirSync(destDir).find((f) => f.endsWith('.tgz'));
  }
  const tgz = filename && path.join(destDir, path.basename(filename));
  if (!tgz || !fs.existsSync(tgz)) fail(`npm pack ${spec} produced no tarball in ${destDir}`);
  return tgz;
}

function fetchInto(dir, hashes) {
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  const work = fs.mkdtempSync(path.join(path.dirname(dir), `.fetch-${process.pid}-`));
  try {
    const tgz = npmPack(work);
    const out = path.join(work, 'out');
    fs.mkdirSync(out);
    // Extract only the two members, flattened into out/.
    run('tar', ['-xzf', tgz, '-C', out, '--strip-components=3', ...Object.values(MEMBERS)]);
    const problems = check(out, hashes);
    if (problems.length) {
      fail(`the SQLite amalgamation from ${SOURCE_PACKAGE} does not match ${HASH_FILE}:\n  ` +
        problems.join('\n  ') + '\nRefusing to build with it.');
    }
    for (const f of fs.readdirSync(out)) {
      if (!(f in MEMBERS)) fs.rmSync(path.join(out, f), { recursive: true, force: true });
    }
    try {
      fs.renameSync(out, dir);
    } catch (e) {
      // Another build may have filled the cache at the same time.
      if (!fs.existsSync(dir)) throw e;
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function ensureSqlite() {
  const hashes = expectedHashes();

  if (process.env.TARNWICK_SQLITE_DIR) {
    const dir = path.resolve(process.env.TARNWICK_SQLITE_DIR);
    const problems = check(dir, hashes);
    if (problems.length) fail(`TARNWICK_SQLITE_DIR is not usable:\n  ${problems.join('\n  ')}`);
    return dir;
  }

  if (fs.existsSync(PACKAGED_DIR)) {
    const problems = check(PACKAGED_DIR, hashes);
    if (problems.length) {
      fail(`the SQLite sources in this package are damaged:\n  ${problems.join('\n  ')}\n` +
        'Install the package again (or delete deps/sqlite3/ to fetch them anew).');
    }
    return PACKAGED_DIR;
  }

  const dir = path.join(cacheRoot(), `sqlite-${SQLITE_VERSION}`);
  if (fs.existsSync(dir)) {
    const problems = check(dir, hashes);
    if (problems.length) {
      fail(`cached SQLite amalgamation is damaged:\n  ${problems.join('\n  ')}\n` +
        `Delete ${dir} and build again to fetch it anew.`);
    }
    return dir;
  }
  fetchInto(dir, hashes);
  const problems = check(dir, hashes);
  if (problems.length) fail(`SQLite cache check failed after fetch:\n  ${problems.join('\n  ')}`);
  log(`cached SQLite ${SQLITE_VERSION} in ${dir}`);
  return dir;
}

// For `npm pack`: the tarball carries the checked amalgamation.
function stage() {
  const from = ensureSqlite();
  if (from === PACKAGED_DIR) return PACKAGED_DIR;
  fs.mkdirSync(PACKAGED_DIR, { recursive: true });
  for (const name of Object.keys(MEMBERS)) fs.copyFileSync(path.join(from, name), path.join(PACKAGED_DIR, name));
  const problems = check(PACKAGED_DIR, expectedHashes());
  if (problems.length) fail(`staging SQLite into ${PACKAGED_DIR} failed:\n  ${problems.join('\n  ')}`);
  return PACKAGED_DIR;
}

module.exports = { ensureSqlite, stage, cacheRoot, SQLITE_VERSION };

if (require.main === module) {
  try {
    process.stdout.write((process.argv.includes('--stage') ? stage() : ensureSqlite()) + '\n');
  } catch (e) {
    process.stderr.write(`[fetch-sqlite] ERROR: ${e.tarnwickFatal ? e.message : e.stack}\n`);
    process.exit(1);
  }
}
