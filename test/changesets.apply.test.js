'use strict';
// applyChangeset(): the native method's argument checks, round trips between databases, the five
// conflict kinds and every decision, the filter, failing handlers, integer modes,
// and the round-trip channel's behaviour around busy connections and teardown.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  tarnwick, tempDir, openDatabase, call, closeDatabase, nextEvent, runNode, runTerminatedWorkers, LIB, rows, openSession,
  record, apply,
} = require('./helpers.js');

const { CHANGESET_OMIT, CHANGESET_REPLACE, CHANGESET_ABORT, invertChangeset, concatChangeset } = tarnwick;

// All rows of `sql` (ordered by the caller), through a prepared statement.
const SCHEMA = 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n REAL); CREATE TABLE u(a, b, c, PRIMARY KEY (a, b))';
const SEED = "INSERT INTO t VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, 'three', 3); INSERT INTO u VALUES ('x', 1, x'01')";
const CHANGES = "INSERT INTO t VALUES (4, 'four', 4); UPDATE t SET v = 'ONE', n = NULL WHERE id = 1; DELETE FROM t WHERE id = 2; " +
  "UPDATE u SET c = x'0203' WHERE a = 'x'; INSERT INTO u VALUES ('y', 2, NULL)";

async function dump(db) {
  return {
    t: await rows(db, 'SELECT * FROM t ORDER BY id'),
    u: await rows(db, 'SELECT * FROM u ORDER BY a, b'),
  };
}

// File databases with the same schema and rows: the source, then `copies` copies.
async function fileDatabases(t, copies = 1) {
  const dir = tempDir(t);
  const file = (i) => path.join(dir, `db${i}.db`);
  const source = await openDatabase(t, file(0));
  await call(source, 'exec', `${SCHEMA}; ${SEED}`);
  await call(source, 'close');
  for (let i = 1; i <= copies; i++) fs.copyFileSync(file(0), file(i));
  const dbs = [];
  for (let i = 0; i <= copies; i++) dbs.push(await openDatabase(t, file(i)));
  return dbs;
}

// Records `sql` on `db` with a session of its own; resolves with [changeset, patchset].
async function recordOn(db, sql) {
  const session = await openSession(db);
  await call(db, 'exec', sql);
  const recorded = [await call(session, 'changeset'), await call(session, 'patchset')];
  await call(session, 'close');
  return recorded;
}

// The native method under db.applyChangeset(), whose own checks and no-callback path
// the friendly method never reaches (its misuse: lib.database-extras.test.js).
test('native argument checks, in order, with their messages; nothing is scheduled', async (t) => {
  const db = await openDatabase(t);
  const cs = new Uint8Array(0);
  const cases = [
    [() => db._applyChangeset(), TypeError, 'Expected at least 1 argument'],
    [() => db._applyChangeset(42, 'no'), TypeError, 'Cannot apply a changeset: a Buffer, Uint8Array or ArrayBuffer is required'],
    [() => db._applyChangeset(cs), TypeError, 'Argument 1 must be a CHANGESET_* decision constant'],
    [() => db._applyChangeset(cs, '0'), TypeError, 'Argument 1 must be a CHANGESET_* decision constant'],
    [() => db._applyChangeset(cs, 3), TypeError, 'conflict decision must be CHANGESET_ABORT, CHANGESET_OMIT or CHANGESET_REPLACE'],
    [() => db._applyChangeset(cs, -1), TypeError, 'conflict decision must be CHANGESET_ABORT, CHANGESET_OMIT or CHANGESET_REPLACE'],
    [() => db._applyChangeset(cs, 0, 'x'), TypeError, 'changeset handlers must be functions or null'],
    [() => db._applyChangeset(cs, 0, null, {}), TypeError, 'changeset handlers must be functions or null'],
    [() => db._applyChangeset(cs, 0, null, null, null), TypeError, 'Argument 4 must be a function'],
    [() => db._applyChangeset(cs, 0, undefined, undefined, 7), TypeError, 'Argument 4 must be a function'],
  ];
  for (const [fn, name, message] of cases) assert.throws(fn, { name: name.name, message });
  assert.equal(db.pending + db.queued, 0);
  // Absent, undefined and null handlers are all "no handler"; an empty changeset is valid.
  assert.equal(db._applyChangeset(cs, CHANGESET_ABORT), db);
  const nativeApply = (...args) => new Promise((resolve, reject) =>
    db._applyChangeset(...args, (err) => (err ? reject(err) : resolve())));
  await nativeApply(new ArrayBuffer(0), CHANGESET_OMIT, undefined, undefined);
  await nativeApply(Buffer.alloc(0), CHANGESET_REPLACE, () => 'omit', () => true);
});

