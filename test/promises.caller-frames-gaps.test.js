'use strict';
// Where the SQLite errors of the promise layer lack the awaiting code's frames,
// which every call's error carries otherwise (reported, not fixed here: the
// layer's call paths are being changed on another branch; todo until then):
// - a failed open(), the first SQLite error most services meet (a wrong path, a
//   directory without write access), carries only its message line;
// - a failure inside a transaction's function names that function, but not the
//   function that awaited the transaction.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const os = require('node:os');
const { open } = require('../lib/promises/index.js');

const MISSING = path.join(os.tmpdir(), 'tarnwick-no-such-dir', 'sub', 'x.db');

async function connectMissing() { return await open(MISSING); }
async function connectWalInMemory() { return await open(':memory:', { wal: true }); }
async function connectBadSetup() { return await open(':memory:', { setup: 'PRAGMA nope =' }); }

test('a failed open() rejects with the frames of the code that awaited it', { todo: 'open() rejects without caller frames' }, async () => {
  for (const [connect, code] of [[connectMissing, 'SQLITE_CANTOPEN'], [connectWalInMemory, 'ERR_INVALID_STATE'], [connectBadSetup, 'SQLITE_ERROR']]) {
    const err = await connect().then(() => assert.fail(`${connect.name} resolved`), (e) => e);
    assert.equal(err.code, code, connect.name);
    const frames = err.stack.split('\n').filter((line) => line.startsWith('    at ') && line.includes(__filename));
    assert.match(frames[0] || '', new RegExp(`at (async )?${connect.name} `), `${connect.name}:\n${err.stack}`);
  }
});

async function insideTransaction(db) {
  await db.transaction(async function inner(tx) { await tx.run('INSERT INTO t VALUES (1)'); });
}

test('a failure inside a transaction names the function that awaited the transaction too', { todo: 'only the inner function is named' }, async () => {
  const db = await open(':memory:');
  await db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)');
  const err = await insideTransaction(db).then(() => assert.fail('resolved'), (e) => e);
  await db.close();
  assert.equal(err.code, 'SQLITE_CONSTRAINT_PRIMARYKEY');
  assert.match(err.stack, /at async inner /, err.stack);
  assert.match(err.stack, /at async insideTransaction /, err.stack);
});
