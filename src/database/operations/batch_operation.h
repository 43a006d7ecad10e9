// BatchOperation: an AsyncOperation whose execute step is short and holds its
// connection's SQLite mutex throughout (a statement call). The dispatcher treats
// such operations in three ways no other operation needs:
//
//   - Batches: an operation may take the operations waiting behind it in its queue
//     along (followers). They run on the same thread right after it, one after
//     another in queue order, within kBatchBudget, and complete after it, each with
//     its own outcome, callback and async context. Followers the budget left unrun
//     go back to the front of their queue. The queue owner decides what may follow
//     (batchable, mayFollow).
//   - One runner per connection (serialKey): a second runner would only wait on the
//     mutex, and each hand-over of a contended mutex wakes a thread through the
//     kernel.
//   - Running on the JavaScript thread (inlineCostNs): where a thread pool wins no
//     parallelism, a hand-over to it costs two thread switches per call, so a step
//     known to be short and to call no JavaScript may run on the JavaScript thread
//     at dispatch; its completion is still delivered later, from the event loop.
//
// The dispatcher tells these operations from the others by a flag, not a virtual
// call (BatchOperation::of): it asks for every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "database/operations/async_operation.h"

namespace tarnwick {

class BatchOperation : public AsyncOperation {
 public:
  // The operation as a BatchOperation, or null.
  static BatchOperation* of(AsyncOperation* operation) {
    return operation->batch_ ? static_cast<BatchOperation*>(operation) : nullptr;
  }
  static const BatchOperation* of(const AsyncOperation* operation) {
    return operation->batch_ ? static_cast<const BatchOperation*>(operation) : nullptr;
  }
  // JavaScript thread: whether the queued `operation` may follow a batch that starts
  // now: it is batchable and not refused.
  static bool mayFollow(const AsyncOperation& operation) {
    const BatchOperation* batch = of(&operation);
    return batch != nullptr && batch->batchable() && batch->refusal() == nullptr;
  }

  // ---- Batches ----
  virtual bool batchable() const { return false; }
  // Whether the batch must run whole: where calls of other objects issued after
  // the followers may already have started (they wait for the connection's mutex),
  // a batch cut short would let them run before the followers it put back.
  virtual bool runsWhole() const { return false; }
  // JavaScript thread: whether the members complete together, in the first one's
  // async context and one callback scope (microtasks run once, after the last), for
  // callers that cannot tell the difference (promises: their reactions run in the
  // contexts of the code that awaits them). The scope closes after a member that
  // failed, so that what its failure runs (a rejection delivered through promise
  // reactions) is done before the next member settles.
  virtual bool completesTogether() const { return false; }
  // JavaScript thread, before dispatch. A batch runs at most kMaxFollowersRun
  // followers; those past it go back to the queue (queue owners take fewer).
  void addFollower(OwnedOperation follower);
  static constexpr uint32_t kMaxFollowersRun = UINT16_MAX;

  // ---- One runner per connection ----
  // Any thread, under the dispatcher's lock: the connection whose SQLite mutex the
  // execute step holds throughout, or null. The dispatcher runs at most one such
  // operation per connection at a time.
  virtual const void* serialKey() const { return nullptr; }

  // JavaScript thread, before dispatch: how long one call took the last time the
  // statement ran (ns), or 0 when not known. The dispatcher runs calls known to be
  // short on fewer runners (database/operations/dispatch.h).
  virtual uint64_t recentRunNs() const { return 0; }

  // ---- Running on the JavaScript thread ----
  // JavaScript thread: how long the execute step is expected to take (ns), or 0 when
  // it may not run there.
  virtual uint64_t inlineCostNs() const { return 0; }
  // The same for the whole batch (the operation and its followers), or 0.
  uint64_t inlineBatchCostNs() const {
    uint64_t one = inlineCostNs();
    if (followers_ == nullptr) return one;
    return one * (1 + followers_->size());
  }
  // The estimate may be wrong, so a step run there is bounded: it never waits for
  // another connection's lock and stops past a deadline (callbacks/progress.h), and
  // such a stop must lose nothing. JavaScript thread, right before the execute step:
  // whether it would start from the top (a read that resumes where its statement
  // stands cannot be stopped and run again).
  virtual bool restartable() const { return false; }
  // Around the bounded execute steps of the operation and its followers.
  virtual void boundSteps(uint64_t deadlineNs) { (void)deadlineNs; }
  virtual void unboundSteps() {}
  // Right after a bounded execute step: true when the bound stopped it. It then
  // delivered nothing, and the operation is made ready to run again from the start
  // (what it captured dropped; bindings it made stay made).
  virtual bool stoppedByBound() { return false; }

