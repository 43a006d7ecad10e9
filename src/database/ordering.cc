// Ordered mode and holds of the connection's queue (see Database::ordered()): the
// one place that decides what runs next for a caller that opts in (the promise
// layer). Everything here runs on the JavaScript thread.
//
//   _ordered()        statement and child-object calls join the connection's queue
//   _promiseAnswers(counts)  counts[0] (a Float64Array of one or more) counts the
//                     statement calls answered with a promise that succeeded
//   _hold(cb)         queued like an exclusive call; once it starts, cb(null, id) and
//                     from then on only calls tagged with id start
//   _tag(id)          the hold the calls issued from now on belong to (0: none)
//   _release(id)      ends the innermost hold; the calls waiting outside it go on
//   _drop(id)         fails the calls still waiting inside hold id
//   _ticket()         the number of the call issued last
//   _withdraw(ticket) a waiting call will not run (true), or it already started
//   _cancelCall(ticket, on)  a started statement call stops at its next progress
//                     check, alone (callbacks/call_cancellation.h); off once it ended
#include "callbacks/call_cancellation.h"
#include "core/errors.h"
#include "database/operations/batch_operation.h"
#include "database/database.h"
#include "database/operations/work_request.h"

namespace tarnwick {
namespace {

constexpr const char* kHoldMessage = "hold must be the id of a hold in force";

// Takes the connection for the caller once everything issued before it has ended;
// calls back with (null, id) on the JavaScript thread. No worker step.
class HoldRequest : public WorkRequest {
 public:
  HoldRequest(Database* db, Napi::Function callback) : WorkRequest(db, callback, nullptr, true) {}

  bool usesConnection() const override { return false; }

 protected:
  void startStep(OwnedOperation self) override {
    Database* database = db;
    uint32_t id = database->pushHold();
    database->releaseLock();
    Napi::Env env = database->Env();
    Napi::HandleScope scope(env);
    Napi::Function fn = callback.take(env, nullptr);
    Napi::Object owner = database->Value();
    self.reset();
    if (!fn.IsEmpty()) callJs(env, fn, owner, {env.Null(), Napi::Number::New(env, id)});
    database->processQueue();
  }
};

bool readHoldId(const Napi::CallbackInfo& info, uint32_t& id) {
  if (info.Length() < 1 || !info[0].IsNumber()) {
    throwTypeError(info.Env(), kHoldMessage);
    return false;
  }
  id = info[0].As<Napi::Number>().Uint32Value();
  return true;
}

}  // namespace

void Database::takeQueuedOf(const void* owner, OperationQueue* into) {
  queue.takeHeldBy(owner, into);
  for (Hold& hold : holds) hold.queue.takeHeldBy(owner, into);
}

void Database::scheduleSerialEntry(OwnedOperation operation, SerialOperations* owner) {
  OperationQueue& target = queueFor(currentTag);
  bool ownerFree = serialFree(*owner) && owner->queue.empty();
  // Not while closing: a _then's callback may have issued the close.
  if (startingInline && ownerFree && openState == OpenState::Open) {
    startSerialEntry(std::move(operation));
    return;
  }
  if (openState != OpenState::Open || mustWait(target, false) || !ownerFree) {
    enqueue(target, std::move(operation), serializeMode, owner, false);
    return;
  }
  startSerialEntry(std::move(operation));
}

AsyncOperation* Database::packableEntry(const SerialOperations* owner) {
  if (inheritedTicket != 0 || serializeMode) return nullptr;
  OperationQueue& target = queueFor(currentTag);
  if (target.empty()) return nullptr;
  const OperationQueue::Entry& back = target.back();
  if (back.serial != owner || back.exclusive || back.ticket == 0) return nullptr;
  if (back.ticket + back.operation->packedCalls() != nextTicket) return nullptr;
  // A _then's call starts at once (scheduleSerialEntry).
  if (startingInline && serialFree(*owner) && owner->queue.empty() && openState == OpenState::Open) return nullptr;
  return back.operation.get();
}

void Database::packedEntry() {
  lastTicket = ++nextTicket;
  lastWaits = true;
}

void Database::startSerialEntry(OwnedOperation operation) {
  uint64_t outer = startingTicket;
  startingTicket = startTicket();
  AsyncOperation::start(std::move(operation));
  startingTicket = outer;
}

OwnedOperation Database::takeFollower(const SerialOperations* owner, uint64_t& ticket) {
  return QueueOrder::takeFollower(owner, ticket, [](const OwnedOperation& operation) {
    return BatchOperation::mayFollow(*operation);
  });
}

Napi::Value Database::Ordered(const Napi::CallbackInfo& info) {
  orderedMode = true;
  return info.This();
}

Napi::Value Database::PromiseAnswers(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsTypedArray() ||
      info[0].As<Napi::TypedArray>().TypedArrayType() != napi_float64_array ||
      info[0].As<Napi::TypedArray>().ElementLength() < 1) {
    return throwTypeError(env, "counts must be a Float64Array of at least one element");
  }
  Napi::Float64Array counts = info[0].As<Napi::Float64Array>();
  promiseAnswersArray = Napi::Persistent(counts);
  promiseAnswers = counts.Data();
  return info.This();
}

Napi::Value Database::HoldMethod(const Napi::CallbackInfo& info) {
  return scheduleCallbackRequest<HoldRequest>(this, info);
}

Napi::Value Database::Tag(const Napi::CallbackInfo& info) {
  uint32_t id = 0;
  if (!readHoldId(info, id)) return info.Env().Null();
  if (id != 0 && &queueFor(id) == &queue) return throwInvalidValue(info.Env(), kHoldMessage);
  currentTag = id;
  return info.This();
}

Napi::Value Database::Release(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint32_t id = 0;
  if (!readHoldId(info, id)) return env.Null();
  if (holds.empty() || holds.back().id != id) return throwInvalidValue(env, "hold must be the innermost hold in force");
  OperationQueue left = std::move(holds.back().queue);
  holds.pop_back();
  if (currentTag == id) currentTag = 0;
  // Calls tagged with the hold after its owner ended it have nothing to run in.
  left.failWithMisuse(env, Value(), "The hold has ended", false);
  processQueue();
  return info.This();
}

Napi::Value Database::Drop(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint32_t id = 0;
  if (!readHoldId(info, id)) return env.Null();
  OperationQueue& target = queueFor(id);
  if (id == 0 || &target == &queue) return throwInvalidValue(env, kHoldMessage);
  OperationQueue left = std::move(target);
  target = OperationQueue();
  left.failWithMisuse(env, Value(), "The hold was dropped", false);
  return info.This();
}

Napi::Value Database::Ticket(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(watchLast()));
}

Napi::Value Database::Withdraw(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwTypeError(env, "ticket must be a number");
  auto ticket = static_cast<uint64_t>(info[0].As<Napi::Number>().Int64Value());
  return Napi::Boolean::New(env, withdraw(ticket));
}

Napi::Value Database::CancelCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsBoolean()) {
    return throwTypeError(env, "_cancelCall(ticket, on) takes a number and a boolean");
  }
  auto ticket = static_cast<uint64_t>(info[0].As<Napi::Number>().Int64Value());
  if (ticket != 0) cancelCall(*this, ticket, info[1].As<Napi::Boolean>().Value());
  return info.This();
}

}  // namespace tarnwick
