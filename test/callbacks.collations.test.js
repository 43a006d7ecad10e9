'use strict';
// JavaScript collations: ordering, replacement and removal, and comparators that
// throw or answer with something other than a number (the statement is interrupted).
const test = require('node:test');
const assert = require('node:assert/strict');
const { openDatabase, rows, failure } = require('./helpers.js');

const WORDS = ['pear', 'Apple', 'banana', '', 'apple', 'Äpfel', 'item10', 'item9', 'a\u0000b'];

async function withWords(t) {
  const db = await openDatabase(t);
  const values = WORDS.map((w) => `('${w.replace(/\u0000/g, "' || char(0) || '")}')`).join(', ');
  await new Promise((resolve, reject) =>
    db.exec(`CREATE TABLE w(s TEXT); INSERT INTO w VALUES ${values}`, (err) => (err ? reject(err) : resolve())),
  );
  return db;
}

test('ORDER BY ... COLLATE byorders rows as the comparator says', async (t) => {
  const db = await withWords(t);
  const natural = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
  db.collation('human', (a, b) => natural.compare(a, b));
  db.collation('reverse_length', (a, b) => (b.length - a.length) * 0.5);  // any number: its sign counts
  const byNatural = (await rows(db, 'SELECT s FROM w ORDER BY s COLLATE human, s')).map((r) => r.s);
  const expected = [...WORDS].sort((a, b) => natural.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0));
  assert.deepEqual(byNatural, expected);
  const lengths = (await rows(db, 'SELECT s FROM w ORDER BY s COLLATE reverse_length')).map((r) => r.s.length);
  assert.deepEqual(lengths, [...lengths].sort((a, b) => b - a));
  assert.deepEqual(await rows(db, "SELECT 'ITEM10' = 'item10' COLLATE human AS same"), [{ same: 1 }]);
});

test('re-registering replaces a collation; removal takes it away', async (t) => {
  const db = await withWords(t);
  db.collation('byorder', (a, b) => (a < b ? -1 : a > b ? 1 : 0));
  db.collation('byorder', (a, b) => (a < b ? 1 : a > b ? -1 : 0));
  const got = (await rows(db, "SELECT s FROM w WHERE s IN ('pear', 'banana') ORDER BY s COLLATE byorder")).map((r) => r.s);
  assert.deepEqual(got, ['pear', 'banana']);
  db.removeCollation('BYORDER');  // exact name only
  assert.equal((await rows(db, 'SELECT s FROM w ORDER BY s COLLATE byorder')).length, WORDS.length);
  db.removeCollation('byorder');
  const err = await failure(db, 'SELECT s FROM w ORDER BY s COLLATE byorder');
  assert.equal(err.message, 'SQLITE_ERROR_MISSING_COLLSEQ: no such collation sequence: byorder');
});

test('a comparator that throws or does not return a number interrupts the statement', async (t) => {
  const db = await withWords(t);
  const thrown = new Error('cannot compare');
  db.collation('throws', () => {
    throw thrown;
  });
  let err = await failure(db, 'SELECT s FROM w ORDER BY s COLLATE throws');
  assert.equal(err.message, 'SQLITE_INTERRUPT: interrupted');
  assert.equal(err.errno, 9);
  assert.equal(err.code, 'SQLITE_INTERRUPT');
  assert.equal(err.cause, thrown);

  let answer;
  db.collation('answers', () => answer);
  for (const [value, type] of [
    ['1', 'string'],
    [undefined, 'undefined'],
    [null, 'null'],
    [true, 'boolean'],
    [{}, 'object'],
    [1n, 'bigint'],
    [Symbol('s'), 'symbol'],
    [() => 1, 'function'],
  ]) {
    answer = value;
    err = await failure(db, 'SELECT s FROM w ORDER BY s COLLATE answers');
    assert.equal(err.code, 'SQLITE_INTERRUPT', type);
    assert.ok(err.cause instanceof TypeError, type);
    assert.equal(err.cause.message, `collation 'answers' comparator must return a number, got ${type}`);
  }
  answer = NaN;  // compares equal
  assert.equal((await rows(db, 'SELECT s FROM w ORDER BY s COLLATE answers')).length, WORDS.length);
});
