// WorkRequest: an operation of the connection's queue. It holds a count on the
// Database's JavaScript object, knows whether it runs alone (exclusive), and its
// default start step counts it in `pending` and hands it to the host's pool; its
// completion ends it on the connection (`pending` - 1, and `locked` cleared for
// exclusive ones) before delivering, and processes the connection's queue before or
// after delivering (QueueStep). Delivery itself is AsyncOperation's.
#pragma once

#include <cstdint>
#include <string>

#include "database/operations/async_operation.h"
#include "core/errors.h"
#include "core/text.h"
#include "database/database.h"

namespace tarnwick {

// Where the connection's queue goes on relative to delivering the outcome.
enum class QueueStep : uint8_t { AfterDelivery, BeforeDelivery };

class WorkRequest : public AsyncOperation {
 public:
  WorkRequest(Database* db, Napi::Function callback, const char* resourceName, bool exclusive,
              QueueStep queueStep = QueueStep::AfterDelivery)
      : AsyncOperation(db, callback, resourceName), db(db), exclusive(exclusive), queueStep_(queueStep) {}

  Database* const db;  // JS thread; workers read db->handle()
  const void* connection() const override { return db; }
  bool exclusive;      // JS thread: scheduled to run alone

  // A request the queue drops never holds the connection's lock.
  void refused(int32_t, const std::string&) override { db->releaseLock(); }

 protected:
  Napi::Object queueOwner() override { return db->Value(); }
  const char* refusal() const override {
    return db->backupRefusal(usesConnection());
  }
  void startStep(OwnedOperation self) override {
    countIn();
    queueWork(std::move(self));
  }
  // A start step that finishes the operation without a worker step: the lock its
  // dispatch took goes, then the completion runs here.
  void completeInStartStep() {
    db->releaseLock();
    Napi::Env env = db->Env();
    Napi::HandleScope scope(env);
    complete(env);
  }
  // The start step's count in `pending`; the completion gives it back.
  void countIn() {
    db->beginOperation();
    counted_ = true;
  }
  void leave() override {
    if (counted_) db->endOperation(exclusive);
  }
  void deliver(Napi::Env env, Outcome& outcome) override {
    if (queueStep_ == QueueStep::AfterDelivery) {
      AsyncOperation::deliver(env, outcome);
      return;
    }
    // A callback or listener that throws stops neither step (AsyncOperation::complete).
    ExceptionKeeper keeper(env);
    db->processQueue();
    keeper.collect();
    AsyncOperation::deliver(env, outcome);
  }
  void moveConnectionOn(Napi::Env) override {
    if (queueStep_ == QueueStep::AfterDelivery) db->processQueue();
  }

 private:
  bool counted_ = false;  // JS thread: set by the start step
  const QueueStep queueStep_;
};

// A connection method called as (text, callback?): schedules Request(db, callback,
// text). Returns what the method returns.
template <typename Request>
Napi::Value scheduleTextRequest(Database* db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwArgumentNotString(env, 0);
  Napi::Function callback;
  if (!readOptionalCallback(info, 1, callback)) return env.Null();
  db->schedule(std::make_unique<Request>(db, callback, utf8UpToNul(info[0].As<Napi::String>())));
  return info.This();
}

// A connection method called as (callback?): schedules Request(db, callback).
template <typename Request>
Napi::Value scheduleCallbackRequest(Database* db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  db->schedule(std::make_unique<Request>(db, callback));
  return info.This();
}

}  // namespace tarnwick
