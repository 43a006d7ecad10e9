// The declarative authorizer policy: a default decision plus ordered rules that the
// native authorizer evaluates by itself, without calling JavaScript, on whatever
// thread prepares a statement. A policy never changes after it was read from
// JavaScript; replacing one means installing another (see authorizer.cc).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/napi_setup.h"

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
};

// Reads `_setAuthorizer(defaultDecision, rules)` arguments (the caller has checked
// that the first is a number and the second an array). On malformed input throws the
// TypeError naming the first fault and returns false.
bool readAuthorizerPolicy(Napi::Env env, Napi::Value decision, Napi::Array rules,
                          AuthorizerPolicy& policy);

}  // namespace tarnwick
