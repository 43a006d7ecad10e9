// The connection's busy handler: while another connection (or process) holds a lock
// it waits on SQLite's own schedule up to the connection's busy timeout, but gives
// up at once when the environment goes away (database/environment_end.h), so that a
// step waiting for a lock does not hold up the process's exit. A step running on the
// JavaScript thread never waits (Database::boundedSteps).
#pragma once

#include <cstdint>

#include "database/database.h"

namespace tarnwick {

// Sets the connection's busy timeout in milliseconds (0 or less: no waiting). Called
// where nothing else uses the connection: the open's worker, or an exclusive
// operation on the JavaScript thread.
void setBusyTimeout(Database& db, int32_t milliseconds);

}  // namespace tarnwick
