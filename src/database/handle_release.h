// Releasing a SQLite object of a connection (a blob handle, a backup, a session) from a
// destructor.
// Releasing takes the connection's SQLite mutex; while a worker of the connection may
// hold it waiting for this thread (midCallPossible), taking it here would deadlock.
// The release then runs on a worker instead, counted in the connection's `pending`:
// it waits its turn for the mutex, and an exclusive operation (close) waits for it.
#pragma once

#include <functional>

#include "database/database.h"

namespace tarnwick {

// JavaScript thread. Runs `release` on a worker under `resourceName`; it runs on the
// JavaScript thread instead if the environment goes away before the worker gets to it.
void releaseOnWorker(Database* db, const char* resourceName, std::function<void()> release);

}  // namespace tarnwick
