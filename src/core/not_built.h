// Placeholders for members whose subsystem is not built yet. Each throws a plain
// Error naming what is missing. This header disappears once every subsystem exists.
#pragma once

#include <string>

#include "core/napi_setup.h"

namespace tarnwick {

inline Napi::Value notBuilt(const Napi::CallbackInfo& info, const char* what) {
  Napi::Error::New(info.Env(), std::string(what) + " is not available yet")
      .ThrowAsJavaScriptException();
  return info.Env().Null();
}

inline Napi::Function notBuiltClass(Napi::Env env, const char* name) {
  return Napi::Function::New(
      env, [](const Napi::CallbackInfo& info) { return notBuilt(info, "This class"); }, name);
}

}  // namespace tarnwick
