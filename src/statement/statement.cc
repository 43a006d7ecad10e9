// The Statement class: construction and preparation (asynchronous through the
// connection's queue, or synchronous on an idle connection), the statement's own
// queue, bindings, bind/reset/finalize and the teardown when it is collected.
#include "statement/statement.h"

#include "callbacks/authorizer_scope.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "database/teardown.h"
#include "database/js_thread_operation.h"
#include "statement/parameter_binding.h"
#include "statement/statement_request.h"

namespace tarnwick {
namespace {

constexpr const char* kBusyMessage = "database is busy: sync methods require a fully idle database";

// Preparation: a connection operation (it goes through the connection's queue).
class PrepareRequest : public WorkRequest {
 public:
  PrepareRequest(Database* db, Napi::Function callback, Statement* owner, std::string text)
      : WorkRequest(db, callback, "tarnwick.Statement.Prepare"), statement(owner), sql(std::move(text)) {
    statement->Ref();
  }

  // A preparation the connection refused (closed, failed after a close or a failed
  // open, or written by a backup) fails like one SQLite refused: the statement is
  // finalized, and what waits on it, or comes later, gets the refusal.
  ~PrepareRequest() override {
    if (db->destroying) return;  // environment teardown: the statement may be gone
    if (refusedByQueue && !statement->finalized) statement->finalizeStatement(db->Env());
    statement->Unref();
  }

  void refused(int32_t code, const std::string& text) override {
    statement->status = code;
    statement->message = text;
    refusedByQueue = true;
  }

 protected:
  void execute() override {
    if (statement->connectionOrMisuse() == nullptr) return;
    SqliteLock lock(db->handle);
    statement->status = prepareAuthorized(db->handle, sql.data(), static_cast<int>(sql.size()),
                                          &statement->handle, nullptr);
    if (statement->status != SQLITE_OK) {
      statement->message = sqlite3_errmsg(db->handle);
      statement->handle = nullptr;
      return;
    }
    collectMetadata(statement->handle, statement->pendingMetadata);
  }

  void complete(Napi::Env env) override {
    Napi::Object self = statement->Value();
    if (statement->status != SQLITE_OK) {
      Napi::Value error = statement->statementError(env);
      // The callback hears first, then the queued operations; without a callback
      // the queued operations hear first, then the "error" listeners.
      if (!callback.IsEmpty()) {
        callJs(env, callback.Value(), self, {error});
      } else {
        statement->failQueued(env, error, false);
        emitEvent(env, self, "error", {error});
      }
      // Also when the callback or a listener threw: a statement that failed to
      // prepare must not keep its queue or its count on the connection.
      Napi::Value thrown = takePendingException(env);
      statement->failQueued(env, error, true);
      statement->finalizeStatement(env);
      if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
    } else {
      statement->metadata = std::move(statement->pendingMetadata);
      statement->metadataReady = true;
      statement->prepared = true;
      if (!callback.IsEmpty()) callJs(env, callback.Value(), self, {env.Null()});
    }
    statement->endStatementOp(env);
  }

 private:
  Statement* const statement;
  const std::string sql;
  bool refusedByQueue = false;  // JS thread
};

// A connection operation without a worker step that runs `body` once nothing else
// of the connection is in flight (used while a JavaScript callback may be mid-call
// on the connection, when taking the connection mutex here could deadlock).
class ExclusiveTask : public JsThreadOperation {
 public:
  using Body = void (*)(ExclusiveTask* task);
  ExclusiveTask(Database* db, Body taskBody, StatementRequest* finalizeRequest,
                sqlite3_stmt* statementHandle)
      : JsThreadOperation(db),
        body(taskBody),
        request(finalizeRequest),
        handle(statementHandle) {
    usesConnection = false;  // finalizing leaves the database alone
  }
  ~ExclusiveTask() override { delete request; }

  const Body body;
  StatementRequest* request;  // owned; the finalize request, or null
  sqlite3_stmt* handle;       // the SQLite statement to finalize, or null

