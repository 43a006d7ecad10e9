// The connection hooks delivered as events: "trace", "profile", "change", "commit",
// "rollback", "wal" and "preupdate".
//
// Turning a hook on opens its EventChannel (change, commit and rollback share one)
// and installs the SQLite hook with the Database as context; SQLite then calls a
// producer on whatever thread is running SQLite, with the connection's mutex held,
// and the producer posts an item. Turning it off clears the channel slot, removes
// the hook through SQLite's setter (which takes that same mutex, so no producer is
// still inside it afterwards) and only then closes the channel.
#pragma once

#include "database/database.h"

namespace tarnwick {

enum class Hook { Trace, Profile, Change, Commit, Rollback, Wal, Preupdate };

// JavaScript thread, connection open, no worker waiting for this thread inside a
// JavaScript callback (SQLite's setters take the connection's mutex). Turning off
// delivers the events still waiting before it returns. Returns false, changing
// nothing, when "preupdate" cannot be turned on because a session is open.
bool setHook(Database& db, Hook hook, bool enable);

}  // namespace tarnwick
