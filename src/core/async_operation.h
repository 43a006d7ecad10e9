// The one asynchronous-operation template. Every operation that calls SQLite off the
// JavaScript thread derives from AsyncOperation:
//   - execute() runs on a thread of the host's pool and must make no Node-API call
//     and touch no JavaScript value or queue field;
//   - complete() runs on the JavaScript thread with a handle scope open, inside the
//     operation's own async context (named by its resource name), and only while
//     the environment is alive. When the environment is shutting down the record is
//     freed without calling complete().
// The record is deleted after complete() returns. core/dispatch.h says how the
// operation reaches the pool and comes back.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

class AsyncOperation {
 public:
  AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
  virtual ~AsyncOperation();

  // JavaScript thread: opens the operation's async context under `resourceName` and
  // hands it to the pool.
  void queueWork(napi_env env, const char* resourceName);

 protected:
  virtual void execute() = 0;
  virtual void complete(Napi::Env env) = 0;

 private:
  friend class Dispatcher;

  // JavaScript thread: completes the operation inside its async context (or only
  // frees it while the environment shuts down), then deletes it.
  static void finish(napi_env env, AsyncOperation* operation);

  napi_env env_ = nullptr;                 // JavaScript thread
  napi_async_context context_ = nullptr;   // JavaScript thread
  AsyncOperation* nextInList_ = nullptr;   // the dispatcher's lists, under their mutex
};

}  // namespace tarnwick
