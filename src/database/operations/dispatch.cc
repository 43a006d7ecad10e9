#include "database/operations/dispatch.h"

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <thread>
#include <vector>

#include "core/addon_data.h"
#include "database/operations/async_operation.h"
#include "database/operations/batch_operation.h"
#include "core/cpu_budget.h"
#include "core/cpu_pause.h"

namespace tarnwick {

namespace {

// How long a runner whose list ran empty stays ready for the next operation. It
// covers the round trip of an awaited call (completion delivered, the next call
// issued) with room to spare, and bounds the spinning after the last operation.
constexpr uint64_t kReadyWindowNs = 50 * 1000;
// How long a runner keeps its pool thread while operations keep arriving.
constexpr uint64_t kRunnerBudgetNs = 2 * 1000 * 1000;
// How long the JavaScript thread, having completed what was done while operations
// are still running, waits for the next completion before it returns to the event
// loop, and how long it may keep doing so in one turn of the loop.
constexpr uint64_t kLingerWaitNs = 50 * 1000;
constexpr uint64_t kLingerBudgetNs = 500 * 1000;
// The longest a batch run on the JavaScript thread may be expected to take. On one
// CPU the pool would take that CPU from the JavaScript thread for as long, so the
// limit is a batch's own budget; elsewhere only calls about as cheap as the two
// thread wake-ups of a hand-over (a lookup on cold caches takes 10 to 50 µs) run there, and only while calls come too slowly
// for a runner to be waiting. Longer work goes to the pool, so the event loop is
// never held for long.
constexpr uint64_t kInlineLimitOneCpuNs = 1000 * 1000;
constexpr uint64_t kInlineLimitNs = 100 * 1000;
// The expectation is the last run's: a step that runs this long on the JavaScript
// thread (a cold cache, a table that grew) is stopped and handed to the pool.
constexpr uint64_t kInlineStopOneCpuNs = 1000 * 1000;
constexpr uint64_t kInlineStopNs = 250 * 1000;
// Calls whose last run took at most this long are short: for them a runner costs
// more than it brings once there are more runners than the JavaScript thread can
// keep busy (see runnerCap).
constexpr uint64_t kShortCallNs = 50 * 1000;
// Gaps between calls longer than this count as this long: after an idle while the
// average comes back down within a few quick calls.
constexpr uint64_t kGapCapNs = 10 * 1000 * 1000;

// Whether waiting for the other side by spinning can pay: only where this process
// may use two CPUs or more (affinity and cgroup quota). On one CPU the spinner holds
// the CPU that the side it waits for needs.
bool spinningPays() {
  static const bool pays = availableCpus() >= 2;
  return pays;
}

// One round of a kept spin: a few pauses (the waited-for flag is read between
// rounds, so they are short: each adds to the latency of the hand-over), and every
// few microseconds the CPU is offered to any other thread that is ready to run (on
// a busy machine that may be the one waited for). Offering it every round made
// each wait a system call.
inline void spinRound(unsigned& round) {
  for (int i = 0; i < 4; i++) cpuPause();
  if ((++round & 127) == 0) std::this_thread::yield();
}

// A running average of `sample` into `average` (half old, half new).
inline void blend(std::atomic<uint64_t>& average, uint64_t sample) {
  average.store((average.load(std::memory_order_relaxed) + sample) / 2, std::memory_order_relaxed);
}

// A slower one (an eighth new), for figures a decision should not follow from one
// sample to the next.
inline uint64_t smooth(uint64_t average, uint64_t sample) {
  return average == 0 ? sample : average - average / 8 + sample / 8;
}

// The pool's size as libuv reads it: UV_THREADPOOL_SIZE, default 4, at least 1.
int poolSize() {
  static const int size = [] {
    const char* value = std::getenv("UV_THREADPOOL_SIZE");
    int n = value != nullptr ? std::atoi(value) : 4;
    if (n < 1) n = 1;
    if (n > 1024) n = 1024;
    return n;
  }();
  return size;
}

// The lock of the dispatcher's lists. Its sections are a few pointer moves, taken
// by the JavaScript thread and every runner for every operation: a sleeping mutex
// would make each contended unlock a system call that wakes the waiter.
class SpinLock {
 public:
  void lock() {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        cpuPause();
        // The holder was preempted: let it run (on one CPU at once).
        if (++spins == (spinningPays() ? 2000 : 1)) {
          std::this_thread::yield();
          spins = 0;
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

// An intrusive first-in first-out list of operations.
struct OperationList {
  AsyncOperation* head = nullptr;
  AsyncOperation* tail = nullptr;
  bool empty() const { return head == nullptr; }
};

}  // namespace

class Dispatcher {
 public:
  explicit Dispatcher(napi_env env)
      : env_(env), maxRunners_(poolSize()), spinPays_(spinningPays()) {
    runnerCap_ = maxRunners_;
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    uv_async_init(loop, &doneSignal_, onDone);
    doneSignal_.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&doneSignal_));
    napi_add_async_cleanup_hook(env, onCleanup, this, &cleanupHandle_);
  }

