#include "database/environment_end.h"

#include <algorithm>
#include <vector>

#include "callbacks/js_call_channel.h"
#include "core/addon_data.h"
#include "database/operations/dispatch.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/host_threads.h"
#include "database/database.h"

namespace tarnwick {
namespace {

// How long the environment's end keeps interrupting while operations are still
// inside their execute step: a statement interrupted before SQLite counted it as
// running ignores the interrupt, so it is repeated until every running step has
// left. Steps that do not stop for an interrupt (a backup step, an open or close)
// are then left to end on their own.
constexpr uint64_t kInterruptForNs = 500 * 1000 * 1000;
// How often, while operations are in flight, the watch looks whether the
// environment can still be called into.
constexpr uint64_t kWatchPeriodMs = 100;

AddonData::EndWatch* endWatchOf(napi_env env) {
  AddonData* data = getAddonData(env);
  return data != nullptr ? &data->endWatch : nullptr;
}

void interruptRunning(AddonData::EndWatch& watch) {
  for (Database* db : watch.connections) {
    db->busy().ending.store(true);  // a wait for a lock gives up
    // Only an open connection: the open's and the close's workers write `handle`.
    if (db->isOpen() && db->handle() != nullptr) sqlite3_interrupt(db->handle());
  }
}

void endEnvironmentWork(napi_env env) {
  AddonData::EndWatch* watch = endWatchOf(env);
  if (watch == nullptr || watch->ended) return;
  watch->ended = true;
  stopDispatching(env);
  JsCallChannel::closeAllForExit(env);
  uint64_t deadline = uv_hrtime() + kInterruptForNs;
  for (;;) {
    interruptRunning(*watch);
    if (executingOperations(env) == 0 || uv_hrtime() >= deadline) break;
    sleepMilliseconds(1);
  }
}

napi_value onProcessExit(napi_env env, napi_callback_info) {
  endEnvironmentWork(env);
  return nullptr;
}

// Worker.terminate() emits no "exit" event, and the host waits for the Worker's
// steps before it runs the environment's clean-up hooks. It does run the event loop
// while it waits, so a timer (which never keeps the loop alive, and runs only while
// operations are in flight) looks whether the environment can still be called into.
void onWatch(uv_timer_t* timer) {
  napi_env env = static_cast<napi_env>(timer->data);
  if (!operationsInFlight(env)) {
    uv_timer_stop(timer);
    return;
  }
  Napi::Env jsEnv(env);
  Napi::HandleScope scope(jsEnv);
  // Outside any JavaScript call an exception left pending means nothing about the
  // environment; only a probe that fails without one does.
  if (envShuttingDown(env, true)) endEnvironmentWork(env);
}

void watchWhileInFlight(napi_env env) {
  AddonData::EndWatch* watch = endWatchOf(env);
  if (watch == nullptr) return;
  uv_timer_t* timer = watch->timer;
  if (timer != nullptr && !watch->ended && !uv_is_active(reinterpret_cast<uv_handle_t*>(timer))) {
    uv_timer_start(timer, onWatch, kWatchPeriodMs, kWatchPeriodMs);
  }
}

void onEnvironmentCleanup(void* arg) {
  napi_env env = static_cast<napi_env>(arg);
  markEnvironmentGone(env);
  endEnvironmentWork(env);
  AddonData::EndWatch* watch = endWatchOf(env);
  if (watch != nullptr && watch->timer != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(watch->timer),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
    watch->timer = nullptr;
  }
}

// A listener for the process's "exit" event: process.exit() (and a Worker's
// process.exit()) emit it before the host waits for the pool. Without a process
// object (or if adding fails) only the watch and the clean-up hook remain.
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
  AddonData::EndWatch* watch = endWatchOf(env);
  if (watch == nullptr || watch->watching) return;
  watch->watching = true;
  listenForProcessExit(env);
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) == napi_ok) {
    watch->timer = new uv_timer_t;
    uv_timer_init(loop, watch->timer);
    watch->timer->data = env;
    uv_unref(reinterpret_cast<uv_handle_t*>(watch->timer));
  }
  whenOperationsStart(env, watchWhileInFlight);
  napi_add_env_cleanup_hook(env, onEnvironmentCleanup, env);
}

void addLiveConnection(napi_env env, Database* db) {
  if (AddonData::EndWatch* watch = endWatchOf(env)) watch->connections.push_back(db);
}

void removeLiveConnection(napi_env env, Database* db) {
  AddonData::EndWatch* watch = endWatchOf(env);
  if (watch == nullptr) return;
  std::vector<Database*>& list = watch->connections;
  list.erase(std::remove(list.begin(), list.end(), db), list.end());
}

}  // namespace tarnwick
