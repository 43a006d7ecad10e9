/*
 * Calls JavaScript through raw Node-API functions; emitEvent looks up `emit` on the target and
 * goes through callJs, dropping the result, so its caller learns of a failure only from the
 * pending exception.
 */
#include "core/emit.h"

#include "core/errors.h"

namespace tarnwick {

Napi::Value callJs(Napi::Env env, napi_value fn, napi_value recv, size_t argc,
                   const napi_value* argv) {
  napi_value result = nullptr;
  napi_status status = napi_call_function(env, recv, fn, argc, argv, &result);
  if (status != napi_ok) {
    napiCallFailed(env);
    return Napi::Value();
  }
  return Napi::Value(env, result);
}

void emitEvent(Napi::Env env, Napi::Object target, const char* name,
               const std::vector<napi_value>& args) {
  napi_value emit = nullptr;
  if (napi_get_named_property(env, target, "emit", &emit) != napi_ok) {
    napiCallFailed(env);
    return;
  }
  std::vector<napi_value> argv;
  // The extra slot is for the event name: two arguments make three.
  argv.reserve(args.size() + 1);
  argv.push_back(Napi::String::New(env, name));
  argv.insert(argv.end(), args.begin(), args.end());
  callJs(env, emit, target, argv);
}

}  // namespace tarnwick
