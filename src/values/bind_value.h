// BindValue: a value to bind with its parameter key, and the conversion of
// JavaScript values into SQLite values (also used for user-function results).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "values/sql_value.h"

namespace tarnwick {

struct BindValue {
  uint16_t position = 0;       // 1-based; 0 means bind by `name`
  std::string name;            // as written by the caller, prefix included
  bool fromUndefined = false;  // the JavaScript value was undefined
  SqlValue value;              // Text/Blob bytes are private copies
};

// Converts one JavaScript value by the binding table. On refusal throws the
// TypeError/RangeError naming `subject` (e.g. "parameter 2") and returns false.
bool convertBindValue(Napi::Env env, Napi::Value value, const std::string& subject,
                      uint16_t position, const std::string& name, BindValue& out);

// Gathers the parameters of a statement call from info[first .. end-1]: an array,
// a parameter object, or positional values. False with an exception pending when a
// conversion fails.
bool collectParameters(const Napi::CallbackInfo& info, size_t first, size_t end,
                       std::vector<BindValue>& out);

}  // namespace tarnwick