test('round trip between two file databases: changeset, inverse, patchset', async (t) => {
  const [a, b] = await fileDatabases(t);
  const original = await dump(b);
  const [changeset, patchset] = await recordOn(a, CHANGES);
  const changed = await dump(a);
  assert.notDeepEqual(changed, original);
  await apply(b, changeset);
  assert.deepEqual(await dump(b), changed);
  // The inverted changeset restores the original rows.
  await apply(b, invertChangeset(changeset));
  assert.deepEqual(await dump(b), original);
  // A patchset carries the same changes forward.
  await apply(b, patchset);
  assert.deepEqual(await dump(b), changed);
});

test('concat of two changesets equals applying both, one after the other', async (t) => {
  const [a, b, c] = await fileDatabases(t, 2);
  const [first] = await recordOn(a, CHANGES);
  const [second] = await recordOn(a, "UPDATE t SET v = 'FOUR' WHERE id = 4; DELETE FROM u WHERE a = 'y'; " +
    "INSERT INTO t VALUES (9, 'nine', 9); UPDATE t SET n = 7 WHERE id = 3");
  await apply(b, first);
  await apply(b, second);
  await apply(c, concatChangeset(first, second));
  const expected = await dump(a);
  assert.deepEqual(await dump(b), expected);
  assert.deepEqual(await dump(c), expected);
});

// Five conflicts, each produced on purpose against the seeded rows:
//   data       - an update whose old values no longer match the row
//   notFound   - a delete of a row that is gone
//   conflict   - an insert of a key that exists
//   constraint - an insert that breaks a UNIQUE constraint
//   foreignKey - a change that leaves a dangling reference (reported once, at the end)
const KIND_SCHEMA = 'PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY); ' +
  'CREATE TABLE k(id INTEGER PRIMARY KEY, v TEXT UNIQUE, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)';
const KIND_ROWS = "INSERT INTO p VALUES (1); INSERT INTO k VALUES (1, 'a', NULL), (2, 'b', NULL)";
const KINDS = [
  {
    kind: 'data', changes: "UPDATE k SET v = 'a2' WHERE id = 1", target: "UPDATE k SET v = 'zz' WHERE id = 1",
    expect: { op: 'update', table: 'k', conflict: 'data', columnCount: 3, primaryKey: [true, false, false], conflictRow: [1, 'zz', null], oldRow: [1, 'a', null], newRow: [null, 'a2', null] },
    replaced: [{ id: 1, v: 'a2', pid: null }, { id: 2, v: 'b', pid: null }],
  },
  {
    kind: 'notFound', changes: 'DELETE FROM k WHERE id = 2', target: 'DELETE FROM k WHERE id = 2',
    expect: { op: 'delete', table: 'k', conflict: 'notFound', columnCount: 3, primaryKey: [true, false, false], oldRow: [2, 'b', null] },
  },
  {
    kind: 'conflict', changes: "INSERT INTO k VALUES (3, 'c', NULL)", target: "INSERT INTO k VALUES (3, 'other', NULL)",
    expect: { op: 'insert', table: 'k', conflict: 'conflict', columnCount: 3, primaryKey: [true, false, false], conflictRow: [3, 'other', null], newRow: [3, 'c', null] },
    replaced: [{ id: 1, v: 'a', pid: null }, { id: 2, v: 'b', pid: null }, { id: 3, v: 'c', pid: null }],
  },
  {
    kind: 'constraint', changes: "INSERT INTO k VALUES (3, 'c', NULL)", target: "INSERT INTO k VALUES (9, 'c', NULL)",
    expect: { op: 'insert', table: 'k', conflict: 'constraint', columnCount: 3, primaryKey: [true, false, false], newRow: [3, 'c', null] },
  },
  {
    kind: 'foreignKey', changes: 'INSERT INTO p VALUES (2); INSERT INTO k VALUES (3, \'c\', 2)', target: 'SELECT 1', filter: (table) => table === 'k',
    // Only the number of violations is known: SQLite gives it as the column count.
    expect: { op: '', table: '', conflict: 'foreignKey', columnCount: 1, primaryKey: [false] },
  },
];

