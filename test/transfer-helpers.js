'use strict';
// Helpers shared by the backup, blob and image tests.

const assert = require('node:assert/strict');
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

module.exports = { allRows, assertIntegrity };
