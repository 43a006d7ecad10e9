// The one asynchronous-operation template. Every operation that calls SQLite off the
// JavaScript thread derives from AsyncOperation:
//   - execute() runs on a thread of the host's pool and must make no Node-API call
//     and touch no JavaScript value or queue field;
//   - complete() runs on the JavaScript thread with a handle scope open, and only
//     while the environment is alive. When the environment is shutting down the
//     record is freed without calling complete(); a step that had not started when
//     the environment began to go away never runs (core/stop_gate.h).
// The record is deleted after complete() returns.
#pragma once

#include <memory>

#include "core/napi_setup.h"
#include "core/stop_gate.h"

namespace tarnwick {

class AsyncOperation {
 public:
  AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
  virtual ~AsyncOperation();

  // JavaScript thread: creates the async work under `resourceName` and queues it.
  void queueWork(napi_env env, const char* resourceName);

 protected:
  virtual void execute() = 0;
  virtual void complete(Napi::Env env) = 0;

 private:
  static void executeEntry(napi_env env, void* data);
  static void completeEntry(napi_env env, napi_status status, void* data);

  napi_env env_ = nullptr;          // JavaScript thread
  napi_async_work work_ = nullptr;  // JavaScript thread
  std::shared_ptr<StopGate> gate_;  // set by queueWork; the worker passes it
  bool skipped_ = false;            // worker: the environment was going, execute() did not run
};

}  // namespace tarnwick