async function kindCase(t, kind) {
  const changeset = await record(`${KIND_SCHEMA}; ${KIND_ROWS}`, kind.changes);
  const db = await openDatabase(t);
  await call(db, 'exec', `${KIND_SCHEMA}; ${KIND_ROWS}; ${kind.target}`);
  return { db, changeset };
}

test('each conflict kind reaches the handler with its description', async (t) => {
  for (const kind of KINDS) {
    const { db, changeset } = await kindCase(t, kind);
    const seen = [];
    await apply(db, changeset, CHANGESET_ABORT, function (change) {
      seen.push({ change, self: this });
      return 'omit';
    }, kind.filter || null);
    assert.equal(seen.length, 1, kind.kind);
    assert.equal(seen[0].self, undefined);
    assert.deepEqual(seen[0].change, kind.expect, kind.kind);
    assert.deepEqual(Object.keys(seen[0].change), Object.keys(kind.expect), kind.kind);
    await closeDatabase(db);
  }
});

test('each decision, by string and by constant, does what SQLite does for each kind', async (t) => {
  const abortError = { code: 'SQLITE_ABORT', errno: 4, primaryCode: 'SQLITE_ABORT' };
  for (const kind of KINDS) {
    for (const [decision, name] of [[CHANGESET_OMIT, 'omit'], [CHANGESET_REPLACE, 'replace'], [CHANGESET_ABORT, 'abort']]) {
      for (const answer of [decision, name]) {
        const { db, changeset } = await kindCase(t, kind);
        const before = await rows(db, 'SELECT * FROM k ORDER BY id');
        const outcome = apply(db, changeset, CHANGESET_ABORT, () => answer, kind.filter || null);
        const label = `${kind.kind} / ${JSON.stringify(answer)}`;
        if (name === 'abort' && kind.kind === 'foreignKey') {
          // SQLite reports the refused commit as the constraint failure it is.
          await assert.rejects(outcome, { code: 'SQLITE_CONSTRAINT', errno: 19 }, label);
        } else if (name === 'abort') {
          await assert.rejects(outcome, { ...abortError, message: 'SQLITE_ABORT: query aborted' }, label);
        } else if (name === 'replace' && !kind.replaced) {
          await assert.rejects(outcome, {
            ...abortError,
            message: `SQLITE_ABORT: changeset conflict handler returned 'replace' for a '${kind.kind}' conflict, where only 'omit' or 'abort' is legal`,
          }, label);
        } else {
          await outcome;
        }
        const after = await rows(db, 'SELECT * FROM k ORDER BY id');
        if (name === 'replace' && kind.replaced) {
          assert.deepEqual(after, kind.replaced, label);
        } else if (name === 'omit' && kind.kind === 'foreignKey') {
          // Omitting the foreign-key conflict commits the change with its violation.
          assert.equal(after.length, before.length + 1, label);
        } else {
          assert.deepEqual(after, before, label); // omitted, or rolled back
        }
        await closeDatabase(db);
      }
    }
  }
});

