'use strict';
// invertChangeset, concatChangeset, iterateChangeset and ChangesetIter: byte
// arguments, results, iteration, and damaged input.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, call, record, apply, runNode, LIB } = require('./helpers.js');

const { invertChangeset, concatChangeset, iterateChangeset } = tarnwick;

const SCHEMA = 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE u(a, b, PRIMARY KEY (a, b))';
const ROWS = "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')";

let base; // inserts, an update, a delete and a composite-key table
let patch;
test.before(async () => {
  const changes = "INSERT INTO t VALUES (4, x'00ff'); UPDATE t SET v = 2.5 WHERE id = 1; " +
    "DELETE FROM t WHERE id = 2; INSERT INTO u VALUES ('k', 7)";
  base = await record(`${SCHEMA}; ${ROWS}`, changes);
  patch = await record(`${SCHEMA}; ${ROWS}`, changes, { patchset: true });
});

test('iterate yields every change with its operation, table, flags and rows, then stops', () => {
  const iter = iterateChangeset(base);
  const changes = [...iter];
  const byOp = (op) => changes.filter((c) => c.op === op);
  assert.equal(changes.length, 4);
  assert.deepEqual(byOp('update'), [{
    op: 'update', table: 't', indirect: false, primaryKey: [true, false],
    oldRow: [1, 'one'], newRow: [null, 2.5],
  }]);
  assert.deepEqual(byOp('delete'), [{
    op: 'delete', table: 't', indirect: false, primaryKey: [true, false], oldRow: [2, 'two'],
  }]);
  const inserts = byOp('insert');
  assert.deepEqual(inserts.map((c) => c.table).sort(), ['t', 'u']);
  const blobRow = inserts.find((c) => c.table === 't');
  assert.deepEqual(Object.keys(blobRow), ['op', 'table', 'indirect', 'primaryKey', 'newRow']);
  assert.equal(blobRow.newRow[0], 4);
  assert.deepEqual([...blobRow.newRow[1]], [0x00, 0xff]);
  assert.deepEqual(inserts.find((c) => c.table === 'u').primaryKey, [true, true]);
  // Exhausted for good.
  for (let i = 0; i < 3; i++) assert.deepEqual(iter.next(), { done: true, value: null });
  assert.deepEqual(Object.keys(iter.next()), ['done', 'value']);
});

test('the iterator is its own iterable and works on a private copy of the bytes', () => {
  const bytes = Uint8Array.from(base);
  const iter = iterateChangeset(bytes);
  bytes.fill(0); // later changes to the caller's buffer are not seen
  assert.equal([...iter].length, 4);
  const desc = Object.getOwnPropertyDescriptor(iter, Symbol.iterator);
  assert.equal(desc.enumerable, false);
  assert.equal(desc.writable, false);
  assert.equal(desc.configurable, false);
  assert.equal(iter[Symbol.iterator](), iter);
  assert.equal(iter.constructor.name, 'ChangesetIter');
  assert.equal('ChangesetIter' in tarnwick, false);
  assert.throws(() => iter.constructor(base), { name: 'TypeError' });
  assert.throws(() => iter.next.call({}), TypeError);
});

