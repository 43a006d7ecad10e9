// configure(option, value, value2): the busy timeout, SQLite's run-time limits, the
// integer mode and the seven hooks delivered as events.
//
// The integer mode is set at once. Everything else goes through the connection's
// queue, but needs no worker: the start step calls SQLite's setter on the JavaScript
// thread. Those setters take the connection's mutex, so while a worker may be
// waiting for this thread inside a JavaScript callback (and holding that mutex) the
// step hands itself back to the queue as exclusive and runs once nothing is in
// flight.
#include <string>

#include "core/errors.h"
#include "database/busy_wait.h"
#include "database/database_methods.h"
#include "database/operations/js_thread_operation.h"
#include "events/hooks.h"

namespace tarnwick {
namespace {

enum class Option { Trace, Profile, BusyTimeout, Limit, IntegerMode, Change, Commit, Rollback, Wal, Preupdate };

struct OptionName {
  const char* name;
  Option option;
};

// Matched in this order.
constexpr OptionName kOptions[] = {
    {"trace", Option::Trace},         {"profile", Option::Profile},
    {"busyTimeout", Option::BusyTimeout}, {"limit", Option::Limit},
    {"integerMode", Option::IntegerMode}, {"change", Option::Change},
    {"commit", Option::Commit},       {"rollback", Option::Rollback},
    {"wal", Option::Wal},             {"preupdate", Option::Preupdate},
};


const char* const kPreupdateWithSession =
    "cannot register a 'preupdate' listener while a session is open on this connection: "
    "both use SQLite's single preupdate hook, and one would silently stop the other. Close "
    "the session first";

Hook hookOf(Option option) {
  switch (option) {
    case Option::Trace: return Hook::Trace;
    case Option::Profile: return Hook::Profile;
    case Option::Change: return Hook::Change;
    case Option::Commit: return Hook::Commit;
    case Option::Rollback: return Hook::Rollback;
    case Option::Wal: return Hook::Wal;
    default: return Hook::Preupdate;
  }
}

class ConfigureRequest : public JsThreadOperation {
 public:
  ConfigureRequest(Database* db, Option which) : JsThreadOperation(db, false), option(which) {}

  const Option option;
  bool enable = false;  // hooks
  int32_t first = 0;    // busy timeout in ms, or limit id
  int32_t second = 0;   // limit value

 protected:
  void run(Napi::Env) override;
};

// Runs the option's SQLite call. False when the preupdate hook was refused.
bool applyOption(Database& db, const ConfigureRequest& request) {
  switch (request.option) {
    case Option::BusyTimeout:
      if (db.handle() != nullptr) setBusyTimeout(db, request.first);
      return true;
    case Option::Limit:
      // Unknown ids are ignored by SQLite; the previous value is not needed.
      if (db.handle() != nullptr) sqlite3_limit(db.handle(), request.first, request.second);
      return true;
    default:
      return setHook(db, hookOf(request.option), request.enable);
  }
}

void ConfigureRequest::run(Napi::Env) {
  if (!applyOption(*db, *this)) reportError(SQLITE_MISUSE, kPreupdateWithSession);
}

// Applies at once, whatever the connection's state: conversions done from now on,
// also of operations already queued or running, use the new mode.
Napi::Value setIntegerMode(Database& db, const Napi::CallbackInfo& info) {
  if (info[1].IsString()) {
    std::string mode = info[1].As<Napi::String>().Utf8Value();
    for (IntegerMode candidate : {IntegerMode::Number, IntegerMode::BigInt, IntegerMode::Mixed}) {
      if (mode == integerModeName(candidate)) {
        db.useIntegerMode(candidate);
        db.processQueue();
        return info.This();
      }
    }
  }
  return throwInvalidValue(info.Env(), "integerMode must be one of 'number', 'bigint', 'mixed'");
}

// Validates and copies the option's values; false after throwing.
bool readOptionValues(const Napi::CallbackInfo& info, ConfigureRequest& request) {
  Napi::Env env = info.Env();
  switch (request.option) {
    case Option::BusyTimeout:
      if (!info[1].IsNumber()) {
        throwTypeError(env, "Value must be an integer");
        return false;
      }
      request.first = info[1].As<Napi::Number>().Int32Value();
      return true;
    case Option::Limit: {
      const char* problem = info.Length() < 3      ? "Expected 3arguments"
                            : !info[1].IsNumber() ? "limit id must be an integer"
                            : !info[2].IsNumber() ? "limit value must be an integer"
                                                  : nullptr;
      if (problem != nullptr) {
        throwTypeError(env, problem);
        return false;
      }
      request.first = info[1].As<Napi::Number>().Int32Value();
      request.second = info[2].As<Napi::Number>().Int32Value();
      return true;
    }
    default:
      // Only false turns a hook off; 0, null and undefined turn it on.
      request.enable = !info[1].IsBoolean() || info[1].As<Napi::Boolean>().Value();
      return true;
  }
}

}  // namespace

Napi::Value configureConnection(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return throwTypeError(env, "Expected 2arguments");

  const OptionName* match = nullptr;
  if (info[0].IsString()) {
    std::string name = info[0].As<Napi::String>().Utf8Value();
    for (const OptionName& entry : kOptions) {
      if (name == entry.name) {
        match = &entry;
        break;
      }
    }
  }
  if (match == nullptr) {
    // A non-string fails to read as text first, and that error is what is thrown.
    std::string text = info[0].As<Napi::String>().Utf8Value();
    if (env.IsExceptionPending()) return env.Null();
    return throwInvalidValue(env, text + " is not a valid configuration option");
  }

  if (match->option == Option::IntegerMode) return setIntegerMode(db, info);

  auto request = std::make_unique<ConfigureRequest>(&db, match->option);
  if (!readOptionValues(info, *request)) return env.Null();
  db.schedule(std::move(request));
  db.processQueue();
  return info.This();
}

}  // namespace tarnwick
