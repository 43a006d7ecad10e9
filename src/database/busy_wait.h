// The connection's busy handler: while another connection (or process) holds a lock
// it waits on SQLite's own schedule up to the connection's busy timeout, but gives
// up at once when the environment goes away (database/environment_end.h), so that a
// step waiting for a lock does not hold up the process's exit. A step running on the
// JavaScript thread never waits (Database::boundedSteps).
//
// A waiting step holds the connection's SQLite mutex the whole time (SQLite calls
// the handler from inside the step). What the JavaScript thread reads synchronously
// under that mutex (db.changes, statement.status()) must not wait behind it: the
// lock waited for may be held by another connection of this process whose COMMIT
// this thread has yet to start, and both would wait for good.
#pragma once

#include <cstdint>

#include "core/uv_lock.h"
#include "database/database.h"

namespace tarnwick {

// Sets the connection's busy timeout in milliseconds (0 or less: no waiting). Called
// where nothing else uses the connection: the open's worker, or an exclusive
// operation on the JavaScript thread.
void setBusyTimeout(Database& db, int32_t milliseconds);

// JavaScript thread: takes the connection's SQLite mutex into `lock`, waiting while a
// step holds it, unless that step waits in the busy handler: then false, and nothing
// is held.
bool lockUnlessBusyWaiting(Database& db, SqliteLock& lock);

// JavaScript thread: takes the connection's SQLite mutex into `lock` unless a worker
// could hold it while waiting, for this thread (a JavaScript callback mid-call) or
// for a lock (the busy handler); false then, and nothing is held. True without
// taking anything on a connection without a handle.
bool lockFromJsThread(Database& db, SqliteLock& lock);

// The end of the message of a reader that gave up ("db.changes cannot be read" + this).
inline constexpr char kBusyWaitingText[] =
    " while a statement of this connection waits for a lock held elsewhere; try again after "
    "the query";

}  // namespace tarnwick
