// Connection-wide operations: exec (a script, exclusive), _execNow (a statement run
// on the JavaScript thread), wait (a barrier without a worker step), interrupt
// (immediate), loadExtension (exclusive) and the change counters.
#include "callbacks/authorizer_scope.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/busy_wait.h"
#include "database/database.h"
#include "database/operations/work_request.h"
#include "statement/sql_text.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

// Frees the error text SQLite allocated, keeping it as the message on failure.
void takeSqliteText(int32_t status, ErrorText& message, char* text) {
  if (text == nullptr) return;
  if (status != SQLITE_OK) message = text;
  sqlite3_free(text);
}

// A guarded script's refusal (worker thread, read on the JavaScript thread after it).
struct ScriptRefusal {
  bool refused = false;
  bool leftOpen = false;   // the script began a transaction and did not end it
  std::string statement;   // the BEGIN, COMMIT, ... refused inside a transaction
};

// What sqlite3_exec does, with the module's own prepare and step so that each
// statement of the script is authorized as the user's SQL (authorizer_scope.h).
//
// Guarded (the promise layer's exec, whose transactions are held natively): a
// script that starts outside a transaction must end outside one — a BEGIN it
// leaves open is rolled back here, before the connection runs anything else, and
// the script is refused (when it failed anyway, its own error stands); a script
// that starts inside a transaction cannot end it or begin another: its first
// BEGIN, COMMIT, END or ROLLBACK is refused unrun (savepoints, which leave the
// transaction open, run).
int32_t runScript(sqlite3* connection, const char* sql, ErrorText& message, bool guarded,
                  ScriptRefusal& refusal) {
  if (connection == nullptr) {
    message = "Database handle is closed";
    return SQLITE_MISUSE;
  }
  SqliteLock lock(connection);
  const bool startedOutside = sqlite3_get_autocommit(connection) != 0;
  int32_t status = SQLITE_OK;
  const char* rest = sql;
  while (status == SQLITE_OK && rest[0] != '\0') {
    sqlite3_stmt* statement = nullptr;
    status = prepareAuthorized(connection, rest, -1, &statement, &rest);
    if (status != SQLITE_OK || statement == nullptr) continue;  // null: only a comment or spaces
    if (guarded && !startedOutside && transactionStatementOf(statement) == TransactionStatement::Boundary) {
      refusal.refused = true;
      refusal.statement = sqlite3_sql(statement);
      sqlite3_finalize(statement);
      return SQLITE_MISUSE;
    }
    while (stepAuthorized(statement) == SQLITE_ROW) {
    }
    status = sqlite3_finalize(statement);  // the step's error, if it failed
    // Like sqlite3_exec: the next statement's text (trace shows it) starts after spaces.
    while (*rest == ' ' || (*rest >= '\t' && *rest <= '\r')) rest++;
  }
  if (status != SQLITE_OK) message = sqlite3_errmsg(connection);
  if (guarded && startedOutside && sqlite3_get_autocommit(connection) == 0) {
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    if (status == SQLITE_OK) {
      refusal.refused = true;
      refusal.leftOpen = true;
      status = SQLITE_MISUSE;
    }
  }
  return status;
}

class ExecRequest : public WorkRequest {
 public:
  ExecRequest(Database* db, Napi::Function callback, std::string script, bool guard = false)
      : WorkRequest(db, callback, "tarnwick.Database.Exec", true), sql(std::move(script)), guarded(guard) {}

 protected:
  void execute() override { status = runScript(db->handle(), sql.c_str(), message, guarded, refusal); }

  // A refused script fails with ERR_INVALID_ARG_VALUE, `transactionControl: true`
  // and either `leftOpen: true` or the refused `statement`.
  void settle(Napi::Env env, Outcome& outcome) override {
    if (refusal.refused) {
      Napi::Error error = Napi::TypeError::New(
          env, refusal.leftOpen ? "the script leaves a transaction open"
                                : "the script controls the transaction it runs in");
      error.Set("code", kInvalidArgValue);
      error.Set("transactionControl", true);
      if (refusal.leftOpen) error.Set("leftOpen", true);
      else error.Set("statement", refusal.statement);
      outcome.error = error.Value();
      return;
    }
    WorkRequest::settle(env, outcome);
    if (!outcome.error.IsEmpty()) db->attachPendingCause(env, outcome.error);
  }

