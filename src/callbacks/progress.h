// Steps bounded on the JavaScript thread. A call whose last runs were short may run
// its step there (database/operations/dispatch.h); this run may be long (a colder
// cache, a table that grew) or meet another connection's lock. A write runs there
// only outside a transaction, where such a stop rolls back its own work alone.
// Between beginBoundedSteps and endBoundedSteps the connection's progress handler
// stops a step past the deadline and its busy handler gives up at once
// (database/busy_wait.h); takeBoundedStop then answers whether one of them stopped
// the step, which the caller runs again on a worker. A stop the user asked for (a token, a cancellation, db.interrupt()) is a
// failure as anywhere else, never a bounded stop.
//
// JavaScript thread, while no other operation of the connection runs.
#pragma once

#include <cstdint>

#include "database/database.h"

namespace tarnwick {

void beginBoundedSteps(Database& db, uint64_t deadlineNs);
void endBoundedSteps(Database& db);
// Whether a handler stopped a step since it was last asked (and forgets it).
bool takeBoundedStop(Database& db);

}  // namespace tarnwick