test('without a conflict handler the default decision applies as given, REPLACE included', async (t) => {
  for (const kind of KINDS.filter((k) => k.kind !== 'foreignKey')) {
    for (const decision of [CHANGESET_OMIT, CHANGESET_REPLACE, CHANGESET_ABORT]) {
      const { db, changeset } = await kindCase(t, kind);
      const outcome = apply(db, changeset, decision, null, null);
      if (decision === CHANGESET_OMIT || (decision === CHANGESET_REPLACE && kind.replaced)) {
        await outcome;
        if (kind.replaced && decision === CHANGESET_REPLACE) {
          assert.deepEqual(await rows(db, 'SELECT * FROM k ORDER BY id'), kind.replaced);
        }
      } else {
        // SQLite itself refuses REPLACE where nothing can be replaced (SQLITE_MISUSE).
        await assert.rejects(outcome, { code: decision === CHANGESET_ABORT ? 'SQLITE_ABORT' : 'SQLITE_MISUSE' }, kind.kind);
      }
      await closeDatabase(db);
    }
  }
});

test('a conflict handler that throws or answers wrongly aborts with its message; nothing changes', async (t) => {
  const kind = KINDS.find((k) => k.kind === 'conflict');
  const circular = {};
  const cases = [
    [() => { throw new Error('nope'); }, 'changeset conflict handler threw: nope'],
    [() => { throw 'plain'; }, 'changeset conflict handler threw: plain'],
    [() => { throw 42; }, 'changeset conflict handler threw: non-error value thrown'],
    [() => { throw { message: 5 }; }, 'changeset conflict handler threw: non-error value thrown'],
    [() => { throw Object.defineProperty({}, 'message', { get() { throw new Error('inner'); } }); }, 'changeset conflict handler threw: non-error value thrown'],
    [() => 'REPLACE', "changeset conflict handler returned 'REPLACE'; use 'omit', 'replace' or 'abort'"],
    [() => '', "changeset conflict handler returned ''; use 'omit', 'replace' or 'abort'"],
    [() => 3, 'changeset conflict handler returned an unknown decision; use CHANGESET_OMIT, CHANGESET_REPLACE or CHANGESET_ABORT'],
    [() => -1, 'changeset conflict handler returned an unknown decision; use CHANGESET_OMIT, CHANGESET_REPLACE or CHANGESET_ABORT'],
    [() => undefined, "changeset conflict handler must return 'omit', 'replace', 'abort' or a CHANGESET_* constant"],
    [() => circular, "changeset conflict handler must return 'omit', 'replace', 'abort' or a CHANGESET_* constant"],
    [() => 1n, "changeset conflict handler must return 'omit', 'replace', 'abort' or a CHANGESET_* constant"],
  ];
  for (const [handler, message] of cases) {
    const { db, changeset } = await kindCase(t, kind);
    const before = await rows(db, 'SELECT * FROM k ORDER BY id');
    await assert.rejects(apply(db, changeset, CHANGESET_OMIT, handler), {
      name: 'Error', message: `SQLITE_ABORT: ${message}`, code: 'SQLITE_ABORT', errno: 4,
    });
    assert.deepEqual(await rows(db, 'SELECT * FROM k ORDER BY id'), before);
    // The thrown value is not kept as the cause of a later error.
    await assert.rejects(call(db, 'exec', 'SELECT * FROM missing'), (err) => 'cause' in err === false);
    await closeDatabase(db);
  }
});

test('a failure rolls back changes already made to earlier rows and tables', async (t) => {
  const [a, b] = await fileDatabases(t);
  const original = await dump(b);
  const [changeset] = await recordOn(a, CHANGES);
  await call(b, 'exec', 'DELETE FROM t WHERE id = 2'); // one notFound conflict among many changes
  const after = await dump(b);
  await assert.rejects(apply(b, changeset, CHANGESET_OMIT, () => { throw new Error('stop'); }), {
    message: 'SQLITE_ABORT: changeset conflict handler threw: stop',
  });
  assert.deepEqual(await dump(b), after);
  assert.notDeepEqual(after, original);
});