 protected:
  void run(Napi::Env) override { body(this); }
};

void finalizeHandleNow(Database* db, sqlite3_stmt* handle) {
  if (db != nullptr) db->syncDepth++;
  sqlite3_finalize(handle);
  if (db != nullptr) db->syncDepth--;
}

// Finalizes `handle` now or, while a JavaScript callback may be mid-call on the
// connection, in an exclusive task once nothing of the connection is in flight.
void finalizeHandleWhenSafe(Database* db, sqlite3_stmt* handle) {
  if (db != nullptr && !db->destroying && db->midCallPossible()) {
    auto run = [](ExclusiveTask* task) { finalizeHandleNow(task->db, task->handle); };
    db->schedule(JsThreadOperation::start, new ExclusiveTask(db, run, nullptr, handle), true);
  } else {
    finalizeHandleNow(db, handle);
  }
}

// The finalize body: finalize, then call back with no arguments.
void finalizeBody(StatementRequest* request) {
  Statement* statement = request->statement;
  Napi::Env env = statement->Env();
  Napi::HandleScope scope(env);
  statement->finalizeStatement(env);
  request->callBack(env, {});
  delete request;
}

void startFinalize(StatementRequest* request) {
  Statement* statement = request->statement;
  Database* db = statement->db;
  if (db != nullptr && db->midCallPossible()) {
    statement->locked = true;  // nothing queued behind overtakes the finalize
    auto run = [](ExclusiveTask* task) {
      StatementRequest* finalize = task->request;
      task->request = nullptr;
      finalizeBody(finalize);
    };
    db->schedule(JsThreadOperation::start, new ExclusiveTask(db, run, request, nullptr), true);
    return;
  }
  finalizeBody(request);
}

class BindRequest : public StatementRequest {
 public:
  BindRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Bind") {}

 protected:
  void execute() override {
    sqlite3* connection = statement->connectionOrMisuse();
    if (connection == nullptr) return;
    SqliteLock lock(connection);
    bound = statement->applyBindings(parameters, argsGiven);
  }

  void deliver(Napi::Env env) override {
    if (!bound) {
      statement->reportStatementError(env, *this);
    } else {
      callBack(env, {env.Null()});
    }
  }

 private:
  bool bound = false;
};

class ResetRequest : public StatementRequest {
 public:
  ResetRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Reset") {}

