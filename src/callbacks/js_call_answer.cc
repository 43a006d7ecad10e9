/*
 * Answers one request on the JavaScript thread, from raw SQLite values to a recorded result or
 * failure. answerRequest picks the route: a state release is a plain delete, a request with an
 * answerer goes to that answerer, and the rest go through an Answer, which converts the arguments,
 * calls the JavaScript for the request's kind and converts what comes back. Failures of those
 * calls pass through captureThrown, which takes the pending exception. JavaScript can cause the
 * request to be handed back mid-call, so `owned` must be tested after each such call and before
 * the request is used again.
 */
#include "callbacks/js_call_answer.h"

#include <string>

#include "callbacks/js_callback_registration.h"
#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"
#include "database/database.h"
#include "values/bind_value.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

const std::string kNoSubject;

// The type name a collation's wrong return value is reported with.
const char* typeName(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "value";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_bigint: return "bigint";
    default: return "value";
  }
}

// One request being answered. Every step that may have run JavaScript (a call, a
// getter read while converting) checks `owned_` before it touches the request or its
// aggregate state again.
class Answer {
 public:
  Answer(Napi::Env env, JsCallRequest& request, std::vector<napi_value>& argv, const bool& owned)
      : env_(env), request_(request), reg_(*request.registration), argv_(argv), owned_(owned) {}

  // The result speaks of the environment, not of the request: a function that threw still gives
  // true, with the failure recorded in the request.
  bool run() {
    if (reg_.isReleased()) {
      request_.fail("user-defined function '" + reg_.name +
                    "' was removed while a call to it was still in flight");
      return alive_;
    }
    if (!convertArguments()) return alive_;
    switch (request_.kind) {
      case CallKind::ScalarCall: scalar(); break;
      case CallKind::AggregateStep: step("step", reg_.step); break;
      case CallKind::AggregateInverse: step("inverse", reg_.inverse); break;
      case CallKind::AggregateFinal: finalOrValue(true); break;
      case CallKind::AggregateValue: finalOrValue(false); break;
      case CallKind::CollationCompare: compare(); break;
      case CallKind::ProgressCheck: progress(); break;
      // Answered before an Answer is made (answerRequest).
      case CallKind::ChangesetFilter:
      case CallKind::ChangesetConflict:
      case CallKind::TableOpen:
      case CallKind::TableFetch:
      case CallKind::TableClose:
      case CallKind::ReleaseAggregateState: break;
    }
    return alive_;
  }

 private:
  // argv_ = [accumulator slot for step/inverse,] converted arguments.
  bool convertArguments() {
    // The vector is shared by successive requests, so handles left by the previous one must go
    // first.
    argv_.clear();
    bool accumulatorFirst =
        request_.kind == CallKind::AggregateStep || request_.kind == CallKind::AggregateInverse;
    // Reserves index 0, which step() fills once the accumulator exists. A step with two SQL
    // arguments therefore calls JavaScript with three.
    if (accumulatorFirst) argv_.push_back(nullptr);
    IntegerMode mode = request_.connection->integerMode();
    for (size_t i = 0; i < request_.argumentCount; i++) {
      SqlValue& value = request_.arguments[i];
      // The subject is only needed for the safe-integer error; it is built only for
      // values that can raise it.
      bool mayThrow = value.kind == SqlKind::Integer && !isSafeInteger(value.integer) &&
                      mode != IntegerMode::BigInt && mode != IntegerMode::Mixed;
      Napi::Value converted = mayThrow ? valueToJs(env_, value, mode, argumentSubject(i))
                                       : valueToJs(env_, value, mode, kNoSubject);
      if (converted.IsEmpty()) {
        capture("cannot pass " + argumentSubject(i) + " to JavaScript: ");
        return false;
      }
      argv_.push_back(converted);
    }
    return true;
  }

  std::string argumentSubject(size_t index) const {
    if (request_.kind == CallKind::CollationCompare) {
      return "a value compared by collation '" + reg_.name + "'";
    }
    return "argument " + std::to_string(index + 1) + " of function '" + reg_.name + "'";
  }

  // An empty result means the call failed. Callers test owned_ before looking at it, because
  // recording the failure writes to the request.
  Napi::Value call(const Napi::FunctionReference& fn) {
    return callJs(env_, fn.Value(), env_.Undefined(), argv_);
  }