test('the filter decides per table by truthiness; a throwing filter fails with SQLITE_INTERRUPT and rolls back', async (t) => {
  const changeset = await record(`${SCHEMA}; ${SEED}`, CHANGES);
  const db = await openDatabase(t);
  await call(db, 'exec', `${SCHEMA}; ${SEED}`);
  const before = await dump(db);
  const asked = [];
  await apply(db, changeset, CHANGESET_ABORT, null, function (table) {
    asked.push([table, this]);
    return table === 'u' ? {} : 0;
  });
  assert.deepEqual(asked.sort(), [['t', undefined], ['u', undefined]]);
  const after = await dump(db);
  assert.deepEqual(after.t, before.t); // skipped
  assert.notDeepEqual(after.u, before.u); // applied
  for (const [filter, message] of [
    [(table) => { if (table === 'u') throw new TypeError('no u'); return true; }, 'changeset filter threw: no u'],
    [() => { throw Symbol('s'); }, 'changeset filter threw: non-error value thrown'],
  ]) {
    const copy = await openDatabase(t);
    await call(copy, 'exec', `${SCHEMA}; ${SEED}`);
    const start = await dump(copy);
    await assert.rejects(apply(copy, changeset, CHANGESET_ABORT, null, filter), {
      message: `SQLITE_INTERRUPT: ${message}`, code: 'SQLITE_INTERRUPT', errno: 9,
    });
    assert.deepEqual(await dump(copy), start);
    // The connection works normally afterwards.
    await call(copy, 'exec', "INSERT INTO t VALUES (50, 'after', 0)");
    await closeDatabase(copy);
  }
  for (const falsy of ['', 0, null, undefined, NaN]) {
    const copy = await openDatabase(t);
    await call(copy, 'exec', `${SCHEMA}; ${SEED}`);
    await apply(copy, changeset, CHANGESET_ABORT, () => { throw new Error('no conflicts expected'); }, () => falsy);
    await closeDatabase(copy);
  }
});

test('a failing filter inside an open transaction undoes only the apply', async (t) => {
  const changeset = await record(`${SCHEMA}; ${SEED}`, CHANGES);
  const db = await openDatabase(t);
  await call(db, 'exec', `${SCHEMA}; ${SEED}; BEGIN; INSERT INTO t VALUES (70, 'mine', 0)`);
  const before = await dump(db);
  await assert.rejects(apply(db, changeset, CHANGESET_ABORT, null, (table) => {
    if (table === 'u') throw new Error('late');
    return true;
  }), { message: 'SQLITE_INTERRUPT: changeset filter threw: late' });
  assert.deepEqual(await dump(db), before);
  await call(db, 'exec', 'COMMIT');
  assert.deepEqual((await rows(db, 'SELECT v FROM t WHERE id = 70')), [{ v: 'mine' }]);
  // A successful filtered apply inside the transaction stays part of it.
  await call(db, 'exec', 'BEGIN');
  await apply(db, changeset, CHANGESET_ABORT, null, () => true);
  await call(db, 'exec', 'ROLLBACK');
  assert.deepEqual(await dump(db), before);
});

test('a commit that fails at the end of the apply leaves no transaction open', async (t) => {
  const file = path.join(tempDir(t), 'busy.db');
  const changeset = await record('CREATE TABLE t(id INTEGER PRIMARY KEY, v)', "INSERT INTO t VALUES (1, 'x')");
  const db = await openDatabase(t, file);
  // The commit fails at once instead of after the default busy timeout.
  db.configure('busyTimeout', 0);
  await call(db, 'exec', 'CREATE TABLE t(id INTEGER PRIMARY KEY, v)');
  const reader = await openDatabase(t, file);
  for (const filter of [null, () => true]) {
    // An open read transaction elsewhere keeps the commit from getting its lock.
    await call(reader, 'exec', 'BEGIN; SELECT * FROM t');
    await assert.rejects(apply(db, changeset, CHANGESET_ABORT, null, filter), { code: 'SQLITE_BUSY' });
    await call(db, 'exec', 'BEGIN; ROLLBACK'); // would fail inside a left-over transaction
    await call(reader, 'exec', 'COMMIT');
  }
  await apply(db, changeset);
});

