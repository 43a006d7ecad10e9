// Releasing a SQLite object of a connection (a statement, a blob handle, a backup, a
// session) on the JavaScript thread, where taking the connection's mutex may have to
// wait.
//
// Releasing takes the connection's SQLite mutex. While a worker of the connection
// may hold it waiting, for this thread (a JavaScript callback mid-call) or in the
// busy handler for a lock held elsewhere (lockFromJsThread), taking it here could
// deadlock or hold the event loop. The release then waits at the front of the
// connection's queue as an exclusive operation without a worker step (HandleRelease):
// it runs on the JavaScript thread once nothing of the connection is in flight, and
// nothing issued after it (a close above all) runs before it. A release the queue
// fails (the connection went meanwhile) runs then. At environment teardown no
// queued work runs any more: the object is abandoned with the environment rather
// than risking a wait on a mutex held by a worker that can no longer be answered.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <functional>

#include "database/operations/async_operation.h"
#include "core/uv_lock.h"
#include "database/busy_wait.h"
#include "database/database.h"

namespace tarnwick {

// Whether `release` may run now, holding the connection's mutex in `lock`: no
// connection, a connection being destroyed (nothing of it runs), or the mutex taken.
inline bool releasableNow(Database* db, SqliteLock& lock) {
  return db == nullptr || db->isDestroying() || lockFromJsThread(*db, lock);
}

// `release` waits in the connection's queue (see above).
void releaseLater(Database* db, std::function<void()> release);

// Runs `release` now when it may, else later (see above).
template <typename Release>
void releaseWhenSafe(Database* db, Release release) {
  SqliteLock lock(nullptr);
  if (releasableNow(db, lock)) {
    release();
    return;
  }
  releaseLater(db, std::function<void()>(std::move(release)));
}

// The same wait for a whole operation (a statement's finalize, whose callback comes
// once the statement is finalized): `resume(operation)` runs it from the release's
// start step (or when the queue fails the release), with the connection's mutex
// and lock held by the release, which moves the connection's queue on afterwards.
void resumeWhenIdle(Database* db, OwnedOperation operation, void (*resume)(OwnedOperation));

}  // namespace tarnwick
