'use strict';
// Node's built-in node:sqlite (DatabaseSync), on the SQLite that Node ships;
// its compile options cannot be set, so bench/run.js prints how they differ.

const { DatabaseSync } = require('node:sqlite');
const { makeTasks } = require('./sync-peer.js');

const tasks = makeTasks({
  open: (file) => new DatabaseSync(file),
  scalar: (stmt) => Object.values(stmt.get())[0],
  // No transaction helper: BEGIN and COMMIT around the function.
  transaction: (db, fn) => (k) => {
    db.exec('BEGIN');
    try {
      fn(k);
      db.exec('COMMIT');
    } catch (error) {
      db.exec('ROLLBACK');
      throw error;
    }
  },
});

module.exports = { tasks };
