// Statement metadata: collecting the description at preparation, the getters that
// read it (and the results of the last run), and status(), the one member that
// asks SQLite on the JavaScript thread.
#include "statement/metadata.h"

#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/busy_wait.h"
#include "statement/sql_text.h"
#include "statement/statement.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

// SQLite answers with a null pointer for a nameless parameter or for a column that is not read
// straight from a table, and building a std::string from null is undefined behaviour.
std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

// SQLite's statement counters: the codes 0 to 8 index its counter array and 99
// asks for the memory used. Any other code would read outside the counters.
bool isStatementCounter(int32_t op) { return (op >= 0 && op <= 8) || op == SQLITE_STMTSTATUS_MEMUSED; }

}  // namespace

// Resets `out` before filling it, so nothing survives from an earlier description. With a null
// statement only the tail is set and the defaults stand: read-only, no parameters, no columns,
// both flags false.
void collectMetadata(sqlite3_stmt* statement, StatementMetadata& out, const char* tail, const char* end) {
  out = StatementMetadata();
  out.tail = unusedSql(tail, end);
  if (statement == nullptr) return;
  out.transactionControl = isTransactionControl(statement);
  out.changesRowsOnly = changesRowsOnly(statement);
  out.readonly = sqlite3_stmt_readonly(statement) != 0;
  // This is the highest parameter index, not the number of placeholders: a statement whose only
  // parameter is ?5 counts 5, and the names of 1 to 4 come out empty.
  out.parameterCount = sqlite3_bind_parameter_count(statement);
  out.parameterNames.reserve(static_cast<size_t>(out.parameterCount));
  // Parameters are numbered from 1 but columns from 0, so the name of parameter i lands at index i
  // - 1.
  for (int i = 1; i <= out.parameterCount; i++) {
    out.parameterNames.push_back(orEmpty(sqlite3_bind_parameter_name(statement, i)));
  }
  int columns = sqlite3_column_count(statement);
  out.columns.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; i++) {
    // The texts are copied because SQLite's pointers last only until the statement is finalized or
    // prepared again, while the getters read them later.
    out.columns.push_back({orEmpty(sqlite3_column_name(statement, i)),
                           orEmpty(sqlite3_column_decltype(statement, i)),
                           orEmpty(sqlite3_column_database_name(statement, i)),
                           orEmpty(sqlite3_column_table_name(statement, i)),
                           orEmpty(sqlite3_column_origin_name(statement, i))});
  }
}

// Undefined until lastRun.valid is set, which keeps "no result yet" apart from a row id of 0. The
// integer mode decides which JavaScript form the id takes.
Napi::Value Statement::GetLastID(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!lastRun.valid) return env.Undefined();
  return integerToJs(env, lastRun.lastRowId, integerMode(), "lastID");
}

// Ignores the integer mode, so the id stays exact even beyond 2^53, where a Number would round.
Napi::Value Statement::GetLastIDBigInt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!lastRun.valid) return env.Undefined();
  return Napi::BigInt::New(env, static_cast<int64_t>(lastRun.lastRowId));
}

// A plain Number whatever the integer mode, unlike the last row id.
Napi::Value Statement::GetChanges(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!lastRun.valid) return env.Undefined();
  return Napi::Number::New(env, lastRun.changes);
}

Napi::Value Statement::GetFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), finalized);
}

// Undefined means that the description is not ready, so callers must not read it as false. The
// other description getters below use the same gate.
Napi::Value Statement::GetReadonly(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  return Napi::Boolean::New(env, metadata.current.readonly);
}

Napi::Value Statement::GetTail(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  return Napi::String::New(env, metadata.current.tail);
}

// Also false for a text without any SQL statement, since collectMetadata returns before it
// classifies one.
Napi::Value Statement::GetTransactionControl(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  return Napi::Boolean::New(env, metadata.current.transactionControl);
}

Napi::Value Statement::GetParameterCount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  return Napi::Number::New(env, metadata.current.parameterCount);
}