  // JavaScript thread.
  void submit(AsyncOperation* operation) {
    if (outstanding_++ == 0) {
      uv_ref(reinterpret_cast<uv_handle_t*>(&doneSignal_));
      if (onStart_ != nullptr) onStart_(env_);
    }
    uint64_t now = uv_hrtime();
    blend(arrivalGapNs_, std::min(now - lastSubmitNs_, kGapCapNs));
    lastSubmitNs_ = now;
    if (runInline(operation, now)) return;
    int cap = runnerCap(operation);
    bool startRunner = false;
    {
      SpinGuard guard(lock_);
      runnerCap_ = cap;
      push(ready_, operation);
      readyCount_++;
      // Runners that are not inside an execute step look at the list again before
      // they leave; a new runner only when there are more ready operations than those,
      // and not for an operation that waits for its connection's runner: that runner
      // takes it when its step ends, so the waiting ones are not woken for it either.
      const void* key = serialKeyOf(operation);
      bool runnable = key == nullptr || !serialBusy(key);
      if (runnable) readyEpoch_.fetch_add(1, std::memory_order_release);
      if (!stopping_ && runnable && readyCount_ > runners_ - yielded_ - executingRunners_ && runners_ < runnerCap_) {
        runners_++;
        startRunner = true;
      }
    }
    if (startRunner) queueRunner();
  }

  void stop() {
    SpinGuard guard(lock_);
    stopping_ = true;
  }
  int executing() {
    SpinGuard guard(lock_);
    return executingRunners_;
  }
  bool inFlight() const { return outstanding_ > 0; }
  void whenStarting(void (*hook)(napi_env)) { onStart_ = hook; }

  void watch(WaitingNotifications* source) { watched_.push_back(source); }
  void unwatch(WaitingNotifications* source) {
    watched_.erase(std::remove(watched_.begin(), watched_.end(), source), watched_.end());
  }

  static Dispatcher* existing(napi_env env) {
    AddonData* data = getAddonData(env);
    return data != nullptr ? data->dispatcher : nullptr;
  }

  static Dispatcher* of(napi_env env) {
    AddonData* data = getAddonData(env);
    if (data->dispatcher == nullptr) data->dispatcher = new Dispatcher(env);
    return static_cast<Dispatcher*>(data->dispatcher);
  }

 private:
  struct Runner {
    Dispatcher* dispatcher;
    napi_async_work work = nullptr;
    bool yielded = false;  // gave its thread back with operations still ready
  };

  static void push(OperationList& list, AsyncOperation* operation) {
    operation->nextInList_ = nullptr;
    if (list.tail != nullptr) {
      list.tail->nextInList_ = operation;
    } else {
      list.head = operation;
    }
    list.tail = operation;
  }