test('conflict rows follow the connection\'s integer mode at the time of the call', async (t) => {
  const big = 9007199254740993n;
  const changeset = await record('CREATE TABLE b(id INTEGER PRIMARY KEY, n)', `INSERT INTO b VALUES (1, ${big}); INSERT INTO b VALUES (2, 7)`);
  const update = await record(`CREATE TABLE b(id INTEGER PRIMARY KEY, n); INSERT INTO b VALUES (1, ${big})`, 'UPDATE b SET n = 0 WHERE id = 1');
  const db = await openDatabase(t);
  await call(db, 'exec', `CREATE TABLE b(id INTEGER PRIMARY KEY, n); INSERT INTO b VALUES (1, 5), (2, ${big})`);
  // Number mode: an unsafe integer cannot be handed over; the handler is not called.
  let called = false;
  await assert.rejects(apply(db, changeset, CHANGESET_OMIT, () => { called = true; return 'omit'; }), (err) => {
    assert.equal(err.code, 'SQLITE_ABORT');
    assert.match(err.message, /^SQLITE_ABORT: Integer 9007199254740993 in a (new|conflicting) row value is outside the safe integer range/);
    return true;
  });
  assert.equal(called, false);
  const rows = [];
  for (const mode of ['bigint', 'mixed']) {
    db.configure('integerMode', mode);
    await apply(db, changeset, CHANGESET_OMIT, (c) => { rows.push([mode, c.conflictRow, c.newRow]); return 'omit'; });
  }
  assert.deepEqual(rows, [
    ['bigint', [1n, 5n], [1n, big]], ['bigint', [2n, big], [2n, 7n]],
    ['mixed', [1, 5], [1, big]], ['mixed', [2, big], [2, 7]],
  ]);
  db.configure('integerMode', 'number');
  await call(db, 'exec', 'UPDATE b SET n = 1 WHERE id = 1');
  await assert.rejects(apply(db, update, CHANGESET_OMIT, () => 'omit'), { message: /in an old row value/ });
});

test('while an apply with handlers runs, db.changes refuses; afterwards it reads again', async (t) => {
  const db = await openDatabase(t);
  const { changeset } = await kindCase(t, KINDS[2]);
  await call(db, 'exec', `${KIND_SCHEMA}; ${KIND_ROWS}; ${KINDS[2].target}`);
  let inside;
  await apply(db, changeset, CHANGESET_ABORT, () => {
    try { inside = db.changes; } catch (err) { inside = err.message; }
    return 'omit';
  });
  assert.match(String(inside), /^db\.changes cannot be read while/);
  assert.equal(typeof db.changes, 'number');
  // Without handlers there is no round trip, so nothing refuses.
  const applied = db.applyChangeset(changeset, { onConflict: 'omit' });
  assert.equal(typeof db.changes, 'number');
  await applied;
});

test('an apply on a closed connection fails like any operation; the native method without a callback emits "error"', async (t) => {
  const db = await openDatabase(t);
  const changeset = await record(SCHEMA, "INSERT INTO t VALUES (1, 'a', 1)");
  await closeDatabase(db);
  await assert.rejects(apply(db, changeset, CHANGESET_ABORT, () => 'omit'), { message: 'SQLITE_MISUSE: Database is closed' });
  const live = await openDatabase(t);
  const failed = nextEvent(live, 'error');
  live._applyChangeset(new Uint8Array([0x54, 0x03, 0x01]), CHANGESET_ABORT, null, null);
  const [err] = await failed;
  assert.match(err.message, /^SQLITE_CORRUPT: /);
});

