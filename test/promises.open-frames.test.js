'use strict';
// A failed open() is the first SQLite error most services meet (a wrong path, a
// directory without write access): its rejection should carry the frames of the
// code that awaited it, as every other call's SQLite error does. It carries only
// its message line today; marked todo until the open path delivers its failure
// the way the calls do (reported, not fixed here: the open path is being changed
// on another branch).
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
