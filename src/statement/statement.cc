// The Statement class: construction and preparation (asynchronous through the
// connection's queue, or synchronous on an idle connection), the statement's own
// queue, bindings, bind/reset/finalize and the teardown when it is collected.
#include "statement/statement.h"

#include <algorithm>

#include "callbacks/authorizer_scope.h"
#include "callbacks/progress.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "core/wrapped_class.h"
#include "database/busy_wait.h"
#include "database/deferred_checkpoint.h"
#include "database/teardown.h"
#include "database/operations/dispatch.h"
#include "database/operations/handle_release.h"
#include "database/operations/work_request.h"
#include "statement/parameter_binding.h"
#include "statement/snapshot_hold.h"
#include "statement/statement_request.h"

namespace tarnwick {
namespace {

constexpr const char* kBusyMessage = "database is busy: sync methods require a fully idle database";

// Preparation: a connection operation (it goes through the connection's queue) whose
// callback belongs to the statement; after delivering, the statement's queue goes on.
class PrepareRequest : public WorkRequest {
 public:
  PrepareRequest(Database* db, Napi::Function callback, Statement* owner, std::string text)
      : WorkRequest(db, callback, "tarnwick.Statement.Prepare", false),
        statement(owner),
        sql(std::move(text)) {
    statement->Ref();
    // It holds the connection's mutex throughout, like a statement's get, run or
    // all, and keeps its place among them: a runner of its own could take the mutex
    // before a call issued earlier (the CREATE TABLE its SQL names) has run.
    holdsMutexThroughout();
  }

  // A preparation the connection refused (closed, failed after a close or a failed
  // open, or written by a backup) fails like one SQLite refused: the statement is
  // finalized, and what waits on it, or comes later, gets the refusal.
  ~PrepareRequest() override {
    if (db->isDestroying()) return;  // environment teardown: the statement may be gone
    if (refusedByQueue && !statement->isFinalized()) statement->finalizeStatement(db->Env());
    statement->Unref();
  }

  void refused(int32_t code, const std::string& text) override {
    WorkRequest::refused(code, text);
    statement->fail(code, text);
    refusedByQueue = true;
  }

 protected:
  void execute() override { statement->prepareOnWorker(sql); }

  Napi::Object target() override { return statement->Value(); }
  // The count in `pending` ends with the statement's operation, after delivery.
  void leave() override {}
  void moveOwnerOn(Napi::Env env) override { statement->endStatementOp(env); }

  void settle(Napi::Env env, Outcome& outcome) override { outcome.error = statement->publishPrepared(env); }

  // On failure the callback hears first, then the queued operations; without a
  // callback the queued operations hear first, then the "error" listeners. Also
  // when the callback or a listener threw, a statement that failed to prepare does
  // not keep its queue.
  void deliver(Napi::Env env, Outcome& outcome) override {
    if (outcome.error.IsEmpty()) {
      WorkRequest::deliver(env, outcome);
      return;
    }
    ExceptionKeeper keeper(env);
    if (callback.IsEmpty()) statement->failQueued(env, outcome.error, false);
    keeper.collect();
    WorkRequest::deliver(env, outcome);
    keeper.collect();
    statement->failQueued(env, outcome.error, true);
    keeper.collect();
    statement->finalizeStatement(env);
  }

 private:
  Statement* const statement;
  const std::string sql;
  bool refusedByQueue = false;  // JS thread
};

void finalizeHandleNow(Database* db, sqlite3_stmt* handle) {
  if (db != nullptr) db->enterSyncCall();
  sqlite3_finalize(handle);
  if (db != nullptr) db->leaveSyncCall();
}

// Finalizes `handle` now or, while a worker of the connection may hold its mutex
// waiting (for a JavaScript callback mid-call, or in the busy handler), once nothing
// of the connection is in flight (database/operations/handle_release.h).
void finalizeHandleWhenSafe(Database* db, sqlite3_stmt* handle) {
  releaseWhenSafe(db, [db, handle] { finalizeHandleNow(db, handle); });
}

// finalize(): no worker step. It finalizes on the JavaScript thread and calls back
// with no arguments, at once or, while a JavaScript callback may be mid-call on the
// connection, once nothing of the connection is in flight (resumeWhenIdle).
class FinalizeRequest : public StatementRequest {
 public:
  FinalizeRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, nullptr) {}

