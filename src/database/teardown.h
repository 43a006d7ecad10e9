// What each subsystem attaches to a connection, and how it is taken down again.
// Database::detachAll calls these in the order close needs; each subsystem defines
// its own in its folder.
#pragma once

#include "database/database.h"

namespace tarnwick {

// Hook delivery: flush and close the trace, profile, change and wal channels and
// clear the change/commit/rollback flags (pending events are delivered on Close,
// dropped on Destructor).
void takeDownHookChannels(Database& db, Teardown mode);
// Unregister every JavaScript function, aggregate and collation and release them.
void releaseUserFunctions(Database& db, Teardown mode);
// Remove every JavaScript table's module and release the tables.
void releaseTables(Database& db);
// Remove the authorizer policy and the attach gate.
void removeAuthorizer(Database& db);
// Remove the progress handler, the cancellation token and the progress callback.
void removeProgressHandler(Database& db);
// Remove the pre-update hook and flush and close its channel.
void takeDownPreupdate(Database& db, Teardown mode);
// Release the cross-thread call channel once nothing registered needs it.
void releaseCallChannelIfIdle(Database& db);

}  // namespace tarnwick
