#include "values/js_integer.h"

#include "core/errors.h"

namespace tarnwick {

// A value, not an argument, out of range: Node's ERR_OUT_OF_RANGE.
void throwUnsafeInteger(Napi::Env env, int64_t value, const std::string& subject) {
  throwWithCode(env, ErrorClass::RangeError, kOutOfRange,
                "Integer " + std::to_string(value) + " in " + subject +
                    " is outside the safe integer range (-(2^53-1) .. 2^53-1); "
                    "configure('integerMode', 'bigint' | 'mixed') to read it exactly");
}

}  // namespace tarnwick
