// The global RegExp constructor and Object.prototype, looked up once per
// environment through the global object and cached in AddonData.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

// True when `value` is an instance of the global RegExp. False (nothing cached)
// when the global is missing or not a function. False with an exception pending
// when a Node-API call failed.
bool isRegExpInstance(napi_env env, napi_value value, bool& out);

// Object.prototype, or null when the global Object or its prototype is missing.
napi_value objectPrototype(napi_env env);

}  // namespace tarnwick
