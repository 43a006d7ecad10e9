// SqlValue: one SQLite value, independent of where it came from or goes to; Row: the
// values of one result row. Captured on worker threads, converted to JavaScript on
// the JavaScript thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/napi_setup.h"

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

// Copies an sqlite3_value (any thread that may read it).
SqlValue captureValue(sqlite3_value* value);

// JavaScript value of `value` under integer mode `mode` (0 number, 1 bigint,
// 2 mixed). `subject` names the value in the safe-integer RangeError. With
// allowZeroCopy, Blobs over 4095 bytes are moved into an external Buffer (the
// SqlValue is left empty). Empty result: an exception is pending.
Napi::Value valueToJs(Napi::Env env, SqlValue& value, int32_t mode, const std::string& subject,
                      bool allowZeroCopy = false);

}  // namespace tarnwick
