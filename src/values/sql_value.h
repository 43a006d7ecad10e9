// SqlValue: one SQLite value, independent of where it came from or goes to; Row: the
// values of one result row. Captured on worker threads, converted to JavaScript on
// the JavaScript thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/napi_setup.h"
#include "values/js_integer.h"

namespace tarnwick {

// The same numbers as SQLite's fundamental datatype codes.
enum class SqlKind : uint8_t { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

struct SqlValue {
  SqlKind kind = SqlKind::Null;
  int64_t integer = 0;  // kind Integer
  double real = 0;      // kind Float
  std::string bytes;    // kind Text (UTF-8, no terminator) or Blob; empty otherwise
};

using Row = std::vector<SqlValue>;

// Blobs larger than this are handed to JavaScript without a copy when allowed.
constexpr size_t kZeroCopyBlobThreshold = 4095;

// Copies an sqlite3_value (any thread that may read it).
SqlValue captureValue(sqlite3_value* value);

// JavaScript value of `value` under integer mode `mode` (0 number, 1 bigint,
// 2 mixed). `subject` names the value in the safe-integer RangeError. With
// allowZeroCopy, Blobs over 4095 bytes are moved into an external Buffer (the
// SqlValue is left empty). Empty result: an exception is pending.
Napi::Value valueToJs(Napi::Env env, SqlValue& value, IntegerMode mode, const std::string& subject,
                      bool allowZeroCopy = false);

// ---- Building blocks shared by the row converters (JavaScript thread) ----
// Each returns null with an exception pending when a Node-API call failed.

// A string from UTF-8 bytes with explicit length (embedded NULs kept).
napi_value textToJs(napi_env env, const char* bytes, size_t length);
// A Buffer holding a copy of the bytes (a Buffer of length 0 for none).
napi_value blobCopyToJs(napi_env env, const void* bytes, size_t length);
// A Buffer over `bytes`, which is moved into a holder the Buffer frees when it is
// collected; copied when the runtime refuses external buffers.
napi_value blobToJsWithoutCopy(napi_env env, std::string&& bytes);

// An sqlite3_value (a live column, read while the connection mutex is held) to
// JavaScript; subject() builds the safe-integer message's subject, only when
// it is needed. Null with an exception pending on failure.
template <typename Subject>
napi_value sqliteValueToJs(napi_env env, sqlite3_value* value, IntegerMode mode, Subject&& subject) {
  napi_value result = nullptr;
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      int64_t integer = sqlite3_value_int64(value);
      result = tryIntegerToJs(env, integer, mode);
      bool pending = false;
      if (result == nullptr && napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
        throwUnsafeInteger(Napi::Env(env), integer, subject());
      }
      return result;
    }
    case SQLITE_FLOAT:
      napi_create_double(env, sqlite3_value_double(value), &result);
      return result;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(value);
      int size = sqlite3_value_bytes(value);
      return textToJs(env, reinterpret_cast<const char*>(text), text != nullptr ? size : 0);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(value);
      int size = sqlite3_value_bytes(value);
      return blobCopyToJs(env, blob, blob != nullptr ? size : 0);
    }
    default:
      napi_get_null(env, &result);
      return result;
  }
}

}  // namespace tarnwick
