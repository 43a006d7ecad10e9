// What the changeset code shares: reading changeset bytes from JavaScript (SQLite's
// changeset interfaces take an int size) and the names of operations and conflict
// kinds as JavaScript sees them.
#pragma once

#include "changesets/image_bytes.h"

namespace tarnwick {

// readImageBytes, plus a RangeError "Cannot <action>: ..." for more bytes than
// SQLite's changeset interfaces can address.
bool readChangesetBytes(Napi::Env env, Napi::Value value, const char* action, ImageBytes& out);

// "insert", "update", "delete", or "" for any other operation code.
const char* changeOperationName(int op);

// "data", "notFound", "conflict", "constraint", "foreignKey", or "unknown".
const char* conflictTypeName(int type);

}  // namespace tarnwick
