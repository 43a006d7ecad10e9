'use strict';
// Shared pieces of the stress parts: argument parsing, a seeded generator,
// unbuffered progress lines, figures, temporary directories and child processes.
// Every part is a script run by run.js in a child process of its own; it prints
// progress lines, one "FIGURES {...}" line, and exits 0 only when every check held.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const LIB = path.join(ROOT, 'lib', 'index.js');
const SANITIZED = process.env.TARNWICK_BUILD === 'Asan';
// Instrumented code runs several times slower: time limits (not budgets) stretch.
const SLOW = SANITIZED ? 4 : 1;

// --name value and --flag (true); numbers are converted.
function parseArgs(argv = process.argv.slice(2)) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([\w-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m) throw new Error(`unexpected argument ${argv[i]}`);
    let value = m[2];
    if (value === undefined) {
      value = i + 1 < argv.length && !argv[i + 1].startsWith('--') ? argv[++i] : true;
    }
    if (typeof value === 'string' && value !== '' && !Number.isNaN(Number(value))) value = Number(value);
    out[m[1].replace(/-(\w)/g, (_, c) => c.toUpperCase())] = value;
  }
  return out;
}

// mulberry32: small, fast and reproducible from a 32-bit seed.
function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A generator with helpers; `next` may be any source of numbers in [0, 1).
function prng(seedOrNext) {
  const next = typeof seedOrNext === 'function' ? seedOrNext : mulberry32(seedOrNext);
  return {
    next,
    int: (n) => Math.floor(next() * n),
    range: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    // Picks from [[weight, value], ...].
    weighted(table) {
      let total = 0;
      for (const [w] of table) total += w;
      let r = next() * total;
      for (const [w, v] of table) {
        if ((r -= w) < 0) return v;
      }
      return table[table.length - 1][1];
    },
  };
}

// Written straight to the file descriptor, so the last line before a crash is not
// lost in a stream buffer.
function say(line) {
  fs.writeSync(1, `${line}\n`);
}

