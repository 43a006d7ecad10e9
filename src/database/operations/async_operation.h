// AsyncOperation: the base of every asynchronous operation, and the one place where
// an operation's callback is called.
//
//   - execute() runs on a thread of the host's pool; it makes no Node-API call and
//     touches no JavaScript value and no queue field. It writes `status`, `message`
//     and the operation's own result fields.
//   - The completion runs on the JavaScript thread, only while the environment is
//     alive (otherwise the record is freed without it), and always in this order:
//       1. leave():      the operation gives up its place in the connection's counts;
//       2. settle():     the operation writes its results into its owner and says
//                        what the callback gets (default: the error of status/message);
//       3. deliver():    the callback, with `this` = target(), gets (error) or
//                        (null, ...results); without a callback a failure is an "error"
//                        event on target(), a success is silent (a connection
//                        operation may move the connection's queue on first,
//                        WorkRequest's QueueStep);
//       4. moveOwnerOn(): the owner's own queue goes on (statement and child objects);
//       5. moveConnectionOn(): the connection's queue goes on.
//     A callback or listener that throws stops none of these steps: the first
//     exception is kept (ExceptionKeeper) and thrown again at the end.
//   - An operation without a worker step (wait, finalize, a session creation the
//     start step refuses) runs the same completion from its start step. A call
//     failed or refused without running is answered by takeError (refuse, and
//     OperationQueue::failAll).
//
// Ownership: a queued operation is owned by its queue (OperationQueue); a started
// one by the dispatcher (database/operations/dispatch.h: how it reaches the pool and comes back)
// until its completion returned, when AsyncOperation::finish deletes it. What only
// statement calls do there (batches, running on the JavaScript thread, one runner
// per connection) is BatchOperation's (database/operations/batch_operation.h). The
// completion runs inside the operation's own async context, named by its resource
// name (the members of a batch that completesTogether(): inside the first one's).
// Each operation holds a count on its owner's JavaScript object from construction
// to destruction, so the owner cannot be collected while work for it is queued or
// running.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/callback_ref.h"
#include "core/error_text.h"
#include "core/napi_setup.h"

namespace tarnwick {

// A count on a wrapped object's JavaScript reference, held for the lifetime of this
// value. While the owner is being destroyed (its queued operations are freed at
// environment teardown) the reference is going away with it and is not touched.
class OwnerHold {
 public:
  template <typename Wrapped>
  explicit OwnerHold(Wrapped* owner) : reference_(owner), destroying_(&owner->destroying) {
    reference_->Ref();
  }
  ~OwnerHold() {
    if (!*destroying_) reference_->Unref();
  }
  OwnerHold(const OwnerHold&) = delete;
  OwnerHold& operator=(const OwnerHold&) = delete;

  Napi::Object object() const { return reference_->Value(); }
  Napi::Env env() const { return reference_->Env(); }
  // The owner, compared only (ownerKey).
  const void* key() const { return reference_; }

 private:
  Napi::Reference<Napi::Object>* reference_;  // borrowed: the owner's wrapper reference
  const bool* destroying_;                    // borrowed: the owner's `destroying` flag
};

// The key of a wrapped object that operations hold counts on (OwnerHold::key).
template <typename Wrapped>
const void* ownerKey(Wrapped* owner) {
  return static_cast<Napi::Reference<Napi::Object>*>(owner);
}

// What the callback of a completed operation gets.
struct Outcome {
  static constexpr size_t kMaxResults = 2;
  // A value the callback gets after null on success.
  void add(napi_value value) { results[resultCount++] = value; }

  Napi::Value error;                 // empty on success
  napi_value results[kMaxResults] = {};
  size_t resultCount = 0;
  bool noArguments = false;          // a success calls back with no arguments at all
  bool emitError = true;             // without a callback a failure is an "error" event
  const char* successEvent = nullptr;  // emitted after a success unless the callback threw
};

class AsyncOperation;
using OwnedOperation = std::unique_ptr<AsyncOperation>;

class AsyncOperation {
 public:
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
  virtual ~AsyncOperation();

  // A record may carry `bytes` more right after itself (a statement call's
  // parameters), allocated and freed with it: new (Trailing{bytes}) Request(...).
  struct Trailing {
    size_t bytes;
  };
  static void* operator new(size_t size) { return allocateRecord(size); }
  static void* operator new(size_t size, Trailing more) { return allocateRecord(size + more.bytes); }
  static void operator delete(void* record) noexcept { std::free(record); }
  static void operator delete(void* record, Trailing) noexcept { std::free(record); }

  // JavaScript thread: runs the start step of `operation`, which takes it over, or,
  // when the operation may not run now (refusal()), answers it with the refusal.
  // False when refused; a callback of the refusal may leave an exception pending.
  static bool start(OwnedOperation operation);
  // JavaScript thread: answers `operation` with the error of `code`/`text` without
  // running it: refused() first, then the callback (this = queueOwner()), or an
  // "error" event on queueOwner() when takeError finds no callback.
  static void refuse(OwnedOperation operation, int32_t code, const std::string& text);

  // A queued call is being failed without running: hands `error` to the callback
  // with `this` = self and answers whether a callback took it.
  virtual bool takeError(Napi::Env env, Napi::Object self, Napi::Value error);
  // The queue drops this call without running it and tells its caller `code`/`text`.
  // Operations whose object waits for them end that object here or in their destructor.
  virtual void refused(int32_t, const std::string&) {}
  // The call touches the connection's database. Those that do not (closing, waiting,
  // finalizing, releasing handles) still run while a backup writes into the connection.
  virtual bool usesConnection() const { return true; }
  // JavaScript thread: the connection whose SQLite mutex the execute step takes, or
  // null. Nothing runs on the JavaScript thread while an operation of its
  // connection is inside its execute step (an exec may hold the mutex for seconds)
  // or waits to run before it (database/operations/dispatch.h).
  virtual const void* connection() const { return nullptr; }

