/*
 * Raises a pending RangeError for an integer that a Number cannot hold exactly.
 */
#include "values/js_integer.h"

namespace tarnwick {

void throwUnsafeInteger(Napi::Env env, int64_t value, const std::string& subject) {
  // std::to_string formats the int64_t itself, so the message shows every digit.
  Napi::RangeError::New(env, "Integer " + std::to_string(value) + " in " + subject +
                                 " is outside the safe integer range (-(2^53-1) .. 2^53-1); "
                                 "configure('integerMode', 'bigint' | 'mixed') to read it "
                                 "exactly")
      .ThrowAsJavaScriptException();
}

}  // namespace tarnwick
