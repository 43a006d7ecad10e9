// The Database class: construction and open, close, the destructor, the operation
// queue and its scheduling rule, serialize/parallelize and the state getters.
#include "database/database.h"

#include <cstring>

#include "core/errors.h"
#include "core/text.h"
#include "core/wrapped_class.h"
#include "database/busy_wait.h"
#include "database/environment_end.h"
#include "database/teardown.h"
#include "database/operations/work_request.h"
#include "statement/snapshot_hold.h"
#include "core/emit.h"

namespace tarnwick {
namespace {

constexpr int32_t kDefaultOpenMode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

class ConnectionOpenRequest : public WorkRequest {
 public:
  ConnectionOpenRequest(Database* db, Napi::Function callback, std::string file, int32_t flags)
      : WorkRequest(db, callback, "tarnwick.Database.Open", false),
        filename(std::move(file)),
        mode(flags) {}

  const std::string filename;
  const int32_t mode;

  // The open is queued directly, not through the connection's queue, and not counted
  // in `pending`.
  static void queue(std::unique_ptr<ConnectionOpenRequest> request) { queueWork(std::move(request)); }

 protected:
  void execute() override { status = db->openConnection(filename, mode, message.text()); }

  void settle(Napi::Env env, Outcome& outcome) override {
    WorkRequest::settle(env, outcome);
    outcome.successEvent = "open";
    db->noteOpened(status, message);
  }
};

class CloseRequest : public WorkRequest {
 public:
  CloseRequest(Database* db, Napi::Function callback)
      : WorkRequest(db, callback, "tarnwick.Database.Close", true) {}

  // It ends a backup writing into the connection first.
  bool usesConnection() const override { return false; }

 protected:
  // Everything attached to the connection is taken down before the worker closes it.
  void startStep(OwnedOperation self) override {
    countIn();
    db->beginClose();
    queueWork(std::move(self));
  }

  void execute() override { status = db->closeConnection(message.text()); }

