'use strict';
// Helpers shared by the backup, blob and image tests.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { tarnwick, call } = require('./helpers.js');

// All rows of `sql` on `db`, through a statement finalized afterwards.
async function allRows(db, sql) {
  const statement = await new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, sql, (err) => (err ? reject(err) : resolve(s)));
  });
  const rows = await call(statement, 'all');
  await new Promise((resolve) => statement.finalize(resolve));
  return rows;
}

async function assertIntegrity(db) {
  assert.deepEqual(await allRows(db, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
}

// User-defined functions (the way to hold a worker inside SQLite, mid-call) are built
// by another part of the system; the mid-call tests skip until they are.
const userFunctionsBuilt = (() => {
  const db = new tarnwick.Database(':memory:');
  try {
    db._registerFunction('probe', 0, 0, () => 1);
    return true;
  } catch {
    return false;
  } finally {
    db.close();
  }
})();

// Runs `source` with --expose-gc in a child that must finish within 20 s: a deadlock
// shows as a timeout.
function runWithGc(source) {
  return spawnSync(process.execPath, ['--expose-gc', '-e', source], { encoding: 'utf8', timeout: 20000 });
}

module.exports = { allRows, assertIntegrity, userFunctionsBuilt, runWithGc };
