// Automatic checkpoints kept off the JavaScript thread.
//
// In WAL mode the commit that finds the log past `wal_autocheckpoint` pages copies
// them into the database and syncs it, inside that commit's step: milliseconds,
// which a short write run on the JavaScript thread (database/operations/dispatch.h)
// would hold the event loop for. Around such steps SQLite's automatic checkpoint
// is swapped for a hook that only notes the log's size; past the limit the main
// database's checkpoint is left to the connection's next write, which then runs on
// the pool (checkpointDue), where SQLite's own hook, put back, makes it. An
// attached database's log is checkpointed at once, as SQLite would (its writes
// cannot be told from the main database's, so they might never reach the pool).
//
// Not while a "wal" listener is on: SQLite's automatic checkpoints are off then
// (events/hooks.cc), and nothing is swapped.
//
// Threads: defer and restore on the JavaScript thread around the bounded steps,
// the connection otherwise idle; the hook runs there; checkpointDue is read on the
// JavaScript thread and cleared by the thread that ran a write unbounded.
#pragma once

namespace tarnwick {

class Database;

void deferCheckpoints(Database& db);
void restoreCheckpoints(Database& db);
// Whether a write's commit on the JavaScript thread left the main database's
// checkpoint to the next write.
bool checkpointDue(Database& db);
// A write ran on the pool (its commit checkpointed if the log was past the limit).
void checkpointTaken(Database& db);

}  // namespace tarnwick