// process.exit() from a handler never returns to answer it, and after an exit the
// JavaScript thread never reaches a handler call still queued.
test('exiting while the worker waits for a handler does not hang the exit', async () => {
  const changeset = await record(SCHEMA, "INSERT INTO t VALUES (1, 'a', 1)");
  const main = (start) => `
    const t = require(${LIB});
    const changeset = Buffer.from('${Buffer.from(changeset).toString('hex')}', 'hex');
    const db = new t.Database(':memory:', () => db.exec(${JSON.stringify(SCHEMA)}, () => { ${start} }));`;
  const inFilter = `db.applyChangeset(changeset, { filter: () => { console.log('exiting'); process.exit(0); } },
    () => console.log('applied'));`;
  // The exit's timer comes before the handler call the worker posts meanwhile.
  const whileQueued = `db.applyChangeset(changeset, { filter: () => true }, () => console.log('applied'));
    setTimeout(() => { console.log('exiting'); process.exit(0); }, 0);
    for (const until = Date.now() + 50; Date.now() < until;);`;
  const inWorker = (start) => `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(main(start))}, { eval: true }).on('exit', () => console.log('worker exited'));`;
  const cases = [
    ['a filter calls process.exit()', main(inFilter), 'exiting'],
    ['process.exit() while a handler call is queued', main(whileQueued), 'exiting'],
    ['a filter calls process.exit() in a Worker', inWorker(inFilter), 'exiting\nworker exited'],
    ['process.exit() in a Worker while a handler call is queued', inWorker(whileQueued), 'exiting\nworker exited'],
  ];
  for (const [name, source, output] of cases) {
    const child = runNode(source, [], { timeout: 10000 });
    assert.equal(child.signal, null, `${name}: still waiting after 10 s`);
    assert.equal(child.status, 0, `${name}: ${child.stderr}`);
    assert.equal(child.stdout.trim(), output, name);
  }
});

test('an apply with handlers queued on a connection does not keep the process alive once done', () => {
  const source = `
    const t = require(${LIB});
    const db = new t.Database(':memory:');
    db.applyChangeset(new Uint8Array(0), { onConflict: () => 'omit', filter: () => true }, (err) => console.log('applied', err));`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /applied null/);
});

test('a session collected while a worker waits for a handler is deleted without a deadlock', () => {
  const source = `
    const t = require(${LIB});
    const db = new t.Database(':memory:');
    const rows = Array.from({ length: 300 }, (_, i) => '(' + i + ')').join(',');
    const src = new t.Database(':memory:');
    src.exec('CREATE TABLE c(id INTEGER PRIMARY KEY)');
    const s = new t.Session(src, 'main', '', false);
    src.exec('INSERT INTO c VALUES ' + rows, () => s.changeset((err, cs) => {
      db.exec('CREATE TABLE c(id INTEGER PRIMARY KEY); INSERT INTO c VALUES ' + rows, () => {
        let collected = 0;
        const registry = new FinalizationRegistry(() => collected++);
        (function () { for (let i = 0; i < 10; i++) registry.register(new t.Session(db, 'main', '', false), i); })();
        db.wait(() => {
          let calls = 0;
          db.applyChangeset(cs, { onConflict: () => { if (++calls % 20 === 0) global.gc(); return 'omit'; } }, (err) => {
            if (err) throw err;
            db.close((err) => console.log(err ? err.message : 'closed', calls, collected > 0));
          });
          global.gc();
        });
      });
    }));`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'closed 300 true');
});

