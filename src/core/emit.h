// Event delivery to JavaScript objects. The classes inherit `emit` from the
// JavaScript side (an EventEmitter); the add-on only calls it.
#pragma once

#include <vector>

#include "core/napi_setup.h"

namespace tarnwick {

// Calls fn with `this` = recv. Returns the result, or an empty value with the
// thrown value left pending. Every call into user JavaScript goes through here:
// node-addon-api's Function::Call rethrows through Napi::Error, which cannot carry
// thrown values that are not objects (throw undefined, throw 42) and then ends the
// process.
Napi::Value callJs(Napi::Env env, napi_value fn, napi_value recv, size_t argc,
                   const napi_value* argv);
inline Napi::Value callJs(Napi::Env env, napi_value fn, napi_value recv,
                          const std::vector<napi_value>& args = {}) {
  return callJs(env, fn, recv, args.size(), args.data());
}

// Calls target.emit(name, ...args) with `this` = target. A missing or throwing
// `emit` leaves a pending exception.
void emitEvent(Napi::Env env, Napi::Object target, const char* name,
               const std::vector<napi_value>& args = {});

}  // namespace tarnwick