  bool usesConnection() const override { return false; }

  // Finalizing a statement that never prepared has nothing left to fail: it succeeds.
  // Nor one whose connection closed while the finalize waited behind the close (the
  // close succeeded, so the statement held no SQLite statement): it is finalized.
  bool takeError(Napi::Env env, Napi::Object self, Napi::Value error) override {
    Database* db = statement->database();
    bool closed = db != nullptr && !db->isOpenOrOpening() && !db->isClosing();
    if (statement->isPrepared() && !closed) return StatementRequest::takeError(env, self, error);
    if (closed) statement->finalizeStatement(env);
    if (!callback.IsEmpty()) callJs(env, callback.take(env, callbackShare()), self, {});
    return true;
  }

  // Finalizes, then calls back (AsyncOperation::complete).
  void finalizeNow() {
    Napi::Env env = statement->Env();
    Napi::HandleScope scope(env);
    complete(env);
  }

  // Resumed by a release: the release moves the connection's queue on once it ended.
  // Dispatching from inside it would start work (a close) whose lock the release's
  // end then clears, letting other work run beside that close.
  bool resumed = false;

 protected:
  void startStep(OwnedOperation self) override {
    Database* db = statement->database();
    if (db != nullptr && db->midCallPossible()) {
      statement->locked = true;  // nothing queued behind overtakes the finalize
      resumeWhenIdle(db, std::move(self), [](OwnedOperation finalize) {
        auto* request = static_cast<FinalizeRequest*>(finalize.get());
        request->resumed = true;
        request->finalizeNow();
      });
      return;
    }
    finalizeNow();
  }
  // Finalizing never fails; the callback gets no arguments.
  void settle(Napi::Env env, Outcome& outcome) override {
    statement->finalizeStatement(env);
    outcome.noArguments = true;
  }
  // Not counted in `pending`, and the finalized statement has no queue left to run.
  void moveOwnerOn(Napi::Env) override {}
  void moveConnectionOn(Napi::Env env) override {
    if (!resumed) StatementRequest::moveConnectionOn(env);
  }
};

// _then(callback): no worker step; when its turn comes (the statement prepared and
// idle, everything issued before it started) callback runs on the JavaScript thread,
// and the one call it makes on this statement starts at once, in this call's place
// (the promise layer maps named parameters once the statement's names are known).
class ThenRequest : public StatementRequest {
 public:
  ThenRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, nullptr) {}

  bool usesConnection() const override { return false; }

 protected:
  void startStep(OwnedOperation self) override {
    Database* db = statement->database();
    Napi::Env env = statement->Env();
    Napi::HandleScope scope(env);
    Napi::Function fn = callback.take(env, callbackShare());
    Napi::Object target = statement->Value();
    bool previous = db != nullptr && db->startInline(true);
    if (db != nullptr) db->inheritTicket(db->ticketStarting());
    if (!fn.IsEmpty()) callJs(env, fn, target, {});
    if (db != nullptr) {
      db->inheritTicket(0);
      db->startInline(previous);
    }
    self.reset();
  }
};

class BindRequest : public StatementRequest {
 public:
  BindRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Bind") {}

 protected:
  void execute() override {
    bindAndRun(false, [this](sqlite3*) { bound = true; });
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    if (!bound) outcome.error = buildError(env);
  }

 private:
  bool bound = false;
};

class ResetRequest : public StatementRequest {
 public:
  ResetRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Reset") {}

