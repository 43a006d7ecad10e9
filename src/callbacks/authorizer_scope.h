// What the native authorizer needs to know about the SQL it is asked about and
// SQLite does not tell it: whether the compile is one this module started for its
// user (a statement, an exec script), the re-preparation of a statement being run,
// or SQL that SQLite or an extension compiles on its own while a statement runs
// (VACUUM's copy, full-text index upkeep) or for a changeset. Only the first two
// may see an IGNORE verdict as SQLite defines it; inside SQLite's own SQL a
// skipped part or a NULL in place of a value corrupts what it builds, so there
// IGNORE is applied as DENY.
//
// Threads: a scope lives on the stack of the thread that compiles or steps, while
// it holds the connection's SQLite mutex; the authorizer reads the innermost scope
// of its own thread.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

class AuthorizerScope {
 public:
  // `stepping`: the statement being stepped, or null for a compile.
  AuthorizerScope(sqlite3* connection, sqlite3_stmt* stepping);
  ~AuthorizerScope();
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

  // The innermost scope of this thread, or null.
  static AuthorizerScope* current();

  sqlite3* const connection;
  sqlite3_stmt* const stepping;
  // Compile scopes: the authorizer answered IGNORE for a column read or a function
  // call, so that a NULL stands in for it; and the retry that refuses that instead.
  bool substitutedNull = false;
  bool refuseNullSubstitution = false;
  // The authorizer's context when it answered IGNORE for a skip (an INSERT, a
  // column of an UPDATE, ...) inside this scope, else null.
  void* skippedFor = nullptr;

 private:
  AuthorizerScope* const outer;
};

// sqlite3_prepare_v2 for SQL compiled on behalf of the user. A statement that
// writes must never store a NULL that an IGNORE verdict put in place of a value:
// when a writing statement had one, it is compiled again with those verdicts as
// DENY, so that it fails with SQLITE_AUTH and SQLite's message names the column.
int prepareAuthorized(sqlite3* connection, const char* sql, int bytes, sqlite3_stmt** statement,
                      const char** tail);

// sqlite3_step of a statement the user runs (it may re-prepare inside).
// `policyInstalled` false (no policy on the connection, so no IGNORE) spares the
// look at the connection's statement list.
int stepAuthorized(sqlite3_stmt* statement, bool policyInstalled = true);

}  // namespace tarnwick
