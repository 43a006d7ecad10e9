'use strict';
// API fuzzer. Random sequences of calls on every class and module function, with
// hostile arguments, in every object state, with random garbage collection and
// throwing or re-entering callbacks and listeners. Checks: no crash, no hang,
// every callback called exactly once (never after the call threw), thrown values
// and callback errors are Error objects, no uncaught exception but the fuzzer's own.
//
// The supervisor (no --child) runs fuzzing children until the budget is spent; a
// child prints "RUN <seed>" before each run, so a crash or hang names its seed.
// Replay one seed:  npm run test:stress -- --only fuzz --seed <seed> --runs 1

const fs = require('node:fs');
const path = require('node:path');
const {
  LIB, SLOW, parseArgs, prng, mulberry32, say, tempDir, removeDir, runChild, threadStacks, keepLog, dropLog, crashed, Checks,
} = require('./common.js');
const { makeValues, FuzzThrow, isFuzzThrow } = require('./fuzz-values.js');

const args = parseArgs();

// ---------------------------------------------------------------- supervisor

async function supervise() {
  const checks = new Checks('fuzz');
  const budget = Number(args.budget || 60000);
  const until = Date.now() + budget;
  const replay = args.runs !== undefined;
  const jobs = replay ? 1 : Number(args.jobs || (args.long ? 3 : 1));
  const totals = { runs: 0, calls: 0, syncThrows: 0, callbacks: 0, events: 0, fuzzThrows: 0, gcs: 0, crashes: 0, hangs: 0, lostCallbacks: 0, failedRuns: 0, staleFiles: 0 };
  const stallMs = 60000 * SLOW;

  async function job(j) {
    let seed = Number(args.seed || 1) + j * 10000000;
    let runsLeft = replay ? Number(args.runs) : Infinity;
    while (Date.now() < until && runsLeft > 0) {
      let current = seed;
      let lastLine = Date.now();
      let partial = '';
      const childArgs = ['--expose-gc', __filename, '--child', '--seed', String(seed), '--until', String(until)];
      if (args.watchdog) childArgs.push('--watchdog', String(args.watchdog));
      if (replay) childArgs.push('--runs', String(runsLeft));
      // A stalled child's thread stacks are taken before it is killed: what it
      // waits on is gone with it.
      let stacks = null;
      let killing = false;
      const stall = setInterval(async () => {
        if (killing || Date.now() - lastLine <= stallMs || !childRef) return;
        killing = true;
        stacks = await threadStacks(childRef.pid, `fuzz-${current}`);
        childRef.kill('SIGKILL');
      }, 1000);
      let childRef = null;
      const r = await runChild(childArgs, {
        log: `fuzz-job${j}`,
        timeoutMs: until - Date.now() + stallMs * 2,
        onStdout(chunk, c) {
          childRef = c;
          lastLine = Date.now();
          partial += chunk;
          const lines = partial.split('\n');
          partial = lines.pop();
          for (const line of lines) {
            let m;
            if ((m = /^RUN (\d+)/.exec(line))) current = Number(m[1]);
            else if ((m = /^DONE (\d+) (.*)$/.exec(line))) {
              const s = JSON.parse(m[2]);
              totals.runs++;
              runsLeft--;
              for (const k of ['calls', 'syncThrows', 'callbacks', 'events', 'fuzzThrows', 'gcs', 'lostCallbacks']) totals[k] += s[k];
              if (s.staleFiles > totals.staleFiles) totals.staleFiles = s.staleFiles;
              if (s.failures.length) {
                totals.failedRuns++;
                checks.fail(`seed ${m[1]}: ${s.failures.slice(0, 8).join('; ')}`);
              }
            } else if (/^(FAIL|NOTE)/.test(line)) say(line);
          }
        },
      });
      clearInterval(stall);
      if (stacks) r.stacks = stacks;
      const hung = r.timedOut || killing;
      if (hung) {
        totals.hangs++;
        checks.fail(`seed ${current}: hang (no progress for ${stallMs / 1000} s)`, keepLog(r));
      } else if (crashed(r)) {
        totals.crashes++;
        checks.fail(`seed ${current}: crash (${r.signal || `exit ${r.code}`})`, keepLog(r));
      } else if (r.code !== 0) {
        checks.fail(`seed ${current}: fuzzer child exited ${r.code}`, keepLog(r));
      } else {
        dropLog(r);
      }
      if (r.code === 0 && !hung) break;
      seed = current + 1;
      runsLeft--;
    }
  }

  await Promise.all(Array.from({ length: jobs }, (_, j) => job(j)));
  checks.check(totals.runs > 0, 'no fuzz run completed');
  say(`fuzz: ${totals.runs} runs, ${totals.calls} calls, ${totals.crashes} crashes, ${totals.hangs} hangs, ${totals.lostCallbacks} callbacks lost, ` +
    `at most ${totals.staleFiles} files of ended runs still open in one child`);
  checks.exit(totals);
}

// ---------------------------------------------------------------- child

async function child() {
  // Relative names the fuzzer opens must not land where it was started (a child run
  // by hand from the repository, say).
  const cwd = tempDir('fuzz-child');
  process.chdir(cwd);
  // A throw here would leave process.exit() to its caller, which goes on.
  process.on('exit', () => {
    try {
      removeDir(cwd);
    } catch { /* out of descriptors, say */ }
  });
  const tarnwick = require(LIB);
  const until = Number(args.until || Date.now() + 10000);
  let runs = args.runs !== undefined ? Number(args.runs) : Infinity;
  let current = null;
  const stray = (e) => {
    if (current) current.uncaught(e);
    else {
      say(`FAIL uncaught between runs: ${describe(e)}`);
      process.exitCode = 1;
    }
  };
  process.on('uncaughtException', stray);
  process.on('unhandledRejection', stray);
  // A run that waits for good with nothing left to run (no timer of its own, no
  // worker busy) leaves no trace in thread stacks: what it waits for is told here,
  // before the supervisor's stall timer (60 s, stretched as here) kills the process.
  let reported = null;
  setInterval(() => {
    if (current && current !== reported && Date.now() - current.started > 40000 * SLOW) {
      reported = current;
      current.reportStall();
    }
  }, 5000).unref();
  for (let seed = Number(args.seed || 1); runs > 0 && Date.now() < until; seed++, runs--) {
    say(`RUN ${seed}`);
    current = new Run(seed, tarnwick);
    await current.go();
    current.phase = 'ended; awaits an immediate';
    // Late answers of this run (after its watchdog) still count against it.
    await new Promise((resolve) => setImmediate(resolve));
    current.stats.staleFiles = staleFiles(current.dir);
    say(`DONE ${seed} ${JSON.stringify(current.summary())}`);
  }
  current = null;
  // Whatever a lost callback left behind must not keep the child alive.
  setTimeout(() => process.exit(), 200).unref();
}

