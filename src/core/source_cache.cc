/*
 * Turns source text into JavaScript functions and keeps them for reuse, keyed by the exact text. A
 * lookup either refreshes the entry's use stamp or compiles the source, evicts the stalest entry
 * when full and stores the result. Compilation may leave an exception pending; the lookup takes it
 * out, so its caller sees only null.
 */
#include "core/source_cache.h"

#include "core/errors.h"

namespace tarnwick {

// Function("return " + source)(): the value of the expression, when it is a function.
napi_value SourceCache::compile(napi_env env, const std::string& source) {
  if (compiler_.IsEmpty()) {
    napi_value global = nullptr;
    napi_value constructor = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "Function", &constructor) != napi_ok ||
        napi_typeof(env, constructor, &type) != napi_ok || type != napi_function) {
      return nullptr;
    }
    // Held persistently, so later compilations skip the lookup on the global object.
    compiler_ = Napi::Persistent(Napi::Function(env, constructor));
  }
  std::string body = "return " + source;
  napi_value text = nullptr;
  napi_value undefined = nullptr;
  napi_value wrapper = nullptr;
  napi_value result = nullptr;
  napi_valuetype type = napi_undefined;
  // The first call builds the wrapper function and the second runs it to evaluate the expression.
  // The chain stops at the first failure.
  if (napi_create_string_utf8(env, body.data(), body.size(), &text) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, compiler_.Value(), 1, &text, &wrapper) != napi_ok ||
      napi_typeof(env, wrapper, &type) != napi_ok || type != napi_function ||
      napi_call_function(env, undefined, wrapper, 0, nullptr, &result) != napi_ok ||
      napi_typeof(env, result, &type) != napi_ok || type != napi_function) {
    return nullptr;
  }
  return result;
}

napi_value SourceCache::function(napi_env env, const std::string& source) {
  auto found = entries_.find(source);
  if (found != entries_.end()) {
    found->second.lastUse = ++clock_;
    return found->second.function.Value();
  }
  napi_value result = compile(env, source);
  if (result == nullptr) {
    takePendingException(Napi::Env(env));
    return nullptr;
  }
  // Eviction comes after a successful compilation, so a source that fails to compile costs no
  // cached entry.
  if (entries_.size() >= kCapacity) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Stamps come from a counter raised on every use, so no two entries tie.
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    entries_.erase(oldest);
  }
  Entry& entry = entries_[source];
  // The strong reference keeps the function alive between uses; erasing the entry releases it.
  entry.function = Napi::Persistent(Napi::Function(env, result));
  entry.lastUse = ++clock_;
  return result;
}

}  // namespace tarnwick
