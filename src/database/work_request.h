// WorkRequest: the record of every asynchronous operation of a connection.
//
// Creating one adds a count to the reference the Database keeps on its JavaScript
// object, so the connection cannot be collected while work for it is outstanding;
// destroying it gives the count back. Operations extend it with their inputs and
// outputs, override execute() (worker thread, SQLite only) and complete() (JS
// thread), and are started by the queue through a StartFn.
#pragma once

#include <cstdint>
#include <string>

#include "core/async_operation.h"
#include "core/errors.h"
#include "core/text.h"
#include "database/database.h"

namespace tarnwick {

class WorkRequest : public AsyncOperation {
 public:
  WorkRequest(Database* db, Napi::Function callback, const char* resourceName = nullptr);
  ~WorkRequest() override;

  Database* const db;                // JS thread; workers read db->handle
  Napi::FunctionReference callback;  // JS thread; empty when no function was given
  const char* const resourceName;    // "tarnwick.<Class>.<Operation>"
  int32_t status = 0;                // written by the worker step, read at completion
  std::string message;               // error text captured on the worker
  int64_t word = 0;                  // small operation-specific value
  // JS thread: the operation touches the connection's database. Those that do not
  // (close, wait, releasing handles) still run while a backup writes into it.
  bool usesConnection = true;

  // JS thread: the queue drops this request without running it; its caller is told
  // `code`/`text`. Operations whose object waits for them end that object here or
  // in their destructor.
  virtual void refused(int32_t code, const std::string& text) {
    (void)code;
    (void)text;
  }

  // Error object for status/message (JS thread).
  Napi::Error makeError(Napi::Env env) const;
  // Completion of an exclusive operation whose only outcome is its status: ends it
  // on the connection, then reports the error, or success, to the callback.
  void completeExclusive(Napi::Env env);

 protected:
  void execute() override {}
  void complete(Napi::Env) override {}
};

// Generic start step: counts the operation in `pending` and queues its worker step
// under its resource name.
void startWorkRequest(WorkRequest* request);

// A connection method called as (text, callback?): schedules Request(db, callback,
// text) as an exclusive operation. Returns what the method returns.
template <typename Request>
Napi::Value scheduleTextRequest(Database* db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return throwArgumentNotString(env, 0);
  Napi::Function callback;
  if (!readOptionalCallback(info, 1, callback)) return env.Null();
  auto* request = new Request(db, callback, utf8UpToNul(info[0].As<Napi::String>()));
  db->schedule(startWorkRequest, request, true);
  return info.This();
}

}  // namespace tarnwick