 protected:
  // Bindings stay; the answer of sqlite3_reset (the last step's error) is not news.
  void execute() override {
    sqlite3_reset(statement->handle);
    statement->status = SQLITE_OK;
  }
  void deliver(Napi::Env env) override { callBack(env, {env.Null()}); }
};

void startBind(StatementRequest* request) { startStatementOp(request); }

}  // namespace

// ---- StatementRequest ----

StatementRequest::StatementRequest(Statement* owner, Napi::Function fn, const char* name)
    : statement(owner), resourceName(name), rowMode(owner->asyncRowMode),
      resetAfterStep(owner->resetAfterStep) {
  if (!fn.IsEmpty()) callback = Napi::Persistent(fn);
  statement->Ref();
}

StatementRequest::~StatementRequest() {
  if (!statement->destroying) statement->Unref();
}

bool StatementRequest::takeError(Napi::Env env, Napi::Value error) {
  if (callback.IsEmpty()) return false;
  callJs(env, callback.Value(), statement->Value(), {error});
  return true;
}

void StatementRequest::callBack(Napi::Env env, const std::vector<napi_value>& args) {
  if (!callback.IsEmpty()) callJs(env, callback.Value(), statement->Value(), args);
}

void StatementRequest::complete(Napi::Env env) {
  deliver(env);
  statement->endStatementOp(env);
}

void startStatementOp(StatementRequest* request) {
  Statement* statement = request->statement;
  statement->locked = true;
  statement->db->beginOperation();
  request->queueWork(statement->Env(), request->resourceName);
}

bool readCallArguments(const Napi::CallbackInfo& info, size_t first, size_t count,
                       CallArguments& out) {
  size_t end = count;
  if (end > first && info[end - 1].IsFunction()) {
    out.callback = info[end - 1].As<Napi::Function>();
    end--;
  }
  out.argsGiven = end > first;
  if (!out.argsGiven) return true;
  if (collectParameters(info, first, end, out.parameters)) return true;
  if (!info.Env().IsExceptionPending()) throwTypeError(info.Env(), "Data type is not supported");
  return false;
}

// ---- Construction and preparation ----

Statement::Statement(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Statement>(info) {
  Napi::Env env = info.Env();
  Napi::Object self = info.This().As<Napi::Object>();
  tagObject(env, self, kClassId);
  Database* database = info.Length() >= 1 ? unwrapTagged<Database>(env, info[0]) : nullptr;
  if (database == nullptr) {
    throwTypeError(env, "Database object expected");
    return;
  }
  if (info.Length() < 2 || !info[1].IsString()) {
    throwTypeError(env, "SQL query expected");
    return;
  }
  Napi::Function callback;
  if (!readConstructorCallback(info, 2, callback)) return;
  db = database;
  db->Ref();
  linkIntoDatabase();
  self.DefineProperty(Napi::PropertyDescriptor::Value("sql", info[1], napi_default));
  std::string sql = utf8UpToNul(info[1].As<Napi::String>());

  if (info.Length() > 3 && info[3].IsBoolean() && info[3].As<Napi::Boolean>().Value()) {
    prepareSync(env, sql);
    return;
  }
  db->schedule(startWorkRequest, new PrepareRequest(db, callback, this, std::move(sql)), false);
}

void Statement::prepareSync(Napi::Env env, const std::string& sql) {
  if (db->openState != OpenState::Open || db->pending != 0 || !db->queue.empty()) {
    throwError(env, kBusyMessage);
    return;
  }
  if (db->writtenByBackup()) {
    throwError(env, Database::kWrittenByBackupText);
    return;
  }
  if (db->progressRegistration != nullptr) {
    throwError(env,
               "sync methods cannot be used while a JavaScript progress callback is registered "
               "on this connection: the callback would have to run JS on the thread that is "
               "blocked inside SQLite (a deadlock). Use the asynchronous API, or a cancellation "
               "token instead");
    return;
  }
  {
    SqliteLock lock(db->handle);
    db->syncDepth++;
    status = prepareAuthorized(db->handle, sql.data(), static_cast<int>(sql.size()), &handle,
                               nullptr);
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle);
      handle = nullptr;
    } else {
      collectMetadata(handle, metadata);
      metadataReady = true;
    }
    db->syncDepth--;
  }
  if (status != SQLITE_OK) {
    napi_throw(env, statementError(env));
    return;
  }
  locked = false;
  prepared = true;
}

void Statement::linkIntoDatabase() {
  nextOfDb = db->statements;
  if (nextOfDb != nullptr) nextOfDb->previousOfDb = this;
  db->statements = this;
}

void Statement::unlinkFromDatabase() {
  if (db == nullptr) return;
  if (previousOfDb != nullptr) {
    previousOfDb->nextOfDb = nextOfDb;
  } else if (db->statements == this) {
    db->statements = nextOfDb;
  }
  if (nextOfDb != nullptr) nextOfDb->previousOfDb = previousOfDb;
  previousOfDb = nextOfDb = nullptr;
}

void detachStatements(Database& database) {
  Statement* statement = database.statements;
  while (statement != nullptr) {
    Statement* next = statement->nextOfDb;
    statement->db = nullptr;
    statement->previousOfDb = statement->nextOfDb = nullptr;
    statement = next;
  }
  database.statements = nullptr;
}