  // Any thread: the serial key of `operation` (BatchOperation::serialKey, or the
  // connection of an operation that holds its mutex throughout), or null.
  static const void* serialKeyOf(const AsyncOperation* operation) {
    const BatchOperation* batch = BatchOperation::of(operation);
    if (batch != nullptr) return batch->serialKey();
    return operation->holdsMutex_ ? operation->connection() : nullptr;
  }

  // A runner: the execute step of `operation` and, for a batch, its followers',
  // started at `startedNs`; the clock after the last one.
  static uint64_t runSteps(AsyncOperation* operation, uint64_t startedNs) {
    BatchOperation* batch = BatchOperation::of(operation);
    if (batch != nullptr) {
      uint64_t ended = startedNs;
      batch->runSteps(startedNs, ended);
      return ended;
    }
    operation->execute();
    return uv_hrtime();
  }

  // Under lock_: whether an operation of `key` is inside its execute step.
  bool serialBusy(const void* key) const {
    return std::find(busyKeys_.begin(), busyKeys_.end(), key) != busyKeys_.end();
  }

  // Under lock_: whether an operation of connection `key` is inside its execute step
  // or waits on the ready list (conservatively true when the list is too long to
  // look through).
  bool connectionBusy(const void* key) const {
    if (std::find(executingConnections_.begin(), executingConnections_.end(), key) != executingConnections_.end()) {
      return true;
    }
    constexpr int kLookAhead = 64;
    int i = 0;
    for (AsyncOperation* operation = ready_.head; operation != nullptr; operation = operation->nextInList_) {
      if (++i > kLookAhead || operation->connectionKey_ == key) return true;
    }
    return false;
  }

  // JavaScript thread: runs `operation` here when it is expected to be short, the
  // pool would win nothing (one CPU; nothing else in flight, so that the JavaScript
  // thread would only wait for it; or no runner waiting for work while calls come
  // slowly) and nothing of its connection runs or waits before it; its completion
  // follows from the done list as for any other. False when it goes to the pool.
  // `started`: the clock as the operation was submitted, a moment ago.
  bool runInline(AsyncOperation* operation, uint64_t started) {
    // Only statement calls of a connection run here: no estimate needed for others.
    BatchOperation* batch = BatchOperation::of(operation);
    const void* key = operation->connectionKey_;
    if (batch == nullptr || key == nullptr) return false;
    // Nothing else in flight: the JavaScript thread would only wait for this one.
    bool alone = outstanding_ == 1;
    if (spinPays_ && !alone && readyWindowPays()) return false;
    uint64_t cost = batch->inlineBatchCostNs();
    if (cost == 0 || cost > (spinPays_ ? kInlineLimitNs : kInlineLimitOneCpuNs)) return false;
    {
      SpinGuard guard(lock_);
      if (stopping_ || connectionBusy(key)) return false;
      if (spinPays_ && !alone && runners_ - yielded_ - executingRunners_ > 0) return false;
    }
    uint64_t ended = started;
    bool ran = batch->runSteps(started, ended, started + (spinPays_ ? kInlineStopNs : kInlineStopOneCpuNs));
    blend(executeNs_, ended - started);
    // Stopped before it delivered anything: the pool runs it from the start.
    if (!ran) return false;
    bool signal = false;
    {
      SpinGuard guard(lock_);
      signal = done_.empty() && !lingering_;
      push(done_, operation);
      doneNonEmpty_.store(true, std::memory_order_release);
    }
    if (signal) uv_async_send(&doneSignal_);
    return true;
  }

  // JavaScript thread: how many runners `operation` may keep busy. As many as the
  // pool has threads, except for calls known to be short: runners beyond what the
  // JavaScript thread can feed (an operation's execute step over its completion on
  // this thread, rounded up: fewer cost the read pool of W7 a tenth of its rate)
  // only wait, and with several connections of one file they contend
  // for SQLite's locks of that file on every transaction (four readers spent about
  // a third of their CPU so). Never fewer than two, so that one connection's long
  // step does not hold up the others'.
  int runnerCap(const AsyncOperation* operation) const {
    const BatchOperation* batch = BatchOperation::of(operation);
    uint64_t recent = batch != nullptr ? batch->recentRunNs() : 0;
    if (recent == 0 || recent > kShortCallNs || deliverNs_ == 0) return maxRunners_;
    uint64_t fed = (itemNs_.load(std::memory_order_relaxed) + deliverNs_ - 1) / deliverNs_;
    return static_cast<int>(std::clamp<uint64_t>(fed, std::min(2, maxRunners_), maxRunners_));
  }

