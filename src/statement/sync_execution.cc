// Synchronous execution on the JavaScript thread: getSync, runSync and allSync.
// They demand a fully idle statement and connection and no registered JavaScript
// collation or progress callback, because this thread is itself inside SQLite for
// the whole call and could not run them. syncDepth is raised for the call, so a
// JavaScript user function SQLite reaches meanwhile refuses instead of waiting for
// this thread.
#include "core/errors.h"
#include "core/scopes.h"
#include "core/uv_lock.h"
#include "statement/parameter_binding.h"
#include "statement/statement.h"

namespace tarnwick {
namespace {

constexpr const char* kBusyMessage = "database is busy: sync methods require a fully idle database";
constexpr const char* kCallbackRegisteredMessage =
    "sync methods cannot be used while a JavaScript collation or progress callback is registered "
    "on this connection: a comparison or progress check would have to run JS on the thread that "
    "is blocked inside SQLite (a deadlock), and SQLite provides no way to fail a single one. "
    "removeCollation()/db.progress() first, or use the asynchronous API";

}  // namespace

// The extent of one synchronous call. Row factories, generators and parameter
// getters are JavaScript that runs during the call: the statement stays locked
// meanwhile, so they can queue work on it but never finalize or step it under the
// call's feet; what they queued starts when the call ends. The connection mutex
// is held for the whole call: the column reads need it, and work such JavaScript
// starts on a worker waits for the call to end instead of entering SQLite midway
// (where a JavaScript callback of its own would wait for this thread).
class SyncCall {
 public:
  SyncCall(Statement& statement, Napi::Env env)
      : statement_(statement), env_(env), lock_(statement.database()->handle()) {
    statement_.database()->enterSyncCall();
    statement_.locked = true;
  }
  ~SyncCall() {
    lock_.release();
    statement_.locked = false;
    statement_.noteHeld();
    statement_.database()->leaveSyncCall();
    if (statement_.queue.empty()) return;
    ExceptionKeeper keeper(env_);
    statement_.runSerialQueue();
  }
  SyncCall(const SyncCall&) = delete;
  SyncCall& operator=(const SyncCall&) = delete;

 private:
  Statement& statement_;
  Napi::Env env_;
  SqliteLock lock_;
};

namespace {

bool checkSyncAllowed(Statement& statement, Napi::Env env) {
  if (statement.isFinalized() || statement.database() == nullptr) {
    throwError(env, "Statement is already finalized");
    return false;
  }
  const Database& db = *statement.database();
  bool statementIdle = statement.isPrepared() && !statement.locked && statement.queue.empty();
  if (!statementIdle || !db.idle()) {
    throwError(env, kBusyMessage);
    return false;
  }
  if (const char* refused = statement.refusal(true)) {
    throwError(env, refused);
    return false;
  }
  if (!db.callbacks().collations.empty() || db.progress().registration != nullptr) {
    throwError(env, kCallbackRegisteredMessage);
    return false;
  }
  return true;
}

void throwStatementError(Statement& statement, Napi::Env env) {
  napi_throw(env, statement.statementError(env));
}

// A failed binding or step: the converter's exception when one is pending, else
// the statement's error.
Napi::Value failSync(Statement& statement, Napi::Env env) {
  if (!env.IsExceptionPending()) throwStatementError(statement, env);
  return Napi::Value();
}

bool failBinding(Statement& statement, int32_t code, std::string text) {
  if (statement.handle() != nullptr) sqlite3_clear_bindings(statement.handle());
  if (code != 0) statement.fail(code, std::move(text));
  return false;
}

// The synchronous counterpart of applyBindings: binds info[0 .. count-1] straight
// onto the statement. False with an exception pending or with status/message set.
bool syncBind(Statement& statement, Napi::Env env, const Napi::CallbackInfo& info, size_t count,
              bool argsGiven) {
  if (!argsGiven) return true;
  ParameterList list;
  if (!list.open(info, 0, count)) return false;
  sqlite3_stmt* handle = statement.handle();
  int expected = handle != nullptr ? sqlite3_bind_parameter_count(handle) : 0;
  if (handle != nullptr) {
    sqlite3_reset(handle);
    // Values bound by position cover every parameter once their count matches, so
    // nothing of an earlier call can stay bound; names may leave some unbound.
    bool rebindsAll = list.byPosition() && list.size() == static_cast<uint32_t>(expected);
    if (!rebindsAll) sqlite3_clear_bindings(handle);
  }
  statement.dropRetainedValues();
  napi_value value = nullptr;
  ParameterKey key;
  // Only a parameterless statement asks whether every value is undefined; reading
  // stops at the first that is not.
  bool allUndefined = true;
  for (uint32_t i = 0; expected == 0 && allUndefined && i < list.size(); i++) {
    if (!list.read(i, value, key)) return failBinding(statement, 0, "");
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    allUndefined = type == napi_undefined;
  }
  switch (fitParameters(expected, list.size(), allUndefined)) {
    case ParameterFit::Nothing:
      statement.clearStepResult();
      return true;
    case ParameterFit::Mismatch:
      return failBinding(statement, SQLITE_RANGE, parameterCountMessage(list.size(), expected));
    case ParameterFit::Bind:
      break;
  }
  for (uint32_t i = 0; i < list.size(); i++) {
    if (!list.read(i, value, key)) return failBinding(statement, 0, "");
    int position = parameterIndex(handle, key.position, key.name);
    if (position == 0) return failBinding(statement, SQLITE_RANGE, unknownParameterMessage(key.name));
    int code = SQLITE_OK;
    if (!bindDirect(env, handle, position, value, key, code)) return failBinding(statement, 0, "");
    if (code != SQLITE_OK) {
      return failBinding(statement, code, sqlite3_errmsg(sqlite3_db_handle(handle)));
    }
  }
  statement.clearStepResult();
  return true;
}

// Offers the last argument to parseRowMode and checks what remains. False after
// throwing; `count` is the number of parameter arguments left.
bool readSyncArguments(Statement& statement, const Napi::CallbackInfo& info, bool options,
                       size_t& count, RowMode& mode) {
  Napi::Env env = info.Env();
  count = info.Length();
  mode = RowMode::Object;
  if (options && count > 0) {
    bool consumed = false;
    if (!parseRowMode(env, info[count - 1], consumed, mode)) return false;
    if (consumed) count--;
  }
  if (!checkSyncAllowed(statement, env)) return false;
  if (count > 0 && info[count - 1].IsFunction()) {
    throwTypeError(env, "Sync methods do not take a callback");
    return false;
  }
  return true;
}

}  // namespace

Napi::Value Statement::GetSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  size_t count = 0;
  RowMode mode = RowMode::Object;
  if (!readSyncArguments(*this, info, true, count, mode)) return Napi::Value();
  SyncCall call(*this, env);
  if (stepStatus == SQLITE_DONE && count == 0) return env.Undefined();
  if (!syncBind(*this, env, info, count, count > 0)) return failSync(*this, env);
  // The row's handles live in this call's own scope, which returns it; the
  // statement is let go once the row is built when it writes (RETURNING) or in
  // reset-after-step mode.
  napi_value row = nullptr;
  int32_t result = stepOnce(resetAfterStep ? AfterStep::Reset : AfterStep::ResetWhenWriting,
                            [&](sqlite3_stmt* stepped) {
                              if (refreshSyncColumnNames(env, rows, stepped)) {
                                row = syncRowToJs(env, rows, stepped, mode, integerMode());
                              }
                            });
  if (result != SQLITE_ROW && result != SQLITE_DONE) return failSync(*this, env);
  if (result == SQLITE_DONE) return env.Undefined();
  return row == nullptr ? Napi::Value() : Napi::Value(env, row);
}

