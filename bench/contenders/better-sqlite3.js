'use strict';
// better-sqlite3, built from source by bench/lib/build.js with the SQLite, compile
// options and flags it ships; loaded through its documented `nativeBinding` option
// so the prebuilt binary inside its package is never used.

const { PATHS } = require('../lib/build.js');
const { makeTasks } = require('./sync-peer.js');

const Database = require(PATHS.betterSqlite3);

const tasks = makeTasks({
  open: (file) => new Database(file, { nativeBinding: PATHS.betterSqlite3Binding }),
  scalar: (stmt) => stmt.pluck().get(),
  transaction: (db, fn) => db.transaction(fn),
});

module.exports = { tasks };