 protected:
  // On an ordered connection with nothing in flight (the promise layer leaving a
  // loop) a read-only statement is reset here, at once, and answered: a
  // synchronous call right after finds the connection idle. A writing statement's
  // reset may commit and wait for a lock: that stays on a worker.
  void startStep(OwnedOperation self) override {
    Database* db = statement->database();
    if (db != nullptr && db->ordered() && !db->hasPending() && statement->handle() != nullptr &&
        sqlite3_stmt_readonly(statement->handle()) != 0) {
      SqliteLock lock(nullptr);
      if (lockFromJsThread(*db, lock)) {
        statement->locked = true;
        db->beginOperation();
        execute();
        lock.release();
        Napi::Env env = statement->Env();
        Napi::HandleScope scope(env);
        complete(env);
        return;
      }
    }
    StatementRequest::startStep(std::move(self));
  }
  // Bindings stay; the answer of sqlite3_reset (the last step's error) is not news.
  void execute() override {
    sqlite3_reset(statement->handle());
    statement->clearStepResult();
  }
  void settle(Napi::Env, Outcome&) override {}
};

}  // namespace

// ---- StatementRequest ----

void StatementRequest::startStep(OwnedOperation self) {
  statement->beginSerialOp();
  ticket = statement->database()->ticketStarting();
  // The calls waiting behind this one run in the same work item, while they are
  // gets, runs and alls that may start now (at most kBatchLimit of them).
  // Followers a batch cannot run within its budget are put back, so a batch takes
  // about what the last one managed (and room to grow).
  constexpr size_t kBatchLimit = 4096;
  static_assert(kBatchLimit <= BatchOperation::kMaxFollowersRun, "a batch runs all it takes");
  if (batchable()) {
    size_t limit = std::min(kBatchLimit, statement->hints().batchRan + statement->hints().batchRan / 2 + 16);
    // Where a batch runs on the JavaScript thread, it takes what fits its budget
    // there; the calls left wait for the next batch.
    uint64_t cost = inlineCostNs();
    if (cost != 0) limit = std::min(limit, inlineBatchRoom(cost) - 1);
    size_t taken = 0;
    while (taken < limit && !statement->queue.empty()) {
      if (!BatchOperation::mayFollow(*statement->queue.front().operation)) break;
      statement->database()->beginOperation();
      addFollower(statement->queue.pop());
      taken++;
    }
    // In ordered mode the calls behind it wait in the connection's queue.
    Database* db = statement->database();
    while (db->ordered() && taken < limit && statement->queue.empty()) {
      uint64_t followerTicket = 0;
      OwnedOperation next = db->takeFollower(statement, followerTicket);
      if (next == nullptr) break;
      db->beginOperation();
      // A call the statement queued is one of its requests.
      static_cast<StatementRequest*>(next.get())->ticket = followerTicket;
      addFollower(std::move(next));
      taken++;
    }
  }
  queueWork(std::move(self));
}

uint64_t StatementRequest::inlineCostNs() const {
  Database* db = statement->database();
  if (!batchable() || db == nullptr || statement->handle() == nullptr || statement->hints().recentRunNs == 0) return 0;
  if (db->callsJavaScript() || db->inSyncCall()) return 0;
  if (db->busy().metBusy.load(std::memory_order_relaxed)) return 0;
  // A write only when a stop can undo it unseen: it changes rows and nothing else
  // (no schema, no setting), and no hook or session hears of the undone run.
  if (!sqlite3_stmt_readonly(statement->handle()) &&
      (!statement->changesRowsOnly() || db->reportsStatements() || checkpointDue(*db))) {
    return 0;
  }
  return statement->hints().recentRunNs;
}

bool StatementRequest::restartable() const {
  if (!batchable()) return false;
  sqlite3_stmt* handle = statement->handle();
  if (handle == nullptr || sqlite3_stmt_readonly(handle) != 0) return true;
  // Outside an explicit transaction, with no write of another statement open (a
  // RETURNING statement not yet reset), a write stopped by the bound rolls back its
  // own implicit transaction and nothing else: it has then committed nothing and
  // runs again from the start. Inside a transaction SQLite would roll back the whole
  // transaction.
  sqlite3* connection = sqlite3_db_handle(handle);
  return sqlite3_get_autocommit(connection) != 0 && sqlite3_txn_state(connection, nullptr) != SQLITE_TXN_WRITE;
}

