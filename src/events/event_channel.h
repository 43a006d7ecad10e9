// EventChannel: ordered, fire-and-forget delivery of hook notifications from
// whatever thread is running SQLite to the JavaScript thread.
//
// A producer (a SQLite hook, on any thread, usually with the connection's SQLite
// mutex held) packs what it saw into an EventItem and posts it: one append under a
// short lock and one uv_async_send. On the JavaScript thread the async handle fires
// and drain() hands every waiting item, in posting order, to the channel's deliver
// function, which turns it into an emit call on the owning Database.
//
// Lifetime: a channel is opened when a hook is turned on and owned by its slot in
// the Database. close() detaches nothing by itself: the caller first detaches the
// producer (clears the slot and removes the SQLite hook under the connection's
// mutex), so once close() runs no producer can reach the channel. close() delivers
// (Teardown::Close) or drops (Teardown::Destructor) what is still waiting and closes
// the handle; libuv's close callback frees the record later. When the environment
// stops while the channel is open, its connection's channels are taken down as by the
// destructor, and the environment waits for the close callbacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "database/operations/dispatch.h"
#include "core/napi_setup.h"
#include "database/database.h"

namespace tarnwick {

// One notification. Only the producing hook and the deliver function of a channel
// know the concrete type; the channel frees items through this base.
class EventItem {
 public:
  virtual ~EventItem() = default;
};

class EventChannel final : public WaitingNotifications {
 public:
  // JavaScript thread, handle scope open. Builds the event from `item` and emits it
  // through emitOnDatabase; the channel frees the item afterwards.
  using DeliverFn = void (*)(Napi::Env env, EventChannel& channel, EventItem& item);

  // JavaScript thread: creates the channel on the host's loop. The handle stays
  // referenced, so an open channel keeps the event loop alive.
  static EventChannel* open(Database& db, DeliverFn deliver);

  // Any thread: appends the item (ownership passes) and wakes the JavaScript thread.
  void post(EventItem* item);

  // JavaScript thread: delivers every waiting item in order. Re-entrant: a listener
  // that closes the channel or drains it again keeps the overall order.
  void drain();
  // JavaScript thread, before completions are delivered: drains when items wait.
  void deliverWaiting() override {
    if (waiting_.load(std::memory_order_acquire)) drain();
  }

  // JavaScript thread, after the producer was detached: final drain (Close) or drop
  // of the waiting items (Destructor: the JavaScript object is being collected),
  // then closes the handle. The record is freed by libuv's close callback.
  void close(Teardown mode);

  Database& database() const { return *parent_; }

  // For deliver functions: db.emit(name, ...args) with the Database as receiver,
  // inside a callback scope of this channel (microtasks and ticks queued by the
  // listener run afterwards). A throw stays pending; drain reports it.
  void emitOnDatabase(Napi::Env env, const char* name, const std::vector<napi_value>& args);

 private:
  EventChannel(Database& db, DeliverFn deliver);
  ~EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  static void onAsync(uv_async_t* handle);
  static void onClosed(uv_handle_t* handle);
  static void onEnvironmentTeardown(napi_async_cleanup_hook_handle hook, void* data);
  void deliverOne(Napi::Env env, std::unique_ptr<EventItem> item);
  void dropWaiting();
  void releaseAsyncContext();

  uv_async_t async_;  // first member; data points at this record
  uv_mutex_t lock_;   // guards pending_ only
  std::vector<std::unique_ptr<EventItem>> pending_;  // any thread, under lock_: posted,
                                                     // not yet taken
  std::atomic<bool> waiting_{false};  // set under lock_ by post, cleared by a drain's take
  std::vector<std::unique_ptr<EventItem>> ready_;  // JS thread: taken by a drain, not
                                                   // yet delivered
  size_t next_ = 0;                  // JS thread: index of the next ready_ item
  int draining_ = 0;                 // JS thread: nesting depth of drain()
  bool closed_ = false;              // JS thread: close() was issued
  const DeliverFn deliver_;
  Database* const parent_;
  napi_env env_;                               // JS thread
  napi_async_context asyncContext_ = nullptr;  // JS thread; released once closed and idle
  // JS thread: keeps a stopping environment (a Worker ending) from unloading the
  // add-on before libuv has run this handle's close callback; removed by that callback.
  napi_async_cleanup_hook_handle cleanupHook_ = nullptr;
};

}  // namespace tarnwick
