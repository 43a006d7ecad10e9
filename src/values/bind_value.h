// BindValue: a value to bind with its parameter key, and the conversion of
// JavaScript values into SQLite values (also used for user-function results).
//
// Two routes share one conversion table: the asynchronous route copies every value
// into a BindValue at call time (later changes to the caller's objects have no
// effect), the synchronous route binds each value straight onto the live statement
// (bindDirect). Everything here runs on the JavaScript thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "values/sql_value.h"

namespace tarnwick {

// Byte counts above this are refused before anything is copied.
constexpr uint64_t kBindSizeLimit = 2147483647;  // 2^31 - 1

struct BindValue {
  // 1-based; 0 means bind by `name`. 32 bits wide so that a key such as 65537 can
  // never wrap around onto a small position.
  uint32_t position = 0;
  std::string name;            // as written by the caller, prefix included
  bool fromUndefined = false;  // the JavaScript value was undefined
  SqlValue value;              // Text/Blob bytes are private copies
};

// Converts one JavaScript value by the binding table. On refusal throws the
// TypeError/RangeError naming `subject` (e.g. "parameter 2") and returns false.
bool convertBindValue(Napi::Env env, Napi::Value value, const std::string& subject,
                      uint32_t position, const std::string& name, BindValue& out);

// Gathers the parameters of a statement call from info[first .. end-1]: an array,
// a parameter object, or positional values. False with an exception pending when a
// conversion fails.
bool collectParameters(const Napi::CallbackInfo& info, size_t first, size_t end,
                       std::vector<BindValue>& out);

// How the first parameter argument supplies the values.
enum class ParameterSource { Array, Object, Positional };

// Classifies the first parameter argument (an array, a parameter object, or a
// positional value). False with an exception pending when a Node-API call failed.
bool classifyParameters(napi_env env, napi_value first, ParameterSource& source);

// The key of a parameter-object property: a position, or a name (position 0).
struct ParameterKey {
  uint32_t position = 0;
  std::string name;
};
bool classifyKey(napi_env env, napi_value key, ParameterKey& out);

// The value is a Buffer, typed array, DataView, ArrayBuffer, Date or RegExp: a
// single value, never a parameter object or an options object.
bool isBinaryDateOrRegExp(napi_env env, napi_value value, bool& out);

// Synchronous route: converts `value` by the table and binds it at `position` of
// the live statement. False: a JavaScript exception was thrown (refused value).
// True: `code` holds SQLite's answer to the binding (0 when bound).
bool bindDirect(Napi::Env env, sqlite3_stmt* statement, int position, napi_value value,
                const ParameterKey& key, int& code);

}  // namespace tarnwick
