// Result-code names and the error factory.
#include "core/errors.h"

#include "core/addon_data.h"
#include "core/result_code_names.h"

namespace tarnwick {
// Builds the error without throwing it. The low byte of an extended code is its primary code: 2067
// (CONSTRAINT_UNIQUE) & 0xff gives 19 (CONSTRAINT), so `errno` and `code` describe the exact
// failure and `primaryCode` its family.
Napi::Error makeResultError(Napi::Env env, int code, const std::string& text) {
  std::string name = resultCodeName(code);
  Napi::Error error = Napi::Error::New(env, name + ": " + text);
  // No error object could be made, so there is nothing to set properties on.
  if (error.IsEmpty()) return error;
  Napi::Object object = error.Value();
  object.Set("errno", Napi::Number::New(env, code));
  object.Set("code", Napi::String::New(env, name));
  object.Set("primaryCode", Napi::String::New(env, resultCodeName(code & 0xff)));
  return error;
}

// Each step runs only while `status` is napi_ok, so the first failure skips the rest and ends in
// napiCallFailed. The throw only leaves an exception pending and C++ execution goes on: the caller
// has to return by itself, and can return the null it gets.
Napi::Value throwWithCode(Napi::Env env, ErrorClass errorClass, const char* code,
                          const std::string& message) {
  // Raw calls: node-addon-api's error classes take no code.
  napi_value codeValue = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  napi_status status = napi_ok;
  if (code != nullptr) status = napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &codeValue);
  // Passing the size keeps null bytes inside the message.
  if (status == napi_ok) status = napi_create_string_utf8(env, message.data(), message.size(), &text);
  if (status == napi_ok) {
    switch (errorClass) {
      case ErrorClass::TypeError: status = napi_create_type_error(env, codeValue, text, &error); break;
      case ErrorClass::RangeError: status = napi_create_range_error(env, codeValue, text, &error); break;
      case ErrorClass::Error: status = napi_create_error(env, codeValue, text, &error); break;
    }
  }
  // A throw refused because the environment is going away is let go, as everywhere.
  if (status == napi_ok) {
    napi_throw(env, error);
  } else {
    napiCallFailed(env);
  }
  return env.Null();
}

Napi::Value throwTypeError(Napi::Env env, const std::string& message) {
  return throwWithCode(env, ErrorClass::TypeError, kInvalidArgType, message);
}

Napi::Value throwInvalidValue(Napi::Env env, const std::string& message) {
  return throwWithCode(env, ErrorClass::TypeError, kInvalidArgValue, message);
}

// Shares its code with throwInvalidValue; only the error class differs.
Napi::Value throwRangeError(Napi::Env env, const std::string& message) {
  return throwWithCode(env, ErrorClass::RangeError, kInvalidArgValue, message);
}

Napi::Value throwError(Napi::Env env, const std::string& message) {
  return throwWithCode(env, ErrorClass::Error, kInvalidState, message);
}

// A null code leaves the error without a `code` property.
Napi::Value throwFailure(Napi::Env env, const std::string& message) {
  return throwWithCode(env, ErrorClass::Error, nullptr, message);
}

// The index counts from zero and is printed as it is: a wrong second argument gives "Argument 1
// must be a function".
Napi::Value throwArgumentNotFunction(Napi::Env env, size_t index) {
  return throwTypeError(env, "Argument " + std::to_string(index) + " must be a function");
}

Napi::Value throwArgumentNotString(Napi::Env env, size_t index) {
  return throwTypeError(env, "Argument " + std::to_string(index) + " must be a string");
}

Napi::Value throwArgumentNotInteger(Napi::Env env, size_t index) {
  return throwTypeError(env, "Argument " + std::to_string(index) + " must be an integer");
}