  // Any thread: waiting for the next operation (a runner) or completion (the
  // JavaScript thread) pays only where spinning does and while recent calls came
  // faster than the window (ran shorter than it): at a low rate every call would
  // pay the whole window for nothing.
  bool readyWindowPays() const {
    return spinPays_ && arrivalGapNs_.load(std::memory_order_relaxed) <= kReadyWindowNs;
  }
  bool lingerPays() const { return spinPays_ && executeNs_.load(std::memory_order_relaxed) <= kLingerWaitNs; }

  // Under lock_: the first ready operation that may run now (its connection is not
  // busy on another runner), or null. Operations of one connection keep their order;
  // those of other connections may pass them. The look is bounded: a list longer
  // than that waits for the busy runner, which takes what it passed over next.
  AsyncOperation* findRunnable(AsyncOperation** before) const {
    constexpr int kLookAhead = 64;
    AsyncOperation* previous = nullptr;
    AsyncOperation* operation = ready_.head;
    for (int i = 0; operation != nullptr && i < kLookAhead; i++) {
      const void* key = serialKeyOf(operation);
      if (key == nullptr || !serialBusy(key)) {
        *before = previous;
        return operation;
      }
      previous = operation;
      operation = operation->nextInList_;
    }
    return nullptr;
  }

  // Under lock_: unlinks `operation`, found after `before` (null: the head).
  void takeReady(AsyncOperation* operation, AsyncOperation* before) {
    AsyncOperation* next = operation->nextInList_;
    if (before == nullptr) {
      ready_.head = next;
    } else {
      before->nextInList_ = next;
    }
    if (ready_.tail == operation) ready_.tail = before;
    operation->nextInList_ = nullptr;
    readyCount_--;
  }

  static AsyncOperation* pop(OperationList& list) {
    AsyncOperation* operation = list.head;
    list.head = operation->nextInList_;
    if (list.head == nullptr) list.tail = nullptr;
    operation->nextInList_ = nullptr;
    return operation;
  }

  // JavaScript thread. A listener may stop watching a source meanwhile: the list is
  // read afresh at every step.
  void deliverWaitingNotifications() {
    for (size_t i = 0; i < watched_.size(); i++) watched_[i]->deliverWaiting();
  }

  // JavaScript thread: one more runner on the pool (runners_ already counts it).
  void queueRunner() {
    auto* runner = new Runner{this};
    napi_value name = nullptr;
    napi_create_string_utf8(env_, "tarnwick.Runner", NAPI_AUTO_LENGTH, &name);
    if (napi_create_async_work(env_, nullptr, name, runOperations, runnerDone, runner,
                               &runner->work) != napi_ok ||
        napi_queue_async_work(env_, runner->work) != napi_ok) {
      napi_fatal_error("tarnwick", NAPI_AUTO_LENGTH, "cannot queue work on the thread pool",
                       NAPI_AUTO_LENGTH);
    }
  }

