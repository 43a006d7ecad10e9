/*
 * Moves bytes between JavaScript and SQLite. On the way in, readImageBytes tries each accepted
 * kind in turn and borrows a pointer and length without copying, using elementSize to turn element
 * counts into bytes. On the way out, bytesToJs wraps or copies a SQLite buffer and settles who
 * frees it.
 */
#include "changesets/image_bytes.h"

#include <cstring>

#include "core/errors.h"

namespace tarnwick {
namespace {

size_t elementSize(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return 1;
    case napi_int16_array:
    case napi_uint16_array:
      return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

bool readImageBytes(Napi::Env env, Napi::Value value, const char* action, ImageBytes& out) {
  napi_value raw = value;
  bool is = false;
  if (napi_is_dataview(env, raw, &is) == napi_ok && is) {
    size_t length = 0;
    void* data = nullptr;
    // The length is already in bytes and the pointer already includes the view's offset, so
    // neither needs adjusting.
    napi_get_dataview_info(env, raw, &length, &data, nullptr, nullptr);
    out = {static_cast<const uint8_t*>(data), length};
    return true;
  }
  if (napi_is_typedarray(env, raw, &is) == napi_ok && is) {
    napi_typedarray_type type;
    size_t count = 0;
    void* data = nullptr;
    napi_get_typedarray_info(env, raw, &type, &count, &data, nullptr, nullptr);
    bool buffer = false;
    napi_is_buffer(env, raw, &buffer);
    size_t size = elementSize(type);
    if (!buffer && size != 1) {
      throwTypeError(env, std::string("Cannot ") + action + ": only byte-sized typed arrays are accepted");
      return false;
    }
    // Node-API counts elements, not bytes: three 2-byte elements make a length of 6.
    out = {static_cast<const uint8_t*>(data), count * size};
    return true;
  }
  if (napi_is_arraybuffer(env, raw, &is) == napi_ok && is) {
    void* data = nullptr;
    size_t length = 0;
    napi_get_arraybuffer_info(env, raw, &data, &length);
    out = {static_cast<const uint8_t*>(data), length};
    return true;
  }
  throwTypeError(env, std::string("Cannot ") + action + ": a Buffer, Uint8Array or ArrayBuffer is required");
  return false;
}

Napi::Value bytesToJs(Napi::Env env, void* bytes, size_t size) {
  napi_value arrayBuffer = nullptr;
  // Nothing to wrap: the buffer, if there is one, is freed at once and the caller gets an empty
  // Uint8Array.
  if (bytes == nullptr || size == 0) {
    sqlite3_free(bytes);
    napi_create_arraybuffer(env, 0, nullptr, &arrayBuffer);
  } else {
    // On success the ArrayBuffer owns the bytes, and its finalizer frees them after collection.
    napi_status status = napi_create_external_arraybuffer(
        env, bytes, size, [](napi_env, void* data, void*) { sqlite3_free(data); }, nullptr,
        &arrayBuffer);
    if (status != napi_ok) {
      // The runtime refuses external buffers: copy and release SQLite's at once.
      bool pending = false;
      // With an exception pending, no copy is attempted; arrayBuffer then stays null and the check
      // below reports the failure.
      napi_is_exception_pending(env, &pending);
      void* copy = nullptr;
      if (!pending && napi_create_arraybuffer(env, size, &copy, &arrayBuffer) == napi_ok) {
        std::memcpy(copy, bytes, size);
      }
      // Freed whether or not the copy succeeded, since no ArrayBuffer took ownership.
      sqlite3_free(bytes);
    }
  }
  if (arrayBuffer == nullptr) {
    napiCallFailed(env);
    return Napi::Value();
  }
  napi_value array = nullptr;
  // By now the bytes belong to the ArrayBuffer or are already freed, so a failure here has nothing
  // to release.
  if (napi_create_typedarray(env, napi_uint8_array, size, arrayBuffer, 0, &array) != napi_ok) {
    napiCallFailed(env);
    return Napi::Value();
  }
  return Napi::Value(env, array);
}

}  // namespace tarnwick
