'use strict';
// Shared test helpers: temporary files and promise wrappers over callback APIs.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// The suite runs against the add-on in build/ (`npm test` builds it first), never
// against a prebuilt binary; module.test.js says which file was loaded.
process.env.TARNWICK_BUILD ||= 'Release';
const tarnwick = require('../lib/index.js');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Opens a database and resolves once the open completed.
function openDatabase(filename = ':memory:', mode) {
  return new Promise((resolve, reject) => {
    const args = [filename];
    if (mode !== undefined) args.push(mode);
    const db = new tarnwick.Database(...args, (err) => (err ? reject(err) : resolve(db)));
  });
}

// Calls method(...args, cb) on target and resolves with the callback's results.
function call(target, method, ...args) {
  return new Promise((resolve, reject) => {
    target[method](...args, function (err, ...results) {
      if (err) reject(err);
      else resolve(results.length <= 1 ? results[0] : results);
    });
  });
}

function closeDatabase(db) {
  return call(db, 'close');
}

// Resolves with the next emission of `event` on `emitter`.
function nextEvent(emitter, event) {
  return new Promise((resolve) => emitter.once(event, (...args) => resolve(args)));
}

// Runs `source` in a fresh Node process (for cases that throw uncaught exceptions,
// exit, or need flags such as --expose-gc). `LIB` is the path to require.
// `options` go to spawnSync (e.g. `cwd`, for cases that resolve relative names).
const LIB = JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'));
function runNode(source, args = [], options = {}) {
  return spawnSync(process.execPath, [...args, '-e', source], {
    encoding: 'utf8',
    timeout: 60000,
    env: process.env,
    ...options,
  });
}

module.exports = { tarnwick, tempDir, openDatabase, call, closeDatabase, nextEvent, runNode, LIB };

// Prepares a statement and resolves once the preparation completed.
function prepare(db, sql) {
  return new Promise((resolve, reject) => {
    const statement = new tarnwick.Statement(db, sql, (err) => (err ? reject(err) : resolve(statement)));
  });
}

// True once configure('integerMode', ...) exists in this build (it applies at once,
// even while the connection is still opening).
function configureAvailable() {
  const db = new tarnwick.Database(':memory:');
  try {
    db.configure('integerMode', 'number');
    return true;
  } catch {
    return false;
  } finally {
    db.close();
  }
}

// Rows of `sql` (the statement is finalized afterwards).
async function rows(db, sql, ...params) {
  const statement = await prepare(db, sql);
  try {
    return await call(statement, 'all', ...params);
  } finally {
    await new Promise((resolve) => statement.finalize(resolve));
  }
}

// The error `sql` fails with.
async function failure(db, sql) {
  try {
    await rows(db, sql);
  } catch (err) {
    return err;
  }
  assert.fail(`expected ${sql} to fail`);
}

module.exports.prepare = prepare;
module.exports.configureAvailable = configureAvailable;
module.exports.rows = rows;
module.exports.failure = failure;