Statement::~Statement() {
  destroying = true;
  rows.release();
  // Queued requests hold counts on this object, so there are none unless the
  // environment is being torn down; they are dropped without calling anything.
  for (QueuedOp& op : statementQueue) delete op.request;
  statementQueue.clear();
  if (!finalized) {
    finalized = true;
    if (handle != nullptr) {
      finalizeHandleWhenSafe(db, handle);
      handle = nullptr;
    }
    retainedValues.clear();
    giveBackDatabase();
  }
  unlinkFromDatabase();
}

void Statement::giveBackDatabase() {
  if (db != nullptr && !db->destroying) db->Unref();
}

// ---- The statement queue ----

void Statement::scheduleOnStatement(StatementStart start, StatementRequest* request) {
  if (finalized) {
    statementQueue.push_back({start, request});
    finalizedDrain(Env());
    return;
  }
  if (!prepared || locked) {
    statementQueue.push_back({start, request});
    return;
  }
  startOrRefuse(Env(), start, request);
}

bool Statement::startOrRefuse(Napi::Env env, StatementStart start, StatementRequest* request) {
  if (start != startFinalize && db != nullptr && db->writtenByBackup()) {
    Napi::HandleScope scope(env);
    Napi::Value error = makeResultError(env, SQLITE_MISUSE, Database::kWrittenByBackupText).Value();
    if (!request->takeError(env, error)) emitEvent(env, Value(), "error", {error});
    delete request;
    return false;
  }
  start(request);
  return true;
}