bool StatementRequest::beginMembers() {
  Database* db = statement->database();
  sqlite3_stmt* handle = statement->handle();
  if (db == nullptr || handle == nullptr || sqlite3_stmt_readonly(handle) == 0 || statement->controlsTransaction()) {
    return false;
  }
  return beginSnapshotHold(*db);
}

void StatementRequest::afterMember() { checkSnapshotHold(*statement->database()); }

void StatementRequest::endMembers() { endSnapshotHold(*statement->database()); }

void StatementRequest::boundSteps(uint64_t deadlineNs) {
  Database* db = statement->database();
  if (db == nullptr) return;
  beginBoundedSteps(*db, deadlineNs);
  if (statement->handle() != nullptr && sqlite3_stmt_readonly(statement->handle()) == 0) deferCheckpoints(*db);
}

void StatementRequest::unboundSteps() {
  Database* db = statement->database();
  if (db == nullptr) return;
  endBoundedSteps(*db);
  restoreCheckpoints(*db);
}

void StatementRequest::ranFor(uint64_t ns) {
  if (!batchable()) return;
  statement->hints().recentRunNs = ns > 0 ? ns : 1;
  // A write run on the pool: its commit made the checkpoint one here left to it.
  Database* db = statement->database();
  if (db != nullptr && !db->boundedSteps().active.load(std::memory_order_relaxed) && statement->handle() != nullptr &&
      sqlite3_stmt_readonly(statement->handle()) == 0) {
    checkpointTaken(*db);
  }
}

bool StatementRequest::stoppedByBound() {
  Database* db = statement->database();
  if (db == nullptr || !takeBoundedStop(*db)) return false;
  // A handler gave up but SQLite went on: what the step answered stands.
  if (statement->status() == SQLITE_ROW || statement->status() == SQLITE_DONE) return false;
  // An undone insert leaves no rowid behind.
  if (statement->handle() != nullptr && sqlite3_stmt_readonly(statement->handle()) == 0) {
    sqlite3_set_last_insert_rowid(db->handle(), db->boundedSteps().rowIdBefore);
  }
  // step() reset the statement after the stop. The values this call bound stay
  // bound (in the statement's pack), so it runs again as a call without parameters.
  parameters.clear();
  argsGiven = false;
  statement->forgetStepResult();
  return true;
}

bool StatementRequest::runsWhole() const {
  // In ordered mode the connection's queue starts the next call, of any statement,
  // as soon as this batch has started.
  return statement->database() != nullptr && statement->database()->ordered();
}

void StatementRequest::requeueUnrun(std::vector<OwnedOperation>& unrun, size_t ran) {
  statement->hints().batchRan = ran;
  for (size_t i = unrun.size(); i-- > 0;) {
    if (statement->database() != nullptr) statement->database()->endOperation(false);
    statement->queue.pushFront(std::move(unrun[i]));
  }
}

bool StatementRequest::mayHandOn() const {
  // The members' outcomes are their own now; what waits next may run while they
  // complete, unless it is a call that changes what their completions read
  // (finalize, bind, reset, each, fetch), which waits for the last of them.
  if (statement->queue.empty()) return true;
  const BatchOperation* next = BatchOperation::of(statement->queue.front().operation.get());
  return next != nullptr && next->batchable();
}

void StatementRequest::handOn() {
  statement->locked = false;
  statement->runSerialQueue();
}

