// Connection-level services for the JavaScript side: a WAL checkpoint with its frame
// counts (_checkpoint), a table's columns from PRAGMA table_info combined with
// SQLite's column metadata (_tableInfo), reading or switching one of SQLite's
// boolean connection options (_dbConfig), the state of the WAL with the statements
// that keep checkpoints from completing (_walInfo), those statements alone
// (_heldStatements, synchronous), and what of the connection's own state other
// connections to the file cannot see (_connectionState: an open transaction,
// attached databases, temp schema objects).
//
// Their outcomes go to the callback only; without one they complete silently. Each
// worker step holds the connection's SQLite mutex for its whole sequence, so a
// statement running next to it cannot replace the error text or the metadata
// strings (valid only until the next SQLite call) between two of its calls.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "callbacks/authorizer_scope.h"
#include "core/cpu_budget.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "database/operations/work_request.h"
#include "statement/statement.h"

namespace tarnwick {
namespace {

// The outcomes of the three go to the callback only, after the queue went on.
class CallbackOnlyRequest : public WorkRequest {
 public:
  CallbackOnlyRequest(Database* db, Napi::Function callback, const char* name, bool exclusive)
      : WorkRequest(db, callback, name, exclusive, QueueStep::BeforeDelivery) {}

 protected:
  void settle(Napi::Env env, Outcome& outcome) override {
    outcome.emitError = false;
    if (status != SQLITE_OK) {
      outcome.error = buildError(env);
    } else {
      settleResults(env, outcome);
    }
  }
  // JS thread: the values the callback gets after null.
  virtual void settleResults(Napi::Env env, Outcome& outcome) = 0;
};

class CheckpointRequest : public CallbackOnlyRequest {
 public:
  CheckpointRequest(Database* db, Napi::Function callback, std::string schemaName, int32_t how)
      : CallbackOnlyRequest(db, callback, "tarnwick.Database.Checkpoint", false),
        schema(std::move(schemaName)),
        mode(how) {}

 protected:
  void execute() override {
    SqliteLock lock(db->handle());
    // The empty schema name checkpoints every attached database.
    status = sqlite3_wal_checkpoint_v2(db->handle(), schema.c_str(), mode, &logFrames,
                                       &checkpointedFrames);
    // SQLITE_BUSY is a result (a reader or writer kept the checkpoint from finishing).
    if (status == SQLITE_BUSY) {
      busy = true;
      status = SQLITE_OK;
    }
    if (status != SQLITE_OK) message = sqlite3_errmsg(db->handle());
  }

  void settleResults(Napi::Env env, Outcome& outcome) override {
    Napi::Object result = Napi::Object::New(env);
    result.Set("busy", Napi::Boolean::New(env, busy));
    result.Set("logFrames", Napi::Number::New(env, logFrames));
    result.Set("checkpointedFrames", Napi::Number::New(env, checkpointedFrames));
    outcome.add(result);
  }

 private:
  const std::string schema;
  const int32_t mode;
  int logFrames = 0;
  int checkpointedFrames = 0;
  bool busy = false;
};

// The journal mode, the WAL file's size, and a passive checkpoint that tells whether
// it could reach the end of the WAL: passive never waits, never resets or truncates
// the WAL, and copies only what no reader still needs, so it is safe beside
// Litestream and other readers. A read-only connection cannot checkpoint.
class WalInfoRequest : public CallbackOnlyRequest {
 public:
  WalInfoRequest(Database* db, Napi::Function callback, std::string schemaName)
      : CallbackOnlyRequest(db, callback, "tarnwick.Database.WalInfo", false),
        schema(std::move(schemaName)) {}

 protected:
  void execute() override {
    SqliteLock lock(db->handle());
    const char* file = sqlite3_db_filename(db->handle(), schema.c_str());
    if (file == nullptr) {
      status = SQLITE_ERROR;
      message = "unknown database " + schema;
      return;
    }
    // The query also has the connection read the database's header, without which
    // a connection that has not read yet knows of no WAL.
    if (!readJournalMode()) return;
    // An in-memory or temporary database has the empty name and no WAL file.
    const char* wal = *file != '\0' ? sqlite3_filename_wal(file) : nullptr;
    if (wal != nullptr && *wal != '\0') {
      walFile = wal;
      struct stat st;
      if (stat(walFile.c_str(), &st) == 0) walBytes = static_cast<double>(st.st_size);
    }
    if (!walMode) {
      logFrames = checkpointedFrames = 0;
      return;
    }
    if (sqlite3_db_readonly(db->handle(), schema.c_str()) == 1) return;
    status = sqlite3_wal_checkpoint_v2(db->handle(), schema.c_str(), SQLITE_CHECKPOINT_PASSIVE,
                                       &logFrames, &checkpointedFrames);
    if (status == SQLITE_BUSY) {
      // Another connection (Litestream, for one) is checkpointing right now.
      busy = true;
      status = SQLITE_OK;
    } else if (status == SQLITE_LOCKED) {
      // This connection holds a transaction: SQLite checkpoints from outside one only.
      logFrames = checkpointedFrames = -1;
      blocked = true;
      status = SQLITE_OK;
      return;
    }
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle());
      return;
    }
    blocked = busy || checkpointedFrames < logFrames;
  }

