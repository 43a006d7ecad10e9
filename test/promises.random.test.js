'use strict';
// Randomized, seeded rounds of the promise layer: callers mix plain writes,
// prepared statements, transactions (with and without AbortSignals, nested ones,
// functions that throw or never settle until aborted), calls on `tx` from inside
// and from outside the transaction's function, iterations returned or dropped,
// and close() at a random point. Every Promise must settle, every acknowledged
// write must be in the file after reopening, and nothing a rolled-back
// transaction wrote may be. The calls are drawn from a seed (a failure names it);
// how they interleave still varies with timing.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { AsyncResource } = require('node:async_hooks');
const { tempDir } = require('./helpers.js');
const { prng } = require('./stress/common.js');
const { open } = require('../lib/promises/index.js');

require('node:v8').setFlagsFromString('--expose-gc');
const gc = require('node:vm').runInNewContext('gc');  // lets dropped iterators go at random points

const SEEDS = Array.from({ length: 32 }, (_, i) => i + 1);
const CALLERS = 6;
const STEPS = 30;
const SETTLE_MS = 10000;

const never = new Promise(() => {});

// One round: its calls, their outcomes and the writes it was told about.
class Round {
  constructor(seed, db) {
    this.rng = prng(seed);
    this.db = db;
    this.pending = new Set();  // labels of calls not settled yet
    this.calls = 0;
    this.nextKey = 1;
    this.writes = [];          // { key, done, within: [transaction records] }
    this.closing = null;
    this.ended = [];           // tx objects whose transaction has ended
    this.statements = [];
    this.uncoded = [];         // rejections without a code
    // Calls made from here run outside every transaction's function.
    this.outside = new AsyncResource('tarnwick-test-outside');
  }

  // Follows a Promise of the layer; answers one that never rejects.
  track(label, promise) {
    const id = `${label}#${++this.calls}`;
    this.pending.add(id);
    const outcome = Promise.resolve(promise).then(
      (value) => ({ ok: true, value }),
      (error) => {
        if (typeof error?.code !== 'string') this.uncoded.push(`${id}: ${error?.stack}`);
        return { ok: false, error };
      },
    );
    outcome.then(() => this.pending.delete(id));
    return outcome;
  }

  write(label, queries, within, run) {
    const key = this.nextKey++;
    const record = { key, label, done: null, within, error: null };
    this.writes.push(record);
    const outcome = this.track(label, run(queries, key));
    outcome.then((o) => {
      record.done = o.ok;
      record.error = o.error ?? null;
    });
    return outcome;
  }

  delay() {
    const rng = this.rng;
    const kind = rng.int(4);
    if (kind === 0) return Promise.resolve();
    if (kind === 1) return new Promise((resolve) => setImmediate(resolve));
    return new Promise((resolve) => setTimeout(resolve, rng.int(3)));
  }

  signal(label) {
    const rng = this.rng;
    if (!rng.chance(0.4)) return undefined;
    const controller = new AbortController();
    const when = rng.int(4);
    if (when === 0) controller.abort(new Error(`${label} aborted at once`));
    else setTimeout(() => controller.abort(), rng.int(4));
    return controller.signal;
  }

  // What one caller does next on `queries` (the database, or a transaction's tx
  // whose records are `within`).
  async step(queries, within, depth) {
    const rng = this.rng;
    const db = this.db;
    const choice = rng.weighted([
      [4, 'run'], [2, 'stmt'], [2, 'read'], [2, 'iterate'], [depth < 2 ? 3 : 0, 'transaction'],
      [within.length > 0 ? 2 : 0, 'db inside'], [1, 'ended tx'], [1, 'prepare'], [0.1, 'gc'],
    ]);
    switch (choice) {
      case 'run':
        return this.write('run', queries, within, (q, key) => q.run('INSERT INTO w(k) VALUES (?)', [key], { signal: this.signal('run') }));
      case 'db inside':  // db's calls from inside a transaction's function join it
        return this.write('db.run inside', db, within, (q, key) => q.run('INSERT INTO w(k) VALUES (?)', [key]));
      case 'stmt': {
        if (this.statements.length === 0 || rng.chance(0.2)) {
          const prepared = await this.track('db.prepare', db.prepare('INSERT INTO w(k) VALUES (?)'));
          if (prepared.ok) this.statements.push(prepared.value);
        }
        const statement = rng.pick(this.statements);
        if (statement === undefined || within.length > 0) {
          return this.write('tx.prepare stmt.run', queries, within, async (q, key) => (await q.prepare('INSERT INTO w(k) VALUES (?)')).run([key]));
        }
        return this.write('stmt.run', statement, within, (s, key) => s.run([key]));
      }
      case 'gc':
        return gc();
      case 'read':
        return this.track('read', rng.chance(0.5) ? queries.get('SELECT count(*) AS n FROM w') : queries.all('SELECT k FROM w WHERE k > ?', [this.nextKey - 5]));
      case 'iterate':
        return this.iterate(queries.iterate('SELECT k FROM w ORDER BY k'));
      case 'prepare': {
        const prepared = await this.track('prepare', queries.prepare('SELECT k FROM w ORDER BY k'));
        if (prepared.ok) return this.iterate(prepared.value.iterate());
        return prepared;
      }
      case 'ended tx': {
        const tx = rng.pick(this.ended);
        if (tx === undefined) return undefined;
        const refused = await this.track('ended tx.run', tx.run('INSERT INTO w(k) VALUES (NULL)'));
        // Refused as ended, or as aborted when its abort ended it.
        assert.equal(refused.ok, false);
        assert.ok(['ERR_INVALID_STATE', 'ABORT_ERR'].includes(refused.error.code), refused.error.stack);
        return refused;
      }
      default:
        return this.transaction(queries, within, depth);
    }
  }