  // Pool thread: runs ready operations until none arrives within the ready window,
  // or until the budget is spent.
  static void runOperations(napi_env, void* data) {
    auto* runner = static_cast<Runner*>(data);
    Dispatcher* self = runner->dispatcher;
    uint64_t started = uv_hrtime();
    self->lock_.lock();
    for (;;) {
      AsyncOperation* before = nullptr;
      AsyncOperation* operation = nullptr;
      bool surplus = false;
      while (!self->stopping_ && (operation = self->findRunnable(&before)) != nullptr) {
        // More runners than short calls need: this one leaves (the others go on with
        // the list).
        if (self->runners_ - self->yielded_ > self->runnerCap_) {
          surplus = true;
          break;
        }
        // Past its budget a runner gives its thread back to the pool's other users,
        // while another runner goes on with the list: its replacement is queued by
        // the JavaScript thread, which may be busy for a while.
        if (uv_hrtime() - started > kRunnerBudgetNs && self->runners_ - self->yielded_ > 1) {
          runner->yielded = true;  // runners_ keeps counting it until it is queued again
          self->yielded_++;
          self->lock_.unlock();
          return;
        }
        self->takeReady(operation, before);
        const void* key = serialKeyOf(operation);
        if (key != nullptr) self->busyKeys_.push_back(key);
        const void* connection = operation->connectionKey_;
        if (connection != nullptr) self->executingConnections_.push_back(connection);
        self->executingRunners_++;
        self->lock_.unlock();
        uint64_t began = uv_hrtime();
        uint64_t ended = runSteps(operation, began);
        blend(self->executeNs_, ended - began);
        self->itemNs_.store(smooth(self->itemNs_.load(std::memory_order_relaxed), ended - began),
                            std::memory_order_relaxed);
        self->lock_.lock();
        self->executingRunners_--;
        if (connection != nullptr) {
          self->executingConnections_.erase(
              std::find(self->executingConnections_.begin(), self->executingConnections_.end(), connection));
        }
        if (key != nullptr) {
          self->busyKeys_.erase(std::find(self->busyKeys_.begin(), self->busyKeys_.end(), key));
          // What waited for this connection may run now.
          if (!self->ready_.empty()) self->readyEpoch_.fetch_add(1, std::memory_order_release);
        }
        // A JavaScript thread that lingers for completions sees it without a wake-up.
        bool signal = self->done_.empty() && !self->lingering_;
        push(self->done_, operation);
        self->doneNonEmpty_.store(true, std::memory_order_release);
        if (signal) {
          self->lock_.unlock();
          uv_async_send(&self->doneSignal_);
          self->lock_.lock();
        }
      }
      if (surplus) break;
      // Ready for the next operation until the window closes; another runner may
      // take what appeared first.
      self->readyRunners_++;
      uint32_t seen = self->readyEpoch_.load(std::memory_order_relaxed);
      self->lock_.unlock();
      // Without a window the list is looked at once more below, under the lock the
      // JavaScript thread takes to decide whether a new runner is needed.
      uint64_t until = uv_hrtime() + (self->readyWindowPays() ? kReadyWindowNs : 0);
      bool found = false;
      while (!found) {
        unsigned round = 0;
        while (self->readyEpoch_.load(std::memory_order_acquire) == seen && uv_hrtime() < until) spinRound(round);
        self->lock_.lock();
        found = !self->stopping_ && self->findRunnable(&before) != nullptr;
        if (found || self->stopping_ || uv_hrtime() >= until) break;
        seen = self->readyEpoch_.load(std::memory_order_relaxed);
        self->lock_.unlock();
      }
      self->readyRunners_--;
      if (!found) break;
    }
    self->runners_--;
    self->lock_.unlock();
  }

  // JavaScript thread: a runner returned its thread.
  static void runnerDone(napi_env env, napi_status, void* data) {
    auto* runner = static_cast<Runner*>(data);
    Dispatcher* self = runner->dispatcher;
    bool again = runner->yielded;
    napi_delete_async_work(env, runner->work);
    delete runner;
    if (again) {
      SpinGuard guard(self->lock_);
      self->yielded_--;
    }
    if (!self->closing_) {
      if (again && self->stopping_) {
        SpinGuard guard(self->lock_);
        self->runners_--;
      } else if (again) {
        self->queueRunner();
      }
      return;
    }
    bool last = false;
    {
      SpinGuard guard(self->lock_);
      if (again) self->runners_--;
      last = self->runners_ == 0;
    }
    if (last) self->close();
  }