// Descriptors of the process still open on files of ended runs (their directories
// are removed, so only a connection that was never closed, nor collected, keeps
// one). A dropped connection closes when it is collected, which no run can force,
// and one with registered functions not at all: this is a figure, not a check.
// Linux only (0 elsewhere).
function staleFiles(currentDir) {
  let count = 0;
  try {
    for (const fd of fs.readdirSync('/proc/self/fd')) {
      try {
        const target = fs.readlinkSync(`/proc/self/fd/${fd}`);
        if (target.includes('tarnwick-stress-fuzz-') && !target.startsWith(currentDir) && !target.includes('fuzz-child')) count++;
      } catch { /* closed meanwhile */ }
    }
  } catch { /* no /proc */ }
  return count;
}

function describe(e) {
  if (e instanceof Error) return `${e.constructor.name}: ${e.message}`.slice(0, 300);
  try {
    return `${typeof e} ${String(e)}`.slice(0, 300);
  } catch {
    return typeof e;
  }
}

const PROMISES = path.join(path.dirname(LIB), 'promises', 'index.js');
const LONG_CTE = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT count(*) FROM c';
const SETUP = 'CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, a, b);' +
  'CREATE TABLE IF NOT EXISTS b(id INTEGER PRIMARY KEY, data BLOB);' +
  "INSERT OR IGNORE INTO b VALUES (1, zeroblob(100)), (2, randomblob(5000)), (3, x'');" +
  "INSERT INTO t(a, b) VALUES (1, 'one'), (9007199254740993, x'00ff'), (NULL, 2.5)";
// The native asynchronous methods and the position of their callback.
const ASYNC_NATIVE = new Map([['_checkpoint', 2], ['_tableInfo', 2], ['_dbConfig', 2], ['_serializeToBytes', 1], ['_deserialize', 2], ['_applyChangeset', 4]]);
const HOOKS = ['trace', 'profile', 'change', 'commit', 'rollback', 'wal', 'preupdate'];

class Run {
  constructor(seed, tarnwick) {
    this.seed = seed;
    this.started = Date.now();
    this.phase = 'set-up';
    this.t = tarnwick;
    // What runs in callbacks and listeners draws from a stream of its own, so the
    // order of completions does not change the sequence of calls a seed makes.
    const main = mulberry32(seed);
    const side = mulberry32(seed ^ 0x5bd1e995);
    this.source = main;
    this.rng = prng(() => this.source());
    this.onSide = (fn) => {
      const prev = this.source;
      this.source = side;
      try {
        return fn();
      } finally {
        this.source = prev;
      }
    };
    this.values = makeValues(this.rng, this);
    this.dir = tempDir('fuzz');
    this.files = [path.join(this.dir, 'a.db'), path.join(this.dir, 'b.db')];
    this.world = { dbs: [], stmts: [], backups: [], blobs: [], sessions: [], iters: [], changesets: [], pdbs: [], pstmts: [], pchildren: [] };
    this.P = require(PROMISES);
    this.entries = [];
    this.frames = [];
    this.depth = 0;
    this.made = 0;
    this.failures = [];
    this.stats = { calls: 0, syncThrows: 0, callbacks: 0, events: 0, fuzzThrows: 0, gcs: 0, lostCallbacks: 0 };
    this.steps = this.rng.range(60, 300);
    if (args.steps !== undefined) this.steps = Math.min(this.steps, Number(args.steps));
    this.sql = [
      SETUP, 'SELECT 1', 'SELECT * FROM t', 'SELECT * FROM t WHERE id = ?', 'SELECT ?1, ?2, :a, $b, @c',
      'INSERT INTO t(a, b) VALUES (?, ?)', 'INSERT INTO t(a, b) VALUES ($a, $b)', 'UPDATE t SET a = a + 1',
      'DELETE FROM t WHERE id % 3 = 0', 'BEGIN', 'BEGIN IMMEDIATE', 'COMMIT', 'ROLLBACK', 'SAVEPOINT s', 'RELEASE s',
      LONG_CTE, 'SELECT f1(a), f2(1, 2) FROM t', 'SELECT agg(a) FROM t', 'SELECT a FROM t ORDER BY a COLLATE coll',
      'SELECT agg(a) OVER (ORDER BY id ROWS 1 PRECEDING) FROM t', 'PRAGMA journal_mode = WAL',
      'PRAGMA journal_mode = DELETE', 'PRAGMA integrity_check', 'VACUUM', 'ANALYZE', "ATTACH ':memory:' AS aux",
      'DETACH aux', `ATTACH '${this.files[1]}' AS aux2`, `VACUUM INTO '${path.join(this.dir, 'vac.db')}'`,
      'SELEKT 1', '', ';', 'SELECT 1; SELECT 2', 'SELECT zeroblob(10000)', 'SELECT 9223372036854775807, -9223372036854775808, 9007199254740993',
      'CREATE TABLE IF NOT EXISTS s2(x PRIMARY KEY, y)', 'INSERT INTO s2 VALUES (random(), randomblob(8))', 'DROP TABLE IF EXISTS s2',
      "SELECT load_extension('x')", 'SELECT * FROM sqlite_master', 'SELECT randomblob(1000000)', 'UPDATE b SET data = zeroblob(100) WHERE id = 1',
      'SELECT * FROM aux2.t', 'PRAGMA wal_checkpoint', 'PRAGMA user_version = 7', 'CREATE INDEX IF NOT EXISTS ta ON t(a)',
    ];
    this.actions = this.actionTable();
  }

  summary() {
    return { ...this.stats, failures: this.failures };
  }

  // What a stalled run still waits for: its unanswered callbacks and the state of
  // its connections' queues.
  reportStall() {
    const waiting = this.entries.filter((e) => e.live && !e.calls).map((e) => e.label);
    const queues = this.world.dbs.map((db) => {
      try {
        return JSON.stringify(db.state);
      } catch (e) {
        return describe(e);
      }
    });
    // Where the run is and what keeps the process alive tell a wait on something
    // the run does not count (a timer that never fires, a promise of its own).
    const resources = {};
    for (const r of process.getActiveResourcesInfo()) resources[r] = (resources[r] || 0) + 1;
    say(`NOTE seed ${this.seed} stalled for ${Math.round((Date.now() - this.started) / 1000)} s at ${this.phase}; waiting for ${waiting.length} callback(s): ${[...new Set(waiting)].slice(0, 20).join(', ')}; connections: ${queues.join(' ')}; promise databases: ${this.world.pdbs.length}; active resources: ${JSON.stringify(resources)}`);
  }