test('a Worker exiting while a worker thread waits for a handler does not hang or crash', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const t = require(${LIB});
    const { parentPort, workerData } = require('node:worker_threads');
    const rows = Array.from({ length: 2000 }, (_, i) => '(' + i + ')').join(',');
    const src = new t.Database(':memory:');
    src.exec('CREATE TABLE c(id INTEGER PRIMARY KEY)');
    const s = new t.Session(src, 'main', '', false);
    src.exec('INSERT INTO c VALUES ' + rows, () => s.changeset((err, cs) => {
      const db = new t.Database(':memory:');
      db.exec('CREATE TABLE c(id INTEGER PRIMARY KEY); INSERT INTO c VALUES ' + rows, () => {
        let calls = 0;
        const exit = () => process.exit(0);
        const conflict = () => { if (++calls === 5 && workerData === 'inside') exit(); return 'omit'; };
        const filter = workerData === 'filter' ? () => { exit(); return true; } : undefined;
        db.applyChangeset(cs, { onConflict: conflict, filter }, () => parentPort.postMessage('finished'));
        if (workerData === 'timer') setTimeout(exit, 2);
      });
    }));`;
  for (const mode of ['inside', 'filter', 'timer']) {
    const worker = new Worker(source, { eval: true, workerData: mode });
    const [code] = await nextEvent(worker, 'exit');
    assert.equal(code, 0, mode);
  }
});

test('terminating Workers while their applies call handlers neither hangs nor crashes', () => {
  const worker = `
    const t = require(${LIB});
    const rows = Array.from({ length: 2000 }, (_, i) => '(' + i + ')').join(',');
    const src = new t.Database(':memory:');
    src.exec('CREATE TABLE c(id INTEGER PRIMARY KEY)');
    const s = new t.Session(src, 'main', '', false);
    src.exec('INSERT INTO c VALUES ' + rows, () => s.changeset((err, cs) => {
      for (let k = 0; k < 3; k++) {
        const db = new t.Database(':memory:');
        db.exec('CREATE TABLE c(id INTEGER PRIMARY KEY); INSERT INTO c VALUES ' + rows, () => {
          const again = () => db.applyChangeset(cs, { onConflict: () => 'omit', filter: () => true }, again);
          again();
        });
      }
      require('node:worker_threads').parentPort.postMessage('running');
    }));`;
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const count = 12;
    let ended = 0;
    for (let i = 0; i < count; i++) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.on('message', () => setTimeout(() => w.terminate(), i * 3));
      w.on('exit', () => { if (++ended === count) console.log('all terminated'); });
    }`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'all terminated\n');
});

test('Workers terminated at random moments while their filters run all end cleanly', () => {
  // One filter call per table: a hundred tables make the filter's answer the
  // busiest step, so termination often lands inside it.
  const result = runTerminatedWorkers(`
    const t = require(${LIB});
    const { parentPort } = require('node:worker_threads');
    const each = (sql) => Array.from({ length: 100 }, (_, i) => sql.replaceAll('#', i)).join(';');
    const src = new t.Database(':memory:');
    src.exec(each('CREATE TABLE t#(id INTEGER PRIMARY KEY)'));
    const s = new t.Session(src, 'main', '', false);
    src.exec(each('INSERT INTO t# VALUES (1)'), () => s.changeset((err, cs) => {
      for (let k = 0; k < 2; k++) {
        const db = new t.Database(':memory:');
        let calls = 0;
        const filter = () => { if (++calls === 300) parentPort.postMessage('busy'); return calls % 2; };
        const again = () => db.applyChangeset(cs, { onConflict: 'omit', filter }, again);
        db.exec(each('CREATE TABLE t#(id INTEGER PRIMARY KEY)'), again);
      }
    }));`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'all terminated\n');
});

test('process.exit() while an apply waits for its conflict handler or filter does not hang', () => {
  for (const [where, exitIn] of [
    ['inside the conflict handler', 'conflict'],
    ['inside the filter', 'filter'],
    ['from a timer', 'timer'],
  ]) {
    const result = runNode(`
      const { Database, Session } = require(${LIB});
      const rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) " +
        "INSERT INTO t SELECT i, i FROM n";
      const exitIn = '${exitIn}';
      let conflicts = 0;
      const conflict = () => { if (exitIn === 'conflict' && ++conflicts === 500) process.exit(7); return 'omit'; };
      const filter = () => { if (exitIn === 'filter') process.exit(7); return true; };
      const source = new Database(':memory:');
      source.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v)', () => {
        const session = new Session(source, 'main', '', false, () => {
          source.exec(rows, () => session.changeset((err, changeset) => {
            const target = new Database(':memory:');
            // Every row of the changeset is in the way: one conflict call per row.
            target.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v); ' + rows, () => {
              target.applyChangeset(changeset, { onConflict: conflict, filter }, () => console.log('apply ended'));
              if (exitIn === 'timer') setTimeout(() => process.exit(7), 20);
            });
          }));
        });
      });`, [], { timeout: 20000 });
    assert.equal(result.status, 7, `${where}: ${result.signal} ${result.stderr}`);
    assert.equal(result.stdout, '', where);
  }
});
