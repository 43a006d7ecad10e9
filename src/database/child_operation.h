// Operations of the objects a connection opens for the caller (Backup, Blob, Session). After
// the object is opened through the connection's queue, its operations go through a
// small queue of its own: one runs at a time, in call order, counted in the
// connection's `pending` while it runs (so exclusive connection operations, close
// among them, wait for it). Each operation holds a count on its owner's JavaScript
// reference, so the owner cannot be collected while one is queued or running.
//
// An Owner provides: `Database* db`, `bool locked`, `bool destroying`,
// `std::deque<ChildOperation<Owner>*> queue`, `bool ready()` (opened),
// `bool terminal()` (finished/closed), `void failQueue(Napi::Env)` and
// `void openNeverRan()` (its OpenRequest was dropped undispatched).
// Everything here runs on the JavaScript thread except the derived execute().
#pragma once

#include <deque>
#include <vector>

#include "core/addon_data.h"
#include "core/async_operation.h"
#include "core/emit.h"
#include "core/errors.h"
#include "database/database.h"
#include "database/work_request.h"

namespace tarnwick {

template <typename Owner>
class ChildOperation : public AsyncOperation {
 public:
  ChildOperation(Owner* owner, Napi::Function fn, const char* name)
      : owner(owner), resourceName(name) {
    if (!fn.IsEmpty()) callback = Napi::Persistent(fn);
    owner->Ref();
  }
  // While the owner is being destroyed (queued operations freed at environment
  // teardown) its reference is going away with it.
  ~ChildOperation() override {
    if (!owner->destroying) owner->Unref();
  }

  // Marks the owner busy, counts in the connection's `pending` and queues the worker
  // step; while a backup other than the owner writes into the connection, answers the
  // call with the refusal instead and deletes it. False when refused.
  bool start();

  // The operation touches the connection's database; closing or finishing the owner
  // does not, and runs while a backup writes into the connection.
  virtual bool usesConnection() const { return true; }

  Owner* const owner;                // JS thread; workers read the owner's handles
  Napi::FunctionReference callback;  // JS thread; empty when no function was given
  const char* const resourceName;    // "tarnwick.<Class>.<Operation>"
};

// The request that opens an owner through the connection's queue. It holds a count
// on the owner, whose fields its completion writes. When the connection fails it
// without dispatching it (closed first), the owner's `openNeverRan()` ends the
// owner; while the connection itself is being destroyed (environment teardown) the
// owner may be gone already and is not touched. An owner that keeps a pointer to its
// open request sets `owner` to null from its destructor (environment teardown), and
// the request then leaves it alone.
template <typename Owner>
class OpenRequest : public WorkRequest {
 public:
  OpenRequest(Owner* opened, Napi::Function callback, const char* name)
      : WorkRequest(opened->db, callback, name), owner(opened) {
    owner->Ref();
  }
  ~OpenRequest() override {
    if (db->destroying || owner == nullptr) return;
    if (!dispatched) owner->openNeverRan();
    if (!owner->destroying) owner->Unref();
  }

  // The StartFn to schedule it with.
  static void start(WorkRequest* request) {
    static_cast<OpenRequest*>(request)->dispatched = true;
    startWorkRequest(request);
  }

  Owner* owner;  // JS thread; see above for when it is null

 protected:
  // JS thread: set by the start step, which then owns the outcome. A derived start
  // step sets it itself.
  bool dispatched = false;
};

// The owner's scheduling rule: behind anything queued or running, and not before the
// owner is opened; a terminal owner fails the call at once.
template <typename Owner>
void scheduleChild(Owner* owner, ChildOperation<Owner>* operation) {
  if (owner->terminal()) {
    owner->queue.push_back(operation);
    owner->failQueue(owner->Env());
  } else if (!owner->ready() || owner->locked || !owner->queue.empty()) {
    owner->queue.push_back(operation);
  } else {
    operation->start();
  }
}

// close(callback?) of a child object: a closed owner calls back with null at once;
// otherwise the close request is scheduled like any other operation.
template <typename Owner, typename CloseRequest>
Napi::Value closeChild(const Napi::CallbackInfo& info, Owner* owner) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  if (owner->terminal()) {
    if (!callback.IsEmpty()) callJs(env, callback, info.This(), {env.Null()});
    return info.This();
  }
  scheduleChild<Owner>(owner, new CloseRequest(owner, callback));
  return info.This();
}