void Statement::runQueue(Napi::Env env) {
  if (finalized) {
    finalizedDrain(env);
    return;
  }
  // A refused call's callback may throw: the calls behind it still run, and the first
  // exception is thrown again at the end.
  Napi::Value thrown;
  while (prepared && !locked && !statementQueue.empty()) {
    QueuedOp op = statementQueue.front();
    statementQueue.pop_front();
    if (!startOrRefuse(env, op.start, op.request)) {
      Napi::Value exception = takePendingException(env);
      if (thrown.IsEmpty()) thrown = exception;
    }
  }
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

void Statement::endStatementOp(Napi::Env env) {
  locked = false;
  if (db != nullptr) db->endOperation(false);
  // Start steps make Node-API calls: keep a callback's exception out of their way.
  Napi::Value thrown = takePendingException(env);
  runQueue(env);
  if (db != nullptr) db->processQueue();
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

void Statement::finalizedDrain(Napi::Env env) {
  if (statementQueue.empty()) return;
  if (envShuttingDown(env, true)) {
    for (QueuedOp& op : statementQueue) delete op.request;
    statementQueue.clear();
    return;
  }
  Napi::HandleScope scope(env);
  // A statement that never prepared answers with the reason it did not.
  Napi::Value error =
      prepared || status == SQLITE_OK
          ? makeResultError(env, SQLITE_MISUSE, "Statement is already finalized").Value()
          : makeResultError(env, status, message).Value();
  failQueued(env, error, true);
}

void Statement::failQueued(Napi::Env env, Napi::Value error, bool emit) {
  Napi::HandleScope scope(env);
  bool unanswered = false;
  Napi::Value thrown;
  while (!statementQueue.empty()) {
    QueuedOp op = statementQueue.front();
    statementQueue.pop_front();
    if (!prepared && op.start == startFinalize) {
      // Finalizing a statement that never prepared has nothing left to fail.
      op.request->callBack(env, {});
    } else if (!op.request->takeError(env, error)) {
      unanswered = true;
    }
    // A throwing callback does not keep the others from their error; the first
    // exception is thrown again afterwards.
    Napi::Value exception = takePendingException(env);
    if (thrown.IsEmpty()) thrown = exception;
    delete op.request;
  }
  if (unanswered && emit) emitEvent(env, Value(), "error", {error});
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

void Statement::finalizeStatement(Napi::Env env) {
  if (finalized) return;
  finalized = true;
  finalizedDrain(env);
  if (handle != nullptr) {
    finalizeHandleWhenSafe(db, handle);
    handle = nullptr;
  }
  retainedValues.release();
  rows.release();
  giveBackDatabase();
}

Napi::Value Statement::statementError(Napi::Env env) {
  Napi::Value error = makeResultError(env, status, message).Value();
  if (db != nullptr) db->attachPendingCause(env, error);
  return error;
}

void Statement::reportStatementError(Napi::Env env, StatementRequest& request) {
  Napi::Value error = statementError(env);
  if (!request.callback.IsEmpty()) {
    callJs(env, request.callback.Value(), Value(), {error});
  } else {
    emitEvent(env, Value(), "error", {error});
  }
}

sqlite3* Statement::connectionOrMisuse() {
  sqlite3* connection = db->handle;
  if (connection == nullptr) setMisuse("Database handle is closed");
  return connection;
}

void Statement::setMisuse(const char* text) {
  status = SQLITE_MISUSE;
  message = text;
}

int32_t Statement::step() {
  if (handle == nullptr) {
    setMisuse(sqlite3_errstr(SQLITE_MISUSE));
    return status;
  }
  status = stepAuthorized(handle);
  if (status != SQLITE_ROW && status != SQLITE_DONE) {
    message = sqlite3_errmsg(sqlite3_db_handle(handle));
    // A statement that failed with SQLITE_BUSY (or SQLITE_LOCKED) stays active,
    // holding its transaction and keeping COMMIT from running; a reset ends it.
    sqlite3_reset(handle);
  }
  return status;
}

// ---- Bindings (worker thread, connection mutex held) ----

bool Statement::applyBindings(ParameterPack& parameters, bool argsGiven) {
  if (!argsGiven && parameters.empty()) return true;
  if (handle != nullptr) {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
  }
  // The values bound so far are freed when this returns, whatever the outcome.
  ParameterPack previous = std::move(retainedValues);
  retainedValues.clear();

  int expected = handle != nullptr ? sqlite3_bind_parameter_count(handle) : 0;
  uint32_t count = static_cast<uint32_t>(parameters.size());
  bool allUndefined = true;
  for (uint32_t i = 0; i < count && allUndefined; i++) allUndefined = parameters.entry(i).fromUndefined;
  switch (fitParameters(expected, count, allUndefined)) {
    case ParameterFit::Nothing:
      status = SQLITE_OK;  // the statement was reset: it is no longer done
      return true;
    case ParameterFit::Mismatch:
      status = SQLITE_RANGE;
      message = parameterCountMessage(count, expected);
      return false;
    case ParameterFit::Bind:
      break;
  }
  // The pack moves into the statement before binding: the bytes SQLite is told not
  // to copy then stay where they are while bound.
  retainedValues = std::move(parameters);
  parameters.clear();
  static const std::string kNoName;
  for (uint32_t i = 0; i < count; i++) {
    ParameterPack::Entry value = retainedValues.entry(i);
    std::string name = value.nameLength > 0 ? retainedValues.name(value) : std::string();
    int index = parameterIndex(handle, value.position, value.position != 0 ? kNoName : name);
    if (index == 0) {
      sqlite3_clear_bindings(handle);
      status = SQLITE_RANGE;
      message = unknownParameterMessage(name);
      retainedValues.clear();
      return false;
    }
    int code = SQLITE_OK;
    switch (value.kind) {
      case SqlKind::Integer:
        code = sqlite3_bind_int64(handle, index, value.integer);
        break;
      case SqlKind::Float:
        code = sqlite3_bind_double(handle, index, value.real);
        break;
      case SqlKind::Text:
        code = sqlite3_bind_text64(handle, index, retainedValues.at(value.offset), value.length,
                                   SQLITE_STATIC, SQLITE_UTF8);
        break;
      case SqlKind::Blob:
        // A zero-length blob, not NULL: SQLite binds NULL for a null pointer.
        code = value.length == 0
                   ? sqlite3_bind_zeroblob(handle, index, 0)
                   : sqlite3_bind_blob64(handle, index, retainedValues.at(value.offset),
                                         value.length, SQLITE_STATIC);
        break;
      default:
        code = sqlite3_bind_null(handle, index);
        break;
    }
    if (code != SQLITE_OK) {
      sqlite3_clear_bindings(handle);
      status = code;
      message = sqlite3_errmsg(sqlite3_db_handle(handle));
      retainedValues.clear();
      return false;
    }
  }
  status = SQLITE_OK;
  return true;
}

// ---- bind / reset / finalize ----

Napi::Value Statement::Bind(const Napi::CallbackInfo& info) {
  CallArguments arguments;
  if (!readCallArguments(info, 0, info.Length(), arguments)) return info.Env().Null();
  scheduleOnStatement(startBind, makeRequest<BindRequest>(this, arguments));
  return info.This();
}

Napi::Value Statement::Reset(const Napi::CallbackInfo& info) {
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return info.Env().Null();
  scheduleOnStatement(startStatementOp, new ResetRequest(this, callback));
  return info.This();
}

Napi::Value Statement::Finalize(const Napi::CallbackInfo& info) {
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return info.Env().Null();
  // Read before scheduling: finalizing gives back the count on the Database.
  Napi::Value database = db != nullptr ? db->Value() : info.Env().Undefined();
  scheduleOnStatement(startFinalize, new StatementRequest(this, callback, nullptr));
  return database;
}

// ---- Class ----

// _setRowMode('object' | 'array', resetAfterStep?): the row shape of the
// asynchronous calls issued from now on, and whether get and run then reset the
// statement after their step, so that it holds no read or write transaction open
// between calls. The methods' own signatures cannot carry these: a trailing object
// is a parameter object there.
Napi::Value Statement::SetRowMode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() >= 2 && !info[1].IsUndefined() && !info[1].IsBoolean()) {
    return throwTypeError(env, "resetAfterStep must be a boolean");
  }
  bool isMode = info.Length() >= 1 && info[0].IsString();
  std::string mode = isMode ? info[0].As<Napi::String>().Utf8Value() : std::string();
  if (mode == "array") {
    asyncRowMode = RowMode::Array;
  } else if (mode == "object") {
    asyncRowMode = RowMode::Object;
  } else {
    return throwTypeError(env, "rowMode must be 'object' or 'array'");
  }
  resetAfterStep = info.Length() >= 2 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
  return info.This();
}

Napi::Function Statement::defineClass(Napi::Env env) {
  using S = Statement;
  return DefineClass(env, "Statement",
                     {
                         method<S, &S::Bind>("bind"),
                         method<S, &S::Get>("get"),
                         method<S, &S::Run>("run"),
                         method<S, &S::All>("all"),
                         method<S, &S::Each>("each"),
                         method<S, &S::Reset>("reset"),
                         method<S, &S::Fetch>("fetch"),
                         method<S, &S::Finalize>("finalize"),
                         method<S, &S::GetSync>("getSync"),
                         method<S, &S::RunSync>("runSync"),
                         method<S, &S::AllSync>("allSync"),
                         getter<S, &S::GetLastID>("lastID", napi_configurable),
                         getter<S, &S::GetLastIDBigInt>("lastIDBigInt", napi_configurable),
                         getter<S, &S::GetChanges>("changes", napi_configurable),
                         getter<S, &S::GetFinalized>("finalized"),
                         getter<S, &S::GetReadonly>("readonly"),
                         getter<S, &S::GetParameterCount>("parameterCount"),
                         getter<S, &S::GetParameterNames>("parameterNames"),
                         getter<S, &S::GetColumns>("columns"),
                         method<S, &S::Status>("status"),
                         method<S, &S::SetRowMode>("_setRowMode"),
                     });
}

Napi::Function defineStatementClass(Napi::Env env) { return Statement::defineClass(env); }

}  // namespace tarnwick