  fail(what) {
    if (this.failures.length < 20) this.failures.push(what);
  }

  uncaught(e) {
    if (isFuzzThrow(e)) this.stats.fuzzThrows++;
    // A "preupdate" row that cannot be converted under the integer mode is not
    // emitted; its RangeError is thrown into the environment, as documented.
    else if (e instanceof RangeError && / in a preupdate /.test(e.message)) this.stats.fuzzThrows++;
    else this.fail(`uncaught ${describe(e)}${e && e.stack ? ` @ ${String(e.stack).split('\n')[1]?.trim()}` : ''}`);
  }

  // ---- callbacks

  // A callback that must be called exactly once (never, if the call throws).
  cb(label, body) {
    if (args.trace) label = `${label}@${this.lastTarget}`;
    const entry = { label, calls: 0, live: true };
    this.entries.push(entry);
    const frame = this.frames[this.frames.length - 1];
    if (frame) frame.push(entry);
    const run = this;
    const callback = function (err, ...rest) {
      if (args.trace) say(`  callback ${entry.label}${err ? ` (${describe(err)})` : ''}`);
      entry.calls++;
      run.stats.callbacks++;
      if (entry.calls === 2) run.fail(`${entry.label}: callback called twice`);
      if (!entry.live && !entry.optional) run.fail(`${entry.label}: callback called although the call threw`);
      if (err !== null && err !== undefined && !(err instanceof Error) && !isFuzzThrow(err)) run.fail(`${entry.label}: callback error is not an Error: ${describe(err)}`);
      if (body) body.call(this, err, ...rest);
      // Called back during the call itself (allowed for some): a throw here would
      // look like the call's own.
      run.maybeMisbehave(label, run.frames.includes(frame));
    };
    callback.entry = entry;
    return callback;
  }

  // Sometimes a callback or listener re-enters the API or throws.
  maybeMisbehave(where, noThrow = false) {
    this.onSide(() => {
      if (this.rng.chance(0.08)) this.reenter();
      if (!noThrow && this.rng.chance(0.04)) throw new FuzzThrow(where);
    });
  }

  maybeCb(label, body) {
    return this.rng.chance(0.85) ? this.cb(label, body) : undefined;
  }

  promise(label, p, onValue) {
    if (p && typeof p.then === 'function') {
      const entry = this.cb(label);
      p.then((value) => {
        if (onValue) onValue(value);
        entry(null);
      }, (err) => {
        if (!(err instanceof Error) && !isFuzzThrow(err)) this.fail(`${label}: rejected with a non-Error ${describe(err)}`);
        entry(err instanceof Error || isFuzzThrow(err) ? err : new Error('non-Error rejection'));
      });
    }
    return p;
  }

  // ---- the promise API (tarnwick/promises)

  pdb() { return this.pickOr(this.world.pdbs, () => this.newPdb()); }

  newPdb() {
    const { rng } = this;
    const filename = rng.weighted([[4, ':memory:'], [5, this.files[0]], [2, this.files[1]], [1, '/nonexistent/dir/x.db'], [1, this.values.hostile()]]);
    const options = rng.chance(0.85) ? {
      busyTimeout: 20,
      ...(rng.chance(0.3) ? { wal: true } : {}),
      ...(rng.chance(0.3) ? { readers: rng.pick([1, 2, 3, 65, -1, 1.5]) } : {}),
      ...(rng.chance(0.2) ? { integers: rng.pick(['number', 'bigint', 'mixed', 'nope']) } : {}),
      ...(rng.chance(0.1) ? { readOnly: true } : {}),
      ...(rng.chance(0.1) ? { memory: true } : {}),
      ...(rng.chance(0.1) ? { setup: rng.pick([SETUP, 'SELEKT', this.values.hostile()]) } : {}),
      ...(rng.chance(0.1) ? { [rng.pick(['bogus', 'signal'])]: this.values.hostile() } : {}),
    } : this.values.hostile();
    if (rng.chance(0.5)) {
      this.promise('promises.open', this.P.open(filename, options), (db) => {
        db.fuzzId = `PDatabase${++this.made}`;
        db.on('error', () => { this.stats.events++; });
        this.world.pdbs.push(db);
      });
    } else {
      const db = new this.P.Database(filename, options);
      db.fuzzId = `PDatabase${++this.made}`;
      db.on('error', () => { this.stats.events++; });
      this.world.pdbs.push(db);
      this.promise('promises Database.ready', db.ready);
      if (rng.chance(0.7)) this.promise('promises setup', db.exec(SETUP));
    }
  }

  // Call options: none, an abort signal already aborted, or one aborted soon.
  callOptions(extra = {}) {
    const { rng } = this;
    const r = rng.int(10);
    if (r < 6) return rng.chance(0.5) ? undefined : extra;
    if (r === 6) return { ...extra, signal: AbortSignal.abort() };
    if (r === 7) return this.values.hostile();
    const controller = new AbortController();
    setTimeout(() => controller.abort(rng.chance(0.5) ? undefined : new FuzzThrow('abort reason')), rng.int(30));
    return { ...extra, signal: controller.signal };
  }

  pParams() {
    const p = this.params();
    return p.length === 1 ? p[0] : p.length ? p : undefined;
  }

  // A few calls of the Queries interface on `q` (a database or a transaction).
  pQuery(q, label) {
    const { rng } = this;
    const m = rng.weighted([[3, 'exec'], [4, 'run'], [4, 'get'], [4, 'all'], [2, 'iterate'], [2, 'prepare'], [2, 'sync'], [1, 'transaction']]);
    if (m === 'exec') return this.promise(`${label}.exec`, q.exec(this.sqlText(), this.callOptions()));
    if (m === 'run' || m === 'get' || m === 'all') {
      return this.promise(`${label}.${m}`, q[m](this.sqlText(), this.pParams(), this.callOptions(rng.chance(0.2) ? { rowMode: rng.pick(['array', 'object', 'x']) } : {})));
    }
    if (m === 'iterate') {
      const it = q.iterate(this.sqlText(), this.pParams(), this.callOptions());
      const stopAfter = rng.int(5);
      return this.promise(`${label}.iterate`, (async () => {
        let n = 0;
        for await (const row of it) {
          void row;
          if (++n > stopAfter) break;
        }
      })());
    }
    if (m === 'prepare') {
      if (rng.chance(0.2)) {
        this.world.pstmts.push(q.prepareSync(this.sqlText()));
        return undefined;
      }
      return this.promise(`${label}.prepare`, q.prepare(this.sqlText(), this.callOptions()), (st) => this.world.pstmts.push(st));
    }
    if (m === 'sync') return q[rng.pick(['runSync', 'getSync', 'allSync'])](this.sqlText(), this.pParams());
    // A transaction whose body makes a few calls, then maybe throws.
    const steps = rng.int(4);
    const throws = rng.chance(0.25);
    const run = this;
    const body = async (tx) => {
      for (let i = 0; i < steps; i++) await run.onSide(() => run.pQuery(tx, `${label} tx`))?.catch?.(() => {});
      if (throws) throw new FuzzThrow('transaction body');
      return 1;
    };
    if (rng.chance(0.2)) {
      return q.transactionSync((tx) => {
        if (throws) throw new FuzzThrow('transactionSync body');
        return tx.runSync('INSERT INTO t(a) VALUES (1)');
      });
    }
    return this.promise(`${label}.transaction`, q.transaction(body, this.callOptions({ mode: rng.pick(['deferred', 'immediate', 'exclusive', 'bogus']) })));
  }


