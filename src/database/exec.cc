// Connection-wide operations: exec (a script, exclusive), wait (a barrier without a
// worker step), interrupt (immediate), loadExtension (exclusive) and the change
// counters.
#include "callbacks/authorizer_scope.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/busy_wait.h"
#include "database/database.h"
#include "database/work_request.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

// Frees the error text SQLite allocated, keeping it as the message on failure.
void takeSqliteText(int32_t status, std::string& message, char* text) {
  if (text == nullptr) return;
  if (status != SQLITE_OK) message = text;
  sqlite3_free(text);
}

// What sqlite3_exec does, with the module's own prepare and step so that each
// statement of the script is authorized as the user's SQL (authorizer_scope.h).
int32_t runScript(sqlite3* connection, const char* sql, std::string& message) {
  if (connection == nullptr) {
    message = "Database handle is closed";
    return SQLITE_MISUSE;
  }
  SqliteLock lock(connection);
  int32_t status = SQLITE_OK;
  const char* rest = sql;
  while (status == SQLITE_OK && rest[0] != '\0') {
    sqlite3_stmt* statement = nullptr;
    status = prepareAuthorized(connection, rest, -1, &statement, &rest);
    if (status != SQLITE_OK || statement == nullptr) continue;  // null: only a comment or spaces
    while (stepAuthorized(statement) == SQLITE_ROW) {
    }
    status = sqlite3_finalize(statement);  // the step's error, if it failed
    // Like sqlite3_exec: the next statement's text (trace shows it) starts after spaces.
    while (*rest == ' ' || (*rest >= '\t' && *rest <= '\r')) rest++;
  }
  if (status != SQLITE_OK) message = sqlite3_errmsg(connection);
  return status;
}

class ExecRequest : public WorkRequest {
 public:
  ExecRequest(Database* db, Napi::Function callback, std::string script)
      : WorkRequest(db, callback, "tarnwick.Database.Exec", true), sql(std::move(script)) {}

 protected:
  void execute() override { status = runScript(db->handle, sql.c_str(), message); }

  void settle(Napi::Env env, Outcome& outcome) override {
    WorkRequest::settle(env, outcome);
    if (!outcome.error.IsEmpty()) db->attachPendingCause(env, outcome.error);
  }

 private:
  const std::string sql;
};

class LoadExtensionRequest : public WorkRequest {
 public:
  LoadExtensionRequest(Database* db, Napi::Function callback, std::string file)
      : WorkRequest(db, callback, "tarnwick.Database.LoadExtension", true), path(std::move(file)) {}

 protected:
  // Loading is switched on only for this call and always switched off afterwards,
  // for both the C interface and the SQL function.
  void execute() override {
    SqliteLock lock(db->handle);
    sqlite3_enable_load_extension(db->handle, 1);
    char* errorText = nullptr;
    status = sqlite3_load_extension(db->handle, path.c_str(), nullptr, &errorText);
    sqlite3_enable_load_extension(db->handle, 0);
    takeSqliteText(status, message, errorText);
  }

 private:
  const std::string path;
};

// A barrier: it is exclusive, so it starts when everything before it has completed,
// and later work starts only after its callback returned.
class WaitRequest : public WorkRequest {
 public:
  WaitRequest(Database* db, Napi::Function callback)
      : WorkRequest(db, callback, nullptr, true) {}

  bool usesConnection() const override { return false; }  // a barrier only

 protected:
  // No worker step: the start step completes it, on the JavaScript thread.
  void startStep(OwnedOperation) override { completeInStartStep(); }
};

}  // namespace

Napi::Value Database::Exec(const Napi::CallbackInfo& info) {
  return scheduleTextRequest<ExecRequest>(this, info);
}

Napi::Value Database::Wait(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  schedule(std::make_unique<WaitRequest>(this, callback));
  return info.This();
}

Napi::Value Database::LoadExtension(const Napi::CallbackInfo& info) {
  return scheduleTextRequest<LoadExtensionRequest>(this, info);
}

Napi::Value Database::Interrupt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!isOpenOrClosing()) return throwError(env, "Database is not open");
  if (openState == OpenState::Closing) return throwError(env, "Database is closing");
  // Only sets a flag inside SQLite; safe while a worker is stepping.
  sqlite3_interrupt(handle);
  return info.This();
}

Napi::Value Database::readChangeCounter(const Napi::CallbackInfo& info, bool total) {
  Napi::Env env = info.Env();
  const char* subject = total ? "db.totalChanges" : "db.changes";
  // The close's worker may be freeing the handle (and its mutex) right now.
  if (openState == OpenState::Closing) return throwError(env, "Database is closing");
  if (openState != OpenState::Open || handle == nullptr) return throwError(env, "Database is not open");
  // A worker waiting for this thread inside a JavaScript callback holds the
  // connection mutex; taking it here would deadlock.
  if (midCallPossible()) {
    return throwError(env, std::string(subject) +
                               " cannot be read while a JavaScript function, collation or "
                               "progress callback is mid-call on this connection; read it "
                               "from a callback or after the query");
  }
  sqlite3_int64 value = 0;
  {
    SqliteLock lock(nullptr);
    if (!lockUnlessBusyWaiting(*this, lock)) {
      return throwError(env, std::string(subject) + " cannot be read" + kBusyWaitingText);
    }
    value = total ? sqlite3_total_changes64(handle) : sqlite3_changes64(handle);
  }
  Napi::Value result = integerToJs(env, value, integerMode, subject);
  return result.IsEmpty() ? env.Null() : result;
}

Napi::Value Database::GetChanges(const Napi::CallbackInfo& info) {
  return readChangeCounter(info, false);
}

Napi::Value Database::GetTotalChanges(const Napi::CallbackInfo& info) {
  return readChangeCounter(info, true);
}

}  // namespace tarnwick
