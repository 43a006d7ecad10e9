#include "core/async_operation.h"

#include "core/addon_data.h"
#include "core/dispatch.h"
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
  destroyAsyncContext(env_, context_);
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
  callJs(env, callback.Value(), self, {error});
  return true;
}

void AsyncOperation::queueWork(OwnedOperation self) {
  AsyncOperation* operation = self.release();
  napi_env env = operation->ownerEnv();
  operation->env_ = env;
  operation->connectionKey_ = operation->connection();
  napi_async_init(env, nullptr, resourceNameValue(env, operation->resourceName),
                  &operation->context_);
  dispatchOperation(env, operation);
}

namespace {

// How long the members of one batch may keep a pool thread, and how many there are
// at most: long enough to make the hand-over per operation small, short enough that
// other connections and the pool's other users are not kept waiting.
constexpr uint64_t kBatchBudgetNs = 1000 * 1000;

}  // namespace

void AsyncOperation::addFollower(OwnedOperation follower) {
  if (followers_ == nullptr) followers_ = std::make_unique<std::vector<OwnedOperation>>();
  followers_->push_back(std::move(follower));
}

bool AsyncOperation::runSteps(uint64_t startedNs, uint64_t& endedNs, uint64_t deadlineNs) {
  endedNs = startedNs;
  bool bounded = deadlineNs != 0;
  if (bounded && !restartable()) return false;
  if (bounded) boundSteps(deadlineNs);
  execute();
  uint64_t now = uv_hrtime();
  ranFor(now - startedNs);
  if (bounded && stoppedByBound()) {
    unboundSteps();
    endedNs = now;
    return false;
  }
  keepOutcome();
  uint32_t run = 0;
  if (followers_ != nullptr) {
    const bool whole = runsWhole();
    for (OwnedOperation& follower : *followers_) {
      if (!whole && now - startedNs > kBatchBudgetNs) break;
      if (bounded && !follower->restartable()) break;
      uint64_t before = now;
      follower->execute();
      now = uv_hrtime();
      follower->ranFor(now - before);
      if (bounded && follower->stoppedByBound()) break;
      follower->keepOutcome();
      run++;
    }
  }
  followersRun_ = run;
  endedNs = now;
  if (bounded) unboundSteps();
  return true;
}

void AsyncOperation::finish(napi_env env, AsyncOperation* raw) {
  std::unique_ptr<AsyncOperation> operation(raw);
  if (envShuttingDown(env, false)) return;
  std::unique_ptr<std::vector<OwnedOperation>> followers = std::move(operation->followers_);
  if (followers != nullptr) {
    // Members complete in queue order; the last one that ran moves the queue on,
    // after the unrun ones went back to its front.
    std::vector<OwnedOperation> unrun;
    for (size_t i = operation->followersRun_; i < followers->size(); i++) unrun.push_back(std::move((*followers)[i]));
    followers->resize(operation->followersRun_);
    Napi::HandleScope scope(env);
    operation->requeueUnrun(unrun, followers->size());
    bool handOn = operation->mayHandOn();
    operation->markBatchMember(followers->empty(), handOn);
    for (size_t i = 0; i < followers->size(); i++) {
      (*followers)[i]->markBatchMember(i + 1 == followers->size(), handOn);
    }
    if (handOn) {
      // A refused call's callback may throw here, outside every member's scope.
      operation->handOn();
      reportUncaught(Napi::Env(env));
    }
  }
  if (followers != nullptr && !followers->empty() && operation->completesTogether()) {
    Napi::HandleScope scope(env);
    napi_value resource = nullptr;
    napi_create_object(env, &resource);
    napi_async_context context = operation->context_;
    operation->context_ = nullptr;
    size_t next = 0;
    bool stopped = false;
    while (!stopped && (operation != nullptr || next < followers->size())) {
      CallbackScope callbackScope(env, resource, context);
      bool failed = operation != nullptr && completeAndFree(env, std::move(operation));
      while (!failed && next < followers->size()) {
        if (envShuttingDown(env, false)) {
          stopped = true;
          break;
        }
        OwnedOperation follower = std::move((*followers)[next++]);
        follower->env_ = env;
        failed = completeAndFree(env, std::move(follower));
      }
    }
    destroyAsyncContext(env, context);
    return;
  }
  completeInScope(env, std::move(operation));
  if (followers == nullptr) return;
  for (OwnedOperation& follower : *followers) {
    if (envShuttingDown(env, false)) return;
    follower->env_ = env;
    {
      Napi::HandleScope scope(env);
      napi_async_init(env, nullptr, resourceNameValue(env, follower->resourceName), &follower->context_);
    }
    completeInScope(env, std::move(follower));
  }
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
  if (queueStep_ == QueueStep::BeforeDelivery) {
    moveConnectionOn(env);
    keeper.collect();
  }
  deliver(env, outcome);
  keeper.collect();
  moveOwnerOn(env);
  keeper.collect();
  if (queueStep_ == QueueStep::AfterDelivery) moveConnectionOn(env);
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
    callJs(env, callback.Value(), self, argc, args);
    callbackThrew = env.IsExceptionPending();
  } else if (failed && outcome.emitError) {
    emitEvent(env, self, "error", {outcome.error});
  }
  if (!failed && outcome.successEvent != nullptr && !callbackThrew) {
    emitEvent(env, self, outcome.successEvent);
  }
}

}  // namespace tarnwick
