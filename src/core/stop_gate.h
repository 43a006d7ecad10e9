// The gate every worker step of an environment passes: once the environment is going
// away (process.exit(), Worker.terminate()) steps that have not started return at
// once, so that the host, which waits for all of them before the thread ends, is
// not held up by queued work.
//
// Threads: stop() on the environment's JavaScript thread; enter()/leave() on the
// pool's threads. One gate per JavaScript thread (one environment each), shared by
// every operation queued from it, so it outlives the environment's last step.
#pragma once

#include <atomic>
#include <memory>

#include <uv.h>

namespace tarnwick {

class StopGate {
 public:
  // Worker: false once the environment is stopping (the step must not run);
  // otherwise the step counts as running until leave().
  bool enter() {
    running_.fetch_add(1);
    if (!stopping_.load()) return true;
    running_.fetch_sub(1);
    return false;
  }
  void leave() { running_.fetch_sub(1); }

  // JS thread: no step starts from now on. Returns false when already stopped.
  bool stop() { return !stopping_.exchange(true); }
  bool stopping() const { return stopping_.load(); }
  // Steps inside enter()/leave() right now.
  int running() const { return running_.load(); }

  // JS thread: steps queued and not yet completed. The first one starts the watch
  // (see watchWith), which stops itself once none is left.
  void queued() {
    if (++inFlight_ == 1 && watch_ != nullptr && !uv_is_active(reinterpret_cast<uv_handle_t*>(watch_))) {
      uv_timer_start(watch_, onWatch_, kWatchPeriodMs, kWatchPeriodMs);
    }
  }
  void completed() { inFlight_--; }
  bool anyInFlight() const { return inFlight_ > 0; }

  // JS thread: a timer that looks every kWatchPeriodMs, while steps are in flight,
  // whether the environment is going away (database/environment_end.cc).
  static constexpr uint64_t kWatchPeriodMs = 100;
  void watchWith(uv_timer_t* timer, uv_timer_cb onWatch) {
    watch_ = timer;
    onWatch_ = onWatch;
  }

  // The gate of the calling JavaScript thread's environment.
  static const std::shared_ptr<StopGate>& current() {
    thread_local std::shared_ptr<StopGate> gate = std::make_shared<StopGate>();
    return gate;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
  int inFlight_ = 0;              // JS thread
  uv_timer_t* watch_ = nullptr;   // JS thread
  uv_timer_cb onWatch_ = nullptr;  // JS thread
};

}  // namespace tarnwick