  // JavaScript thread: completes what the runners finished, in order. While
  // operations are still running it waits a little for their completions (an
  // awaited call's next operation is usually done within microseconds), so that they
  // need no wake-up through the kernel; never longer than the linger budget.
  static void onDone(uv_async_t* handle) {
    auto* self = static_cast<Dispatcher*>(handle->data);
    // Called from the event loop, outside any scope of the runtime.
    Napi::HandleScope scope(self->env_);
    uint64_t started = uv_hrtime();
    for (;;) {
      OperationList done;
      {
        SpinGuard guard(self->lock_);
        done = self->done_;
        self->done_ = OperationList();
        self->doneNonEmpty_.store(false, std::memory_order_relaxed);
        self->lingering_ = true;
      }
      if (!done.empty()) self->deliverWaitingNotifications();
      uint64_t delivering = uv_hrtime();
      uint64_t delivered = 0;
      while (!done.empty()) {
        delivered++;
        AsyncOperation* operation = pop(done);
        if (--self->outstanding_ == 0) uv_unref(reinterpret_cast<uv_handle_t*>(&self->doneSignal_));
        BatchOperation* batch = BatchOperation::of(operation);
        if (batch != nullptr && batch->leadsBatch()) {
          BatchOperation::finish(self->env_, batch);
        } else {
          AsyncOperation::finish(self->env_, operation);
        }
      }
      uint64_t now = uv_hrtime();
      if (delivered > 0) self->deliverNs_ = smooth(self->deliverNs_, (now - delivering) / delivered);
      if (self->outstanding_ == 0 || self->closing_) break;
      if (now - started > kLingerBudgetNs) break;
      // Completions already there (operations run on this thread, on one CPU) are
      // taken at once; others are waited for only where that pays.
      if (!self->doneNonEmpty_.load(std::memory_order_acquire)) {
        if (!self->lingerPays()) break;
        uint64_t until = now + kLingerWaitNs;
        unsigned round = 0;
        while (!self->doneNonEmpty_.load(std::memory_order_acquire) && uv_hrtime() < until) spinRound(round);
        if (!self->doneNonEmpty_.load(std::memory_order_acquire)) break;
      }
    }
    bool more = false;
    {
      SpinGuard guard(self->lock_);
      self->lingering_ = false;
      more = !self->done_.empty();
    }
    // Finished while this thread stopped lingering: no runner signalled it.
    if (more) uv_async_send(&self->doneSignal_);
  }

  // Environment teardown. The runners have normally finished (they are async work,
  // which the environment waits for); what is left on the lists is freed without
  // JavaScript.
  static void onCleanup(napi_async_cleanup_hook_handle, void* data) {
    auto* self = static_cast<Dispatcher*>(data);
    self->closing_ = true;
    markEnvironmentGone(self->env_);
    AddonData* addon = getAddonData(self->env_);
    if (addon != nullptr) addon->dispatcher = nullptr;
    bool idle = false;
    {
      SpinGuard guard(self->lock_);
      idle = self->runners_ == 0;
    }
    // Otherwise the last runner's completion closes.
    if (idle) self->close();
  }

  // JavaScript thread, teardown, no runner left: frees what the lists still hold
  // and closes the async handle; the dispatcher goes with it.
  void close() {
    Dispatcher* self = this;
    OperationList left;
    {
      SpinGuard guard(self->lock_);
      left = self->done_;
      self->done_ = OperationList();
      while (!self->ready_.empty()) push(left, pop(self->ready_));
      self->readyCount_ = 0;
    }
    Napi::HandleScope scope(self->env_);
    while (!left.empty()) delete pop(left);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->doneSignal_), [](uv_handle_t* handle) {
      auto* dispatcher = static_cast<Dispatcher*>(handle->data);
      napi_async_cleanup_hook_handle cleanup = dispatcher->cleanupHandle_;
      delete dispatcher;
      napi_remove_async_cleanup_hook(cleanup);
    });
  }