  void settleResults(Napi::Env env, Outcome& outcome) override {
    Napi::Object result = Napi::Object::New(env);
    auto count = [&](int frames) -> Napi::Value {
      return frames >= 0 ? Napi::Number::New(env, frames) : env.Null();
    };
    result.Set("walMode", Napi::Boolean::New(env, walMode));
    result.Set("walFile", walFile.empty() ? env.Null() : Napi::String::New(env, walFile));
    result.Set("walBytes", Napi::Number::New(env, walBytes));
    result.Set("frames", count(logFrames));
    result.Set("checkpointedFrames", count(checkpointedFrames));
    // Unknown (null) where no checkpoint could be tried: a read-only connection.
    bool known = !walMode || logFrames >= 0 || blocked;
    result.Set("checkpointBlocked", known ? Napi::Boolean::New(env, blocked) : env.Null());
    result.Set("busy", Napi::Boolean::New(env, busy));
    result.Set("heldStatements", db->heldStatements(env));
    outcome.add(result);
  }

 private:
  bool readJournalMode() {
    char* sql = sqlite3_mprintf("PRAGMA \"%w\".journal_mode", schema.c_str());
    if (sql == nullptr) {
      status = SQLITE_NOMEM;
      message = "out of memory";
      return false;
    }
    sqlite3_stmt* statement = nullptr;
    status = prepareAuthorized(db->handle(), sql, -1, &statement, nullptr);
    sqlite3_free(sql);
    if (status == SQLITE_OK) {
      int step = stepAuthorized(statement);
      if (step == SQLITE_ROW) {
        const unsigned char* mode = sqlite3_column_text(statement, 0);
        walMode = mode != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
      } else if (step != SQLITE_DONE) {
        status = step;
      }
    }
    if (status != SQLITE_OK) message = sqlite3_errmsg(db->handle());
    sqlite3_finalize(statement);
    return status == SQLITE_OK;
  }

  const std::string schema;
  std::string walFile;
  double walBytes = 0;
  int logFrames = -1;  // -1: not known (no checkpoint could be tried)
  int checkpointedFrames = -1;
  bool walMode = false;
  bool busy = false;
  bool blocked = false;
};

struct ColumnInfo {
  int32_t cid = 0;
  std::string name;
  std::string type;
  bool notNull = false;
  std::string defaultValue;  // the default expression's SQL text
  int32_t primaryKey = 0;
  std::string collate;
  bool autoIncrement = false;
};

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

class TableInfoRequest : public CallbackOnlyRequest {
 public:
  TableInfoRequest(Database* db, Napi::Function callback, std::string schemaName,
                   std::string tableName)
      : CallbackOnlyRequest(db, callback, "tarnwick.Database.TableInfo", false),
        schema(std::move(schemaName)),
        table(std::move(tableName)) {}