  // Runs fn after the current call returned (to detach or resize its buffers).
  later(fn) {
    const wrapped = () => {
      try {
        fn();
      } catch { /* already detached */ }
    };
    if (this.rng.chance(0.5)) queueMicrotask(wrapped);
    else setImmediate(wrapped);
  }

  reenter() {
    if (this.depth < 2) this.act();
  }

  // ---- world

  anyObject() {
    const kinds = Object.values(this.world).filter((l) => l.length && typeof l[0] === 'object');
    return kinds.length ? this.rng.pick(this.rng.pick(kinds)) : {};
  }

  pickOr(list, make) {
    if (!list.length || this.rng.chance(0.05)) this.inFrame('make', make);
    const obj = list.length ? this.rng.pick(list) : undefined;
    this.lastTarget = obj && obj.fuzzId;
    return obj;
  }

  db() { return this.pickOr(this.world.dbs, () => this.newDb()); }
  stmt() { return this.pickOr(this.world.stmts, () => this.newStmt()); }

  // Names the object (and its creation callback, made before it) for traces.
  listen(obj, creationCb) {
    obj.fuzzId = `${obj.constructor.name}${++this.made}`;
    this.lastTarget = obj.fuzzId;
    if (creationCb && args.trace) creationCb.entry.label = `new ${obj.constructor.name}@${obj.fuzzId}`;
    if (args.trace) say(`  made ${obj.fuzzId}`);
    obj.on('error', (err) => {
      this.stats.events++;
      if (!(err instanceof Error) && !isFuzzThrow(err)) this.fail(`"error" event with a non-Error: ${describe(err)}`);
      this.maybeMisbehave('error listener');
    });
    return obj;
  }

  hostileOr(valid) {
    return this.rng.chance(0.15) ? this.values.hostile() : valid;
  }

  sqlText() {
    const r = this.rng.next();
    if (r < 0.04) return this.values.longString();
    if (r < 0.08) return this.values.hostile();
    if (r < 0.1) return `SELECT ${'1+'.repeat(this.rng.pick([1000, 100000]))}1`;
    return this.rng.pick(this.sql);
  }

  value() {
    return this.rng.chance(0.6) ? this.rng.pick([1, 'a', null, 2.5, 3n, Buffer.from('x'), true, undefined]) : this.values.hostile();
  }

  params() {
    switch (this.rng.int(6)) {
      case 0: return [];
      case 1: return [this.value()];
      case 2: return [this.value(), this.value()];
      case 3: return [[this.value(), this.value()]];
      case 4: return [{ $a: this.value(), $b: this.value(), ':a': this.value(), '@c': this.value(), 1: this.value() }];
      default: return Array.from({ length: this.rng.int(6) }, () => this.value());
    }
  }

  newDb() {
    const { t, rng } = this;
    const filename = rng.weighted([
      [4, ':memory:'], [1, ''], [6, this.files[0]], [3, this.files[1]], [1, 'file:fuzzmem?mode=memory&cache=shared'],
      [1, this.dir], [1, '/nonexistent/dir/x.db'], [1, this.values.hostile()],
    ]);
    const mode = rng.weighted([
      [8, undefined], [2, t.OPEN_READWRITE | t.OPEN_CREATE | t.OPEN_FULLMUTEX | t.OPEN_URI], [1, t.OPEN_READONLY],
      [1, t.OPEN_READWRITE], [1, t.OPEN_READWRITE | t.OPEN_CREATE | t.OPEN_NOMUTEX], [1, this.values.hostile()],
    ]);
    const a = [filename];
    if (mode !== undefined || rng.chance(0.3)) a.push(mode);
    // A function in the mode's place is the callback.
    const cb = typeof mode === 'function' ? undefined : this.maybeCb('new Database');
    if (cb || rng.chance(0.5)) a.push(cb);
    if (args.trace) say(`  new Database(${a.map((v) => describe(v)).join(', ')})`);
    const db = this.listen(new t.Database(...a), cb);
    this.world.dbs.push(db);
    try {
      db.configure('busyTimeout', 20);
    } catch { /* refused in this state */ }
    if (rng.chance(0.8)) db.exec(SETUP, this.cb('setup exec'));
    return db;
  }

  newStmt() {
    const db = this.db();
    const a = [this.rng.chance(0.9) ? db : this.values.hostile(), this.sqlText()];
    const sync = this.rng.chance(0.15);
    const cb = sync ? undefined : this.maybeCb('new Statement');
    a.push(cb);
    if (sync) a.push(true);
    if (args.trace) say(`  new Statement(${a[0] && a[0].fuzzId}, ${a.slice(1).map((v) => describe(v).slice(0, 60)).join(', ')})`);
    const s = this.listen(new this.t.Statement(...a), cb);
    this.world.stmts.push(s);
    return s;
  }

  // ---- actions

  userFunction(name) {
    const run = this;
    const kind = this.rng.int(6);
    if (args.trace) say(`  user function ${describe(name)} kind ${kind}`);
    return function (...sqlArgs) {
      return run.onSide(() => {
        switch (kind) {
          case 0: return sqlArgs[0];
          case 1: return run.values.hostile();
          case 2: throw new FuzzThrow(`function ${name}`);
          case 3: run.reenter(); return 1;
          case 4: { const end = Date.now() + 2; while (Date.now() < end); return 'slow'; }
          default: return run.rng.pick([1, 2.5, 'x', null, Buffer.alloc(3), 2n ** 70n, {}]);
        }
      });
    };
  }