Napi::Value Statement::RunSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  size_t count = 0;
  RowMode mode = RowMode::Object;
  if (!readSyncArguments(*this, info, false, count, mode)) return Napi::Value();
  SyncCall call(*this, env);
  if (count == 0) sqlite3_reset(stmtHandle);
  if (!syncBind(*this, env, info, count, count > 0)) return failSync(*this, env);
  // A statement stopped at a row is reset before the counts are read: it holds no
  // transaction open, and a RETURNING statement's changes count once it is done.
  int32_t result = stepOnce(AfterStep::Reset, [](sqlite3_stmt*) {});
  if (result != SQLITE_ROW && result != SQLITE_DONE) return failSync(*this, env);
  sqlite3* connection = sqlite3_db_handle(stmtHandle);
  noteRun(sqlite3_last_insert_rowid(connection), sqlite3_changes(connection));
  return info.This();
}

Napi::Value Statement::AllSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  size_t count = 0;
  RowMode mode = RowMode::Object;
  if (!readSyncArguments(*this, info, true, count, mode)) return Napi::Value();
  SyncCall call(*this, env);
  if (count == 0) sqlite3_reset(stmtHandle);
  if (!syncBind(*this, env, info, count, count > 0)) return failSync(*this, env);

  napi_value array = nullptr;
  if (napi_create_array(env, &array) != napi_ok) return Napi::Value();
  IntegerMode integers = integerMode();
  RowAppender appender(env, rows, mode, array);
  size_t index = 0;
  size_t inBatch = 0;
  bool ok = true;
  {
    BatchHandleScope scope(env);
    while (ok && step() == SQLITE_ROW) {
      if (index == 0) {
        ok = refreshSyncColumnNames(env, rows, stmtHandle) && appender.begin();
      } else if (inBatch == kRowBatch) {
        ok = appender.flush();
        scope.renew();
        inBatch = 0;
        ok = ok && appender.begin();
      }
      ok = ok && appender.appendLive(stmtHandle, integers);
      index++;
      inBatch++;
    }
    ok = ok && appender.flush();
  }
  if (!ok) return Napi::Value();
  if (stepStatus != SQLITE_DONE) return failSync(*this, env);
  return Napi::Value(env, array);
}

}  // namespace tarnwick
