#include "database/js_thread_operation.h"

#include "core/emit.h"
#include "core/errors.h"

namespace tarnwick {

void JsThreadOperation::start(WorkRequest* request) {
  auto* operation = static_cast<JsThreadOperation*>(request);
  Database* db = operation->db;
  if (db->midCallPossible()) {
    db->locked = false;
    db->schedule(start, request, true);  // `pending` > 0: it is queued, not started
    return;
  }
  Napi::Env env = db->Env();
  Napi::HandleScope scope(env);
  operation->run(env);
  db->locked = false;
  // Emitted last: a listener may start other operations of the connection at once.
  std::vector<Failure> errors = std::move(operation->errors_);
  Napi::Object self = db->Value();
  delete operation;
  for (const Failure& failure : errors) {
    if (env.IsExceptionPending()) break;
    Napi::Error error = makeResultError(env, failure.code, failure.text);
    if (error.IsEmpty()) break;
    emitEvent(env, self, "error", {error.Value()});
  }
  // Also after an "error" emission that threw: the exception propagates, the queue
  // goes on.
  db->processQueuePreservingException(env);
}

void JsThreadOperation::reportSqliteError(int code) {
  reportError(code, db->handle != nullptr ? sqlite3_errmsg(db->handle) : sqlite3_errstr(code));
}

}  // namespace tarnwick
