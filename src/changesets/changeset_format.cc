/*
 * Guards the size of byte arguments bound for SQLite's changeset interfaces and turns SQLite's
 * integer codes into static strings for JavaScript.
 */
#include "changesets/changeset_format.h"

#include <climits>
#include <string>

#include "core/errors.h"

namespace tarnwick {

bool readChangesetBytes(Napi::Env env, Napi::Value value, const char* action, ImageBytes& out) {
  if (!readImageBytes(env, value, action, out)) return false;
  // Callers cast the length to int: 2147483647 still passes, while 2147483648 throws here instead
  // of wrapping in the cast.
  if (out.length > static_cast<size_t>(INT_MAX)) {
    throwRangeError(env, std::string("Cannot ") + action + ": a changeset is limited to " +
                             std::to_string(INT_MAX) + " bytes");
    return false;
  }
  return true;
}

const char* changeOperationName(int op) {
  switch (op) {
    case SQLITE_INSERT:
      return "insert";
    case SQLITE_UPDATE:
      return "update";
    case SQLITE_DELETE:
      return "delete";
    default:
      return "";
  }
}

const char* conflictTypeName(int type) {
  // Indexed by SQLite's conflict code (SQLITE_CHANGESET_DATA = 1 ... FOREIGN_KEY = 5).
  static const char* const kNames[] = {"unknown",    "data",      "notFound",
                                       "conflict",   "constraint", "foreignKey"};
  // Range test before indexing: 2 gives "notFound", while 0, 6 or -1 give "unknown".
  return type >= 1 && type <= 5 ? kNames[type] : kNames[0];
}

}  // namespace tarnwick
