#include "core/async_operation.h"

#include "core/addon_data.h"

namespace tarnwick {

AsyncOperation::~AsyncOperation() {
  if (work_ != nullptr) napi_delete_async_work(env_, work_);
}

void AsyncOperation::queueWork(napi_env env, const char* resourceName) {
  env_ = env;
  gate_ = StopGate::current();
  gate_->queued();
  napi_value name = nullptr;
  napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name);
  napi_create_async_work(env, nullptr, name, executeEntry, completeEntry, this, &work_);
  napi_queue_async_work(env, work_);
}

void AsyncOperation::executeEntry(napi_env, void* data) {
  auto* operation = static_cast<AsyncOperation*>(data);
  if (!operation->gate_->enter()) {
    operation->skipped_ = true;
    return;
  }
  operation->execute();
  operation->gate_->leave();
}

void AsyncOperation::completeEntry(napi_env env, napi_status, void* data) {
  auto* operation = static_cast<AsyncOperation*>(data);
  operation->gate_->completed();
  if (!operation->skipped_ && !envShuttingDown(env, false)) {
    Napi::HandleScope scope(env);
    operation->complete(Napi::Env(env));
  }
  delete operation;
}

}  // namespace tarnwick
