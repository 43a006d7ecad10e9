// Cached globals of the value conversions.
#include "values/js_globals.h"

#include "core/addon_data.h"

namespace tarnwick {
namespace {

// The named property of the global object, or null.
napi_value globalProperty(napi_env env, const char* name) {
  napi_value global = nullptr;
  napi_value value = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return nullptr;
  if (napi_get_named_property(env, global, name, &value) != napi_ok) return nullptr;
  return value;
}

// A null handle reads as undefined, so a failed lookup and a missing global fail the callers' type
// checks alike.
napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (value != nullptr) napi_typeof(env, value, &type);
  return type;
}

}  // namespace

bool isRegExpInstance(napi_env env, napi_value value, bool& out) {
  out = false;
  AddonData* data = getAddonData(env);
  if (data == nullptr) return true;
  if (data->cachedRegExp.IsEmpty()) {
    napi_value regExp = globalProperty(env, "RegExp");
    // `out` is still false here, so the value counts as no RegExp; the cache stays empty and the
    // next call looks again.
    if (typeOf(env, regExp) != napi_function) return true;
    // The persistent reference outlives the current handle scope; replacing the global RegExp
    // later does not change the answer.
    data->cachedRegExp = Napi::Persistent(Napi::Function(env, regExp));
  }
  return napi_instanceof(env, value, data->cachedRegExp.Value(), &out) == napi_ok;
}

napi_value objectPrototype(napi_env env) {
  AddonData* data = getAddonData(env);
  if (data == nullptr) return nullptr;
  if (data->cachedObjectPrototype.IsEmpty()) {
    napi_value object = globalProperty(env, "Object");
    if (typeOf(env, object) != napi_function) return nullptr;
    napi_value prototype = nullptr;
    if (napi_get_named_property(env, object, "prototype", &prototype) != napi_ok) return nullptr;
    // A replaced global Object can carry a primitive as its prototype, which is refused rather
    // than cached.
    if (typeOf(env, prototype) != napi_object) return nullptr;
    data->cachedObjectPrototype = Napi::Persistent(Napi::Object(env, prototype));
  }
  // Value() makes a handle in the current scope, so it must not be kept beyond that scope.
  return data->cachedObjectPrototype.Value();
}

}  // namespace tarnwick