// Starts the next queued operation, or fails the queue of a terminal owner. A refused
// call's callback may throw: the calls behind it still start, and the first exception
// is thrown again at the end.
template <typename Owner>
void processChildQueue(Owner* owner) {
  if (owner->terminal()) {
    if (!owner->queue.empty()) owner->failQueue(owner->Env());
    return;
  }
  Napi::Env env = owner->Env();
  Napi::Value thrown;
  while (owner->ready() && !owner->locked && !owner->queue.empty()) {
    ChildOperation<Owner>* next = owner->queue.front();
    owner->queue.pop_front();
    if (!next->start()) {
      Napi::Value exception = takePendingException(env);
      if (thrown.IsEmpty()) thrown = exception;
    }
  }
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

// Ends the owner's running operation: clears `locked`, ends it on the connection,
// starts the owner's next queued call and processes the connection's queue.
template <typename Owner>
void endChildOperation(Owner* owner) {
  owner->locked = false;
  Database* database = owner->db;
  database->endOperation(false);
  processChildQueue(owner);
  database->processQueuePreservingException(database->Env());
}

// Keeps the first exception thrown by user JavaScript while the rest of a completion
// (other callbacks, advancing the queues) still runs, and throws it again at the end.
class DeferredException {
 public:
  // Takes out an exception that is already pending, so the calls that follow can run.
  explicit DeferredException(Napi::Env env) : env_(env) { collect(); }
  ~DeferredException() {
    collect();
    if (!first_.IsEmpty()) napi_throw(env_, first_);
  }
  DeferredException(const DeferredException&) = delete;
  DeferredException& operator=(const DeferredException&) = delete;

  // Takes a pending exception out; the first one taken is kept.
  void collect() {
    Napi::Value thrown = takePendingException(env_);
    if (first_.IsEmpty() && !thrown.IsEmpty()) first_ = thrown;
  }

 private:
  Napi::Env env_;
  Napi::Value first_;
};

// Delivers a failure: to the callback (this = self) when there is one, else as an
// "error" event on self.
inline void reportFailure(Napi::Env env, Napi::FunctionReference& callback, Napi::Object self,
                          Napi::Value error) {
  if (!callback.IsEmpty()) {
    callJs(env, callback.Value(), self, {error});
  } else {
    emitEvent(env, self, "error", {error});
  }
}

template <typename Owner>
bool ChildOperation<Owner>::start() {
  Database* db = owner->db;
  if (db != nullptr && usesConnection() && db->writtenByBackup(owner)) {
    Napi::Env env = owner->Env();
    Napi::HandleScope scope(env);
    Napi::Value error = makeResultError(env, SQLITE_MISUSE, Database::kWrittenByBackupText).Value();
    reportFailure(env, callback, owner->Value(), error);
    delete this;
    return false;
  }
  owner->locked = true;
  db->beginOperation();
  queueWork(owner->Env(), resourceName);
  return true;
}

// Fails every queued call of an owner with `error`, front first: each callback is
// called exactly once, even when an earlier one throws (the first exception is
// thrown again afterwards). When no call had a callback and `emitWhenUnanswered`,
// one "error" event is emitted instead. The queue may grow while callbacks run; those
// calls are failed too.
template <typename Request>
void failQueuedCalls(Napi::Env env, Napi::Object self, std::deque<Request*>& queue,
                     Napi::Value error, bool emitWhenUnanswered) {
  DeferredException deferred(env);
  bool answered = false;
  while (!queue.empty()) {
    Request* call = queue.front();
    queue.pop_front();
    if (!call->callback.IsEmpty()) {
      callJs(env, call->callback.Value(), self, {error});
      answered = true;
      deferred.collect();
    }
    delete call;
  }
  if (!answered && emitWhenUnanswered) emitEvent(env, self, "error", {error});
}

// Fails every queued call of an owner with a SQLITE_MISUSE error of `text` (see
// failQueuedCalls). While the environment shuts down the calls are freed silently.
template <typename Owner>
void failChildQueue(Owner* owner, Napi::Env env, const char* text, bool emitWhenUnanswered) {
  if (owner->queue.empty()) return;
  if (envShuttingDown(env, true)) {
    for (ChildOperation<Owner>* operation : owner->queue) delete operation;
    owner->queue.clear();
    return;
  }
  Napi::HandleScope scope(env);
  Napi::Value error = makeResultError(env, SQLITE_MISUSE, text).Value();
  failQueuedCalls(env, owner->Value(), owner->queue, error, emitWhenUnanswered);
}

}  // namespace tarnwick
