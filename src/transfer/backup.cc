// The Backup class: construction and initialisation through the connection's queue,
// step and finish through the backup's own queue, the getters and retryErrors.
#include "transfer/backup.h"

#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "core/wrapped_class.h"
#include "database/teardown.h"
#include "database/operations/work_request.h"
#include "database/operations/handle_release.h"

namespace tarnwick {
namespace {

// The second connection: read-write, created when missing, default VFS.
constexpr int kFileOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class BackupInitRequest : public OpenRequest<Backup> {
 public:
  BackupInitRequest(Backup* owner, Napi::Function callback, std::string file, std::string source,
                    std::string dest, bool fileIsDest)
      : OpenRequest<Backup>(owner, callback, "tarnwick.Backup.Initialize", !fileIsDest),
        filename(std::move(file)),
        sourceName(std::move(source)),
        destName(std::move(dest)),
        filenameIsDest(fileIsDest) {}

  const std::string filename;
  const std::string sourceName;
  const std::string destName;
  const bool filenameIsDest;

 protected:
  // Into the connection, nothing else of it may run from here until the backup's
  // handles are released; exclusive, it starts once nothing else is in flight.
  void startStep(OwnedOperation self) override {
    if (!filenameIsDest) db->backupWriting(owner);
    OpenRequest<Backup>::startStep(std::move(self));
  }

  // Holds the connection's mutex for the whole open-and-init sequence, so the error
  // text read from the connection is the one of this sequence.
  void execute() override {
    SqliteLock lock(db->handle());
    sqlite3* other = nullptr;
    status = sqlite3_open_v2(filename.c_str(), &other, kFileOpenFlags, nullptr);
    if (status == SQLITE_OK) {
      sqlite3* dest = filenameIsDest ? other : db->handle();
      sqlite3* source = filenameIsDest ? db->handle() : other;
      sqlite3_backup* handle =
          sqlite3_backup_init(dest, destName.c_str(), source, sourceName.c_str());
      if (handle != nullptr) {
        owner->adoptHandles(handle, other, dest);
        return;
      }
      // No backup object is a failed initialisation (unknown database name, a
      // destination in use, ...); the destination connection says why.
      status = sqlite3_errcode(dest);
      if (status == SQLITE_OK) status = SQLITE_ERROR;
      message = sqlite3_errmsg(dest);
    } else {
      // The new connection describes its failed open, whichever side the file is.
      message = other != nullptr ? sqlite3_errmsg(other) : sqlite3_errstr(status);
    }
    sqlite3_close(other);
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    OpenRequest<Backup>::settle(env, outcome);
    owner->stopWritingIfReleased();
    owner->noteInitialised(status);
    if (status == SQLITE_OK) owner->state = ChildState::Open;
  }

  // A failed initialisation finishes the backup, failing what was queued on it.
  void moveOwnerOn(Napi::Env env) override {
    if (status != SQLITE_OK) owner->finishAll();
    OpenRequest<Backup>::moveOwnerOn(env);
  }
};

class BackupStepRequest : public Backup::Operation {
 public:
  BackupStepRequest(Backup* owner, Napi::Function callback, int32_t count,
                    std::vector<int32_t> retrySet)
      : Backup::Operation(owner, callback, "tarnwick.Backup.Step"), pages(count), retry(std::move(retrySet)) {}

 protected:
  void execute() override { owner->stepPages(pages, retry, progress); }

  void settle(Napi::Env env, Outcome& outcome) override {
    int32_t result = owner->noteStep(progress);
    if (result != SQLITE_DONE && result != SQLITE_OK) {
      outcome.error = makeResultError(env, result, owner->outcomeText()).Value();
    } else {
      outcome.add(Napi::Boolean::New(env, result == SQLITE_DONE));
    }
  }

 private:
  const int32_t pages;
  const std::vector<int32_t> retry;  // codes after which the backup stays open
  Backup::StepProgress progress;     // worker results, read at completion
};

class BackupFinishRequest : public Backup::Operation {
 public:
  BackupFinishRequest(Backup* owner, Napi::Function callback)
      : Backup::Operation(owner, callback, "tarnwick.Backup.Finish") {}