  // A few rows of an iteration, then return() or dropping the iterator.
  async iterate(rows) {
    const rng = this.rng;
    for (let i = rng.int(3); i >= 0; i--) {
      const step = await this.track('iterate.next', rows.next());
      if (!step.ok || step.value.done) return step;
    }
    if (rng.chance(0.5)) return this.track('iterate.return', rows.return());
    return undefined;
  }

  async transaction(queries, within, depth) {
    const rng = this.rng;
    const record = { committed: null, error: null, how: null };
    const inner = [...within, record];
    const signal = this.signal('transaction');
    const hangs = signal !== undefined && rng.chance(0.2);  // ends only through its abort
    const throws = rng.chance(0.25);
    const steps = rng.int(5);
    const fromOutside = [];
    let held = null;
    const outcome = await this.track(depth === 0 ? 'transaction' : 'savepoint', queries.transaction(async (tx) => {
      held = tx;
      for (let i = 0; i < steps; i++) {
        if (rng.chance(0.3)) {
          // A call on tx from outside the function, as a driver holding tx makes it;
          // awaited or not.
          const call = this.outside.runInAsyncScope(() => this.write('tx.run outside', tx, inner,
            (q, key) => (rng.chance(0.5) ? q.run('INSERT INTO w(k) VALUES (?)', [key])
              : q.prepare('INSERT INTO w(k) VALUES (?)').then((s) => s.run([key])))));
          if (rng.chance(0.5)) await call;
          else fromOutside.push(call);
        } else {
          await this.step(tx, inner, depth + 1);
        }
        await this.delay();
      }
      if (hangs) await never;
      if (throws) throw new Error('rolled back on purpose');
      return 'committed';
    }, signal === undefined ? undefined : { signal }));
    record.committed = outcome.ok;
    record.error = outcome.error ?? null;
    record.how = { signal: signal !== undefined, hangs, throws, steps, depth };
    if (held !== null) this.ended.push(held);
    await Promise.all(fromOutside);
    return outcome;
  }

  async caller() {
    const rng = this.rng;
    for (let i = 0; i < STEPS; i++) {
      if (this.closing === null && rng.chance(1 / (CALLERS * STEPS / 2))) this.close();
      await this.step(this.db, [], 0);
      await this.delay();
    }
  }

  close() {
    this.closing = this.track('close', this.db.close());
  }
}

async function playRound(t, seed) {
  const file = path.join(tempDir(t), `random-${seed}.db`);
  const db = await open(file, { wal: true });
  await db.exec('CREATE TABLE w(k INTEGER PRIMARY KEY)');
  const round = new Round(seed, db);
  const callers = Array.from({ length: CALLERS }, () => round.caller());
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, SETTLE_MS, 'late'); });
  const finished = await Promise.race([Promise.all(callers).then(async () => {
    if (round.closing === null) round.close();
    const closed = await round.closing;
    assert.ok(closed.ok, `seed ${seed}: close() rejected: ${closed.error}`);
  }), late]);
  clearTimeout(timer);
  assert.notEqual(finished, 'late', `seed ${seed}: never settled: ${[...round.pending].join(', ')}`);
  assert.deepEqual([...round.pending], [], `seed ${seed}`);
  assert.deepEqual(round.uncoded.filter((e) => !e.includes('rolled back on purpose')), [], `seed ${seed}`);

  const reopened = await open(file);
  const stored = new Set((await reopened.all('SELECT k FROM w')).map((row) => row.k));
  await reopened.close();
  let acknowledged = 0;
  for (const { key, label, done, within, error } of round.writes) {
    const committed = done && within.every((record) => record.committed);
    const rolledBack = within.some((record) => record.committed === false);
    if (committed) {
      acknowledged++;
      assert.ok(stored.has(key), `seed ${seed}: acknowledged write ${key} is lost`);
    } else if (rolledBack || done === false) {
      assert.ok(!stored.has(key), `seed ${seed}: write ${key} (${label}, ${done ? 'resolved' : `rejected: ${error}`}) ` +
        `is kept though ${rolledBack ? `rolled back (${within.map((r) => `${r.committed} ${r.error} ${JSON.stringify(r.how)}`)})` : 'refused'}`);
    }
  }
  return { calls: round.calls, acknowledged };
}

test('randomized rounds: every promise settles, acknowledged writes survive reopening, rolled-back ones do not', async (t) => {
  let calls = 0;
  let acknowledged = 0;
  for (const seed of SEEDS) {
    const figures = await playRound(t, seed);
    calls += figures.calls;
    acknowledged += figures.acknowledged;
  }
  // The rounds did real work, not only refusals after an early close.
  assert.ok(acknowledged > SEEDS.length * 20, `${acknowledged} acknowledged writes in ${calls} calls`);
});