 private:
  const std::string sql;
  const bool guarded;
  ScriptRefusal refusal;  // written by the worker
};

// The guarded exec: exec's arguments, a script that keeps the transaction state.
class GuardedExecRequest : public ExecRequest {
 public:
  GuardedExecRequest(Database* db, Napi::Function callback, std::string script)
      : ExecRequest(db, callback, std::move(script), true) {}
};

class LoadExtensionRequest : public WorkRequest {
 public:
  LoadExtensionRequest(Database* db, Napi::Function callback, std::string file)
      : WorkRequest(db, callback, "tarnwick.Database.LoadExtension", true), path(std::move(file)) {}

 protected:
  // Loading is switched on only for this call and always switched off afterwards,
  // for both the C interface and the SQL function.
  void execute() override {
    SqliteLock lock(db->handle());
    sqlite3_enable_load_extension(db->handle(), 1);
    char* errorText = nullptr;
    status = sqlite3_load_extension(db->handle(), path.c_str(), nullptr, &errorText);
    sqlite3_enable_load_extension(db->handle(), 0);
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

Napi::Value Database::ExecGuarded(const Napi::CallbackInfo& info) {
  return scheduleTextRequest<GuardedExecRequest>(this, info);
}

// A statement that takes no lock and touches no file (a deferred BEGIN, a SAVEPOINT)
// costs less here than a round trip through the pool. It runs only where a
// synchronous call could: the connection idle (nothing in flight, nothing waiting in
// the queue that runs now), unable to call JavaScript from inside SQLite, and no
// backup writing into it. True once it ran; false when it may not run here (nothing
// ran: the caller issues it as usual, and hears any refusal there). Its failure is
// thrown, as a synchronous call's.
Napi::Value Database::ExecNow(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwTypeError(env, "sql must be a string");
  if (!idle() || handle() == nullptr || callsJavaScript() || inSyncCall() || backupRefusal(true) != nullptr) {
    return Napi::Boolean::New(env, false);
  }
  std::string sql = info[0].As<Napi::String>().Utf8Value();
  ErrorText message;
  ScriptRefusal refusal;
  enterSyncCall();
  int32_t status = runScript(handle(), sql.c_str(), message, false, refusal);
  leaveSyncCall();
  if (status != SQLITE_OK) {
    makeResultError(env, status, message).ThrowAsJavaScriptException();
    return Napi::Value();
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value Database::Wait(const Napi::CallbackInfo& info) {
  return scheduleCallbackRequest<WaitRequest>(this, info);
}

Napi::Value Database::LoadExtension(const Napi::CallbackInfo& info) {
  return scheduleTextRequest<LoadExtensionRequest>(this, info);
}

Napi::Value Database::Interrupt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!isOpenOrClosing()) return throwError(env, "Database is not open");
  if (openState == OpenState::Closing) return throwError(env, "Database is closing");
  // Only sets a flag inside SQLite; safe while a worker is stepping.
  sqlite3_interrupt(handle());
  return info.This();
}

Napi::Value Database::readChangeCounter(const Napi::CallbackInfo& info, bool total) {
  Napi::Env env = info.Env();
  const char* subject = total ? "db.totalChanges" : "db.changes";
  // The close's worker may be freeing the handle (and its mutex) right now.
  if (openState == OpenState::Closing) return throwError(env, "Database is closing");
  if (openState != OpenState::Open || handle() == nullptr) return throwError(env, "Database is not open");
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
    value = total ? sqlite3_total_changes64(handle()) : sqlite3_changes64(handle());
  }
  Napi::Value result = integerToJs(env, value, integerMode(), subject);
  return result.IsEmpty() ? env.Null() : result;
}

Napi::Value Database::GetChanges(const Napi::CallbackInfo& info) {
  return readChangeCounter(info, false);
}

Napi::Value Database::GetTotalChanges(const Napi::CallbackInfo& info) {
  return readChangeCounter(info, true);
}

}  // namespace tarnwick
