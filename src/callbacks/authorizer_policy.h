// The declarative authorizer policy: a default decision plus ordered rules that the
// native authorizer evaluates by itself, without calling JavaScript, on whatever
// thread prepares a statement. A policy never changes after it was read from
// JavaScript (policy_arguments.h); replacing one means installing another (see
// authorizer.cc). No Node-API here, so the rules can be unit-tested natively.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sqlite3.h"

namespace tarnwick {

// One match field of a rule: a wildcard (matches anything, also an absent argument)
// or the exact bytes SQLite's argument must have.
struct MatchField {
  bool wildcard = true;
  std::string text;

  bool matches(const char* argument) const;
};

struct AuthorizerRule {
  int32_t action = -1;   // SQLite authorizer action code; negative matches every action
  int32_t verdict = SQLITE_OK;  // SQLITE_OK, SQLITE_DENY or SQLITE_IGNORE
  // arg1, arg2, database name, trigger or view name: the order SQLite passes them.
  std::array<MatchField, 4> fields;
};

struct AuthorizerPolicy {
  int32_t defaultDecision = SQLITE_OK;
  std::vector<AuthorizerRule> rules;

  // The verdict of the first rule that matches, else the default decision.
  int decide(int action, const std::array<const char*, 4>& arguments) const;
  // Whether a direct read of some column of `table` in `database` may be answered
  // other than OK (a rule naming one column counts, whether the table has it or not).
  bool restrictsReads(const char* table, const char* database) const;
  // Whether a read of some table may be answered other than OK (a rule that allows
  // every read ends the search): then a check that
  // reads tables without asking the authorizer (PRAGMA foreign_key_check) may not run.
  bool restrictsSomeRead() const;
  // Rules match names, so renaming a table or a column would carry its rows away
  // from the rules that name it, or into the reach of rules written for another
  // name. True when ALTER TABLE of `table` in `database` could do either (SQLite
  // passes the same arguments for RENAME TO, RENAME COLUMN and ADD COLUMN):
  //  - a rule names the table for a row action (read, insert, update, delete);
  //  - a rule names a column of any table (arg1 wildcard) for a read or an update;
  //  - a rule grants a row action to a table by its name that a table of no
  //    listed name would not get, so that a table renamed into that name gains it.
  bool guardsTableName(const char* table, const char* database) const;
};

}  // namespace tarnwick