  policy() {
    const { t, rng } = this;
    const verdict = () => rng.pick(['ok', 'deny', 'ignore', t.OK, t.DENY, t.IGNORE, 'maybe', 7, this.values.hostile()]);
    if (rng.chance(0.15)) return this.values.hostile();
    const rules = Array.from({ length: rng.int(4) }, () => {
      const rule = { verdict: verdict() };
      if (rng.chance(0.8)) rule.action = rng.pick([t.READ, t.SELECT, t.INSERT, t.UPDATE, t.ATTACH, t.PRAGMA, t.FUNCTION, t.TRANSACTION, -1, 999, this.values.hostile()]);
      if (rng.chance(0.5)) rule.arg1 = rng.pick(['t', 'b', 'sqlite_master', null, this.values.hostile()]);
      if (rng.chance(0.2)) rule[rng.pick(['arg2', 'database', 'trigger', 'bogus'])] = rng.pick(['a', 'main', null]);
      return rule;
    });
    return { default: verdict(), rules: rng.chance(0.9) ? rules : this.values.hostile() };
  }

  bytes() {
    const { rng, world } = this;
    if (world.changesets.length && rng.chance(0.6)) {
      const c = rng.pick(world.changesets);
      if (rng.chance(0.3) && c.length > 2) return c.subarray(0, rng.int(c.length)); // damaged
      return c;
    }
    return this.values.buffer();
  }

