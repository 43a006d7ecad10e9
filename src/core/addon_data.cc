// Per-environment data and the liveness probe.
#include "core/addon_data.h"

#include "core/errors.h"

namespace tarnwick {

AddonData::~AddonData() {
  for (int slot = kClassCount - 1; slot >= 0; slot--) constructors[slot].Reset();
}

AddonData* getAddonData(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) {
    napi_fatal_error("BasicEnv::GetInstanceData", NAPI_AUTO_LENGTH, "invalid arguments",
                     NAPI_AUTO_LENGTH);
  }
  return static_cast<AddonData*>(data);
}

AddonData* createAddonData(napi_env env) {
  auto* data = new AddonData();
  // Called from the module's registration, inside a scope of the runtime.
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) == napi_ok) {
    // The handle starts as null, so it is still null here only if the runtime reported success
    // without making a scope. destroyAsyncContext reads the flag later.
    data->countedHandleScopes = scope == nullptr;
    napi_close_handle_scope(env, scope);
  }
  // From here the environment owns the data and deletes it through this finalizer. The lambda
  // captures nothing, so it converts to the plain function pointer Node-API takes.
  auto finalize = [](napi_env, void* raw, void*) { delete static_cast<AddonData*>(raw); };
  if (napi_set_instance_data(env, data, finalize, nullptr) != napi_ok) {
    napi_fatal_error("BasicEnv::SetInstanceData", NAPI_AUTO_LENGTH, "invalid arguments",
                     NAPI_AUTO_LENGTH);
  }
  return data;
}

bool envShuttingDown(napi_env env, bool exceptionMeansAlive) {
  AddonData* data = getAddonData(env);
  if (data != nullptr && data->envGone) return true;

  bool probeFailed = false;
  if (data != nullptr && !data->probeObject.IsEmpty()) {
    // Three cheap calls that fail once the environment can no longer run JavaScript.
    napi_value object = nullptr;
    napi_value key = nullptr;
    bool has = false;
    // Only the statuses count; the value of `has` is ignored. napi_has_property also fails while
    // an exception is pending, even in a live environment, which is why the pending check follows
    // below.
    probeFailed = napi_get_reference_value(env, data->probeObject, &object) != napi_ok ||
                  napi_get_reference_value(env, data->probeKey, &key) != napi_ok ||
                  napi_has_property(env, object, key, &has) != napi_ok;
  } else {
    napi_value object = nullptr;
    napi_value key = nullptr;
    // The first probe makes its object and key as handles, so the caller needs an open handle
    // scope. Later probes reuse them through the references.
    probeFailed = napi_create_object(env, &object) != napi_ok ||
                  napi_create_string_utf8(env, "tarnwick_probe", 14, &key) != napi_ok ||
                  napi_set_property(env, object, key, key) != napi_ok;
    if (!probeFailed && data != nullptr) {
      napi_ref objectRef = nullptr;
      napi_ref keyRef = nullptr;
      // Both references are kept or neither: a lone one is deleted and the next call comes through
      // this branch again. A failure here does not change the probe's result.
      bool madeObject = napi_create_reference(env, object, 1, &objectRef) == napi_ok;
      bool madeKey = napi_create_reference(env, key, 1, &keyRef) == napi_ok;
      if (madeObject && madeKey) {
        data->probeObject = Napi::ObjectReference(env, objectRef);
        data->probeKey = Napi::Reference<Napi::String>(env, keyRef);
      } else {
        if (madeObject) napi_delete_reference(env, objectRef);
        if (madeKey) napi_delete_reference(env, keyRef);
      }
    }
  }
  if (!probeFailed) return false;

  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // An ambiguous failure does not set envGone, so a later call probes again. With an exception
  // pending, a completion (false) gets true and stops, while a clean-up (true) gets false and goes
  // on.
  if (pending) return !exceptionMeansAlive;  // may be the exception's doing, not the env's
  if (data != nullptr) data->envGone = true;
  return true;
}

void markEnvironmentGone(napi_env env) {
  AddonData* data = getAddonData(env);
  if (data != nullptr) data->envGone = true;
}

void destroyAsyncContext(napi_env env, napi_async_context context) {
  // AsyncOperation's completion takes the context out of the record and ends it itself, so the
  // record's destructor then passes null.
  if (context == nullptr) return;
  AddonData* data = getAddonData(env);
  if (data != nullptr && data->envGone && data->countedHandleScopes) return;
  napi_async_destroy(env, context);
}

Napi::Value setRowFactoryGenerator(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() >= 1 && info[0].IsFunction()) {
    AddonData* data = getAddonData(env);
    if (data == nullptr) return env.Undefined();
    // The assignment drops the previous generator's reference. rowFactoryDisabled and the builders
    // already cached stay as they are.
    data->rowFactoryGenerator = Napi::Persistent(info[0].As<Napi::Function>());
    return env.Undefined();
  }
  throwTypeError(env, "setRowFactoryGenerator requires a function");
  return env.Undefined();
}

}  // namespace tarnwick
