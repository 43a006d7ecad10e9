#include "database/operations/js_thread_operation.h"

#include "core/emit.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/busy_wait.h"

namespace tarnwick {

void JsThreadOperation::startStep(OwnedOperation self) {
  Database* database = db;
  SqliteLock lock(nullptr);
  if (!lockFromJsThread(*database, lock)) {
    // `pending` > 0: it is queued, not started.
    database->handBack(std::unique_ptr<WorkRequest>(static_cast<WorkRequest*>(self.release())));
    return;
  }
  Napi::Env env = database->Env();
  Napi::HandleScope scope(env);
  run(env);
  lock.release();
  database->releaseLock();
  // Emitted last: a listener may start other operations of the connection at once.
  std::vector<Failure> errors = std::move(errors_);
  Napi::Object owner = database->Value();
  self.reset();
  for (const Failure& failure : errors) {
    if (env.IsExceptionPending()) break;
    Napi::Error error = makeResultError(env, failure.code, failure.text);
    if (error.IsEmpty()) break;
    emitEvent(env, owner, "error", {error.Value()});
  }
  // Also after an "error" emission that threw: the exception propagates, the queue
  // goes on.
  database->processQueue();
}

void JsThreadOperation::reportSqliteError(int code) {
  reportError(code, db->handle() != nullptr ? sqlite3_errmsg(db->handle()) : sqlite3_errstr(code));
}

}  // namespace tarnwick