  actionTable() {
    const r = this;
    const { rng } = this;
    const getters = {
      db: ['open', 'closing', 'locked', 'serialized', 'pending', 'queued', 'state', 'integerMode', 'changes', 'totalChanges', 'filename', 'mode'],
      stmt: ['lastID', 'lastIDBigInt', 'changes', 'finalized', 'readonly', 'parameterCount', 'parameterNames', 'columns', 'sql'],
      backup: ['idle', 'completed', 'failed', 'remaining', 'pageCount', 'retryErrors', 'filename', 'sourceName', 'destName', 'filenameIsDest'],
      blob: ['size', 'closed', 'db', 'table', 'column', 'rowid', 'readOnly'],
      session: ['closed', 'db', 'table', 'indirect'],
    };
    const asyncDb = (name, argsFn) => [3, name, () => {
      const db = r.db();
      const a = argsFn(db);
      const cb = r.maybeCb(`db.${name}`);
      if (cb) a.push(cb);
      const ret = db[name](...a);
      if (!cb) r.promise(`db.${name} promise`, ret);
    }];
    return [
      [6, 'new Database', () => r.newDb()],
      [3, 'db.close', () => r.db().close(r.maybeCb('db.close'))],
      [8, 'db.exec', () => r.db().exec(r.sqlText(), r.maybeCb('db.exec'))],
      [2, 'db.wait', () => r.db().wait(r.maybeCb('db.wait'))],
      [3, 'db.interrupt', () => r.db().interrupt()],
      [1, 'db.loadExtension', () => r.db().loadExtension(r.hostileOr(path.join(r.dir, 'none.so')), r.maybeCb('db.loadExtension'))],
      [2, 'db.serialize', () => r.db()[rng.pick(['serialize', 'parallelize'])](rng.chance(0.5) ? () => { r.act(); r.act(); } : r.hostileOr(undefined))],
      [4, 'db.configure', () => {
        const opt = rng.pick(['busyTimeout', 'limit', 'integerMode', ...HOOKS, 'bogus', r.values.hostile()]);
        const v = opt === 'busyTimeout' ? rng.pick([0, 1, 20, -5, NaN, 1.5, '10', r.values.hostile()])
          : opt === 'integerMode' ? rng.pick(['number', 'bigint', 'mixed', 'nope', r.values.hostile()])
            : opt === 'limit' ? rng.pick([r.t.LIMIT_LENGTH, r.t.LIMIT_SQL_LENGTH, r.t.LIMIT_VARIABLE_NUMBER, 99, r.values.hostile()])
              : rng.pick([true, false, r.values.hostile()]);
        r.db().configure(opt, v, opt === 'limit' ? rng.pick([0, 1, 100, 1e6, -1, 2 ** 31, r.values.hostile()]) : r.hostileOr(undefined));
      }],
      [6, 'db getter', () => { void r.db()[rng.pick(getters.db)]; r.db()._queueBusy(); }],
      [3, 'db listener', () => {
        const db = r.db();
        const type = rng.pick(HOOKS);
        const how = rng.int(4);
        if (args.trace) say(`  listener ${type} ${['removeAll', 'off', 'once', 'on'][how]}`);
        if (how === 0) db.removeAllListeners(type);
        else if (how === 1 && db.listenerCount(type)) db.off(type, db.listeners(type)[0]);
        else db[how === 2 ? 'once' : 'on'](type, () => { r.stats.events++; r.maybeMisbehave(`${type} listener`); });
      }],
      [3, 'db.function', () => {
        const name = rng.pick(['f1', 'f2', 'F1', r.values.hostile()]);
        const opts = rng.chance(0.5) ? { argumentCount: rng.pick([1, 2, -1, 1000, 1001, r.values.hostile()]), deterministic: rng.chance(0.5) } : r.values.hostile();
        r.db().function(name, opts, r.hostileOr(r.userFunction(name)));
      }],
      [2, 'db.aggregate', () => {
        const opts = { step: r.hostileOr(r.userFunction('agg step')) };
        if (rng.chance(0.5)) opts.start = rng.pick([0, null, () => ({ n: 0 }), r.values.hostile()]);
        if (rng.chance(0.5)) opts.result = r.userFunction('agg result');
        if (rng.chance(0.4)) opts.inverse = r.userFunction('agg inverse');
        r.db().aggregate(rng.pick(['agg', r.values.hostile()]), rng.chance(0.9) ? opts : r.values.hostile());
      }],
      [2, 'db.collation', () => {
        const db = r.db();
        const name = rng.pick(['coll', r.values.hostile()]);
        const fn = r.hostileOr(r.userFunction('coll'));
        if (args.trace) say(`  collation ${describe(name)} ${describe(fn).slice(0, 60)}`);
        db.collation(name, fn);
      }],
      [1, 'db.remove', () => r.db()[rng.pick(['removeFunction', 'removeCollation'])](rng.pick(['f1', 'f2', 'agg', 'coll', r.values.hostile()]))],
      [2, 'db.progress', () => {
        const db = r.db();
        const token = new Int32Array(new SharedArrayBuffer(8));
        if (rng.chance(0.5)) setTimeout(() => { Atomics.store(token, 0, 1); setTimeout(() => Atomics.store(token, 0, 0), 5); }, rng.int(20));
        const handler = rng.pick([token, r.userFunction('progress'), null, new Int32Array(2), new Uint32Array(new SharedArrayBuffer(4)), r.values.hostile()]);
        // A JavaScript handler at a tiny period costs a thread hand-off every few VM
        // steps: on a starved machine the long recursive query then runs for minutes
        // and trips the stall watchdog without anything being stuck.
        const periods = typeof handler === 'function' ? [1000, 10000, 0, 2 ** 31] : [1, 10, 1000, 0, 2 ** 31, r.values.hostile()];
        db.progress(handler, rng.chance(0.5) ? { period: rng.pick(periods) } : undefined);
      }],
      [2, 'db.authorizer', () => r.db().authorizer(r.policy())],
      [1, 'db.attachGate', () => r.db().attachGate(rng.pick([true, false, null, [r.files[1]], [':memory:'], ['\0'], r.values.hostile()]))],
      asyncDb('checkpoint', () => rng.chance(0.8) ? [rng.pick(['passive', 'full', 'restart', 'truncate', r.t.CHECKPOINT_FULL, 'nope', r.values.hostile()])] : []),
      asyncDb('tableInfo', () => [rng.pick(['t', 'b', 'nope', r.values.hostile()]), rng.pick(['main', 'temp', 'aux', undefined])]),
      asyncDb('dbConfig', () => [rng.pick([r.t.DBCONFIG_ENABLE_FKEY, r.t.DBCONFIG_DEFENSIVE, 0, 99999, r.values.hostile()]), rng.pick([true, false, undefined, r.values.hostile()])]),
      asyncDb('serializeToBytes', () => rng.chance(0.7) ? [] : [rng.pick(['main', 'temp', 'aux', r.values.hostile()])]),
      asyncDb('deserialize', () => [r.bytes(), rng.pick([undefined, { readOnly: true }, { resizable: false }, r.values.hostile()])]),
      asyncDb('applyChangeset', () => [r.bytes(), rng.pick([undefined, { onConflict: rng.pick(['omit', 'replace', 'abort', r.userFunction('conflict')]) }, { filter: r.userFunction('filter') }, r.values.hostile()])]),
      [1, 'db native', () => {
        const db = r.db();
        // Registrations take no completion callback: a trailing function is an argument.
        const name = rng.pick(['_checkpoint', '_tableInfo', '_dbConfig', '_serializeToBytes', '_deserialize', '_applyChangeset', '_setAuthorizer', '_setAttachGate', '_progressFlag', '_progressCallback', '_registerFunction', '_registerAggregate', '_registerCollation', '_removeFunction', '_removeCollation']);
        const at = ASYNC_NATIVE.get(name);
        const a = Array.from({ length: at === undefined ? rng.int(5) : at }, () => r.values.hostile());
        a.push(at === undefined ? r.userFunction(name) : r.maybeCb(`db.${name}`));
        db[name](...a);
      }],

      [8, 'new Statement', () => r.newStmt()],
      [4, 'stmt.bind', () => r.stmt().bind(...r.params(), r.maybeCb('stmt.bind'))],
      [6, 'stmt.get', () => r.stmt().get(...r.params(), r.maybeCb('stmt.get'))],
      [6, 'stmt.run', () => r.stmt().run(...r.params(), r.maybeCb('stmt.run'))],
      [5, 'stmt.all', () => r.stmt().all(...r.params(), r.maybeCb('stmt.all'))],
      [3, 'stmt.each', () => {
        const rows = () => { r.stats.events++; r.maybeMisbehave('each row'); };
        const completion = r.rng.chance(0.8) ? r.cb('stmt.each completion') : undefined;
        r.stmt().each(...r.params(), rows, ...(completion ? [completion] : []));
      }],
      [3, 'stmt.fetch', () => r.stmt().fetch(rng.pick([1, 2, 100, 0, -1, 2 ** 31, r.values.hostile()]), ...r.params(), r.maybeCb('stmt.fetch'))],
      [2, 'stmt.reset', () => r.stmt().reset(r.maybeCb('stmt.reset'))],
      [3, 'stmt.finalize', () => r.stmt().finalize(r.maybeCb('stmt.finalize'))],
      [4, 'stmt sync', () => {
        const s = r.stmt();
        const m = rng.pick(['getSync', 'runSync', 'allSync']);
        const a = r.params();
        if (rng.chance(0.3)) a.push(rng.pick([{ rowMode: 'array' }, { rowMode: 'object' }, { rowMode: 'x' }, () => {}]));
        s[m](...a);
      }],
      [4, 'stmt getter', () => {
        const s = r.stmt();
        const g = rng.pick(getters.stmt);
        if (args.trace) say(`  getter ${g}`);
        void s[g];
        if (rng.chance(0.3)) s.status(rng.pick([r.t.STMTSTATUS_VM_STEP, r.t.STMTSTATUS_FULLSCAN_STEP, 99, r.values.hostile()]), r.hostileOr(rng.chance(0.5)));
      }],

      [3, 'new Backup', () => {
        const db = r.db();
        const b = r.listen(new r.t.Backup(rng.chance(0.9) ? db : r.values.hostile(), rng.pick([r.files[1], path.join(r.dir, 'bk.db'), ':memory:', r.dir, r.values.hostile()]),
          rng.pick(['main', 'main', 'temp', 'aux', r.values.hostile()]), rng.pick(['main', 'main', 'nope']), r.hostileOr(rng.chance(0.7)), r.maybeCb('new Backup')));
        r.world.backups.push(b);
      }],
      [3, 'backup.step', () => r.pickOr(r.world.backups, () => {}) && rng.pick(r.world.backups).step(rng.pick([1, 5, -1, 0, 2 ** 31, r.values.hostile()]), r.maybeCb('backup.step'))],
      [1, 'backup.finish', () => r.world.backups.length && rng.pick(r.world.backups).finish(r.maybeCb('backup.finish'))],
      [2, 'backup getter', () => {
        if (!r.world.backups.length) return;
        const b = rng.pick(r.world.backups);
        if (rng.chance(0.3)) b.retryErrors = rng.pick([[r.t.BUSY, r.t.LOCKED], [], ['x'], r.values.hostile()]);
        else void b[rng.pick(getters.backup)];
      }],

      [3, 'new Blob', () => {
        const b = r.listen(new r.t.Blob(rng.chance(0.9) ? r.db() : r.values.hostile(), rng.pick(['main', 'main', 'aux', r.values.hostile()]), rng.pick(['b', 'b', 't', r.values.hostile()]),
          rng.pick(['data', 'data', 'a', r.values.hostile()]), rng.pick([1, 2, 3, 4, -1, 2 ** 53, 2n ** 63n, r.values.hostile()]), r.hostileOr(rng.chance(0.4)), r.maybeCb('new Blob')));
        r.world.blobs.push(b);
      }],
      [4, 'blob io', () => {
        if (!r.world.blobs.length) return;
        const b = rng.pick(r.world.blobs);
        const m = rng.pick(['read', 'write']);
        const a = [rng.chance(0.8) ? r.values.buffer() : r.values.hostile()];
        if (rng.chance(0.7)) a.push(rng.pick([0, 1, 50, 99, 4999, -1, 2 ** 31, undefined, r.values.hostile()]));
        r.lastTarget = b.fuzzId;
        // A function in the offset's place is the callback.
        const cb = typeof a[1] === 'function' ? undefined : r.maybeCb(`blob.${m}`);
        if (cb || rng.chance(0.3)) a.push(cb);
        if (args.trace) say(`  ${b.fuzzId}.${m}(${a.map((v) => describe(v).slice(0, 60)).join(', ')})`);
        b[m](...a);
      }],
      [2, 'blob other', () => {
        if (!r.world.blobs.length) return;
        const b = rng.pick(r.world.blobs);
        const how = rng.int(3);
        if (how === 0) b.reopen(rng.pick([1, 2, 3, 9, r.values.hostile()]), r.maybeCb('blob.reopen'));
        else if (how === 1) b.close(r.maybeCb('blob.close'));
        else void b[rng.pick(getters.blob)];
      }],

      [3, 'new Session', () => {
        const s = r.listen(new r.t.Session(rng.chance(0.9) ? r.db() : r.values.hostile(), rng.pick(['main', 'main', 'aux', r.values.hostile()]), rng.pick(['', 't', 'b', r.values.hostile()]),
          r.hostileOr(rng.chance(0.3)), r.maybeCb('new Session')));
        r.world.sessions.push(s);
      }],
      [3, 'session op', () => {
        if (!r.world.sessions.length) return;
        const s = rng.pick(r.world.sessions);
        const m = rng.pick(['changeset', 'patchset', 'changeset', 'close', 'getter']);
        if (m === 'getter') void s[rng.pick(getters.session)];
        else s[m](r.maybeCb(`session.${m}`, (err, bytes) => { if (!err && bytes && bytes.length) r.world.changesets.push(bytes); }));
      }],

      [2, 'changeset utility', () => {
        const how = rng.int(3);
        if (how === 0) r.t.invertChangeset(rng.chance(0.9) ? r.bytes() : r.values.hostile());
        else if (how === 1) r.t.concatChangeset(r.bytes(), rng.chance(0.9) ? r.bytes() : r.values.hostile());
        else {
          const it = r.t.iterateChangeset(r.bytes());
          r.world.iters.push(it);
          for (let i = 0; i < 20 && !it.next().done; i++);
        }
      }],
      [1, 'iterator next', () => r.world.iters.length && rng.pick(r.world.iters).next()],
      [1, 'tarnwick.open', () => {
        const p = r.t.open(rng.pick([':memory:', r.files[0], '/nonexistent/x.db', r.values.hostile()]));
        r.promise('tarnwick.open', p.then((db) => { r.listen(db); r.world.dbs.push(db); }));
      }],
      [0.2, 'setRowFactoryGenerator', () => r.t.setRowFactoryGenerator(rng.pick([
        (names, isArray) => (isArray ? undefined : (...v) => ({ n: v.length })), () => null, r.values.hostile(),
      ]))],

      [4, 'promises open', () => r.newPdb()],
      [12, 'promises query', () => r.pQuery(r.pdb(), 'pdb')],
      [4, 'promises statement', () => {
        if (!r.world.pstmts.length) return r.pQuery(r.pdb(), 'pdb');
        const st = rng.pick(r.world.pstmts);
        const m = rng.pick(['run', 'get', 'all', 'iterate', 'finalize', 'runSync', 'getSync', 'allSync', 'getter']);
        if (m === 'finalize') return st.finalize();
        if (m === 'getter') return void st[rng.pick(['sql', 'finalized', 'readonly', 'columns', 'parameters'])];
        if (m.endsWith('Sync')) return st[m](r.pParams());
        if (m === 'iterate') {
          const it = st.iterate(r.pParams(), r.callOptions());
          return r.promise('pstmt.iterate', (async () => { for await (const row of it) { void row; break; } })());
        }
        return r.promise(`pstmt.${m}`, st[m](r.pParams(), r.callOptions()));
      }],
      [4, 'promises extras', () => {
        const db = r.pdb();
        const m = rng.pick(['checkpoint', 'tableInfo', 'dbConfig', 'serializeToBytes', 'deserialize', 'applyChangeset', 'backup', 'openBlob', 'createSession', 'loadExtension']);
        const o = r.callOptions();
        let p;
        if (m === 'checkpoint') p = db.checkpoint(rng.pick(['passive', 'full', 'bogus', undefined]), undefined, o);
        else if (m === 'tableInfo') p = db.tableInfo(rng.pick(['t', 'b', r.values.hostile()]), undefined, o);
        else if (m === 'dbConfig') p = db.dbConfig(r.t.DBCONFIG_ENABLE_FKEY, rng.pick([true, false, undefined]), o);
        else if (m === 'serializeToBytes') p = db.serializeToBytes(undefined, o);
        else if (m === 'deserialize') p = db.deserialize(r.bytes(), rng.pick([undefined, { readOnly: true }, { signal: AbortSignal.abort() }]));
        else if (m === 'applyChangeset') p = db.applyChangeset(r.bytes(), rng.pick([undefined, { onConflict: 'omit' }, { onConflict: () => 'replace' }, o]));
        else if (m === 'backup') p = db.backup(path.join(r.dir, `pbk-${rng.int(3)}.db`), rng.pick([undefined, { pagesPerStep: rng.pick([1, 10, -1]), progress: () => r.maybeMisbehave('backup progress') }, o]));
        else if (m === 'loadExtension') p = db.loadExtension(path.join(r.dir, 'none.so'), o);
        else if (m === 'openBlob') {
          p = db.openBlob({ table: 'b', column: 'data', rowid: rng.pick([1, 2, 3, 9]), readOnly: rng.chance(0.3), ...(o || {}) });
          return r.promise('pdb.openBlob', p, (blob) => r.world.pchildren.push(blob));
        } else {
          p = db.createSession({ table: rng.pick(['t', undefined]), ...(o || {}) });
          return r.promise('pdb.createSession', p, (session) => r.world.pchildren.push(session));
        }
        return r.promise(`pdb.${m}`, p);
      }],
      [3, 'promises child', () => {
        if (!r.world.pchildren.length) return;
        const c = rng.pick(r.world.pchildren);
        if (typeof c.changeset === 'function') {
          const m = rng.pick(['changeset', 'patchset', 'close']);
          return r.promise(`psession.${m}`, m === 'close' ? c.close() : c[m](r.callOptions()), (bytes) => { if (bytes && bytes.length) r.world.changesets.push(bytes); });
        }
        const m = rng.pick(['read', 'write', 'reopen', 'close', 'stream']);
        if (m === 'close') return r.promise('pblob.close', c.close());
        if (m === 'reopen') return r.promise('pblob.reopen', c.reopen(rng.pick([1, 2, 3, 9]), r.callOptions()));
        if (m === 'stream') {
          const stream = c.createReadStream({ highWaterMark: rng.pick([1, 64, 4096]) });
          return r.promise('pblob.readStream', new Promise((resolve, reject) => {
            stream.on('data', () => {});
            stream.on('end', resolve);
            stream.on('error', reject);
          }));
        }
        return r.promise(`pblob.${m}`, c[m](r.values.buffer(), rng.pick([0, 10, undefined, -1]), r.callOptions()));
      }],
      [3, 'promises settings', () => {
        const db = r.pdb();
        const m = rng.pick(['function', 'aggregate', 'collation', 'progress', 'authorizer', 'attachGate', 'interrupt', 'on', 'getter']);
        if (m === 'function') return db.function(rng.pick(['f1', 'f2']), r.userFunction('pfunction'));
        if (m === 'aggregate') return db.aggregate('agg', { start: 0, step: r.userFunction('pagg') });
        if (m === 'collation') return db.collation('coll', r.userFunction('pcoll'));
        if (m === 'progress') return db.progress(rng.pick([null, r.userFunction('pprogress'), new Int32Array(new SharedArrayBuffer(4))]));
        if (m === 'authorizer') return db.authorizer(r.policy());
        if (m === 'attachGate') return db.attachGate(rng.pick([true, false, [r.files[1]]]));
        if (m === 'interrupt') return db.interrupt();
        if (m === 'on') return db.on(rng.pick(HOOKS), () => { r.stats.events++; r.maybeMisbehave('promise hook listener'); });
        return void db[rng.pick(['isOpen', 'inTransaction', 'readers', 'native'])];
      }],
      [2, 'promises close', () => r.world.pdbs.length && r.promise('pdb.close', rng.pick(r.world.pdbs).close())],

      [3, 'gc', () => {
        if (global.gc) {
          global.gc();
          r.stats.gcs++;
        }
      }],
      [2, 'drop', () => {
        const lists = Object.values(r.world).filter((l) => l.length);
        if (lists.length) {
          const l = rng.pick(lists);
          const [gone] = l.splice(rng.int(l.length), 1);
          if (args.trace) say(`  dropped ${gone && gone.fuzzId}`);
        }
      }],
    ];
  }

