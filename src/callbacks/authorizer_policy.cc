#include "callbacks/authorizer_policy.h"

#include <cstring>

#include "core/errors.h"

namespace tarnwick {
namespace {

constexpr uint32_t kRuleLength = 6;  // [action, verdict, arg1, arg2, database, trigger]

// A decision is one of the constants OK (0), DENY (1) or IGNORE (2). Only those exact
// numbers are taken: a policy is a security control, so NaN, 1.5 or 2**32 + 1 must
// not quietly turn into some decision through the 32-bit integer conversion.
bool readDecision(Napi::Value value, int32_t& decision) {
  Napi::Number number = value.As<Napi::Number>();
  double asDouble = number.DoubleValue();
  int32_t asInt = number.Int32Value();
  if (asDouble != static_cast<double>(asInt) || asInt < SQLITE_OK || asInt > SQLITE_IGNORE) {
    return false;
  }
  decision = asInt;
  return true;
}

// null or undefined: a wildcard. A string: its full UTF-8 bytes; one that contains a
// NUL byte can never equal SQLite's NUL-terminated argument, so it matches nothing
// rather than (cut at the NUL) something its author did not write.
bool readMatchField(Napi::Value value, MatchField& field) {
  if (value.IsNull() || value.IsUndefined()) {
    field.wildcard = true;
    return true;
  }
  if (!value.IsString()) return false;
  field.wildcard = false;
  field.text = value.As<Napi::String>().Utf8Value();
  return true;
}

bool readRule(Napi::Env env, Napi::Value value, uint32_t index, AuthorizerRule& rule) {
  const std::string prefix = "authorizer rule " + std::to_string(index);
  if (!value.IsArray() || value.As<Napi::Array>().Length() != kRuleLength) {
    throwTypeError(env, prefix + " must be [action, verdict, arg1, arg2, database, trigger]");
    return false;
  }
  Napi::Array items = value.As<Napi::Array>();
  Napi::Value element[kRuleLength];
  for (uint32_t i = 0; i < kRuleLength; i++) {
    element[i] = items.Get(i);  // may run a getter
    if (env.IsExceptionPending()) return false;
  }
  if (!element[0].IsNumber() || !element[1].IsNumber()) {
    throwTypeError(env, prefix + ": action and verdict must be numbers");
    return false;
  }
  // The action is taken as a 32-bit integer without a range check: a code SQLite
  // never passes simply never matches.
  rule.action = element[0].As<Napi::Number>().Int32Value();
  bool valid = readDecision(element[1], rule.verdict);
  for (size_t i = 0; valid && i < rule.fields.size(); i++) {
    valid = readMatchField(element[2 + i], rule.fields[i]);
  }
  if (!valid) {
    throwTypeError(env, prefix +
                            " has an invalid verdict (OK/DENY/IGNORE) or a non-string match field");
    return false;
  }
  return true;
}

}  // namespace

bool MatchField::matches(const char* argument) const {
  if (wildcard) return true;
  return argument != nullptr && std::strlen(argument) == text.size() &&
         std::memcmp(argument, text.data(), text.size()) == 0;
}

int AuthorizerPolicy::decide(int action, const std::array<const char*, 4>& arguments) const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && rule.action != action) continue;
    bool matched = true;
    for (size_t i = 0; matched && i < rule.fields.size(); i++) {
      matched = rule.fields[i].matches(arguments[i]);
    }
    if (matched) return rule.verdict;
  }
  return defaultDecision;
}

bool AuthorizerPolicy::restrictsReads(const char* table, const char* database) const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && rule.action != SQLITE_READ) continue;
    const MatchField& column = rule.fields[1];
    // A direct read passes no trigger or view name.
    if (!rule.fields[0].matches(table) || !rule.fields[2].matches(database) ||
        !rule.fields[3].wildcard) {
      continue;
    }
    if (rule.verdict != SQLITE_OK) return true;
    if (column.wildcard) return false;  // every column not decided before is readable
  }
  return defaultDecision != SQLITE_OK;
}

bool readAuthorizerPolicy(Napi::Env env, Napi::Value decision, Napi::Array rules,
                          AuthorizerPolicy& policy) {
  if (!readDecision(decision, policy.defaultDecision)) {
    throwInvalidValue(env, "default decision must be tarnwick.OK, tarnwick.DENY or tarnwick.IGNORE");
    return false;
  }
  // No reserve(): the length may be that of a huge sparse array, whose first hole
  // fails the rule check anyway.
  uint32_t count = rules.Length();
  for (uint32_t i = 0; i < count; i++) {
    Napi::Value value = rules.Get(i);  // may run a getter
    if (env.IsExceptionPending()) return false;
    AuthorizerRule rule;
    if (!readRule(env, value, i, rule)) return false;
    policy.rules.push_back(std::move(rule));
  }
  return true;
}

}  // namespace tarnwick
