#include "database/environment_end.h"

#include <algorithm>
#include <vector>

#include "callbacks/js_call_channel.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/addon_data.h"
#include "core/stop_gate.h"
#include "database/database.h"

namespace tarnwick {
namespace {

// How long the environment's end keeps interrupting while steps are still running:
// a statement interrupted before SQLite counted it as running ignores the
// interrupt, so it is repeated until every running step has left. Steps that do
// not stop for an interrupt (a backup step, an open or close) are then left to end
// on their own.
constexpr uint64_t kInterruptForNs = 500 * 1000 * 1000;

// JS thread: one environment per thread.
thread_local std::vector<Database*> tLiveConnections;
thread_local bool tWatched = false;

void interruptRunning() {
  for (Database* db : tLiveConnections) {
    db->ending.store(true);  // a wait for a lock gives up
    // Only an open connection: the open's and the close's workers write `handle`.
    if (db->openState == OpenState::Open && db->handle != nullptr) sqlite3_interrupt(db->handle);
  }
}

void endEnvironmentWork() {
  const std::shared_ptr<StopGate>& gate = StopGate::current();
  if (!gate->stop()) return;
  JsCallChannel::closeAllForExit();
  uint64_t deadline = uv_hrtime() + kInterruptForNs;
  for (;;) {
    interruptRunning();
    if (gate->running() == 0 || uv_hrtime() >= deadline) break;
    uv_sleep(1);
  }
}

napi_value onProcessExit(napi_env, napi_callback_info) {
  endEnvironmentWork();
  return nullptr;
}

// Worker.terminate() emits no "exit" event, and the host waits for the Worker's
// steps before it runs the environment's clean-up hooks. It does run the event loop
// while it waits, so a timer (which never keeps the loop alive, and runs only while
// steps are in flight) looks whether the environment can still be called into.
thread_local uv_timer_t* tWatch = nullptr;
thread_local napi_env tWatchedEnv = nullptr;

void onWatch(uv_timer_t* timer) {
  if (!StopGate::current()->anyInFlight()) {
    uv_timer_stop(timer);
    return;
  }
  Napi::Env env(tWatchedEnv);
  Napi::HandleScope scope(env);
  if (envShuttingDown(tWatchedEnv, false)) endEnvironmentWork();
}

void onEnvironmentCleanup(void*) {
  endEnvironmentWork();
  StopGate::current()->watchWith(nullptr, nullptr);
  if (tWatch != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(tWatch),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
    tWatch = nullptr;
  }
}

// A listener for the process's "exit" event: process.exit() (and a Worker's
// process.exit()) emit it before the host waits for the pool. Without a process
// object (or if adding fails) only the clean-up hook remains.
void listenForProcessExit(napi_env env) {
  Napi::Env jsEnv(env);
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value on = nullptr;
  napi_value listener = nullptr;
  napi_valuetype type = napi_undefined;
  bool ready = napi_get_global(env, &global) == napi_ok &&
               napi_get_named_property(env, global, "process", &process) == napi_ok &&
               napi_typeof(env, process, &type) == napi_ok && type == napi_object &&
               napi_get_named_property(env, process, "on", &on) == napi_ok &&
               napi_typeof(env, on, &type) == napi_ok && type == napi_function &&
               napi_create_function(env, "endTarnwickWork", NAPI_AUTO_LENGTH, onProcessExit,
                                    nullptr, &listener) == napi_ok;
  if (ready) callJs(jsEnv, on, process, {Napi::String::New(jsEnv, "exit"), listener});
  takePendingException(jsEnv);
}

}  // namespace

void watchEnvironmentEnd(napi_env env) {
  if (tWatched) return;
  tWatched = true;
  listenForProcessExit(env);
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) == napi_ok) {
    tWatch = new uv_timer_t;
    tWatchedEnv = env;
    uv_timer_init(loop, tWatch);
    uv_unref(reinterpret_cast<uv_handle_t*>(tWatch));
    StopGate::current()->watchWith(tWatch, onWatch);
  }
  napi_add_env_cleanup_hook(env, onEnvironmentCleanup, nullptr);
}

void addLiveConnection(Database* db) { tLiveConnections.push_back(db); }

void removeLiveConnection(Database* db) {
  tLiveConnections.erase(std::remove(tLiveConnections.begin(), tLiveConnections.end(), db),
                         tLiveConnections.end());
}

}  // namespace tarnwick