function figures(obj) {
  say(`FIGURES ${JSON.stringify(obj)}`);
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tarnwick-stress-${prefix}-`));
}

function removeDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls method(...args, cb) and resolves with the callback's results.
function call(target, method, ...args) {
  return new Promise((resolve, reject) => {
    target[method](...args, function (err, ...results) {
      if (err) reject(err);
      else resolve(results.length <= 1 ? results[0] : results);
    });
  });
}

function openDb(filename, mode) {
  const tarnwick = require(LIB);
  return new Promise((resolve, reject) => {
    const args = mode === undefined ? [filename] : [filename, mode];
    const db = new tarnwick.Database(...args, (err) => (err ? reject(err) : resolve(db)));
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Where the whole stderr of children and the thread stacks of stalled ones are kept.
const LOG_DIR = path.join(os.tmpdir(), 'tarnwick-stress-logs');

// Runs a node script (or `-e` source) as a child; resolves with
// { code, signal, stdout, stderr, ms, timedOut, pid, log }. The child inherits the
// environment, so a sanitizer build stays loaded.
// keepStdin leaves the child's stdin open for onStdout's `child.stdin.write`.
// `log` (a name): the child's whole stderr also goes to a file in LOG_DIR, whose
// path is `log` in the result, so that a sanitizer report of any length (its
// allocation and free stacks come last but one) survives; `stderr` keeps only the
// last 100-200 kB. Call keepLog(r) to keep the file, dropLog(r) to remove it. On the
// time limit the child's thread stacks are taken before it is killed.
function runChild(args, { timeoutMs = 60000, input, env, onStdout, spawnOptions = {}, command, keepStdin = false, log } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(command || process.execPath, args, {
      cwd: ROOT,
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
      ...spawnOptions,
    });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    let logFd = null;
    let logFile = null;
    if (log && child.pid) {
      fs.mkdirSync(LOG_DIR, { recursive: true });
      logFile = path.join(LOG_DIR, `${log}-${child.pid}.stderr`);
      logFd = fs.openSync(logFile, 'w');
    }
    child.stdout.on('data', (d) => {
      stdout += d;
      if (onStdout) onStdout(String(d), child);
    });
    child.stderr.on('data', (d) => {
      if (logFd !== null) fs.writeSync(logFd, d);
      stderr += d;
      if (stderr.length > 200000) stderr = stderr.slice(-100000);
    });
    const timer = setTimeout(async () => {
      timedOut = true;
      child.stacks = await threadStacks(child.pid, log || 'child');
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdin.on('error', () => {});
    if (input !== undefined) child.stdin.end(input);
    else if (!keepStdin) child.stdin.end();
    const finish = (r) => {
      clearTimeout(timer);
      if (logFd !== null) fs.closeSync(logFd);
      resolve({ ...r, stdout, ms: Date.now() - started, timedOut, log: logFile, stacks: child.stacks || null });
    };
    child.on('close', (code, signal) => finish({ code, signal, stderr, pid: child.pid }));
    child.on('error', (err) => finish({ code: null, signal: null, stderr: String(err), pid: 0 }));
  });
}

// The thread stacks of a live process (native frames, through gdb), written to a
// file in LOG_DIR; resolves with its path, or null when gdb is missing or could not
// attach. A stalled child is looked at this way before it is killed: a deadlock or a
// worker stuck inside SQLite shows in which thread waits on what.
function threadStacks(pid, name) {
  return new Promise((resolve) => {
    if (!pid) return resolve(null);
    fs.mkdirSync(LOG_DIR, { recursive: true });
    const file = path.join(LOG_DIR, `${name}-${pid}.stacks`);
    let out = '';
    let gdb;
    try {
      // Not with the sanitizer runtimes preloaded, which the suite's environment has
      // under --asan: gdb would run instrumented, for minutes.
      const env = { ...process.env };
      delete env.LD_PRELOAD;
      gdb = spawn('gdb', ['-batch', '-nx', '-p', String(pid), '-ex', 'info threads', '-ex', 'thread apply all bt'],
        { stdio: ['ignore', 'pipe', 'pipe'], env });
    } catch {
      return resolve(null);
    }
    const limit = setTimeout(() => gdb.kill('SIGKILL'), 120000);
    gdb.stdout.on('data', (d) => { out += d; });
    gdb.stderr.on('data', (d) => { out += d; });
    gdb.on('error', () => { clearTimeout(limit); resolve(null); });
    gdb.on('close', () => {
      clearTimeout(limit);
      if (!/^Thread \d/m.test(out)) return resolve(null);
      fs.writeFileSync(file, out);
      resolve(file);
    });
    return undefined;
  });
}

// What a failure report says about a child's stderr: its last lines, and where the
// whole of it (and the stacks taken before a kill) were kept.
function keepLog(r, lines = 40) {
  const where = [r.log && `whole stderr: ${r.log}`, r.stacks && `thread stacks: ${r.stacks}`].filter(Boolean);
  return `${tail(r.stderr, lines)}${where.length ? `\n(${where.join('; ')})` : ''}`;
}

function dropLog(r) {
  if (r.log) fs.rmSync(r.log, { force: true });
  if (r.stacks) fs.rmSync(r.stacks, { force: true });
}

// A crash is a signal or a sanitizer report (exit codes set in scripts/test-asan.js).
function crashed(r) {
  return r.signal !== null && !r.timedOut ? true : r.code === 86 || r.code === 87 || /ERROR: AddressSanitizer|runtime error:/.test(r.stderr);
}

function tail(text, lines = 25) {
  return String(text).trimEnd().split('\n').slice(-lines).join('\n');
}

// Collects failed checks of a part; exit() prints them and sets the exit code.
class Checks {
  constructor(part) {
    this.part = part;
    this.failures = [];
  }

  fail(what, detail) {
    this.failures.push(what);
    say(`FAIL ${what}${detail ? `\n${detail}` : ''}`);
  }

  check(ok, what, detail) {
    if (!ok) this.fail(what, detail);
    return ok;
  }

  exit(figuresObj) {
    figures({ ...figuresObj, failures: this.failures.length });
    say(this.failures.length ? `${this.part}: ${this.failures.length} check(s) failed` : `${this.part}: ok`);
    process.exitCode = this.failures.length ? 1 : 0;
  }
}

module.exports = {
  ROOT, LIB, SANITIZED, SLOW, parseArgs, prng, mulberry32, say, figures, tempDir, removeDir, sleep, call, openDb,
  withTimeout, runChild, threadStacks, keepLog, dropLog, crashed, tail, Checks, LOG_DIR,
};