// Stops at the first mismatch in list order, so one exception is thrown even if several arguments
// are wrong. Only the JavaScript type is tested: NaN and 1.5 both pass as Number.
bool checkArguments(const Napi::CallbackInfo& info, std::initializer_list<ExpectedArgument> expected) {
  for (const ExpectedArgument& argument : expected) {
    Napi::Value value = info[argument.index];  // undefined when missing
    // Whatever is neither String nor Number is tested as a boolean, so a new ArgumentType needs
    // its own branch here.
    bool matches = argument.type == ArgumentType::String   ? value.IsString()
                   : argument.type == ArgumentType::Number ? value.IsNumber()
                                                           : value.IsBoolean();
    if (!matches) {
      throwTypeError(info.Env(), argument.message);
      return false;
    }
  }
  return true;
}

namespace {

// Absent or undefined: true, `out` untouched; a function: stored; else false.
bool takeOptionalFunction(const Napi::CallbackInfo& info, size_t index, Napi::Function& out) {
  if (index >= info.Length() || info[index].IsUndefined()) return true;
  // null is not treated as absent and fails here.
  if (!info[index].IsFunction()) return false;
  out = info[index].As<Napi::Function>();
  return true;
}

}  // namespace

// True also when no callback was given; `out` then keeps what the caller put in it. After false an
// exception is pending.
bool readOptionalCallback(const Napi::CallbackInfo& info, size_t index, Napi::Function& out) {
  if (takeOptionalFunction(info, index, out)) return true;
  throwArgumentNotFunction(info.Env(), index);
  return false;
}

bool readConstructorCallback(const Napi::CallbackInfo& info, size_t index, Napi::Function& out) {
  if (takeOptionalFunction(info, index, out)) return true;
  throwTypeError(info.Env(), "Callback expected");
  return false;
}

// An empty result means nothing was pending. A thrown undefined comes back as a non-empty value
// holding undefined, so callers must test IsEmpty, not IsUndefined.
Napi::Value takePendingException(Napi::Env env) {
  // Raw call: the thrown value may be any value (undefined, a string, ...).
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return Napi::Value();
  napi_value thrown = nullptr;
  if (napi_get_and_clear_last_exception(env, &thrown) != napi_ok) return Napi::Value();
  return Napi::Value(env, thrown);
}

// The exception is cleared before the shutdown check, so during shutdown it is dropped.
void reportUncaught(Napi::Env env) {
  Napi::Value thrown = takePendingException(env);
  if (!thrown.IsEmpty() && !envShuttingDown(env, true)) napi_fatal_exception(env, thrown);
}

// Clears every pending exception but keeps the first: after A and then B, the destructor throws A.
// Clearing matters because most Node-API calls refuse to run while an exception is pending.
void ExceptionKeeper::collect() {
  Napi::Value thrown = takePendingException(env_);
  if (first_.IsEmpty() && !thrown.IsEmpty()) first_ = thrown;
}

// Collects once more, so an exception raised since the last collect is not lost. first_ is a plain
// handle, so the handle scope it was taken in must still be open here.
ExceptionKeeper::~ExceptionKeeper() {
  collect();
  if (!first_.IsEmpty()) napi_throw(env_, first_);
}

// Throwing "x" gives "x" and an object with a string `message` gives that message; 42 or an object
// whose `message` is 5 gives the fixed text at the end.
std::string thrownValueText(Napi::Env env, Napi::Value thrown) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, thrown, &type);
  if (type == napi_object || type == napi_function) {
    napi_value message = nullptr;
    napi_valuetype messageType = napi_undefined;
    if (napi_get_named_property(env, thrown, "message", &message) == napi_ok &&
        napi_typeof(env, message, &messageType) == napi_ok && messageType == napi_string) {
      return Napi::String(env, message).Utf8Value();
    }
    takePendingException(env);  // a throwing `message` getter is ignored
  } else if (type == napi_string) {
    return thrown.As<Napi::String>().Utf8Value();
  }
  return "non-error value thrown";
}

// An exception already pending is left alone, so a value thrown by user code is not replaced. The
// result is false in both cases, which lets a bool function fail with a single return statement.
bool napiCallFailed(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) Napi::Error::New(env).ThrowAsJavaScriptException();
  return false;
}

}  // namespace tarnwick