  // Whether the operation holds a count on the object of `owner` (ownerKey), itself
  // or through an operation it carries. An object destroyed before its connection (at
  // environment teardown, in any order) takes such operations out of the
  // connection's queues first: freeing them later would touch it.
  virtual bool holdsOwner(const void* owner) const { return owner_.key() == owner; }
  // The share the callback was held with (see the constructor), or null.
  virtual CallbackShare* callbackShare() { return nullptr; }
  // JavaScript thread, as the operation leaves its queue: a record that carries
  // further calls packed behind its own (statement/packed_calls.h) gives the next
  // of them up as a record of its own, carrying the rest, to take its place at the
  // front of the queue; else null.
  virtual OwnedOperation splitQueued() { return nullptr; }
  // How many calls are packed behind this one's.
  virtual size_t packedCalls() const { return 0; }

  // (Fields in an order that leaves no holes: a queued call holds its record.)
  CallbackRef callback;              // JS thread; empty when no function was given
  const char* const resourceName;    // "tarnwick.<Class>.<Operation>"
  ErrorText message;                 // error text captured on the worker
  int32_t status = 0;                // written by the worker step, read at completion

 protected:
  // With `share`, consecutive calls of the owner that pass the same function hold
  // one reference on it (core/callback_ref.h); the share outlives the operation,
  // callbackShare() answers it, and the operation's destructor gives the reference
  // up with it (the base's destructor can no longer ask).
  template <typename Wrapped>
  AsyncOperation(Wrapped* owner, Napi::Function fn, const char* name, CallbackShare* share = nullptr)
      : resourceName(name), owner_(owner) {
    callback.hold(owner_.env(), fn, share);
  }
  // A call packed behind `ahead` (same owner, and its callback: none, or the one
  // `share` holds).
  template <typename Wrapped>
  AsyncOperation(Wrapped* owner, const AsyncOperation& ahead, CallbackShare* share)
      : resourceName(ahead.resourceName), owner_(owner) {
    callback.holdSame(ahead.callback, share);
  }

  // JavaScript thread: the start step. The default hands the operation to the host's
  // pool (queueWork); an operation that needs more (counting, locking, work on the
  // JavaScript thread) overrides it.
  virtual void startStep(OwnedOperation self) { queueWork(std::move(self)); }
  // Opens the async context under `resourceName` and hands `self` to the pool.
  static void queueWork(OwnedOperation self);

  virtual void execute() {}
  virtual void leave() {}
  // Default: the error of status/message when status is not SQLITE_OK.
  virtual void settle(Napi::Env env, Outcome& outcome);
  virtual void moveConnectionOn(Napi::Env) {}
  virtual void moveOwnerOn(Napi::Env) {}
  // The delivery of step 3.
  virtual void deliver(Napi::Env env, Outcome& outcome);
  // The error object of status/message.
  virtual Napi::Value buildError(Napi::Env env);
  // `this` of the callback and the object "error" is emitted on: the owner.
  virtual Napi::Object target() { return owner_.object(); }
  // The object whose queue the operation waits in: `this` of a refused or failed call.
  virtual Napi::Object queueOwner() { return owner_.object(); }
  // The text the operation is refused with when it is about to start, or null when it
  // may start.
  virtual const char* refusal() const { return nullptr; }

  // Constructors of operations outside batches whose execute step holds their
  // connection's SQLite mutex throughout (a preparation): the dispatcher runs them
  // in turn with the statement calls, one at a time per connection, so that none
  // takes the mutex before a call issued ahead of it (BatchOperation::serialKey).
  void holdsMutexThroughout() { holdsMutex_ = true; }

  Napi::Env ownerEnv() const { return owner_.env(); }
  // An operation whose connection (connection()) is known when the call is made
  // keeps it here, where the dispatcher reads it, instead of in a field of its own.
  void setConnectionKey(const void* key) { connectionKey_ = key; }
  const void* connectionKey() const { return connectionKey_; }
  // The completion (steps 1 to 5 above). A start step that settles the operation
  // without a worker step calls it itself, inside a handle scope. True when the
  // outcome was a failure.
  bool complete(Napi::Env env);

 private:
  friend class Dispatcher;
  friend class BatchOperation;

  static void* allocateRecord(size_t size) {
    void* record = std::malloc(size);
    if (record == nullptr) throw std::bad_alloc();
    return record;
  }

  // JavaScript thread: completes the operation inside its async context (or only
  // frees it while the environment shuts down), then deletes it.
  static void finish(napi_env env, AsyncOperation* operation);
  static void completeInScope(napi_env env, OwnedOperation operation);
  // Inside an open callback scope: completes `operation` and frees it; true when
  // its outcome was a failure.
  static bool completeAndFree(napi_env env, OwnedOperation operation);
  // JavaScript thread: opens the async context named by resourceName.
  void openContext(napi_env env);

  bool batch_ = false;  // a BatchOperation (set by its constructor); fills the hole after `status`
  bool holdsMutex_ = false;  // see holdsMutexThroughout; beside batch_ in the same hole
  OwnerHold owner_;  // the count on the owner
  napi_async_context context_ = nullptr;  // JavaScript thread
  AsyncOperation* nextInList_ = nullptr;  // the dispatcher's lists, under their mutex
  const void* connectionKey_ = nullptr;   // connection(), taken at dispatch; compared only
};

}  // namespace tarnwick
