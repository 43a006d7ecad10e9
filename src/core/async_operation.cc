#include "core/async_operation.h"

#include "core/addon_data.h"
#include "core/dispatch.h"

namespace tarnwick {

AsyncOperation::~AsyncOperation() {
  if (context_ != nullptr) napi_async_destroy(env_, context_);
}

namespace {

napi_value resourceNameValue(napi_env env, const char* resourceName) {
  AddonData* data = getAddonData(env);
  if (data != nullptr) {
    for (auto& entry : data->resourceNames) {
      if (entry.first == resourceName) return entry.second.Value();
    }
  }
  napi_value name = nullptr;
  napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name);
  if (data != nullptr && name != nullptr) {
    data->resourceNames.emplace_back(resourceName, Napi::Persistent(Napi::String(env, name)));
  }
  return name;
}

}  // namespace

void AsyncOperation::queueWork(napi_env env, const char* resourceName) {
  env_ = env;
  napi_async_init(env, nullptr, resourceNameValue(env, resourceName), &context_);
  dispatchOperation(env, this);
}

void AsyncOperation::finish(napi_env env, AsyncOperation* operation) {
  if (!envShuttingDown(env, false)) {
    Napi::HandleScope scope(env);
    napi_callback_scope callbackScope = nullptr;
    napi_value resource = nullptr;
    napi_create_object(env, &resource);
    bool scoped = operation->context_ != nullptr &&
                  napi_open_callback_scope(env, resource, operation->context_, &callbackScope) == napi_ok;
    operation->complete(Napi::Env(env));
    // As for any callback from the event loop: what JavaScript threw and nothing
    // caught becomes an uncaught exception.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value error = nullptr;
      napi_get_and_clear_last_exception(env, &error);
      napi_fatal_exception(env, error);
    }
    if (scoped) napi_close_callback_scope(env, callbackScope);
  }
  delete operation;
}

}  // namespace tarnwick
