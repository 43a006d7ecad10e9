// Class tags of the wrapped objects.
#include "core/wrapped_class.h"

namespace tarnwick {

const napi_type_tag& classTag(ClassId id) {
  // Random 128-bit values, one per class; they only need to differ from each other
  // and from tags other add-ons might use.
  static const napi_type_tag kTags[kClassCount] = {
      {0x7a1c3e5f9b2d4c61ULL, 0x8e0f6a4b2c9d1e37ULL},  // Database
      {0x3b9d5f7a1c2e4b68ULL, 0x9f1a3c5e7b0d2f49ULL},  // Statement
      {0x5c2e8a4f6b1d3e79ULL, 0xa03b5d7f9c1e2a5bULL},  // Backup
      {0x6d3f9b5a7c2e4f8aULL, 0xb14c6e8a0d2f3b6cULL},  // Session
      {0x7e4a0c6b8d3f5a9bULL, 0xc25d7f9b1e3a4c7dULL},  // Blob
      {0x8f5b1d7c9e4a6bacULL, 0xd36e8a0c2f4b5d8eULL},  // ChangesetIter
  };
  return kTags[static_cast<int>(id)];
}

void tagObject(Napi::Env env, Napi::Object object, ClassId id) {
  if (napi_type_tag_object(env, object, &classTag(id)) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
  }
}

bool hasClassTag(Napi::Env env, napi_value value, ClassId id) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  if (type != napi_object && type != napi_function) return false;
  bool matches = false;
  if (napi_check_object_type_tag(env, value, &classTag(id), &matches) != napi_ok) return false;
  return matches;
}

}  // namespace tarnwick
