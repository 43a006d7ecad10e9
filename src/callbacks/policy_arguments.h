// Reading the arguments of _setAuthorizer and _setAttachGate into the plain records
// the native authorizer evaluates (authorizer_policy.h, attach_gate.h).
#pragma once

#include <string>
#include <vector>

#include "callbacks/authorizer_policy.h"
#include "core/napi_setup.h"

namespace tarnwick {

// Reads `_setAuthorizer(defaultDecision, rules)` arguments (the caller has checked
// that the first is a number and the second an array). On malformed input throws the
// TypeError naming the first fault and returns false.
bool readAuthorizerPolicy(Napi::Env env, Napi::Value decision, Napi::Array rules,
                          AuthorizerPolicy& policy);

// Reads `_setAttachGate(enabled, allowedPaths)`. On malformed input throws the
// TypeError naming the fault and returns false.
bool readAttachGate(const Napi::CallbackInfo& info, bool& enabled,
                    std::vector<std::string>& allowed);

}  // namespace tarnwick
