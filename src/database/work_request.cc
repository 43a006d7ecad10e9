/*
 * Keeps the Database's JavaScript object referenced for a request's lifetime and counts the
 * operation before queueing its work.
 */
#include "database/work_request.h"

#include "core/errors.h"

namespace tarnwick {

WorkRequest::WorkRequest(Database* database, Napi::Function fn, const char* name)
    : db(database), resourceName(name) {
  if (!fn.IsEmpty()) callback = Napi::Persistent(fn);
  db->Ref();
}

WorkRequest::~WorkRequest() {
  if (!db->destroying) db->Unref();
}

Napi::Error WorkRequest::makeError(Napi::Env env) const {
  return makeResultError(env, status, message);
}

void WorkRequest::completeExclusive(Napi::Env env) {
  // Ended before reporting, so the connection no longer counts this operation when its result is
  // delivered.
  db->endOperation(true);
  Napi::Value error;
  if (status != SQLITE_OK) error = makeError(env).Value();
  db->reportResult(env, callback, error);
}

void startWorkRequest(WorkRequest* request) {
  request->db->beginOperation();
  request->queueWork(request->db->Env(), request->resourceName);
}

}  // namespace tarnwick
