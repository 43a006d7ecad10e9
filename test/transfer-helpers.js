'use strict';
// Helpers shared by the backup, blob and image tests: SQL checks that fail loudly.

const assert = require('node:assert/strict');

// Runs a boolean SQL expression on `db` and fails the test unless it is true (a false
// condition makes SQLite raise an error through json()).
async function assertSql(db, condition) {
  const err = await new Promise((resolve) =>
    db.exec(`SELECT CASE WHEN (${condition}) THEN 1 ELSE json('check failed') END`, resolve));
  assert.equal(err, null, `SQL check failed: ${condition}`);
}

// The table `table` has the same rows in schemas `a` and `b`.
function sameRows(a, b, table) {
  return `(SELECT count(*) FROM ${a}.${table}) = (SELECT count(*) FROM ${b}.${table})
    AND NOT EXISTS (SELECT * FROM ${a}.${table} EXCEPT SELECT * FROM ${b}.${table})`;
}

// PRAGMA integrity_check of the main database answers "ok".
const INTEGRITY_OK = "(SELECT group_concat(integrity_check) FROM pragma_integrity_check) = 'ok'";

module.exports = { assertSql, sameRows, INTEGRITY_OK };