  // One call: synchronous throws must be errors, and a call that throws must not
  // call back later.
  act() {
    const [, name, fn] = this.rng.weighted(this.actions.map((a) => [a[0], a]));
    this.inFrame(name, fn);
  }

  inFrame(name, fn) {
    if (args.trace) say(`${'  '.repeat(this.depth)}${name}`);
    this.stats.calls++;
    this.depth++;
    const frame = [];
    this.frames.push(frame);
    try {
      fn();
      if (args.trace) say(`${'  '.repeat(this.depth)}  -> ${this.lastTarget}${frame.length ? ` [${frame.map((e) => e.label).join(', ')}]` : ''}`);
    } catch (e) {
      if (args.trace) say(`${'  '.repeat(this.depth)}  threw ${describe(e)}`);
      this.stats.syncThrows++;
      if (!(e instanceof Error) && !isFuzzThrow(e)) this.fail(`${name}: threw a non-Error ${describe(e)}`);
      // A refusal must come before anything is answered. (A value thrown by one of
      // the fuzzer's own callbacks run during the call just passes through.)
      // Whether the operation was queued before such a value came through is not
      // known: its callback may come or not.
      for (const entry of frame) {
        entry.live = false;
        entry.optional = isFuzzThrow(e);
        if (entry.calls && !isFuzzThrow(e)) this.fail(`${entry.label}: called back, then the call threw ${describe(e)}`);
      }
    } finally {
      this.frames.pop();
      this.depth--;
    }
  }