// Each iterator used to get a native [Symbol.iterator] function of its own, which
// kept V8's young generation growing (about 60 MB over 100000 iterations).
test('iterating many changesets in a loop leaves the heap where it was', () => {
  const result = runNode(`
    const { iterateChangeset } = require(${LIB});
    const bytes = Buffer.from(${JSON.stringify([...base])});
    const heap = () => { global.gc(); global.gc(); return process.memoryUsage().heapTotal; };
    let changes = 0;
    for (let i = 0; i < 5000; i++) for (const change of iterateChangeset(bytes)) changes++;
    const before = heap();
    for (let i = 0; i < 40000; i++) for (const change of iterateChangeset(bytes)) changes++;
    console.log(JSON.stringify({ growth: heap() - before, changes }));`, ['--expose-gc'], { timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const { growth, changes } = JSON.parse(result.stdout);
  assert.equal(changes, 45000 * [...iterateChangeset(base)].length);
  assert.ok(growth < 10 * 1024 * 1024, `heap grew by ${(growth / 1048576).toFixed(1)} MB over 40000 iterations`);
});

test('64-bit integers outside the safe range come out as BigInt, never as an error', async () => {
  const big = await record('CREATE TABLE b(id INTEGER PRIMARY KEY, n)',
    'INSERT INTO b VALUES (9007199254740993, -9223372036854775808)');
  const [change] = [...iterateChangeset(big)];
  assert.deepEqual(change.newRow, [9007199254740993n, -9223372036854775808n]);
});

test('patchset: iterate shows only the key of a delete; invert refuses it', () => {
  const del = [...iterateChangeset(patch)].find((c) => c.op === 'delete');
  assert.deepEqual(del.oldRow, [2, null]);
  assert.throws(() => invertChangeset(patch), (err) => {
    assert.match(err.message, /^SQLITE_[A-Z_]+: cannot invert the changeset$/);
    assert.equal(typeof err.errno, 'number');
    return true;
  });
});

test('invert swaps inserts and deletes and old and new values', () => {
  const inverted = [...iterateChangeset(invertChangeset(base))];
  assert.deepEqual(inverted.map((c) => c.op).sort(), ['delete', 'delete', 'insert', 'update']);
  const update = inverted.find((c) => c.op === 'update');
  assert.deepEqual([update.oldRow, update.newRow], [[1, 2.5], [null, 'one']]);
  // Inverting twice gives the original changes back.
  assert.deepEqual([...iterateChangeset(invertChangeset(invertChangeset(base)))], [...iterateChangeset(base)]);
});

test('empty changesets: invert and concat give empty Uint8Arrays, iterate ends at once', () => {
  const empty = new Uint8Array(0);
  const inverted = invertChangeset(empty);
  assert.ok(inverted instanceof Uint8Array);
  assert.equal(inverted.length, 0);
  assert.equal(concatChangeset(empty, empty).length, 0);
  assert.deepEqual(iterateChangeset(new ArrayBuffer(0)).next(), { done: true, value: null });
});

test('concat of two changesets holds the changes of both, merged per row', async () => {
  const first = await record(SCHEMA, "INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  const second = await record(`${SCHEMA}; INSERT INTO t VALUES (1, 'a'), (2, 'b')`,
    "UPDATE t SET v = 'A' WHERE id = 1; DELETE FROM t WHERE id = 2; INSERT INTO t VALUES (3, 'c')");
  const combined = concatChangeset(first, second);
  assert.ok(combined instanceof Uint8Array);
  // Row 1: insert + update = insert of the new value; row 2: insert + delete = nothing.
  const changes = [...iterateChangeset(combined)].map((c) => [c.op, c.newRow]);
  assert.deepEqual(changes.sort(), [['insert', [1, 'A']], ['insert', [3, 'c']]]);
});

test('every byte-argument kind is accepted; other kinds get the TypeErrors', () => {
  const copy = (Type) => new Type(base.buffer.slice(base.byteOffset, base.byteOffset + base.length));
  // A view with an offset is read from its offset.
  const padded = new Uint8Array(base.length + 3);
  padded.set(base, 3);
  const good = [
    base, Buffer.from(base), copy(Int8Array), copy(Uint8ClampedArray), copy(DataView),
    base.buffer.slice(base.byteOffset, base.byteOffset + base.length),
    new DataView(padded.buffer, 3), padded.subarray(3),
  ];
  for (const bytes of good) assert.equal([...iterateChangeset(bytes)].length, 4);
  // Node accepts every typed array as a Buffer; wider elements count all their bytes.
  assert.throws(() => iterateChangeset(new Int16Array(3)).next(), { code: 'SQLITE_CORRUPT' });
  assert.equal(invertChangeset(new Float64Array(0)).length, 0);
  const cases = [
    ['invert a changeset', (v) => invertChangeset(v)],
    ['concatenate a changeset', (v) => concatChangeset(v, base)],
    ['concatenate a changeset', (v) => concatChangeset(base, v)],
    ['iterate a changeset', (v) => iterateChangeset(v)],
  ];
  for (const [action, fn] of cases) {
    for (const bad of [42, 'text', null, undefined, {}, [1, 2]]) {
      assert.throws(() => fn(bad), { name: 'TypeError', message: `Cannot ${action}: a Buffer, Uint8Array or ArrayBuffer is required` });
    }
  }
});

test('argument counts', () => {
  assert.throws(() => invertChangeset(), { name: 'TypeError', message: 'Expected 1 argument' });
  assert.throws(() => iterateChangeset(), { name: 'TypeError', message: 'Expected 1 argument' });
  assert.throws(() => concatChangeset(), { name: 'TypeError', message: 'Expected 2 arguments' });
  assert.throws(() => concatChangeset(base), { name: 'TypeError', message: 'Expected 2 arguments' });
  assert.throws(() => new (iterateChangeset(base).constructor)(), { name: 'TypeError', message: 'Expected 1 argument' });
});

test('a truncated changeset: iterate returns the changes before the damage, then SQLite\'s error', () => {
  const changes = [...iterateChangeset(base)];
  const truncated = base.subarray(0, base.length - 3);
  const iter = iterateChangeset(truncated);
  const seen = [];
  assert.throws(() => { for (const change of iter) seen.push(change); }, (err) => {
    assert.equal(err.message, `${err.code}: the changeset is corrupt`);
    assert.equal(err.code, 'SQLITE_CORRUPT');
    assert.equal(err.errno, 11);
    assert.equal(err.primaryCode, 'SQLITE_CORRUPT');
    return true;
  });
  assert.deepEqual(seen, changes.slice(0, seen.length));
  assert.ok(seen.length >= 2);
  assert.deepEqual(iter.next(), { done: true, value: null });
  assert.throws(() => invertChangeset(truncated), { message: 'SQLITE_CORRUPT: the changeset is not parseable', errno: 11 });
  for (const pair of [[truncated, base], [base, truncated]]) {
    assert.throws(() => concatChangeset(...pair), { message: 'SQLITE_CORRUPT: one of the changesets is not parseable', code: 'SQLITE_CORRUPT' });
  }
  // A changeset and a patchset do not combine.
  assert.throws(() => concatChangeset(base, patch), { message: /^SQLITE_[A-Z_]+: cannot concatenate the changesets$/ });
});

// Deterministic pseudo-random numbers (mulberry32), so a failure can be replayed.
function random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mutations(next, sources, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const source = sources[i % sources.length];
    const bytes = Uint8Array.from(source);
    switch (i % 4) {
      case 0: // flip a few bits
        for (let k = 1 + Math.floor(next() * 3); k > 0; k--) {
          bytes[Math.floor(next() * bytes.length)] ^= 1 << Math.floor(next() * 8);
        }
        out.push(bytes);
        break;
      case 1: // overwrite a byte (varint lengths and type bytes included)
        bytes[Math.floor(next() * bytes.length)] = Math.floor(next() * 256);
        out.push(bytes);
        break;
      case 2: // truncate
        out.push(bytes.subarray(0, Math.floor(next() * bytes.length)));
        break;
      default: { // random bytes, sometimes starting like a table header
        const noise = Uint8Array.from({ length: 1 + Math.floor(next() * 64) }, () => Math.floor(next() * 256));
        if (next() < 0.5) noise[0] = next() < 0.5 ? 0x54 : 0x50;
        out.push(noise);
      }
    }
  }
  return out;
}

// Anything thrown for damaged bytes is SQLite's error in the module's shape.
function assertSqliteError(err) {
  assert.ok(err instanceof Error, String(err));
  assert.match(err.message, /^SQLITE_[A-Z_]+: /);
  assert.equal(typeof err.errno, 'number');
}

test('fuzz: damaged changesets through iterate, invert, concat and apply never crash', async (t) => {
  const next = random(0x7a3c91);
  const inputs = mutations(next, [base, patch], 1200);
  for (const bytes of inputs) {
    try {
      for (const change of iterateChangeset(bytes)) assert.equal(typeof change.op, 'string');
    } catch (err) {
      if (err.message !== 'the changeset is not parseable') assertSqliteError(err);
    }
    for (const run of [() => invertChangeset(bytes), () => concatChangeset(bytes, base), () => concatChangeset(patch, bytes)]) {
      try {
        assert.ok(run() instanceof Uint8Array);
      } catch (err) {
        assertSqliteError(err);
      }
    }
  }
  const db = await openDatabase(t);
  await call(db, 'exec', `${SCHEMA}; ${ROWS}`);
  const decisions = [tarnwick.CHANGESET_OMIT, tarnwick.CHANGESET_ABORT];
  let failures = 0;
  await Promise.all(inputs.slice(0, 300).map((bytes, i) => {
    const handler = i % 3 === 0 ? () => 'omit' : null;
    return apply(db, bytes, decisions[i % 2], handler).catch((err) => { failures++; assertSqliteError(err); });
  }));
  assert.ok(failures > 0);
  await call(db, 'close');
});
