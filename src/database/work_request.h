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

  // Error object for status/message (JS thread).
  Napi::Error makeError(Napi::Env env) const;

 protected:
  void execute() override {}
  void complete(Napi::Env) override {}
};

// Generic start step: counts the operation in `pending` and queues its worker step
// under its resource name.
void startWorkRequest(WorkRequest* request);

}  // namespace tarnwick