  async go() {
    const { rng } = this;
    for (let i = 0; i < this.steps; i++) {
      this.phase = `step ${i}`;
      this.act();
      const pause = rng.int(10);
      if (pause === 0) {
        const ms = rng.int(15);
        this.phase = `step ${i}: awaits a ${ms} ms timer`;
        await new Promise((resolve) => setTimeout(resolve, ms));
      } else if (pause === 1) {
        this.phase = `step ${i}: awaits an immediate`;
        await new Promise((resolve) => setImmediate(resolve));
      }
    }
    this.phase = 'clean-up';
    await this.cleanUp();
    this.phase = 'waits for the last callbacks';
    const deadline = Date.now() + Number(args.watchdog || 20000) * SLOW;
    while (Date.now() < deadline && this.entries.some((e) => e.live && !e.calls)) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const lost = this.entries.filter((e) => e.live && !e.calls);
    this.stats.lostCallbacks = lost.length;
    if (lost.length) {
      const labels = [...new Set(lost.map((e) => e.label))];
      this.fail(`${lost.length} callback(s) never called (${labels.slice(0, 10).join(', ')})`);
    }
    removeDir(this.dir);
  }

  // Ends every object of the run; closes that fail because a dropped statement
  // is not yet collected are retried after a collection.
  async cleanUp() {
    const w = this.world;
    const quietly = (fn) => {
      try {
        fn();
      } catch { /* refused in this state */ }
    };
    for (const s of w.stmts) {
      this.lastTarget = s.fuzzId;
      quietly(() => s.finalize(this.cb('end finalize')));
    }
    for (const b of w.backups) quietly(() => b.finish(this.cb('end backup.finish')));
    for (const b of w.blobs) quietly(() => b.close(this.cb('end blob.close')));
    for (const s of w.sessions) quietly(() => s.close(this.cb('end session.close')));
    for (const st of w.pstmts) quietly(() => st.finalize());
    for (const c of w.pchildren) quietly(() => this.promise('end promise child close', c.close()));
    for (const db of w.pdbs) quietly(() => this.promise('end promise close', db.close()));
    await Promise.all(w.dbs.map((db) => new Promise((resolve) => {
      let tries = 0;
      const attempt = () => {
        try {
          db.close(this.cb('end db.close', (err) => {
            if (err && /BUSY/.test(err.code) && tries++ < 3) {
              if (global.gc) global.gc();
              setTimeout(attempt, 30);
            } else resolve();
          }));
        } catch {
          resolve();
        }
      };
      attempt();
    })));
    // Objects created by callbacks during the close (re-entrance) are not waited for.
    for (const l of Object.values(w)) l.length = 0;
  }
}

// A throw of the fuzzer's own (its temporary directories once descriptors run out,
// say) ends the child with the reason: taken for a run's stray exception it would
// stop the loop silently and leave the child waiting for good.
if (args.child) {
  child().catch((e) => {
    say(`FAIL fuzzer child: ${describe(e)}`);
    process.exit(1);
  });
} else supervise();
