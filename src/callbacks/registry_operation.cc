/*
 * Runs one registry change under the connection's lock, then unlocks, frees the operation, emits
 * the errors it collected and lets the queue continue.
 */
#include "callbacks/registry_operation.h"

#include "callbacks/js_call_channel.h"
#include "core/errors.h"

namespace tarnwick {

void RegistryOperation::start(WorkRequest* request) {
  auto* operation = static_cast<RegistryOperation*>(request);
  Database* db = operation->db;
  if (operation->requeueWhileMidCall_ && db->midCallPossible()) {
    // Unlocked first so the queue can move on; the request is queued again, not deleted, and run()
    // has not started.
    db->locked = false;
    db->schedule(start, request, true);
    return;
  }
  Napi::Env env = db->Env();
  Napi::HandleScope scope(env);
  operation->run(env);
  db->locked = false;
  // Emitted last: a listener may start other operations of the connection at once.
  std::vector<Failure> errors = std::move(operation->errors_);
  // Taken before the delete, because the emits below no longer have the operation to reach the
  // connection through.
  Napi::Object self = db->Value();
  delete operation;
  for (const Failure& failure : errors) {
    // After a listener throws, the remaining errors are dropped, but the queue still advances.
    if (env.IsExceptionPending()) break;
    Napi::Error error = makeResultError(env, failure.code, failure.text);
    if (error.IsEmpty()) break;
    emitEvent(env, self, "error", {error.Value()});
  }
  db->processQueuePreservingException(env);
}

void RegistryOperation::reportSqliteError(int code) {
  reportError(code, db->handle != nullptr ? sqlite3_errmsg(db->handle) : sqlite3_errstr(code));
}

bool ensureCallChannel(Database& db) {
  if (db.callChannel == nullptr) db.callChannel = JsCallChannel::create(db.Env());
  return db.callChannel != nullptr;
}

}  // namespace tarnwick