void StatementRequest::settle(Napi::Env env, Outcome& outcome) {
  int32_t result = stepResult();
  if (result != SQLITE_ROW && result != SQLITE_DONE) outcome.error = buildError(env);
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

Statement::Statement(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Statement>(info), SerialOperations(info.Env(), true) {
  if (refuseCallWithoutNew<Statement>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<Statement>::IsEmpty()) return;
  Napi::Env env = info.Env();
  Napi::Object self = info.This().As<Napi::Object>();
  tagObject(env, self, kClassId);
  Database* database = unwrapArgument<Database>(info, 0, "Database object expected");
  if (database == nullptr) return;
  if (!checkArguments(info, {{1, ArgumentType::String, "SQL query expected"}})) return;
  Napi::Function callback;
  if (!readConstructorCallback(info, 2, callback)) return;
  keepOwnerReachable(env, self, info[0]);
  if (env.IsExceptionPending()) return;
  db = database;
  db->addStatement(this);
  self.DefineProperty(Napi::PropertyDescriptor::Value("sql", info[1], napi_default));
  std::string sql = utf8UpToNul(info[1].As<Napi::String>());

  metadata.singleStatement = info.Length() > 4 && info[4].IsBoolean() && info[4].As<Napi::Boolean>().Value();
  if (info.Length() > 3 && info[3].IsBoolean() && info[3].As<Napi::Boolean>().Value()) {
    prepareSync(env, sql);
    return;
  }
  db->schedule(std::make_unique<PrepareRequest>(db, callback, this, std::move(sql)));
}

void Statement::prepareSync(Napi::Env env, const std::string& sql) {
  if (!db->idle()) {
    throwError(env, kBusyMessage);
    return;
  }
  if (const char* refused = refusal(true)) {
    throwError(env, refused);
    return;
  }
  if (db->progress().registration != nullptr) {
    throwError(env,
               "sync methods cannot be used while a JavaScript progress callback is registered "
               "on this connection: the callback would have to run JS on the thread that is "
               "blocked inside SQLite (a deadlock). Use the asynchronous API, or a cancellation "
               "token instead");
    return;
  }
  {
    SqliteLock lock(db->handle());
    db->enterSyncCall();
    metadata.ready = prepareLocked(db->handle(), sql, metadata.current);
    db->leaveSyncCall();
  }
  if (metadata.refusedAsMultiple) {
    napi_throw(env, singleRefusal(env, metadata.current));
    return;
  }
  if (stepStatus != SQLITE_OK) {
    napi_throw(env, statementError(env));
    return;
  }
  locked = false;
  prepared = true;
}

bool Statement::prepareLocked(sqlite3* connection, const std::string& sql, StatementMetadata& described) {
  const char* tail = nullptr;
  stepStatus = prepareAuthorized(connection, sql.data(), static_cast<int>(sql.size()), &stmtHandle, &tail);
  if (stepStatus != SQLITE_OK) {
    stepMessage = sqlite3_errmsg(connection);
    stmtHandle = nullptr;
    return false;
  }
  collectMetadata(stmtHandle, described, tail, sql.data() + sql.size());
  return checkSingle(described);
}

void Statement::prepareOnWorker(const std::string& sql) {
  sqlite3* connection = connectionOrMisuse();
  if (connection == nullptr) return;
  SqliteLock lock(connection);
  prepareLocked(connection, sql, metadata.pending);
}

Napi::Value Statement::publishPrepared(Napi::Env env) {
  if (metadata.refusedAsMultiple) return singleRefusal(env, metadata.pending);
  if (stepStatus != SQLITE_OK) return statementError(env);
  metadata.current = std::move(metadata.pending);
  metadata.ready = true;
  prepared = true;
  return Napi::Value();
}

bool Statement::checkSingle(StatementMetadata& described) {
  if (!metadata.singleStatement || (described.tail.empty() && !described.transactionControl)) return true;
  sqlite3_finalize(stmtHandle);
  stmtHandle = nullptr;
  stepStatus = SQLITE_MISUSE;
  metadata.refusedAsMultiple = true;
  return false;
}

Napi::Value Statement::singleRefusal(Napi::Env env, const StatementMetadata& described) {
  bool control = described.transactionControl;
  Napi::Error error = Napi::TypeError::New(
      env, control ? "the statement controls a transaction" : "the SQL has more than one statement");
  error.Set("code", kInvalidArgValue);
  if (control) error.Set("transactionControl", true);
  else error.Set("tail", described.tail);
  return error.Value();
}

void Statement::linkInto(Statement*& head) {
  nextOfDb = head;
  if (head != nullptr) head->previousOfDb = this;
  head = this;
}

void Statement::unlinkFrom(Statement*& head) {
  if (previousOfDb != nullptr) {
    previousOfDb->nextOfDb = nextOfDb;
  } else if (head == this) {
    head = nextOfDb;
  }
  if (nextOfDb != nullptr) nextOfDb->previousOfDb = previousOfDb;
  previousOfDb = nextOfDb = nullptr;
}

void Statement::forgetDatabaseOfAll(Statement*& head) {
  Statement* statement = head;
  while (statement != nullptr) {
    Statement* next = statement->nextOfDb;
    statement->db = nullptr;
    statement->previousOfDb = statement->nextOfDb = nullptr;
    statement = next;
  }
  head = nullptr;
}

Statement::~Statement() {
  destroying = true;
  rows.release();
  // Queued requests hold counts on this object, so there are none unless the
  // environment is being torn down; they are dropped without calling anything,
  // those waiting in the connection's queues too (the connection may be destroyed
  // after this object).
  queue.drop();
  if (db != nullptr) db->takeQueuedOf(ownerKey(this), nullptr);
  if (!finalized) {
    finalized = true;
    if (stmtHandle != nullptr) {
      finalizeHandleWhenSafe(db, stmtHandle);
      stmtHandle = nullptr;
    }
    retainedValues.clear();
  }
  if (db != nullptr) db->removeStatement(this);
}

// ---- The statement queue ----

void Statement::endStatementOp(Napi::Env) {
  noteHeld();
  endSerialOp();
}

void Statement::finalizedDrain(Napi::Env env) {
  if (queue.empty()) return;
  if (envShuttingDown(env, true)) {
    queue.drop();
    return;
  }
  Napi::HandleScope scope(env);
  // A statement that never prepared answers with the reason it did not.
  if (metadata.refusedAsMultiple) {
    failQueued(env, singleRefusal(env, metadata.pending), true);
  } else if (prepared || stepStatus == SQLITE_OK) {
    const char* text = "Statement is already finalized";
    failQueued(env, makeResultError(env, SQLITE_MISUSE, text).Value(), true);
  } else {
    failQueued(env, makeResultError(env, stepStatus, stepMessage).Value(), true);
  }
}

void Statement::failQueued(Napi::Env env, Napi::Value error, bool emit) {
  Napi::HandleScope scope(env);
  ExceptionKeeper keeper(env);
  OperationQueue::Failed failed = queue.failAll(env, Value(), error, stepStatus, stepMessage);
  keeper.collect();
  if (failed.anyUnanswered && emit) emitEvent(env, Value(), "error", {error});
}

// No operation of the statement runs, so no worker touches the handle; and
// sqlite3_stmt_busy reads only the statement's own state without the connection's
// mutex, which a worker of another statement may hold while it waits for this thread.
void Statement::noteHeld() {
  if (stmtHandle == nullptr || !sqlite3_stmt_busy(stmtHandle)) {
    heldSinceNs = 0;
  } else if (heldSinceNs == 0) {
    heldSinceNs = uv_hrtime();
  }
}

void Statement::finalizeStatement(Napi::Env env) {
  if (finalized) return;
  finalized = true;
  heldSinceNs = 0;
  finalizedDrain(env);
  if (stmtHandle != nullptr) {
    finalizeHandleWhenSafe(db, stmtHandle);
    stmtHandle = nullptr;
  }
  retainedValues.release();
  rows.release();
  letOwnerGo(env, Value());
}

Napi::Value Statement::statementError(Napi::Env env) { return statementError(env, stepStatus, stepMessage); }

Napi::Value Statement::statementError(Napi::Env env, int32_t code, const std::string& text) {
  Napi::Value error = makeResultError(env, code, text).Value();
  if (db != nullptr) db->attachPendingCause(env, error);
  return error;
}

sqlite3* Statement::connectionOrMisuse() {
  sqlite3* connection = db->handle();
  if (connection == nullptr) setMisuse("Database handle is closed");
  return connection;
}

void Statement::setMisuse(const char* text) {
  stepStatus = SQLITE_MISUSE;
  stepMessage = text;
}

int32_t Statement::step() {
  if (stmtHandle == nullptr) {
    setMisuse(sqlite3_errstr(SQLITE_MISUSE));
    return stepStatus;
  }
  stepStatus = stepAuthorized(stmtHandle, db != nullptr && db->authorizer().policy != nullptr);
  if (stepStatus != SQLITE_ROW && stepStatus != SQLITE_DONE) {
    stepMessage = sqlite3_errmsg(sqlite3_db_handle(stmtHandle));
    // A statement that failed with SQLITE_BUSY (or SQLITE_LOCKED) stays active,
    // holding its transaction and keeping COMMIT from running; a reset ends it.
    sqlite3_reset(stmtHandle);
  }
  return stepStatus;
}

// ---- Bindings (worker thread, connection mutex held) ----

bool Statement::applyBindings(const ParameterPack& parameters, bool argsGiven) {
  if (!argsGiven && parameters.empty()) return true;
  if (stmtHandle != nullptr) {
    sqlite3_reset(stmtHandle);
    sqlite3_clear_bindings(stmtHandle);
  }
  retainedValues.clear();

  int expected = stmtHandle != nullptr ? sqlite3_bind_parameter_count(stmtHandle) : 0;
  uint32_t count = static_cast<uint32_t>(parameters.size());
  bool allUndefined = true;
  for (uint32_t i = 0; i < count && allUndefined; i++) allUndefined = parameters.entry(i).fromUndefined;
  switch (fitParameters(expected, count, allUndefined)) {
    case ParameterFit::Nothing:
      stepStatus = SQLITE_OK;  // the statement was reset: it is no longer done
      return true;
    case ParameterFit::Mismatch:
      stepStatus = SQLITE_RANGE;
      stepMessage = parameterCountMessage(count, expected);
      return false;
    case ParameterFit::Bind:
      break;
  }
  // Copied into the statement's own pack before binding: the bytes SQLite is told
  // not to copy stay where they are while bound, after the call's record is gone.
  // The pack keeps its buffer from call to call; it grows here, on the worker, only
  // for a call larger than any before it.
  retainedValues.assign(parameters);
  static const std::string kNoName;
  for (uint32_t i = 0; i < count; i++) {
    ParameterPack::Entry value = retainedValues.entry(i);
    std::string name = value.nameLength > 0 ? retainedValues.name(value) : std::string();
    int index = parameterIndex(stmtHandle, value.position, value.position != 0 ? kNoName : name);
    if (index == 0) {
      sqlite3_clear_bindings(stmtHandle);
      stepStatus = SQLITE_RANGE;
      stepMessage = unknownParameterMessage(name);
      retainedValues.clear();
      return false;
    }
    int code = SQLITE_OK;
    switch (value.kind) {
      case SqlKind::Integer:
        code = sqlite3_bind_int64(stmtHandle, index, value.integer);
        break;
      case SqlKind::Float:
        code = sqlite3_bind_double(stmtHandle, index, value.real);
        break;
      case SqlKind::Text:
        code = sqlite3_bind_text64(stmtHandle, index, retainedValues.at(value.offset), value.length,
                                   SQLITE_STATIC, SQLITE_UTF8);
        break;
      case SqlKind::Blob:
        // A zero-length blob, not NULL: SQLite binds NULL for a null pointer.
        code = value.length == 0
                   ? sqlite3_bind_zeroblob(stmtHandle, index, 0)
                   : sqlite3_bind_blob64(stmtHandle, index, retainedValues.at(value.offset),
                                         value.length, SQLITE_STATIC);
        break;
      default:
        code = sqlite3_bind_null(stmtHandle, index);
        break;
    }
    if (code != SQLITE_OK) {
      sqlite3_clear_bindings(stmtHandle);
      stepStatus = code;
      stepMessage = sqlite3_errmsg(sqlite3_db_handle(stmtHandle));
      retainedValues.clear();
      return false;
    }
  }
  stepStatus = SQLITE_OK;
  return true;
}

// ---- bind / reset / finalize ----

Napi::Value Statement::Bind(const Napi::CallbackInfo& info) {
  CallArguments arguments;
  if (!readCallArguments(info, 0, info.Length(), arguments)) return info.Env().Null();
  scheduleSerial(makeRequest<BindRequest>(this, arguments));
  return info.This();
}

Napi::Value Statement::Then(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) return throwArgumentNotFunction(env, 0);
  scheduleSerial(std::make_unique<ThenRequest>(this, info[0].As<Napi::Function>()));
  return info.This();
}

Napi::Value Statement::Reset(const Napi::CallbackInfo& info) {
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return info.Env().Null();
  scheduleSerial(std::make_unique<ResetRequest>(this, callback));
  return info.This();
}

Napi::Value Statement::FinalizeMethod(const Napi::CallbackInfo& info) {
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return info.Env().Null();
  // Read before scheduling: finalizing may leave the connection.
  Napi::Value database = db != nullptr ? db->Value() : info.Env().Undefined();
  scheduleSerial(std::make_unique<FinalizeRequest>(this, callback));
  return database;
}

// ---- Class ----

// _setRowMode('object' | 'array', resetAfterStep?, promiseCalls?): the row shape of
// the asynchronous calls issued from now on, whether get then resets a read-only
// statement after its step too (run always does, and get when the statement
// writes), so that it holds no read transaction open between calls, and whether
// the calls are the promise layer's (Statement::callsArePromises). The methods' own
// signatures cannot carry these: a trailing object is a parameter object there.
Napi::Value Statement::SetRowMode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() >= 2 && !info[1].IsUndefined() && !info[1].IsBoolean()) {
    return throwTypeError(env, "resetAfterStep must be a boolean");
  }
  if (info.Length() >= 3 && !info[2].IsUndefined() && !info[2].IsBoolean()) {
    return throwTypeError(env, "promiseCalls must be a boolean");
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
  promiseCalls = info.Length() >= 3 && info[2].IsBoolean() && info[2].As<Napi::Boolean>().Value();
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
                         method<S, &S::FinalizeMethod>("finalize"),
                         method<S, &S::GetSync>("getSync"),
                         method<S, &S::RunSync>("runSync"),
                         method<S, &S::AllSync>("allSync"),
                         getter<S, &S::GetLastID>("lastID", napi_configurable),
                         getter<S, &S::GetLastIDBigInt>("lastIDBigInt", napi_configurable),
                         getter<S, &S::GetChanges>("changes", napi_configurable),
                         getter<S, &S::GetFinalized>("finalized"),
                         getter<S, &S::GetReadonly>("readonly"),
                         getter<S, &S::GetTail>("tail"),
                         getter<S, &S::GetTransactionControl>("transactionControl"),
                         getter<S, &S::GetParameterCount>("parameterCount"),
                         getter<S, &S::GetParameterNames>("parameterNames"),
                         getter<S, &S::GetColumns>("columns"),
                         method<S, &S::Status>("status"),
                         method<S, &S::SetRowMode>("_setRowMode"),
                         method<S, &S::Then>("_then"),
                         method<S, &S::GetPromise>("_getPromise"),
                         method<S, &S::AllPromise>("_allPromise"),
                     });
}

Napi::Function defineStatementClass(Napi::Env env) { return Statement::defineClass(env); }

}  // namespace tarnwick
