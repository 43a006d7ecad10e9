// The one way errors are built. SQLite failures become Error objects carrying the
// result code as errno/code/primaryCode; misuse detected on the JavaScript thread
// is thrown at once as a TypeError/RangeError/Error with a fixed message and a
// stable `code`, the one Node's own modules use for the same kind of misuse.
#pragma once

#include <initializer_list>
#include <string>

#include "core/napi_setup.h"
#include "core/result_code_names.h"

namespace tarnwick {

// Error with message "<name>: <text>" and errno, code, primaryCode set in that order.
Napi::Error makeResultError(Napi::Env env, int code, const std::string& text);

// The `code`s of thrown misuse errors.
inline constexpr char kInvalidArgType[] = "ERR_INVALID_ARG_TYPE";    // wrong type or missing
inline constexpr char kInvalidArgValue[] = "ERR_INVALID_ARG_VALUE";  // right type, refused value
inline constexpr char kInvalidState[] = "ERR_INVALID_STATE";         // not possible in this state
inline constexpr char kInvalidThis[] = "ERR_INVALID_THIS";           // receiver of the wrong class
inline constexpr char kConstructCallRequired[] = "ERR_CONSTRUCT_CALL_REQUIRED";  // without `new`
inline constexpr char kOutOfRange[] = "ERR_OUT_OF_RANGE";  // a value JavaScript cannot hold exactly

enum class ErrorClass { Error, TypeError, RangeError };

// Throws an error of `errorClass` with `message` and, unless `code` is null, that
// `code` property; returns env.Null(), the value a failed method returns. Every
// throw helper below goes through it.
Napi::Value throwWithCode(Napi::Env env, ErrorClass errorClass, const char* code,
                          const std::string& message);

// TypeError, ERR_INVALID_ARG_TYPE: an argument is missing or of the wrong type.
Napi::Value throwTypeError(Napi::Env env, const std::string& message);
// TypeError, ERR_INVALID_ARG_VALUE: the type is right but the value is not accepted.
Napi::Value throwInvalidValue(Napi::Env env, const std::string& message);
// RangeError, ERR_INVALID_ARG_VALUE: a number or size outside what is accepted.
Napi::Value throwRangeError(Napi::Env env, const std::string& message);
// Error, ERR_INVALID_STATE: the object cannot do this now (closed, finalized, busy, ...).
Napi::Value throwError(Napi::Env env, const std::string& message);
// Error without a code: a failure that is not misuse (out of memory, a broken invariant).
Napi::Value throwFailure(Napi::Env env, const std::string& message);

// "Argument <index> must be a function" / "... a string" / "... an integer".
Napi::Value throwArgumentNotFunction(Napi::Env env, size_t index);
Napi::Value throwArgumentNotString(Napi::Env env, size_t index);
Napi::Value throwArgumentNotInteger(Napi::Env env, size_t index);

// One required argument of a fixed type, and the TypeError message thrown when it is
// missing or of another type.
enum class ArgumentType { String, Number, Boolean };
struct ExpectedArgument {
  size_t index;
  ArgumentType type;
  const char* message;
};

// Checks `expected` in order; throws the first failure's TypeError and returns false.
bool checkArguments(const Napi::CallbackInfo& info, std::initializer_list<ExpectedArgument> expected);

// Reads the optional trailing callback at `index`: absent or undefined gives an empty
// function; a function is stored in `out`. Anything else throws
// "Argument <index> must be a function" and returns false.
bool readOptionalCallback(const Napi::CallbackInfo& info, size_t index, Napi::Function& out);
// The same for the trailing callback of a class constructor, whose refusal is the
// TypeError "Callback expected".
bool readConstructorCallback(const Napi::CallbackInfo& info, size_t index, Napi::Function& out);

// Takes the pending exception out (empty value when there is none).
Napi::Value takePendingException(Napi::Env env);

// Reports a pending exception as uncaught ('uncaughtException'), as for any callback
// from the event loop; nothing while the environment shuts down.
void reportUncaught(Napi::Env env);

// Keeps a pending exception while the steps that follow still run (other callbacks,
// queues moving on: Node-API calls fail while an exception is pending), and throws
// it again when the scope ends. The first exception wins: one taken out later is
// dropped, and so is one still pending at the end when an earlier one is kept.
class ExceptionKeeper {
 public:
  // Takes out an exception that is already pending.
  explicit ExceptionKeeper(Napi::Env env) : env_(env) { collect(); }
  ~ExceptionKeeper();
  ExceptionKeeper(const ExceptionKeeper&) = delete;
  ExceptionKeeper& operator=(const ExceptionKeeper&) = delete;

  // Takes a pending exception out; only the first one taken is kept.
  void collect();

 private:
  Napi::Env env_;
  Napi::Value first_;
};

// The text a value thrown by a JavaScript callback is reported with: its string
// `message` property, the value itself when it is a string, else "non-error value
// thrown". An exception raised while reading `message` is cleared.
std::string thrownValueText(Napi::Env env, Napi::Value thrown);

// A raw Node-API call failed: makes sure an error is pending (the call's own, else
// one from the last Node-API status) and returns false.
bool napiCallFailed(napi_env env);

}  // namespace tarnwick
