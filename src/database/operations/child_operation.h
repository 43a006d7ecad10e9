// Operations of the objects a connection opens for the caller (Backup, Blob, Session).
// The object is opened through the connection's queue (OpenRequest); its later
// operations go through its own queue (SerialOperations): one runs at a time, in call
// order, counted in the connection's `pending` while it runs (so exclusive
// connection operations, close among them, wait for it). Each operation holds a
// count on its owner's JavaScript reference, so the owner cannot be collected while
// one is queued or running.
//
// An Owner is a wrapped object and a SerialOperations with `Database* db`,
// `bool destroying` and `void openNeverRan()` (its OpenRequest was dropped
// undispatched). Everything here runs on the JavaScript thread except the derived
// execute().
#pragma once

#include "database/operations/async_operation.h"
#include "core/errors.h"
#include "database/database.h"
#include "database/operations/work_request.h"

namespace tarnwick {

template <typename Owner>
class ChildOperation : public AsyncOperation {
 public:
  ChildOperation(Owner* owner, Napi::Function callback, const char* name)
      : AsyncOperation(owner, callback, name), owner(owner) {}

  Owner* const owner;  // JS thread; workers read the owner's handles
  const void* connection() const override { return owner->db; }

 protected:
  // A backup's own steps run while it writes into the connection; nothing else does.
  const char* refusal() const override { return owner->refusal(usesConnection()); }
  // Marks the owner busy, counts in the connection's `pending` and queues the worker step.
  void startStep(OwnedOperation self) override {
    owner->beginSerialOp();
    queueWork(std::move(self));
  }
  // The owner's next queued call starts, then the connection's queue goes on.
  void moveOwnerOn(Napi::Env) override { owner->endSerialOp(); }
  void moveConnectionOn(Napi::Env) override { owner->db->processQueue(); }
};

// The request that opens an owner through the connection's queue. It holds a count
// on the owner, whose fields its completion writes, and calls back with `this` = the
// owner. When the connection fails it without dispatching it (closed first), the
// owner's `openNeverRan()` ends the owner; while the connection itself is being
// destroyed (environment teardown) the owner may be gone already and is not touched.
// An owner that keeps a pointer to its open request sets `owner` to null from its
// destructor (environment teardown), and the request then leaves it alone.
template <typename Owner>
class OpenRequest : public WorkRequest {
 public:
  OpenRequest(Owner* opened, Napi::Function callback, const char* name, bool exclusive,
              QueueStep queueStep = QueueStep::AfterDelivery)
      : WorkRequest(opened->db, callback, name, exclusive, queueStep), owner(opened) {
    owner->Ref();
  }
  ~OpenRequest() override {
    if (db->isDestroying() || owner == nullptr) return;
    if (!dispatched) owner->openNeverRan();
    if (!owner->destroying) owner->Unref();
  }

  Owner* owner;  // JS thread; see above for when it is null

 protected:
  void startStep(OwnedOperation self) override {
    dispatched = true;
    WorkRequest::startStep(std::move(self));
  }
  Napi::Object target() override { return owner->Value(); }
  // What was queued on the owner meanwhile starts (or fails when the open failed);
  // in ordered mode it waits in the connection's queue, which goes on now.
  void moveOwnerOn(Napi::Env) override {
    owner->locked = false;
    owner->runSerialQueue();
    if (db->ordered()) db->processQueue();
  }

  // JS thread: set by the start step, which then owns the outcome.
  bool dispatched = false;
};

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
  owner->scheduleSerial(std::make_unique<CloseRequest>(owner, callback));
  return info.This();
}

}  // namespace tarnwick
