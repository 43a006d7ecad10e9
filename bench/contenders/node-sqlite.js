'use strict';
// Node's built-in node:sqlite (DatabaseSync), on the SQLite that Node ships;
// its compile options cannot be set, so bench/run.js prints how they differ.

const { DatabaseSync } = require('node:sqlite');
const { makeTasks } = require('./sync-peer.js');

const tasks = makeTasks({
  open: (file) => new DatabaseSync(file),
  scalar: (stmt) => Object.values(stmt.get())[0],
});

module.exports = { tasks };