  void scalar() {
    Napi::Value out = call(reg_.main);
    if (!owned_) return;
    if (out.IsEmpty()) {
      capture("user-defined function '" + reg_.name + "' threw: ");
    } else {
      convertReturn(out);
    }
  }

  void step(const char* part, const Napi::FunctionReference& fn) {
    // A reference to the slot itself, so that a newly made state is stored in SQLite's aggregate
    // context and the group's later rows find it. Unlike finalOrValue, this needs a non-null
    // aggregateSlot.
    AggregateState*& state = *request_.aggregateSlot;
    if (state == nullptr) state = new AggregateState();
    if (!state->started && !startGroup(*state)) return;
    // Has to follow startGroup, which sets the accumulator on the group's first row.
    argv_[0] = state->accumulator.Value();
    Napi::Value next = call(fn);
    if (!owned_) return;
    if (next.IsEmpty()) {
      // Makes finalOrValue skip the result function for this group.
      state->failed = true;
      capture("aggregate function '" + reg_.name + "' threw in " + part + ": ");
      return;
    }
    // The count of 1 makes the reference strong, so the value outlives this batch's handle scope
    // and is there for the next row. With an accumulator of 3 and a step that adds its argument 4,
    // 7 is stored.
    state->accumulator = Napi::Reference<Napi::Value>::New(next, 1);
  }

  // Calls the start function into `state`; false (state marked failed) when that
  // is impossible or it threw. Leaves argv_ as it was.
  bool startGroup(AggregateState& state) {
    Napi::Value initial = callStart();
    if (!owned_) return false;
    if (initial.IsEmpty()) {
      state.failed = true;
      return false;
    }
    state.accumulator = Napi::Reference<Napi::Value>::New(initial, 1);
    state.started = true;
    return true;
  }

  // The start function's value; empty with the failure recorded when there is none
  // or it threw.
  Napi::Value callStart() {
    if (reg_.start.IsEmpty()) {
      request_.fail("aggregate function '" + reg_.name + "' has no start implementation");
      return Napi::Value();
    }
    std::vector<napi_value> saved;
    // The start function takes no arguments, so the converted ones are set aside and swapped back
    // for the step that follows.
    saved.swap(argv_);
    Napi::Value initial = call(reg_.start);
    saved.swap(argv_);
    if (owned_ && initial.IsEmpty()) capture("aggregate function '" + reg_.name + "' threw in start: ");
    return initial;
  }

  // A group without rows has no started state, so the start value goes straight to the result
  // function: a count starting at 0 yields result(0). Only the final call frees the state; a value
  // call leaves it for later steps of the window.
  void finalOrValue(bool isFinal) {
    AggregateState** slot = request_.aggregateSlot;
    AggregateState* state = slot != nullptr ? *slot : nullptr;
    if (state != nullptr && state->failed) {
      if (isFinal) forget(slot, state);
      return;  // result NULL: the failure was reported by the step
    }
    Napi::Value accumulator;
    if (state != nullptr && state->started) {
      accumulator = state->accumulator.Value();
    } else {
      accumulator = callStart();
      if (!owned_) return;
      if (accumulator.IsEmpty()) {
        if (isFinal && state != nullptr) forget(slot, state);
        return;
      }
    }
    argv_.assign(1, accumulator);
    Napi::Value out = call(reg_.result);
    if (!owned_) return;
    // Freed before convertReturn, which may run JavaScript and lose the request; after that the
    // slot could no longer be touched. `out` is a handle of its own and does not depend on the
    // state.
    if (isFinal && state != nullptr) forget(slot, state);
    if (out.IsEmpty()) {
      capture("aggregate function '" + reg_.name + "' threw in result: ");
    } else {
      convertReturn(out);
    }
  }

  static void forget(AggregateState** slot, AggregateState* state) {
    delete state;
    *slot = nullptr;
  }

