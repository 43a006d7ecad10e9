#include "database/operations/async_operation.h"

#include "core/addon_data.h"
#include "database/operations/dispatch.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/scopes.h"

namespace tarnwick {
namespace {

napi_value resourceNameValue(napi_env env, const char* resourceName) {
  AddonData* data = getAddonData(env);
  if (data != nullptr) {
    for (auto& entry : data->resourceNames) {
      if (entry.first == resourceName) return entry.second.Value();
    }
  }
  napi_value name = nullptr;
  napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name);
  if (data != nullptr && name != nullptr) {
    data->resourceNames.emplace_back(resourceName, Napi::Persistent(Napi::String(env, name)));
  }
  return name;
}

}  // namespace

AsyncOperation::~AsyncOperation() {
  // The owner outlives its operations (OwnerHold), also at environment teardown.
  // An operation that held its callback with a share gave it up already.
  napi_env env = owner_.env();
  callback.release(env, nullptr);
  destroyAsyncContext(env, context_);
}

bool AsyncOperation::start(OwnedOperation operation) {
  const char* text = operation->refusal();
  if (text != nullptr) {
    refuse(std::move(operation), SQLITE_MISUSE, text);
    return false;
  }
  AsyncOperation* raw = operation.get();
  raw->startStep(std::move(operation));
  return true;
}

void AsyncOperation::refuse(OwnedOperation operation, int32_t code, const std::string& text) {
  Napi::Env env = operation->ownerEnv();
  Napi::HandleScope scope(env);
  Napi::Value error = makeResultError(env, code, text).Value();
  Napi::Object self = operation->queueOwner();
  operation->refused(code, text);
  if (!operation->takeError(env, self, error)) emitEvent(env, self, "error", {error});
  ExceptionKeeper keeper(env);
  operation.reset();  // a destructor may call JavaScript too
}

bool AsyncOperation::takeError(Napi::Env env, Napi::Object self, Napi::Value error) {
  if (callback.IsEmpty()) return false;
  callJs(env, callback.take(env, callbackShare()), self, {error});
  return true;
}

void AsyncOperation::queueWork(OwnedOperation self) {
  AsyncOperation* operation = self.release();
  napi_env env = operation->ownerEnv();
  operation->connectionKey_ = operation->connection();
  operation->openContext(env);
  dispatchOperation(env, operation);
}

void AsyncOperation::openContext(napi_env env) {
  napi_async_init(env, nullptr, resourceNameValue(env, resourceName), &context_);
}

void AsyncOperation::finish(napi_env env, AsyncOperation* raw) {
  std::unique_ptr<AsyncOperation> operation(raw);
  if (envShuttingDown(env, false)) return;
  completeInScope(env, std::move(operation));
}

// The record goes before the callback scope closes: the microtasks that run then
// (an awaiting caller's next call) must not find its results still held.
void AsyncOperation::completeInScope(napi_env env, OwnedOperation operation) {
  Napi::HandleScope scope(env);
  napi_value resource = nullptr;
  napi_create_object(env, &resource);
  // The async context ends after the callback scope (async_hooks see "after" before
  // "destroy"), not with the record.
  napi_async_context context = operation->context_;
  operation->context_ = nullptr;
  {
    CallbackScope callbackScope(env, resource, context);
    completeAndFree(env, std::move(operation));
  }
  destroyAsyncContext(env, context);
}

bool AsyncOperation::completeAndFree(napi_env env, OwnedOperation operation) {
  bool failed = false;
  {
    // The completion's handles (its rows, say) are released before the callback
    // scope closes: the microtasks that run then may collect garbage.
    Napi::HandleScope inner(env);
    failed = operation->complete(Napi::Env(env));
    // As for any callback from the event loop: what JavaScript threw and nothing
    // caught becomes an uncaught exception.
    reportUncaught(Napi::Env(env));
  }
  {
    // A destructor may call JavaScript too (a statement given back).
    Napi::HandleScope inner(env);
    operation.reset();
    reportUncaught(Napi::Env(env));
  }
  return failed;
}

bool AsyncOperation::complete(Napi::Env env) {
  ExceptionKeeper keeper(env);
  leave();
  Outcome outcome;
  settle(env, outcome);
  keeper.collect();
  deliver(env, outcome);
  keeper.collect();
  moveOwnerOn(env);
  keeper.collect();
  moveConnectionOn(env);
  return !outcome.error.IsEmpty();
}

void AsyncOperation::settle(Napi::Env env, Outcome& outcome) {
  if (status != SQLITE_OK) outcome.error = buildError(env);
}

Napi::Value AsyncOperation::buildError(Napi::Env env) {
  return makeResultError(env, status, message).Value();
}

void AsyncOperation::deliver(Napi::Env env, Outcome& outcome) {
  Napi::Object self = target();
  bool failed = !outcome.error.IsEmpty();
  bool callbackThrew = false;
  if (!callback.IsEmpty()) {
    napi_value args[Outcome::kMaxResults + 1];
    size_t argc = 0;
    if (failed) {
      args[argc++] = outcome.error;
    } else if (!outcome.noArguments) {
      args[argc++] = env.Null();
      for (size_t i = 0; i < outcome.resultCount; i++) args[argc++] = outcome.results[i];
    }
    // Given up before the call: a call the callback makes finds the share free.
    callJs(env, callback.take(env, callbackShare()), self, argc, args);
    callbackThrew = env.IsExceptionPending();
  } else if (failed && outcome.emitError) {
    emitEvent(env, self, "error", {outcome.error});
  }
  if (!failed && outcome.successEvent != nullptr && !callbackThrew) {
    emitEvent(env, self, outcome.successEvent);
  }
}

}  // namespace tarnwick
