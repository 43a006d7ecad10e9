#include "callbacks/policy_arguments.h"

#include <cmath>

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

bool readAttachGate(const Napi::CallbackInfo& info, bool& enabled,
                    std::vector<std::string>& allowed) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !(info[0].IsBoolean() || info[0].IsNumber())) {
    throwTypeError(env, "attach gate expects (enabled, allowedPaths)");
    return false;
  }
  // A number enables the gate when it is truthy in JavaScript. (Its 32-bit integer
  // value would turn 0.5 or 2**32 into "off": a switch of a security control must
  // not fail open on such input.) Read natively, without a coercion that fails
  // (and leaves nothing to read) once a terminated Worker can no longer run
  // JavaScript.
  if (info[0].IsBoolean()) {
    enabled = info[0].As<Napi::Boolean>().Value();
  } else {
    double number = info[0].As<Napi::Number>().DoubleValue();
    enabled = number != 0 && !std::isnan(number);
  }
  allowed.clear();
  if (!enabled) return true;
  if (info.Length() < 2 || !info[1].IsArray()) {
    throwTypeError(env, "attach gate requires an array of allowed paths");
    return false;
  }
  Napi::Array paths = info[1].As<Napi::Array>();
  uint32_t count = paths.Length();
  for (uint32_t i = 0; i < count; i++) {
    Napi::Value path = paths.Get(i);  // may run a getter
    if (env.IsExceptionPending()) return false;
    if (!path.IsString()) {
      throwTypeError(env, "allowed attach path " + std::to_string(i) + " must be a string");
      return false;
    }
    // Full UTF-8 bytes: an entry with a NUL byte can never equal a file name.
    allowed.push_back(path.As<Napi::String>().Utf8Value());
  }
  return true;
}

}  // namespace tarnwick