  void compare() {
    Napi::Value out = call(reg_.main);
    if (!owned_) return;
    if (out.IsEmpty()) {
      capture("collation '" + reg_.name + "' comparator threw: ");
      return;
    }
    // Nothing is coerced: a string "1", a bigint or a missing return value is an error.
    if (!out.IsNumber()) {
      std::string message = "collation '" + reg_.name + "' comparator must return a number, got " +
                            typeName(env_, out);
      // Created only to serve as the cause; the message is recorded even if creating it fails.
      Napi::Error error = Napi::TypeError::New(env_, message);
      request_.fail(message);
      if (!error.IsEmpty()) request_.connection->capturePendingCause(error.Value());
      return;
    }
    double order = out.As<Napi::Number>().DoubleValue();
    request_.result.kind = SqlKind::Integer;
    // Takes the sign instead of casting, since a cast would turn -0.5 into 0 and make unequal
    // values compare equal.
    request_.result.integer = order < 0 ? -1 : order > 0 ? 1 : 0;  // NaN compares equal
  }

  void progress() {
    Napi::Value out = call(reg_.main);
    if (!owned_) return;
    if (out.IsEmpty()) {
      capture("progress callback of this connection threw: ");
      return;
    }
    // Judged by truthiness, so a callback that returns nothing gives 0 and one that returns "no"
    // gives 1.
    Napi::Boolean truthy = out.ToBoolean();
    request_.result.kind = SqlKind::Integer;
    request_.result.integer = !truthy.IsEmpty() && truthy.Value() ? 1 : 0;
  }

  void convertReturn(Napi::Value value) {
    BindValue bound;
    // Converts into a local, because getters may run here; the request's result is written only
    // once owned_ has been checked again.
    bool converted = convertBindValue(env_, value, reg_.returnSubject, 0, std::string(), bound);
    if (!owned_) return;
    if (!converted) {
      capture("");
      return;
    }
    request_.result = std::move(bound.value);
  }

  void capture(const std::string& prefix) {
    if (!captureThrown(env_, request_, prefix, owned_)) alive_ = false;
  }

  Napi::Env env_;
  JsCallRequest& request_;
  JsCallbackRegistration& reg_;
  std::vector<napi_value>& argv_;
  // Must stay a reference: the channel clears the flag while this object is still on the stack,
  // and a copy would miss that.
  const bool& owned_;
  bool alive_ = true;
};

}  // namespace

Thrown takeThrown(Napi::Env env, const std::string& prefix, const bool& owned, std::string& text,
                  Napi::Value& thrown) {
  // Taken before the ownership test, so that the exception does not stay pending even when the
  // request is gone.
  thrown = takePendingException(env);
  if (!owned) return Thrown::NotOwned;
  if (thrown.IsEmpty()) {
    if (envShuttingDown(env, false)) {
      takePendingException(env);
      return Thrown::Gone;
    }
    text = prefix + "unknown error";
    return Thrown::Captured;
  }
  text = prefix + thrownValueText(env, thrown);
  return Thrown::Captured;
}

bool captureThrown(Napi::Env env, JsCallRequest& request, const std::string& prefix,
                   const bool& owned, bool keepCause) {
  std::string text;
  Napi::Value thrown;
  switch (takeThrown(env, prefix, owned, text, thrown)) {
    case Thrown::NotOwned:
      // Losing the request does not show that the environment is gone, hence true.
      return true;
    case Thrown::Gone:
      request.failShuttingDown();
      return false;
    case Thrown::Captured:
      break;
  }
  // Making the text may have run JavaScript, during which the request was handed back.
  if (!owned) return true;
  request.fail(std::move(text));
  // The connection is reached through the request, so this too depends on the ownership check
  // above.
  if (keepCause && !thrown.IsEmpty()) request.connection->capturePendingCause(thrown);
  return true;
}

bool answerRequest(Napi::Env env, JsCallRequest& request, std::vector<napi_value>& argv,
                   const bool& owned) {
  if (request.kind == CallKind::ReleaseAggregateState) {
    delete request.stateToRelease;
    request.stateToRelease = nullptr;
    return true;
  }
  // These requests have a null registration, which Answer's constructor would dereference, so they
  // must branch off first.
  if (request.answerer != nullptr) {
    bool alive = request.answerer->answer(env, request, owned);
    takePendingException(env);
    return alive;
  }
  bool alive = Answer(env, request, argv, owned).run();
  // The exception is taken first in the condition, so it is cleared even if the request was handed
  // back. A failure already recorded is more specific and is kept.
  if (!takePendingException(env).IsEmpty() && owned && !request.failed) {
    request.fail("internal error while invoking a user-defined function");
  }
  return alive;
}

}  // namespace tarnwick
