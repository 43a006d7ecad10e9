#include "events/event_channel.h"

#include <memory>

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/scopes.h"
#include "core/uv_lock.h"
#include "database/teardown.h"

namespace tarnwick {

EventChannel::EventChannel(Database& db, DeliverFn deliver)
    : deliver_(deliver), parent_(&db), env_(db.Env()) {}

EventChannel* EventChannel::open(Database& db, DeliverFn deliver) {
  auto* channel = new EventChannel(db, deliver);
  initMutexOrAbort(&channel->lock_);
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(channel->env_, &loop);
  // A handle that failed to initialise would be used (and closed) later anyway.
  if (loop == nullptr || uv_async_init(loop, &channel->async_, onAsync) != 0) {
    napi_fatal_error("EventChannel::open", NAPI_AUTO_LENGTH, "uv_async_init failed",
                     NAPI_AUTO_LENGTH);
  }
  channel->async_.data = channel;
  napi_add_async_cleanup_hook(channel->env_, onEnvironmentTeardown, channel,
                              &channel->cleanupHook_);
  watchNotifications(channel->env_, channel);

  // Events run as callbacks of their own async resource, so that microtasks and
  // process.nextTick work queued by a listener run right after it.
  Napi::HandleScope scope(Napi::Env(channel->env_));
  napi_value name = nullptr;
  if (napi_create_string_utf8(channel->env_, "tarnwick.Database.Event", NAPI_AUTO_LENGTH,
                              &name) == napi_ok) {
    napi_async_init(channel->env_, nullptr, name, &channel->asyncContext_);
  }
  return channel;
}

void EventChannel::post(EventItem* item) {
  {
    UvLock lock(&lock_);
    pending_.emplace_back(item);
    waiting_.store(true, std::memory_order_release);
  }
  // libuv coalesces sends: many posts between two loop turns make one drain.
  uv_async_send(&async_);
}

void EventChannel::onAsync(uv_async_t* handle) {
  static_cast<EventChannel*>(handle->data)->drain();
}

void EventChannel::drain() {
  Napi::Env env(env_);
  Napi::HandleScope scope(env);
  // A drain nested in a JavaScript call (turning a hook off, closing) keeps the
  // caller's pending exception out of the way and gives it back afterwards.
  ExceptionKeeper callerException(env);
  {
    // One swap per wake-up. Items still waiting from an outer drain (a listener
    // drained again) stay ahead of the new ones.
    UvLock lock(&lock_);
    waiting_.store(false, std::memory_order_relaxed);
    if (next_ == ready_.size()) {
      ready_.clear();
      next_ = 0;
      ready_.swap(pending_);
    } else {
      ready_.insert(ready_.end(), std::make_move_iterator(pending_.begin()),
                    std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
  }
  draining_++;
  while (next_ < ready_.size()) deliverOne(env, std::move(ready_[next_++]));
  ready_.clear();
  next_ = 0;
  draining_--;
  if (closed_ && draining_ == 0) releaseAsyncContext();
}

void EventChannel::deliverOne(Napi::Env env, std::unique_ptr<EventItem> item) {
  Napi::HandleScope scope(env);
  // A stopping environment (a Worker that exited, perhaps from the previous
  // listener) gets nothing more.
  if (envShuttingDown(env, false)) return;
  deliver_(env, *this, *item);
  // A listener that threw is reported like any exception thrown from an event
  // callback ('uncaughtException'); the next event is delivered as usual. Left
  // pending, it would make every later event fail and surface in an unrelated call.
  reportUncaught(env);
}

void EventChannel::emitOnDatabase(Napi::Env env, const char* name,
                                  const std::vector<napi_value>& args) {
  Napi::Object self = parent_->Value();
  // Collected, its finalizer not yet run: the destructor closes this channel.
  if (self.IsEmpty()) return;
  CallbackScope callbackScope(env, self, asyncContext_);
  emitEvent(env, self, name, args);
}

void EventChannel::dropWaiting() {
  std::vector<std::unique_ptr<EventItem>> taken;
  {
    UvLock lock(&lock_);
    taken.swap(pending_);
  }
  ready_.clear();
  next_ = 0;
}

void EventChannel::close(Teardown mode) {
  if (mode == Teardown::Close) {
    drain();
  } else {
    dropWaiting();
  }
  closed_ = true;
  unwatchNotifications(env_, this);
  // When a listener closes the channel from inside a drain, the outer drain still
  // runs in this channel's callback scope; it releases the context when it ends.
  if (draining_ == 0) releaseAsyncContext();
  uv_close(reinterpret_cast<uv_handle_t*>(&async_), onClosed);
}

void EventChannel::releaseAsyncContext() {
  if (asyncContext_ == nullptr) return;
  destroyAsyncContext(env_, asyncContext_);
  asyncContext_ = nullptr;
}

// JavaScript thread, environment stopping (JavaScript can no longer run), before the
// Database records are finalized: the connection's channels are taken down as by its
// destructor, which also removes the SQLite hooks that could still post to them.
void EventChannel::onEnvironmentTeardown(napi_async_cleanup_hook_handle, void* data) {
  auto* channel = static_cast<EventChannel*>(data);
  markEnvironmentGone(channel->env_);
  if (channel->closed_) return;  // its close callback is still to come
  Database& db = *channel->parent_;
  takeDownHookChannels(db, Teardown::Destructor);
  takeDownPreupdate(db, Teardown::Destructor);
  if (!channel->closed_) channel->close(Teardown::Destructor);
}

void EventChannel::onClosed(uv_handle_t* handle) {
  auto* channel = static_cast<EventChannel*>(handle->data);
  // Tells a stopping environment that this handle is done.
  if (channel->cleanupHook_ != nullptr) napi_remove_async_cleanup_hook(channel->cleanupHook_);
  // Nothing can have been posted since close(); what is left goes with the channel.
  uv_mutex_destroy(&channel->lock_);
  delete channel;
}

}  // namespace tarnwick
