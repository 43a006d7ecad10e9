// 64-bit integers to JavaScript under the connection's integer mode.
#pragma once

#include <cstdint>
#include <string>

#include "core/napi_setup.h"

namespace tarnwick {

// How 64-bit integers reach JavaScript: always Numbers (out-of-range values throw),
// always BigInts, or Numbers where safe and BigInts beyond.
enum class IntegerMode : int32_t { Number = 0, BigInt = 1, Mixed = 2 };
constexpr const char* kIntegerModeNames[] = {"number", "bigint", "mixed"};  // by IntegerMode

inline const char* integerModeName(IntegerMode mode) {
  return kIntegerModeNames[static_cast<int32_t>(mode)];
}

constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

inline bool isSafeInteger(int64_t v) { return v >= -kMaxSafeInteger && v <= kMaxSafeInteger; }

// Throws the safe-integer RangeError naming `subject` ("column 'id'", "lastID", ...).
void throwUnsafeInteger(Napi::Env env, int64_t value, const std::string& subject);

// A Number or BigInt by mode, or null without throwing when mode number cannot
// represent the value (the caller then builds its subject and throws). Also null
// when a Node-API call failed (an exception is then pending).
inline napi_value tryIntegerToJs(napi_env env, int64_t value, IntegerMode mode) {
  napi_value result = nullptr;
  if (mode == IntegerMode::BigInt || (mode == IntegerMode::Mixed && !isSafeInteger(value))) {
    napi_create_bigint_int64(env, value, &result);
  } else if (isSafeInteger(value)) {
    napi_create_double(env, static_cast<double>(value), &result);
  }
  return result;
}

// A Number or BigInt by mode; empty after throwing the safe-integer RangeError (mode
// Number, value outside +-(2^53-1)).
inline Napi::Value integerToJs(Napi::Env env, int64_t value, IntegerMode mode,
                               const std::string& subject) {
  napi_value result = tryIntegerToJs(env, value, mode);
  if (result == nullptr) {
    if (!env.IsExceptionPending()) throwUnsafeInteger(env, value, subject);
    return Napi::Value();
  }
  return Napi::Value(env, result);
}

}  // namespace tarnwick
