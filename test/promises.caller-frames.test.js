'use strict';
// SQLite errors of the promise API carry the frames of the code that awaited the
// call (function name, file and line), keeping their class, message and codes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Database, open } = require('../lib/promises/index.js');

const SOURCE = fs.readFileSync(__filename, 'utf8').split('\n');

// The line of this file that holds `function name(`.
function lineOf(name) {
  return SOURCE.findIndex((line) => line.includes(`function ${name}(`)) + 1;
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// One named async function per method; each awaits one call that SQLite fails.
const CALLS = [
  async function viaDbRun(db) { await db.run('INSERT INTO t VALUES (1)'); },
  async function viaDbGet(db) { await db.get('SELECT json(?)', ['{']); },
  async function viaDbAll(db) { await db.all('SELECT json(?)', ['{']); },
  async function viaDbIterate(db) { for await (const row of db.iterate('SELECT json(?)', ['{'])) assert.fail(row); },
  async function viaDbExec(db) { await db.exec('INSERT INTO t VALUES (1)'); },
  async function viaDbPrepare(db) { await db.prepare('SELEC 1'); },
  async function viaStmtRun(db, stmt) { await stmt.insert.run([1]); },
  async function viaStmtGet(db, stmt) { await stmt.json.get(['{']); },
  async function viaStmtAll(db, stmt) { await stmt.json.all(['{']); },
  async function viaStmtIterate(db, stmt) { for await (const row of stmt.json.iterate(['{'])) assert.fail(row); },
  async function viaTransaction(db) { await db.transaction((tx) => tx.run('INSERT INTO c VALUES (7)')); },
];

// Inside a transaction's function, the function that awaited the failed call,
// then the function that awaited the transaction.
async function viaTx(db) { await db.transaction(async function inside(tx) { await tx.run('INSERT INTO t VALUES (1)'); }); }

test('every method: the rejected await names the awaiting function, its file and line', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  await db.exec(`CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);
    CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);
    PRAGMA foreign_keys = ON`);
  const stmt = { insert: await db.prepare('INSERT INTO t VALUES (?)'), json: await db.prepare('SELECT json(?)') };
  for (const fn of CALLS) {
    const err = await fn(db, stmt).then(() => assert.fail(`${fn.name} resolved`), (e) => e);
    assert.equal(err.constructor, Error, fn.name);
    assert.match(err.code, /^SQLITE_/, fn.name);
    assert.equal(typeof err.errno, 'number', fn.name);
    assert.match(err.primaryCode, /^SQLITE_/, fn.name);
    assert.ok(err.stack.startsWith(`Error: ${err.message}\n`), err.stack);
    const frame = new RegExp(`\\n    at async ${fn.name} \\(${escape(__filename)}:${lineOf(fn.name)}:\\d+\\)`);
    assert.match(err.stack, frame, `${fn.name}:\n${err.stack}`);
    // The frames of the caller's caller follow.
    assert.match(err.stack, /at async (TestContext\.)?<anonymous>|at async Test\.run/, err.stack);
    assert.doesNotMatch(err.stack, /lib[\\/]promises/, err.stack);
  }
  const err = await viaTx(db).catch((e) => e);
  assert.equal(err.code, 'SQLITE_CONSTRAINT_PRIMARYKEY');
  assert.match(err.stack, new RegExp(`at async inside \\(${escape(__filename)}:${lineOf('viaTx')}:\\d+\\)\\n    at async viaTx \\(`), err.stack);
  assert.equal(err.stack.split('\n').filter((line) => line.includes('viaTx')).length, 1, err.stack);
});

const MISSING = path.join(os.tmpdir(), 'tarnwick-no-such-dir', 'sub', 'x.db');

// The first SQLite error most services meet: a wrong path, WAL where there is
// none, a setup script that fails.
async function openMissing() { return await open(MISSING); }
async function openWalInMemory() { return await open(':memory:', { wal: true }); }
async function openBadSetup() { return await open(':memory:', { setup: 'PRAGMA nope =' }); }

test('a failed open() names the function that awaited it; no rejection is left unhandled', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    for (const [connect, code] of [[openMissing, 'SQLITE_CANTOPEN'], [openWalInMemory, 'ERR_INVALID_STATE'], [openBadSetup, 'SQLITE_ERROR']]) {
      const err = await connect().then(() => assert.fail(`${connect.name} resolved`), (e) => e);
      assert.equal(err.code, code, connect.name);
      const frame = new RegExp(`\\n    at async ${connect.name} \\(${escape(__filename)}:${lineOf(connect.name)}:\\d+\\)`);
      assert.match(err.stack, frame, `${connect.name}:\n${err.stack}`);
      assert.doesNotMatch(err.stack, /lib[\\/]promises/, err.stack);
    }
    // A Database whose failed open nobody awaits: its calls reject, `ready` is never unhandled.
    const db = new Database(MISSING);
    assert.equal((await db.get('SELECT 1').catch((e) => e)).code, 'SQLITE_CANTOPEN');
    new Database(MISSING);  // eslint-disable-line no-new
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal((await db.ready.catch((e) => e)).code, 'SQLITE_CANTOPEN');
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, []);
});

test('errors with frames of their own keep them; the codes and the cause stay', async (t) => {
  const db = await open(':memory:');
  t.after(() => db.close());
  const boom = new Error('boom');
  const stack = boom.stack;
  assert.equal(await db.transaction(() => { throw boom; }).catch((e) => e), boom);
  assert.equal(boom.stack, stack);
  // A JavaScript function that threw inside SQLite: the SQLite error keeps it as `cause`.
  const thrown = new Error('in a function');
  db.function('fails', () => { throw thrown; });
  const err = await (async function callsFails() { await db.get('SELECT fails()'); })().catch((e) => e);
  assert.equal(err.cause, thrown);
  assert.match(err.stack, new RegExp(`at async callsFails \\(${escape(__filename)}:`));
  // Misuse rejected while the call was issued already had the caller's frames.
  const misuse = await (async function badArgs() { await db.get(42); })().catch((e) => e);
  assert.equal(misuse.code, 'ERR_INVALID_ARG_TYPE');
  assert.match(misuse.stack, /badArgs/);
});