  const napi_env env_;
  const int maxRunners_;
  const bool spinPays_;   // see spinningPays()
  uint64_t lastSubmitNs_ = 0;  // JavaScript thread: when the last operation was submitted
  // Running averages, read without the lock: the gap between submissions (written by
  // the JavaScript thread) and how long execute steps took (written by whichever
  // thread ran one).
  std::atomic<uint64_t> arrivalGapNs_{kGapCapNs};
  uint64_t deliverNs_ = 0;  // JavaScript thread: completing one finished operation, smoothed
  uv_async_t doneSignal_;
  napi_async_cleanup_hook_handle cleanupHandle_ = nullptr;
  uint32_t outstanding_ = 0;  // JavaScript thread: dispatched, not yet completed
  bool closing_ = false;      // JavaScript thread
  void (*onStart_)(napi_env) = nullptr;  // JavaScript thread: see whenOperationsStart
  std::vector<WaitingNotifications*> watched_;  // JavaScript thread

  // What several threads write, each on a cache line of its own: the JavaScript
  // thread's fields above and the values the waiting threads read (readyEpoch_,
  // doneNonEmpty_) are not pulled away from their readers by unrelated writes.
  static constexpr size_t kCacheLine = 64;
  alignas(kCacheLine) std::atomic<uint64_t> executeNs_{0};
  std::atomic<uint64_t> itemNs_{0};  // the same, smoother (see runnerCap)
  alignas(kCacheLine) SpinLock lock_;
  // Under lock_:
  OperationList ready_;
  OperationList done_;
  int readyCount_ = 0;    // operations on ready_
  int runners_ = 0;       // runners queued or running
  int runnerCap_ = 0;     // how many runners the last operation dispatched may keep busy (runnerCap)
  int readyRunners_ = 0;  // runners waiting out the ready window
  std::vector<const void*> busyKeys_;  // serial keys of the operations inside their execute step
  std::vector<const void*> executingConnections_;  // connections of the operations inside it
  int executingRunners_ = 0;  // runners inside an execute step
  int yielded_ = 0;           // runners that gave their thread back and wait to be queued again
  bool stopping_ = false;     // the environment goes away: nothing more is started
  bool lingering_ = false;  // the JavaScript thread waits for completions in onDone
  // Set under lock_; read without it by the waiting runners (changes when an
  // operation that may run now becomes ready or a connection's runner finished one)
  // and the lingering JavaScript thread.
  alignas(kCacheLine) std::atomic<uint32_t> readyEpoch_{0};
  alignas(kCacheLine) std::atomic<bool> doneNonEmpty_{false};
};

size_t inlineBatchRoom(uint64_t eachNs) {
  // Calls that go to the pool anyway batch as there.
  if (spinningPays() || eachNs == 0 || eachNs > kInlineLimitOneCpuNs) return SIZE_MAX;
  return std::max<uint64_t>(1, kInlineLimitOneCpuNs / eachNs);
}

void dispatchOperation(napi_env env, AsyncOperation* operation) {
  Dispatcher::of(env)->submit(operation);
}

void stopDispatching(napi_env env) {
  Dispatcher* dispatcher = Dispatcher::existing(env);
  if (dispatcher != nullptr) dispatcher->stop();
}

int executingOperations(napi_env env) {
  Dispatcher* dispatcher = Dispatcher::existing(env);
  return dispatcher != nullptr ? dispatcher->executing() : 0;
}

bool operationsInFlight(napi_env env) {
  Dispatcher* dispatcher = Dispatcher::existing(env);
  return dispatcher != nullptr && dispatcher->inFlight();
}

void whenOperationsStart(napi_env env, void (*hook)(napi_env)) { Dispatcher::of(env)->whenStarting(hook); }

void watchNotifications(napi_env env, WaitingNotifications* source) {
  Dispatcher::of(env)->watch(source);
}

void unwatchNotifications(napi_env env, WaitingNotifications* source) {
  Dispatcher* dispatcher = Dispatcher::existing(env);
  if (dispatcher != nullptr) dispatcher->unwatch(source);
}

}  // namespace tarnwick