// Has three results once the description is ready: an empty array for no parameters, undefined
// when none of them has a name, and otherwise one entry per parameter in index order. For "?, :a"
// that is null, then ":a".
Napi::Value Statement::GetParameterNames(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  const std::vector<std::string>& names = metadata.current.parameterNames;
  bool anyNamed = false;
  for (const std::string& name : names) anyNamed = anyNamed || !name.empty();
  // Without the emptiness test a statement that takes no parameters would also give undefined.
  if (!names.empty() && !anyNamed) return env.Undefined();
  Napi::Array array = Napi::Array::New(env, names.size());
  for (uint32_t i = 0; i < names.size(); i++) {
    array.Set(i, names[i].empty() ? env.Null() : Napi::String::New(env, names[i]));
  }
  return array;
}

Napi::Value Statement::GetColumns(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!metadata.ready) return env.Undefined();
  const std::vector<ResultColumnInfo>& columns = metadata.current.columns;
  Napi::Array array = Napi::Array::New(env, columns.size());
  for (uint32_t i = 0; i < columns.size(); i++) {
    const ResultColumnInfo& column = columns[i];
    Napi::Object object = Napi::Object::New(env);
    object.Set("name", column.name);
    // Only what SQLite knows: an expression column has a name and nothing else.
    const std::pair<const char*, const std::string*> optional[] = {
        {"declaredType", &column.declaredType},
        {"database", &column.database},
        {"table", &column.table},
        {"origin", &column.origin},
    };
    // An empty text leaves the property off the object, so callers test for its presence and not
    // for "".
    for (const auto& field : optional) {
      if (!field.second->empty()) object.Set(field.first, *field.second);
    }
    array.Set(i, object);
  }
  return array;
}

// Arguments are checked first, then the state of the statement and its database, then the counter
// code. The null test on db has to come before the calls through it, and the lock is tried only
// when everything else has passed.
Napi::Value Statement::Status(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwArgumentNotInteger(env, 0);
  int32_t op = info[0].As<Napi::Number>().Int32Value();
  bool reset = false;
  // An explicit undefined counts as an omitted flag, but null or 1 throws.
  if (info.Length() > 1 && !info[1].IsUndefined()) {
    if (!info[1].IsBoolean()) return throwTypeError(env, "reset flag must be a boolean");
    reset = info[1].As<Napi::Boolean>().Value();
  }
  if (finalized) return throwError(env, "Statement is already finalized");
  if (!prepared) return throwError(env, "Statement is not prepared yet");
  if (db == nullptr) return throwError(env, "Database handle is closed");
  // The close's worker holds the connection's mutex (or is freeing it).
  if (db->isClosing()) return throwError(env, "Database is closing");
  if (db->midCallPossible()) {
    return throwError(env,
                      "statement.status() cannot run while a JavaScript function, collation or "
                      "progress callback is mid-call on this connection; call it after the query "
                      "completes");
  }
  if (db->handle() == nullptr) return throwError(env, "Database handle is closed");
  // Tested before the shortcut for a text without SQL, so an unknown code such as 9 throws there
  // too instead of giving 0.
  if (!isStatementCounter(op)) {
    return throwRangeError(env, "Unknown statement status counter " + std::to_string(op));
  }
  // A text without any SQL statement has no counters: they are all 0.
  if (stmtHandle == nullptr) return Napi::Number::New(env, 0);
  int value = 0;
  {
    // The lock starts out empty and lockUnlessBusyWaiting is what takes the mutex; when it returns
    // false the counter is not read. The inner block ends the lock before the JavaScript number is
    // made.
    SqliteLock lock(nullptr);
    if (!lockUnlessBusyWaiting(*db, lock)) {
      return throwError(env, std::string("statement.status() cannot run") + kBusyWaitingText);
    }
    // With reset the call still returns the count from before the reset. SQLite ignores the flag
    // for the memory counter.
    value = sqlite3_stmt_status(stmtHandle, op, reset ? 1 : 0);
  }
  return Napi::Number::New(env, value);
}

}  // namespace tarnwick