  bool usesConnection() const override { return false; }

 protected:
  void execute() override { owner->releaseHandles(); }

  // Finishing fails what was queued behind; the callback gets no arguments.
  void settle(Napi::Env, Outcome& outcome) override {
    owner->finishAll();
    outcome.noArguments = true;
  }
};

}  // namespace

Napi::Function Backup::defineClass(Napi::Env env) {
  using B = Backup;
  return DefineClass(env, "Backup",
                     {
                         method<B, &B::Step>("step"),
                         method<B, &B::Finish>("finish"),
                         getter<B, &B::GetIdle>("idle"),
                         getter<B, &B::GetCompleted>("completed"),
                         getter<B, &B::GetFailed>("failed"),
                         getter<B, &B::GetRemaining>("remaining"),
                         getter<B, &B::GetPageCount>("pageCount"),
                         accessor<B, &B::GetRetryErrors, &B::SetRetryErrors>("retryErrors"),
                     });
}

Napi::Value Backup::OnCalledAsFunction(const Napi::CallbackInfo& info) {
  return throwWithCode(info.Env(), ErrorClass::TypeError, kConstructCallRequired,
                       "Use the new operator to create new Backup objects");
}

Backup::Backup(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Backup>(info), ChildObject(info.Env(), ChildKind::Backup, true) {
  if (refuseCallWithoutNew<Backup>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<Backup>::IsEmpty()) return;
  Database* database = unwrapArgument<Database>(info, 0, "Database object expected");
  if (database == nullptr) return;
  if (!checkArguments(info, {{1, ArgumentType::String, "Filename expected"},
                             {2, ArgumentType::String, "Source database name expected"},
                             {3, ArgumentType::String, "Destination database name expected"},
                             {4, ArgumentType::Boolean, "Direction flag expected"}})) {
    return;
  }
  Napi::Function callback;
  if (!readConstructorCallback(info, 5, callback)) return;

  if (!setUp(info, kClassId, database, {"filename", "sourceName", "destName", "filenameIsDest"})) {
    return;
  }
  holdsConnection = true;
  db->schedule(std::make_unique<BackupInitRequest>(
      this, callback, utf8UpToNul(info[1].As<Napi::String>()),
      utf8UpToNul(info[2].As<Napi::String>()), utf8UpToNul(info[3].As<Napi::String>()),
      info[4].As<Napi::Boolean>().Value()));
}

Backup::~Backup() {
  destroying = true;
  // Only an environment going away collects a backup with queued calls (also in
  // the connection's queues, whose connection may be destroyed after it).
  queue.drop();
  if (db != nullptr && holdsConnection) db->takeQueuedOf(ownerKey(this), nullptr);
  if (db != nullptr && !terminal()) {
    markFinished();
    sqlite3_backup* handle = backupHandle;
    sqlite3* other = otherConnection;
    backupHandle = nullptr;
    otherConnection = nullptr;
    destConnection = nullptr;
    releaseWhenSafe(db, [handle, other] {
      if (handle != nullptr) sqlite3_backup_finish(handle);
      if (other != nullptr) sqlite3_close(other);
    });
    stopWritingIfReleased();
    leaveConnection();
  }
  retryErrors.Reset();
}

void Backup::failQueue() {
  // After a failed initialisation that failure was reported once already; the calls
  // still get their callbacks, but no further "error" event is emitted.
  queue.failWithMisuse(Env(), Value(), "Backup is already finished", wasOpened());
}

void Backup::openNeverRan() { finishAll(); }

void Backup::stopWritingIfReleased() {
  if (db != nullptr && backupHandle == nullptr) db->backupReleased(this);
}

void Backup::markFinished() {
  if (!completed) failed = true;
  markStateClosed();
}

void Backup::finishAll() {
  if (terminal()) return;
  markFinished();
  releaseHandles();
  stopWritingIfReleased();
  leaveConnection();
  failQueue();
}

void Backup::stepPages(int32_t pages, const std::vector<int32_t>& retry, StepProgress& progress) {
  // Without a handle (released after an error or the last page) the previous
  // outcome stands.
  if (backupHandle != nullptr) {
    outcome = sqlite3_backup_step(backupHandle, pages);
    progress.remaining = sqlite3_backup_remaining(backupHandle);
    progress.pageCount = sqlite3_backup_pagecount(backupHandle);
    progress.stepped = true;
  }
  if (outcome == SQLITE_OK) return;
  // The error belongs to no single connection: SQLite's generic text for the code.
  outcomeMessage = sqlite3_errstr(outcome);
  // With a retry list, only the listed codes keep the backup open.
  if (!retry.empty() && std::find(retry.begin(), retry.end(), outcome) == retry.end()) {
    releaseHandles();
  }
}

int32_t Backup::noteStep(const StepProgress& progress) {
  stopWritingIfReleased();
  if (progress.stepped) {
    remaining = progress.remaining;
    pageCount = progress.pageCount;
  }
  if (outcome == SQLITE_DONE) {
    completed = true;
  } else if (backupHandle == nullptr) {
    failed = true;
  }
  return outcome;
}

void Backup::releaseHandles() {
  if (backupHandle != nullptr) sqlite3_backup_finish(backupHandle);
  backupHandle = nullptr;
  if (otherConnection != nullptr) sqlite3_close(otherConnection);
  otherConnection = nullptr;
  destConnection = nullptr;
}

void Backup::leaveConnection() {
  if (!holdsConnection) return;
  holdsConnection = false;
  // The connection may go before this object: its calls waiting in the
  // connection's queues join its own, which is failed next.
  db->takeQueuedOf(ownerKey(this), &queue);
  leaveChildList();
  if (!destroying) letOwnerGo(Env(), Value());
}

void Backup::connectionGoing(Teardown mode) {
  if (mode == Teardown::Destructor) {
    releaseHandles();
    stopWritingIfReleased();
    markFinished();
    holdsConnection = false;
    db = nullptr;
  } else if (state != ChildState::Opening) {
    finishAll();
  }
}

Napi::Value Backup::Step(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwArgumentNotInteger(env, 0);
  int32_t pages = info[0].As<Napi::Number>().Int32Value();
  Napi::Function callback;
  if (!readOptionalCallback(info, 1, callback)) return env.Null();

  // The retry set is read from the current contents of the retryErrors array.
  std::vector<int32_t> retry;
  if (!retryErrors.IsEmpty()) {
    Napi::Array list = retryErrors.Value().As<Napi::Array>();
    uint32_t length = list.Length();
    if (env.IsExceptionPending()) return env.Null();
    for (uint32_t index = 0; index < length; index++) {
      Napi::Value element = list.Get(index);
      if (element.IsEmpty()) return env.Null();
      if (element.IsNumber()) retry.push_back(element.As<Napi::Number>().Int32Value());
    }
  }
  scheduleSerial(std::make_unique<BackupStepRequest>(this, callback, pages, std::move(retry)));
  return info.This();
}

Napi::Value Backup::Finish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  scheduleSerial(std::make_unique<BackupFinishRequest>(this, callback));
  return info.This();
}

Napi::Value Backup::GetIdle(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), wasOpened() && !locked && queue.empty());
}

Napi::Value Backup::GetCompleted(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), completed);
}

Napi::Value Backup::GetFailed(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), failed);
}

Napi::Value Backup::GetRemaining(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), remaining);
}

Napi::Value Backup::GetPageCount(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), pageCount);
}

Napi::Value Backup::GetRetryErrors(const Napi::CallbackInfo& info) {
  return retryErrors.IsEmpty() ? info.Env().Undefined() : retryErrors.Value();
}

Napi::Value Backup::SetRetryErrors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray()) {
    return throwWithCode(env, ErrorClass::Error, kInvalidArgType, "retryErrors must be an array");
  };
  retryErrors = Napi::Persistent(info[0]);
  return env.Undefined();
}

Napi::Function defineBackupClass(Napi::Env env) { return Backup::defineClass(env); }

}  // namespace tarnwick
