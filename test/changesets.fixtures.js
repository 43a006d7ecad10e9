'use strict';
// Shared fixtures of the changeset tests: recording changes with a session and
// applying changesets, as promises.

const { tarnwick, openDatabase, call } = require('./helpers.js');

const { Session } = tarnwick;

// Resolves with the session once its creation finished.
function openSession(db, dbName = 'main', table = '', indirect = false) {
  return new Promise((resolve, reject) => {
    const session = new Session(db, dbName, table, indirect, (err) => (err ? reject(err) : resolve(session)));
  });
}

// Runs `setup` on a new in-memory database, records `changes` with a session and
// resolves with the changeset (or the patchset).
async function record(setup, changes, { patchset = false } = {}) {
  const db = await openDatabase();
  await call(db, 'exec', setup);
  const session = await openSession(db);
  await call(db, 'exec', changes);
  const bytes = await call(session, patchset ? 'patchset' : 'changeset');
  await call(session, 'close');
  await call(db, 'close');
  return bytes;
}

// db._applyChangeset as a promise.
function apply(db, changeset, decision = tarnwick.CHANGESET_ABORT, conflict = null, filter = null) {
  return new Promise((resolve, reject) => {
    db._applyChangeset(changeset, decision, conflict, filter, (err) => (err ? reject(err) : resolve()));
  });
}

// Whether `configure` (integer mode, hooks) is available in this build.
function hasConfigure(db) {
  try {
    db.configure('integerMode', db.integerMode);
    return true;
  } catch {
    return false;
  }
}

module.exports = { openSession, record, apply, hasConfigure };