 protected:
  void execute() override {
    SqliteLock lock(db->handle());
    // Schema as a quoted identifier, table as a quoted string literal.
    char* sql = sqlite3_mprintf("PRAGMA \"%w\".table_info(%Q)", schema.c_str(), table.c_str());
    if (sql == nullptr) {
      status = SQLITE_NOMEM;
      message = "out of memory";
      return;
    }
    sqlite3_stmt* statement = nullptr;
    status = prepareAuthorized(db->handle(), sql, -1, &statement, nullptr);
    sqlite3_free(sql);
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle());
      return;
    }
    int step = SQLITE_ROW;
    while ((step = stepAuthorized(statement)) == SQLITE_ROW) {
      ColumnInfo column;
      column.cid = sqlite3_column_int(statement, 0);
      column.name = columnText(statement, 1);
      column.type = columnText(statement, 2);
      column.notNull = sqlite3_column_int(statement, 3) != 0;
      column.defaultValue = columnText(statement, 4);
      column.primaryKey = sqlite3_column_int(statement, 5);
      addMetadata(column);
      columns.push_back(std::move(column));
    }
    if (step != SQLITE_DONE) {
      status = step;
      message = sqlite3_errmsg(db->handle());
      columns.clear();
    }
    sqlite3_finalize(statement);
  }

  void settleResults(Napi::Env env, Outcome& outcome) override {
    Napi::Array result = Napi::Array::New(env, columns.size());
    for (size_t i = 0; i < columns.size(); i++) {
      const ColumnInfo& column = columns[i];
      Napi::Object object = Napi::Object::New(env);
      object.Set("cid", Napi::Number::New(env, column.cid));
      object.Set("name", Napi::String::New(env, column.name));
      object.Set("type", Napi::String::New(env, column.type));
      object.Set("notNull", Napi::Boolean::New(env, column.notNull));
      if (!column.defaultValue.empty()) {
        object.Set("defaultValue", Napi::String::New(env, column.defaultValue));
      }
      object.Set("primaryKey", Napi::Number::New(env, column.primaryKey));
      object.Set("collate", Napi::String::New(env, column.collate));
      object.Set("autoIncrement", Napi::Boolean::New(env, column.autoIncrement));
      result.Set(static_cast<uint32_t>(i), object);
    }
    outcome.add(result);
  }

 private:
  // The metadata knows the declared type, the collation and the primary-key and
  // autoincrement flags; views and columns it cannot resolve keep the pragma's values.
  void addMetadata(ColumnInfo& column) {
    const char* declaredType = nullptr;
    const char* collation = nullptr;
    int notNull = 0;
    int primaryKey = 0;
    int autoIncrement = 0;
    if (sqlite3_table_column_metadata(db->handle(), schema.c_str(), table.c_str(),
                                      column.name.c_str(), &declaredType, &collation, &notNull,
                                      &primaryKey, &autoIncrement) != SQLITE_OK) {
      return;
    }
    if (declaredType != nullptr) column.type = declaredType;
    if (collation != nullptr) column.collate = collation;
    column.notNull = notNull != 0;
    column.primaryKey = primaryKey;
    column.autoIncrement = autoIncrement != 0;
  }

  const std::string schema;
  const std::string table;
  std::vector<ColumnInfo> columns;
};

// Options whose arguments are not (int, int*): SQLite would read the integer passed
// here as a pointer.
bool takesIntegerAndResult(int32_t option) {
  return option != SQLITE_DBCONFIG_MAINDBNAME && option != SQLITE_DBCONFIG_LOOKASIDE;
}

class DbConfigRequest : public CallbackOnlyRequest {
 public:
  DbConfigRequest(Database* db, Napi::Function callback, int32_t which, int32_t newValue)
      : CallbackOnlyRequest(db, callback, "tarnwick.Database.DbConfig", true),
        option(which),
        value(newValue) {}

 protected:
  void execute() override {
    if (!takesIntegerAndResult(option)) {
      status = SQLITE_ERROR;
      message = "connection option " + std::to_string(option) + " does not take an integer value";
      return;
    }
    SqliteLock lock(db->handle());
    status = sqlite3_db_config(db->handle(), option, -1, &previous);
    // While a policy is installed the connection stays defensive (authorizer.cc);
    // the value asked for is the one it returns to when the policy goes.
    if (status == SQLITE_OK && value >= 0 && option == SQLITE_DBCONFIG_DEFENSIVE &&
        db->authorizer().policy != nullptr) {
      db->authorizer().defensiveBefore = value != 0;
      return;
    }
    if (status == SQLITE_OK && value >= 0) {
      int ignored = 0;
      status = sqlite3_db_config(db->handle(), option, value, &ignored);
    }
    // sqlite3_db_config sets no error text of its own; the only failure is an option
    // number SQLite does not know.
    if (status != SQLITE_OK) message = "unknown connection option " + std::to_string(option);
  }

  void settleResults(Napi::Env env, Outcome& outcome) override {
    outcome.add(Napi::Boolean::New(env, previous != 0));
  }

 private:
  const int32_t option;
  const int32_t value;  // negative: only read
  int previous = 0;
};

// What a read pool needs to know before it lets another connection answer for
// this one. Exclusive: it sees the state everything issued before it left.
class ConnectionStateRequest : public CallbackOnlyRequest {
 public:
  ConnectionStateRequest(Database* db, Napi::Function callback)
      : CallbackOnlyRequest(db, callback, "tarnwick.Database.ConnectionState", true) {}

