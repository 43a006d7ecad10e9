// SQLite values to JavaScript: single values (hook payloads, function arguments,
// changeset values, live statement columns) and the string/Buffer building blocks
// the row converters share.
#include "values/sql_value.h"

#include <cstring>

#include "core/addon_data.h"
#include "core/errors.h"

namespace tarnwick {

// Copies SQLite values into SqlValue objects that own their bytes, and turns such copies or live
// columns into JavaScript values. A captured value outlives its sqlite3_value and is converted
// later by valueToJs, whereas columnToJs reads the live row and converts it at once under the
// connection mutex. Both routes share the text and Buffer helpers, whose null result becomes an
// empty Napi::Value.
SqlValue captureValue(sqlite3_value* value) {
  SqlValue out;
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out.kind = SqlKind::Integer;
      out.integer = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      out.kind = SqlKind::Float;
      out.real = sqlite3_value_double(value);
      break;
    case SQLITE_TEXT: {
      out.kind = SqlKind::Text;
      // Pointer first, then the size: the size is that of the converted form.
      const unsigned char* text = sqlite3_value_text(value);
      int size = sqlite3_value_bytes(value);
      if (text != nullptr && size > 0) out.bytes.assign(reinterpret_cast<const char*>(text), size);
      break;
    }
    case SQLITE_BLOB: {
      out.kind = SqlKind::Blob;
      const void* blob = sqlite3_value_blob(value);
      int size = sqlite3_value_bytes(value);
      if (blob != nullptr && size > 0) out.bytes.assign(static_cast<const char*>(blob), size);
      break;
    }
    default:
      break;
  }
  return out;
}

napi_value textToJs(napi_env env, const char* bytes, size_t length) {
  napi_value result = nullptr;
  // A zero length may come with a null pointer, as sqliteValueToJs passes for absent text, so a
  // valid empty literal takes its place.
  if (napi_create_string_utf8(env, length > 0 ? bytes : "", length, &result) != napi_ok) {
    napiCallFailed(env);
    return nullptr;
  }
  return result;
}

namespace {

// Blobs up to this size are copied into the environment's slab of this size: a
// retained small Buffer keeps at most one slab alive, and a slab serves hundreds.
constexpr size_t kSlabBlobMax = 128;
constexpr size_t kSlabSize = 8192;

// A Buffer over a copy of `bytes` in the environment's slab, or null when none can
// be made (the caller then makes a Buffer of its own).
napi_value blobInSlab(napi_env env, const void* bytes, size_t length) {
  AddonData* data = getAddonData(env);
  if (data == nullptr) return nullptr;
  napi_value slab = nullptr;
  size_t at = (data->blobSlabUsed + 7) & ~static_cast<size_t>(7);
  if (!data->blobSlab.IsEmpty() && at + length <= kSlabSize) {
    slab = data->blobSlab.Value();
    // A slab that JavaScript detached (a Buffer's .buffer transferred) is no longer
    // ours to write: the next blob starts a new one.
    bool detached = true;
    if (napi_is_detached_arraybuffer(env, slab, &detached) != napi_ok || detached) slab = nullptr;
  }
  if (slab == nullptr) {
    void* memory = nullptr;
    if (napi_create_arraybuffer(env, kSlabSize, &memory, &slab) != napi_ok) return nullptr;
    data->blobSlab = Napi::Reference<Napi::ArrayBuffer>::New(Napi::ArrayBuffer(env, slab), 1);
    data->blobSlabData = static_cast<char*>(memory);
    at = 0;
  }
  napi_value result = nullptr;
  if (node_api_create_buffer_from_arraybuffer(env, slab, at, length, &result) != napi_ok) return nullptr;
  std::memcpy(data->blobSlabData + at, bytes, length);
  data->blobSlabUsed = at + length;
  return result;
}

}  // namespace

napi_value blobCopyToJs(napi_env env, const void* bytes, size_t length) {
  if (length > 0 && length <= kSlabBlobMax) {
    napi_value pooled = blobInSlab(env, bytes, length);
    if (pooled != nullptr) return pooled;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return nullptr;
  }
  napi_value result = nullptr;
  napi_status status = length > 0 ? napi_create_buffer_copy(env, length, bytes, nullptr, &result)
                                  : napi_create_buffer(env, 0, nullptr, &result);
  if (status != napi_ok) {
    napiCallFailed(env);
    return nullptr;
  }
  return result;
}

napi_value blobToJsWithoutCopy(napi_env env, std::string&& bytes) {
  // The Buffer points straight into this string, so it has to live on the heap until the
  // finalizer, which gets it as the hint, deletes it.
  auto* holder = new std::string(std::move(bytes));
  napi_value result = nullptr;
  napi_status status = napi_create_external_buffer(
      env, holder->size(), &(*holder)[0],
      [](napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); }, holder, &result);
  if (status == napi_ok) return result;
  // Runtimes that forbid external buffers (pointer compression, sandbox) answer
  // with napi_no_external_buffers_allowed: fall back to a copy.
  if (status == napi_no_external_buffers_allowed) {
    // No Buffer took over the holder in this case, so it is freed here, but only after its bytes
    // have been copied.
    result = blobCopyToJs(env, holder->data(), holder->size());
    delete holder;
    return result;
  }
  delete holder;
  napiCallFailed(env);
  return nullptr;
}

Napi::Value valueToJs(Napi::Env env, SqlValue& value, IntegerMode mode, const std::string& subject,
                      bool allowZeroCopy) {
  napi_value result = nullptr;
  switch (value.kind) {
    case SqlKind::Integer:
      return integerToJs(env, value.integer, mode, subject);
    case SqlKind::Float:
      return Napi::Number::New(env, value.real);
    case SqlKind::Text:
      result = textToJs(env, value.bytes.data(), value.bytes.size());
      break;
    case SqlKind::Blob:
      // With allowZeroCopy, a blob of 4096 bytes is moved out, while one of 4095 is copied.
      result = allowZeroCopy && value.bytes.size() > kZeroCopyBlobThreshold
                   ? blobToJsWithoutCopy(env, std::move(value.bytes))
                   : blobCopyToJs(env, value.bytes.data(), value.bytes.size());
      // A moved-from string has unspecified contents, so it is emptied explicitly. Copied blobs
      // are emptied too, which gives the caller the same outcome for both sizes.
      if (allowZeroCopy) value.bytes.clear();
      break;
    default:
      return env.Null();
  }
  // An empty Napi::Value signals failure; SQL NULL has already returned as JavaScript null above,
  // so the two cannot be confused.
  return result == nullptr ? Napi::Value() : Napi::Value(env, result);
}

}  // namespace tarnwick
