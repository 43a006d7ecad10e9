#include "database/operations/batch_operation.h"

#include "core/addon_data.h"
#include "core/errors.h"
#include "core/scopes.h"

namespace tarnwick {
namespace {

// How long the members of one batch may keep a pool thread, and how many there are
// at most: long enough to make the hand-over per operation small, short enough that
// other connections and the pool's other users are not kept waiting.
constexpr uint64_t kBatchBudgetNs = 1000 * 1000;

// A follower passed mayFollow when it was taken: it is a BatchOperation.
BatchOperation* member(const OwnedOperation& follower) {
  return static_cast<BatchOperation*>(follower.get());
}

}  // namespace

void BatchOperation::addFollower(OwnedOperation follower) {
  if (followers_ == nullptr) followers_ = std::make_unique<std::vector<OwnedOperation>>();
  followers_->push_back(std::move(follower));
}

bool BatchOperation::runSteps(uint64_t startedNs, uint64_t& endedNs, uint64_t deadlineNs) {
  endedNs = startedNs;
  bool bounded = deadlineNs != 0;
  uint64_t now = startedNs;
  // A run that resumes a stopped one has the members before resumeAt_ done.
  uint32_t run = resumeAt_ > 0 ? resumeAt_ - 1u : 0;
  size_t followers = followers_ != nullptr ? followers_->size() : 0;
  if (resumeAt_ == 0 && bounded && !restartable()) return false;
  if (bounded) boundSteps(deadlineNs);
  const bool shared = (resumeAt_ == 0 ? 1 : 0) + followers - run >= 2 && beginMembers();
  // Every way out once steps may have run.
  auto leave = [&](bool ran) {
    if (shared) endMembers();
    if (bounded) unboundSteps();
    endedNs = now;
    return ran;
  };
  if (resumeAt_ == 0) {
    execute();
    now = uv_hrtime();
    ranFor(now - startedNs);
    if (bounded && stoppedByBound()) return leave(false);
    keepOutcome();
    if (shared) afterMember();
  }
  const bool whole = runsWhole();
  for (size_t i = run; i < followers; i++) {
    BatchOperation* follower = member((*followers_)[i]);
    if (!whole && now - startedNs > kBatchBudgetNs) break;
    if (run == kMaxFollowersRun) break;
    bool stopped = bounded && !follower->restartable();
    if (!stopped) {
      uint64_t before = now;
      follower->execute();
      now = uv_hrtime();
      follower->ranFor(now - before);
      stopped = bounded && follower->stoppedByBound();
    }
    if (stopped) {
      resumeAt_ = static_cast<uint16_t>(run + 1);
      return leave(false);
    }
    follower->keepOutcome();
    if (shared) afterMember();
    run++;
  }
  followersRun_ = static_cast<uint16_t>(run);
  resumeAt_ = 0;
  return leave(true);
}

void BatchOperation::completeTogether(napi_env env, OwnedOperation first, std::vector<OwnedOperation>& followers) {
  Napi::HandleScope scope(env);
  napi_value resource = nullptr;
  napi_create_object(env, &resource);
  napi_async_context context = first->context_;
  first->context_ = nullptr;
  size_t next = 0;
  bool stopped = false;
  while (!stopped && (first != nullptr || next < followers.size())) {
    CallbackScope callbackScope(env, resource, context);
    bool failed = first != nullptr && completeAndFree(env, std::move(first));
    while (!failed && next < followers.size()) {
      if (envShuttingDown(env, false)) {
        stopped = true;
        break;
      }
      OwnedOperation follower = std::move(followers[next++]);
      failed = completeAndFree(env, std::move(follower));
    }
  }
  destroyAsyncContext(env, context);
}

void BatchOperation::finish(napi_env env, BatchOperation* raw) {
  std::unique_ptr<BatchOperation> operation(raw);
  if (envShuttingDown(env, false)) return;
  std::unique_ptr<std::vector<OwnedOperation>> followers = std::move(operation->followers_);
  // Members complete in queue order; the last one that ran moves the queue on,
  // after the unrun ones went back to its front.
  std::vector<OwnedOperation> unrun;
  for (size_t i = operation->followersRun_; i < followers->size(); i++) unrun.push_back(std::move((*followers)[i]));
  followers->resize(operation->followersRun_);
  {
    Napi::HandleScope scope(env);
    operation->requeueUnrun(unrun, followers->size());
    bool handOn = operation->mayHandOn();
    operation->markBatchMember(followers->empty(), handOn);
    for (size_t i = 0; i < followers->size(); i++) {
      member((*followers)[i])->markBatchMember(i + 1 == followers->size(), handOn);
    }
    if (handOn) {
      // A refused call's callback may throw here, outside every member's scope.
      operation->handOn();
      reportUncaught(Napi::Env(env));
    }
  }
  if (!followers->empty() && operation->completesTogether()) {
    completeTogether(env, std::move(operation), *followers);
    return;
  }
  completeInScope(env, std::move(operation));
  for (OwnedOperation& follower : *followers) {
    if (envShuttingDown(env, false)) return;
    {
      Napi::HandleScope scope(env);
      follower->openContext(env);
    }
    completeInScope(env, std::move(follower));
  }
}

}  // namespace tarnwick