 protected:
  void execute() override {
    SqliteLock lock(db->handle());
    inTransaction = sqlite3_get_autocommit(db->handle()) == 0;
    // Schemas 0 and 1 are main and temp; every further one is attached.
    for (int i = 2; sqlite3_db_name(db->handle(), i) != nullptr; i++) attached++;
    sqlite3_stmt* statement = nullptr;
    status = sqlite3_prepare_v2(db->handle(), "SELECT count(*) FROM temp.sqlite_schema", -1, &statement, nullptr);
    if (status == SQLITE_OK) {
      if (sqlite3_step(statement) == SQLITE_ROW) tempObjects = sqlite3_column_int64(statement, 0);
      status = sqlite3_finalize(statement);
    }
    if (status != SQLITE_OK) message = sqlite3_errmsg(db->handle());
  }

  void settleResults(Napi::Env env, Outcome& outcome) override {
    Napi::Object state = Napi::Object::New(env);
    state.Set("inTransaction", Napi::Boolean::New(env, inTransaction));
    state.Set("attached", Napi::Number::New(env, attached));
    state.Set("tempObjects", Napi::Number::New(env, static_cast<double>(tempObjects)));
    outcome.add(state);
  }

 private:
  // Worker step, then read on the JS thread by the completion.
  bool inTransaction = false;
  int32_t attached = 0;
  int64_t tempObjects = 0;
};

}  // namespace

Napi::Value Database::Checkpoint(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwArgumentNotString(env, 0);
  if (info.Length() < 2 || !info[1].IsNumber()) return throwArgumentNotInteger(env, 1);
  Napi::Function callback;
  if (!readOptionalCallback(info, 2, callback)) return env.Null();
  schedule(std::make_unique<CheckpointRequest>(this, callback,
                                               utf8UpToNul(info[0].As<Napi::String>()),
                                               info[1].As<Napi::Number>().Int32Value()));
  return info.This();
}

Napi::Value Database::WalInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwArgumentNotString(env, 0);
  Napi::Function callback;
  if (!readOptionalCallback(info, 1, callback)) return env.Null();
  schedule(std::make_unique<WalInfoRequest>(this, callback, utf8UpToNul(info[0].As<Napi::String>())));
  return info.This();
}

// Reads only fields of this thread (Statement::heldSince, set when an operation
// ended) and the statements' SQL text, which takes no lock: safe while workers run
// statements of the connection, and while one of them waits for this thread.
Napi::Array Database::heldStatements(Napi::Env env) {
  Napi::Array list = Napi::Array::New(env);
  uint64_t now = uv_hrtime();
  uint32_t n = 0;
  for (Statement* statement = statements; statement != nullptr; statement = statement->nextOfDatabase()) {
    if (statement->heldSince() == 0 || statement->handle() == nullptr) continue;
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("statement", statement->Value());
    const char* sql = sqlite3_sql(statement->handle());
    entry.Set("sql", Napi::String::New(env, sql != nullptr ? sql : ""));
    entry.Set("heldMs", Napi::Number::New(env, static_cast<double>(now - statement->heldSince()) / 1e6));
    // Tells one holding apart from a later one of the same statement.
    entry.Set("since", Napi::Number::New(env, static_cast<double>(statement->heldSince())));
    list.Set(n++, entry);
  }
  return list;
}

Napi::Value Database::HeldStatements(const Napi::CallbackInfo& info) { return heldStatements(info.Env()); }

Napi::Value Database::TableInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwArgumentNotString(env, 0);
  if (info.Length() < 2 || !info[1].IsString()) return throwArgumentNotString(env, 1);
  Napi::Function callback;
  if (!readOptionalCallback(info, 2, callback)) return env.Null();
  schedule(std::make_unique<TableInfoRequest>(this, callback,
                                              utf8UpToNul(info[0].As<Napi::String>()),
                                              utf8UpToNul(info[1].As<Napi::String>())));
  return info.This();
}

Napi::Value Database::DbConfig(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwArgumentNotInteger(env, 0);
  if (info.Length() < 2 || !info[1].IsNumber()) return throwArgumentNotInteger(env, 1);
  Napi::Function callback;
  if (!readOptionalCallback(info, 2, callback)) return env.Null();
  schedule(std::make_unique<DbConfigRequest>(this, callback,
                                             info[0].As<Napi::Number>().Int32Value(),
                                             info[1].As<Napi::Number>().Int32Value()));
  return info.This();
}

Napi::Value Database::ConnectionState(const Napi::CallbackInfo& info) {
  return scheduleCallbackRequest<ConnectionStateRequest>(this, info);
}

// _availableCpus(): the CPUs this process may use as the dispatcher counts them
// (core/cpu_budget.h: the affinity mask capped by a cgroup quota, which
// os.availableParallelism() does not see). The promise layer's read pool asks.
Napi::Value Database::AvailableCpus(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), availableCpus());
}

}  // namespace tarnwick