  // Around the steps of two or more members, on the thread that runs them: whether
  // they share what each would take and give back by itself (a statement call's
  // read transaction, statement/snapshot_hold.h); after each member; after the last.
  virtual bool beginMembers() { return false; }
  virtual void afterMember() {}
  virtual void endMembers() {}

  // Worker thread: the execute step, then the followers' within the budget, timed
  // from `startedNs` (the clock as the caller read it, right before); `endedNs` gets
  // the clock after the last step run (`startedNs` when none ran), so that the caller
  // times the whole run without reading the clock again. On the JavaScript thread,
  // bounded by `deadlineNs` (0: unbounded): false when the operation or a follower
  // would not restart, or the bound stopped it. Nothing is delivered then: the batch
  // goes to the pool whole, and its next run starts at that member (the members
  // before it keep their outcomes). Cutting the batch there instead would let what
  // was issued after the followers start before the ones left unrun.
  bool runSteps(uint64_t startedNs, uint64_t& endedNs, uint64_t deadlineNs = 0);
  // Whether followers were taken along (addFollower).
  bool leadsBatch() const { return followers_ != nullptr; }
  // JavaScript thread, for a batch's leader: the completion of the operation and then
  // of its followers (as AsyncOperation::finish for each), after the unrun ones went
  // back to the queue.
  static void finish(napi_env env, BatchOperation* operation);

 protected:
  template <typename Wrapped>
  BatchOperation(Wrapped* owner, Napi::Function fn, const char* name, CallbackShare* share = nullptr)
      : AsyncOperation(owner, fn, name, share) {
    batch_ = true;
  }
  template <typename Wrapped>
  BatchOperation(Wrapped* owner, const BatchOperation& ahead, CallbackShare* share)
      : AsyncOperation(owner, ahead, share) {
    batch_ = true;
  }

  // The thread that ran the execute step, right after it: how long it took (ns).
  virtual void ranFor(uint64_t ns) { (void)ns; }
  // Worker thread, batches: after its execute step, an operation whose results live
  // in its owner keeps them in itself (the next member overwrites the owner's);
  // JavaScript thread: the completion of a batch member puts them back first.
  virtual void keepOutcome() {}
  // JavaScript thread, at a batch's completion, before its members complete: the
  // followers it left unrun go back to the front of the queue (in queue order);
  // then, when mayHandOn(), handOn() lets the next calls of the queue start while
  // the members complete. Every member learns whether it is the last and whether
  // the queue was handed on (else the last member's completion moves it on).
  virtual void requeueUnrun(std::vector<OwnedOperation>& unrun, size_t ran) {
    (void)unrun;
    (void)ran;
  }
  virtual bool mayHandOn() const { return false; }
  virtual void handOn() {}
  virtual void markBatchMember(bool last, bool handedOn) {
    (void)last;
    (void)handedOn;
  }

 private:
  // finish() of the members of a batch that completesTogether().
  static void completeTogether(napi_env env, OwnedOperation first, std::vector<OwnedOperation>& followers);

  // JavaScript thread until dispatched, then the worker, then the JavaScript thread
  // again (the dispatcher's lists order the hand-overs).
  std::unique_ptr<std::vector<OwnedOperation>> followers_;
  // Written by the thread that runs the steps. Two bytes each, last, so that a
  // statement call's flags fill the rest of the word (a queued call holds its
  // record). resumeAt_: the members that ran before a bounded run stopped (0: the
  // batch starts at the operation itself).
  uint16_t followersRun_ = 0;
  uint16_t resumeAt_ = 0;
};

}  // namespace tarnwick