  void settle(Napi::Env env, Outcome& outcome) override {
    WorkRequest::settle(env, outcome);
    outcome.successEvent = "close";
    db->noteClosed(status == SQLITE_OK);
  }
};

}  // namespace

Napi::Function Database::defineClass(Napi::Env env) {
  using D = Database;
  return DefineClass(
      env, "Database",
      {
          method<D, &D::Close>("close"),
          method<D, &D::Exec>("exec"),
          method<D, &D::ExecNow>("_execNow"),
          method<D, &D::ExecGuarded>("_execGuarded"),
          method<D, &D::Wait>("wait"),
          method<D, &D::LoadExtension>("loadExtension"),
          method<D, &D::Serialize>("serialize"),
          method<D, &D::Parallelize>("parallelize"),
          method<D, &D::Configure>("configure"),
          method<D, &D::Interrupt>("interrupt"),
          method<D, &D::QueueBusy>("_queueBusy"),
          method<D, &D::RegisterFunction>("_registerFunction"),
          method<D, &D::RegisterAggregate>("_registerAggregate"),
          method<D, &D::RegisterCollation>("_registerCollation"),
          method<D, &D::RemoveFunction>("_removeFunction"),
          method<D, &D::RemoveCollation>("_removeCollation"),
          method<D, &D::RegisterTable>("_registerTable"),
          method<D, &D::SetAuthorizer>("_setAuthorizer"),
          method<D, &D::SetAttachGate>("_setAttachGate"),
          method<D, &D::ProgressFlag>("_progressFlag"),
          method<D, &D::ProgressCallback>("_progressCallback"),
          method<D, &D::Cancellable>("_cancellable"),
          method<D, &D::CancelRunning>("_cancelRunning"),
          method<D, &D::CancelCall>("_cancelCall"),
          method<D, &D::Ordered>("_ordered"),
          method<D, &D::PromiseAnswers>("_promiseAnswers"),
          method<D, &D::HoldMethod>("_hold"),
          method<D, &D::Release>("_release"),
          method<D, &D::Tag>("_tag"),
          method<D, &D::Ticket>("_ticket"),
          method<D, &D::Withdraw>("_withdraw"),
          method<D, &D::Drop>("_drop"),
          method<D, &D::Checkpoint>("_checkpoint"),
          method<D, &D::WalInfo>("_walInfo"),
          method<D, &D::HeldStatements>("_heldStatements"),
          method<D, &D::ConnectionState>("_connectionState"),
          method<D, &D::AvailableCpus>("_availableCpus"),
          method<D, &D::TableInfo>("_tableInfo"),
          method<D, &D::DbConfig>("_dbConfig"),
          method<D, &D::ApplyChangeset>("_applyChangeset"),
          method<D, &D::SerializeToBytes>("_serializeToBytes"),
          method<D, &D::Deserialize>("_deserialize"),
          getter<D, &D::GetOpen>("open"),
          getter<D, &D::GetIntegerMode>("integerMode"),
          getter<D, &D::GetState>("state"),
          getter<D, &D::GetChanges>("changes"),
          getter<D, &D::GetTotalChanges>("totalChanges"),
          getter<D, &D::GetClosing>("closing"),
          getter<D, &D::GetLocked>("locked"),
          getter<D, &D::GetSerialized>("serialized"),
          getter<D, &D::GetPending>("pending"),
          getter<D, &D::GetQueued>("queued"),
      });
}

Database::Database(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Database>(info) {
  if (refuseCallWithoutNew<Database>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<Database>::IsEmpty()) return;
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    throwTypeError(env, "String expected");
    return;
  }
  std::string filename = utf8UpToNul(info[0].As<Napi::String>());

  // A mode is taken only from a number that is exactly a 32-bit integer; otherwise
  // the callback is looked for in second position (or third, below).
  int32_t mode = kDefaultOpenMode;
  size_t callbackIndex = 1;
  if (info.Length() >= 2 && info[1].IsNumber()) {
    Napi::Number number = info[1].As<Napi::Number>();
    double asDouble = number.DoubleValue();
    int32_t asInt = number.Int32Value();
    if (asDouble == static_cast<double>(asInt)) {
      mode = asInt;
      callbackIndex = 2;
    }
  }
  // Statements of one connection run on several workers at once, so the connection
  // needs SQLite's own mutex: a request for the mutex-free mode opens serialized.
  if ((mode & SQLITE_OPEN_NOMUTEX) != 0) {
    mode = (mode & ~SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_FULLMUTEX;
  }
  // A mode that is not a 32-bit integer (undefined included) is not taken, but a
  // function after it is still the callback: dropping it would leave the caller
  // waiting for good.
  if (callbackIndex == 1 && info.Length() >= 3 && !info[1].IsFunction() && info[2].IsFunction()) {
    callbackIndex = 2;
  }
  Napi::Function callback;
  if (callbackIndex < info.Length() && info[callbackIndex].IsFunction()) {
    callback = info[callbackIndex].As<Napi::Function>();
  }

  Napi::Object self = info.This().As<Napi::Object>();
  self.DefineProperties({
      Napi::PropertyDescriptor::Value("filename", info[0], napi_default),
      Napi::PropertyDescriptor::Value("mode", Napi::Number::New(env, mode), napi_default),
  });
  tagObject(env, self, kClassId);
  watchEnvironmentEnd(env);
  addLiveConnection(env, this);

  ConnectionOpenRequest::queue(std::make_unique<ConnectionOpenRequest>(this, callback, std::move(filename), mode));
}

int32_t Database::openConnection(const std::string& filename, int32_t flags, std::string& message) {
  openFlagsUsed = flags;
  int32_t status = sqlite3_open_v2(filename.c_str(), &sqliteHandle, flags, nullptr);
  if (status != SQLITE_OK) {
    message = sqlite3_errmsg(sqliteHandle);
    sqlite3_close(sqliteHandle);
    sqliteHandle = nullptr;
    return status;
  }
  setBusyTimeout(*this, 1000);
  sqlite3_extended_result_codes(sqliteHandle, 1);
  sqlite3_db_config(sqliteHandle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return status;
}

void Database::noteOpened(int32_t status, const std::string& message) {
  if (status != SQLITE_OK) {
    openError.present = true;
    openError.message = message;
    openError.code = status;
    openState = OpenState::Closed;
  } else {
    openState = OpenState::Open;
  }
}

void Database::beginClose() {
  detachAll(Teardown::Close);
  openState = OpenState::Closing;
}

int32_t Database::closeConnection(std::string& message) {
  dropSnapshotHold(*this);
  int32_t status = sqlite3_close(sqliteHandle);
  if (status == SQLITE_OK) {
    sqliteHandle = nullptr;
  } else {
    message = sqlite3_errmsg(sqliteHandle);
  }
  return status;
}

Database::~Database() {
  destroying = true;
  removeLiveConnection(Env(), this);
  detachStatements();
  detachAll(Teardown::Destructor);
  // close_v2: at environment teardown statements may still be finalized after us.
  dropSnapshotHold(*this);
  if (sqliteHandle != nullptr) sqlite3_close_v2(sqliteHandle);
  sqliteHandle = nullptr;
  openState = OpenState::Closed;
  queue.drop();
  for (Hold& hold : holds) hold.queue.drop();
}

void Database::detachAll(Teardown mode) {
  takeDownHookChannels(*this, mode);
  releaseUserFunctions(*this, mode);
  releaseTables(*this);
  removeAuthorizer(*this);
  removeProgressHandler(*this);
  takeDownPreupdate(*this, mode);
  detachChildren(mode);
  releaseCallChannelIfIdle(*this);
}

bool Database::callsJavaScript() const {
  return !callbacks().functions.empty() || !callbacks().collations.empty() || !callbacks().tables.empty() ||
         progress().registration != nullptr || callbacks().applyCount > 0;
}

bool Database::reportsStatements() const {
  const HookState& hooks = hookState;
  return hooks.traceChannel.load(std::memory_order_relaxed) != nullptr ||
         hooks.profileChannel.load(std::memory_order_relaxed) != nullptr ||
         hooks.changeChannel.load(std::memory_order_relaxed) != nullptr ||
         hooks.preupdateChannel.load(std::memory_order_relaxed) != nullptr || hasOpenChildren(ChildKind::Session);
}

bool Database::midCallPossible() const { return callsJavaScript() && pending > 0; }

void Database::attachPendingCause(Napi::Env env, Napi::Value error) {
  if (callbacks().pendingCause.IsEmpty()) return;
  if (error.IsObject()) error.As<Napi::Object>().Set("cause", callbacks().pendingCause.Value());
  callbacks().pendingCause.Reset();
  (void)env;
}

void Database::capturePendingCause(Napi::Value thrown) {
  callbacks().pendingCause = Napi::Reference<Napi::Value>::New(thrown, 1);
}

// ---- Queue ----

void Database::schedule(std::unique_ptr<WorkRequest> request) { scheduleAt(std::move(request), false); }

void Database::scheduleFirst(std::unique_ptr<WorkRequest> request) { scheduleAt(std::move(request), true); }

void Database::scheduleAt(std::unique_ptr<WorkRequest> request, bool front) {
  if (openState == OpenState::Closed) {
    AsyncOperation::refuse(std::move(request), SQLITE_MISUSE, "Database is closed");
    return;
  }
  bool exclusive = request->exclusive;
  // A deferred release goes before what waits in the queue that runs now.
  OperationQueue& target = front ? activeQueue() : queueFor(currentTag);
  // Nothing overtakes an entry that is already waiting, nor a hold in force.
  if (openState == OpenState::Opening || mustWait(target, exclusive)) {
    enqueue(target, std::move(request), exclusive || serializeMode, nullptr, front);
    return;
  }
  startTicket();
  locked = exclusive;
  AsyncOperation::start(std::move(request));
}

// Back to the end of the queue it was dispatched from (the one in force now, not
// the one of the calls being issued): a hold's operation stays in its hold.
void Database::handBack(std::unique_ptr<WorkRequest> request) {
  locked = false;
  request->exclusive = true;
  // Handed back only while something is in flight, whose completion dispatches it.
  enqueue(activeQueue(), std::move(request), true, nullptr, false);
}

void Database::processQueue() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  ExceptionKeeper keeper(env);
  if (openState == OpenState::Closed) {
    if (queuedCount() > 0) failQueuedAfterClose(env);
    return;
  }
  // A refused entry's callback may throw: the rest still dispatches.
  struct Steps {
    Database& db;
    ExceptionKeeper& keeper;
    bool live() const { return db.isOpenOrClosing(); }
    void refuseWithdrawn(OwnedOperation operation) {
      AsyncOperation::refuse(std::move(operation), SQLITE_INTERRUPT, "The call was withdrawn before it started");
      keeper.collect();
    }
    void startSerial(SerialOperations& owner, OwnedOperation operation, uint64_t ticket) {
      // Its object's own queue decides how it ends: run, or fail as the object does.
      owner.queue.push(std::move(operation));
      uint64_t outer = db.startingTicket;
      db.startingTicket = ticket;
      owner.runSerialQueue();
      db.startingTicket = outer;
      keeper.collect();
    }
    void start(OwnedOperation operation) {
      AsyncOperation::start(std::move(operation));
      keeper.collect();
    }
  } steps{*this, keeper};
  dispatch(steps);
}

// Every queued call is answered, also when a callback throws (the first exception
// is thrown again afterwards).
void Database::failQueuedAfterClose(Napi::Env env) {
  int32_t code = openError.present ? openError.code : SQLITE_MISUSE;
  const std::string& text = openError.present ? openError.message : "Database handle is closed";
  Napi::Value error = makeResultError(env, code, text).Value();
  Napi::Object self = Value();
  ExceptionKeeper keeper(env);
  OperationQueue::Failed failed = queue.failAll(env, self, error, code, text);
  keeper.collect();
  // Calls of holds the close ended with the connection.
  while (!holds.empty()) {
    OperationQueue::Failed held = holds.back().queue.failAll(env, self, error, code, text);
    holds.pop_back();
    failed.anyAnswered = failed.anyAnswered || held.anyAnswered;
    keeper.collect();
  }
  currentTag = 0;
  forgetTickets();
  if (!failed.anyAnswered && !openError.present) emitEvent(env, self, "error", {error});
}

// ---- serialize / parallelize / _queueBusy ----

Napi::Value Database::switchSerializeMode(const Napi::CallbackInfo& info, bool serialized) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  bool previous = serializeMode;
  serializeMode = serialized;
  if (!callback.IsEmpty()) {
    callJs(env, callback, info.This());
    if (env.IsExceptionPending()) return env.Null();  // the new mode stays
    serializeMode = previous;
  }
  processQueue();
  return info.This();
}

Napi::Value Database::Serialize(const Napi::CallbackInfo& info) {
  return switchSerializeMode(info, true);
}

Napi::Value Database::Parallelize(const Napi::CallbackInfo& info) {
  return switchSerializeMode(info, false);
}

Napi::Value Database::QueueBusy(const Napi::CallbackInfo& info) {
  bool busy = openState == OpenState::Closing || queuedCount() > 0 || (locked && pending > 0);
  return Napi::Boolean::New(info.Env(), busy);
}

// ---- Close ----

Napi::Value Database::Close(const Napi::CallbackInfo& info) {
  return scheduleCallbackRequest<CloseRequest>(this, info);
}

// ---- Getters ----

Napi::Value Database::GetOpen(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), isOpenOrClosing());
}

Napi::Value Database::GetClosing(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), openState == OpenState::Closing);
}

Napi::Value Database::GetLocked(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), locked);
}

Napi::Value Database::GetSerialized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), serializeMode);
}

Napi::Value Database::GetPending(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), pending);
}

Napi::Value Database::GetQueued(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(queuedCalls()));
}

size_t Database::queuedCalls() const {
  size_t count = queue.calls();
  for (const Hold& hold : holds) count += hold.queue.calls();
  return count;
}

Napi::Value Database::GetIntegerMode(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), integerModeName(integerMode()));
}

Napi::Value Database::GetState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object state = Napi::Object::New(env);
  state.Set("open", Napi::Boolean::New(env, isOpenOrClosing()));
  state.Set("closing", Napi::Boolean::New(env, openState == OpenState::Closing));
  state.Set("locked", Napi::Boolean::New(env, locked));
  state.Set("serialized", Napi::Boolean::New(env, serializeMode));
  state.Set("pending", Napi::Number::New(env, pending));
  state.Set("queued", Napi::Number::New(env, static_cast<double>(queuedCalls())));
  state.Freeze();
  return state;
}

}  // namespace tarnwick
