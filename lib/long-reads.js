'use strict';
// The guard against reads that hold the WAL. A statement stepped to a row and not
// reset (an abandoned iterator, a get() on a query that is never finished) holds a
// read transaction; no checkpoint can pass its snapshot, so the WAL grows for as long
// as it stays. Every open Database is watched: a statement of it that has held its
// transaction between calls for longer than the threshold (30 s unless
// db.warnLongReads(ms) says otherwise; false turns the watch off) is reported once
// per holding, as a "longread" event on the Database and a message on the
// diagnostics channel "tarnwick:longread".
//
// The watch is a timer per Database, unref'd, that refers to the Database weakly: it
// keeps neither the event loop nor the object alive, and ends when the connection is
// closed (or, found at its next look, collected). A tick reads only the add-on's own bookkeeping
// (_heldStatements), never the connection's SQLite mutex.

const diagnosticsChannel = require('node:diagnostics_channel');

const channel = diagnosticsChannel.channel('tarnwick:longread');
const DEFAULT_THRESHOLD_MS = 30000;
const watches = new WeakMap();  // Database → its watch

function watchOf(db) {
  let watch = watches.get(db);
  if (watch === undefined) {
    watch = { thresholdMs: DEFAULT_THRESHOLD_MS, timer: null, warned: new WeakMap() };
    watches.set(db, watch);
  }
  return watch;
}

function stop(watch) {
  if (watch.timer !== null) clearInterval(watch.timer);
  watch.timer = null;
}

function tick(ref, watch) {
  const db = ref.deref();
  if (db === undefined || !db.open) return stop(watch);
  if (db.listenerCount('longread') === 0 && !channel.hasSubscribers) return;
  const due = [];
  for (const held of db._heldStatements()) {
    if (held.heldMs < watch.thresholdMs || watch.warned.get(held.statement) === held.since) continue;
    watch.warned.set(held.statement, held.since);
    due.push({ database: db, statement: held.statement, sql: held.sql, heldMs: Math.round(held.heldMs),
      thresholdMs: watch.thresholdMs });
  }
  for (const message of due) {
    if (channel.hasSubscribers) channel.publish(message);
    db.emit('longread', message);
  }
}

// Starts the watch of an open Database (on its "open" event) unless it was turned off.
function watchLongReads(db) {
  const watch = watchOf(db);
  if (watch.timer !== null || watch.thresholdMs === null || !db.open) return;
  // A quarter of the threshold between looks, within 10 ms and 5 s.
  const every = Math.min(Math.max(Math.floor(watch.thresholdMs / 4), 10), 5000);
  watch.timer = setInterval(tick, every, new WeakRef(db), watch);
  watch.timer.unref();
}

// Sets the threshold (milliseconds, validated by the caller) or, with null, stops
// watching.
function setLongReadThreshold(db, thresholdMs) {
  const watch = watchOf(db);
  stop(watch);
  watch.thresholdMs = thresholdMs;
  watchLongReads(db);
}

// Ends the watch of a Database that closed.
function unwatchLongReads(db) {
  const watch = watches.get(db);
  if (watch !== undefined) stop(watch);
}

module.exports = { watchLongReads, unwatchLongReads, setLongReadThreshold };
