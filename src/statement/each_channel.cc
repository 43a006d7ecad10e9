// each(): rows streamed to a callback while the worker still steps, through an
// EachChannel, and the completion callback with the number of rows delivered.
#include "statement/each_channel.h"

#include <chrono>

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/scopes.h"
#include "core/uv_lock.h"
#include "statement/execution.h"

namespace tarnwick {
namespace {

constexpr size_t kRowsPerWakeUp = 1000;
constexpr size_t kMaxPendingRows = 1000;
constexpr uint64_t kRoomWaitNs = 50 * 1000 * 1000;

class EachRequest : public StatementRequest {
 public:
  EachRequest(Statement* statement, Napi::Function callback, Napi::Function completionCallback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Each") {
    if (!completionCallback.IsEmpty()) completion = Napi::Persistent(completionCallback);
  }

  // Without a completion (environment teardown) the channel is closed quietly.
  ~EachRequest() override {
    if (channel != nullptr) channel->close();
  }

  // A queued each() being failed: the completion callback hears (error, 0) first.
  bool takeError(Napi::Env env, Napi::Object self, Napi::Value error) override {
    if (completion.IsEmpty()) return StatementRequest::takeError(env, self, error);
    callJs(env, completion.Value(), self, {error, Napi::Number::New(env, 0)});
    return true;
  }

 protected:
  void startStep(OwnedOperation self) override {
    channel = EachChannel::open(statement->Env(), statement, rowMode,
                                callback.Value(statement->Env()),
                                completion.IsEmpty() ? Napi::Function() : completion.Value());
    StatementRequest::startStep(std::move(self));
  }

  // The connection mutex is taken per row, so other users of the connection may
  // run between two rows.
  void execute() override {
    sqlite3* connection = statement->connectionOrMisuse();
    if (connection == nullptr) return;
    if (noParameterCall()) sqlite3_reset(statement->handle());
    bool bound = false;
    {
      SqliteLock lock(connection);
      bound = statement->applyBindings(parameters, argsGiven);
    }
    if (!bound) return;
    while (!channel->stopped()) {
      {
        SqliteLock lock(connection);
        if (statement->step() != SQLITE_ROW) break;
        channel->post(statement->handle());
      }
      channel->wake();
      channel->waitForRoom();
    }
  }

  void settle(Napi::Env, Outcome&) override {}

  // The rows went out through the channel; what is left of them goes now, then a
  // failure, then the completion callback.
  void deliver(Napi::Env env, Outcome& outcome) override {
    EachChannel* ending = channel;
    channel = nullptr;
    ending->deliver(env);
    // A row callback that threw ended the stepping: that is not a statement error.
    if (statement->status() != SQLITE_DONE && !ending->stopped()) {
      outcome.error = buildError(env);
      StatementRequest::deliver(env, outcome);
      reportUncaught(env);
    }
    ending->finish(env);
  }

 private:
  Napi::FunctionReference completion;
  EachChannel* channel = nullptr;
};

}  // namespace

EachChannel* EachChannel::open(Napi::Env env, Statement* statement, RowMode rowMode,
                               Napi::Function rowCallback, Napi::Function completionCallback) {
  auto* channel = new EachChannel();
  channel->statement_ = statement;
  channel->rowMode_ = rowMode;
  channel->env_ = env;
  statement->Ref();
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  uv_async_init(loop, &channel->async_, onWake);
  channel->async_.data = channel;
  if (!rowCallback.IsEmpty()) channel->rowCallback_ = Napi::Persistent(rowCallback);
  if (!completionCallback.IsEmpty()) {
    channel->completionCallback_ = Napi::Persistent(completionCallback);
  }
  // Wake-ups are callbacks of their own (not inside any JavaScript call): they run
  // in a callback scope so that microtasks run after them, as after any I/O.
  Napi::Object resource = Napi::Object::New(env);
  channel->resource_ = Napi::Persistent(resource);
  napi_async_init(env, resource, Napi::String::New(env, "tarnwick.Statement.Each"),
                  &channel->asyncContext_);
  return channel;
}

void EachChannel::post(sqlite3_stmt* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  captureRow(handle, pendingRows_, columnNames_);
}

void EachChannel::waitForRoom() {
  if (waitingOff_.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  while (pendingRows_.rowCount() >= kMaxPendingRows && !stopped_) {
    if (room_.wait_for(lock, std::chrono::nanoseconds(kRoomWaitNs)) == std::cv_status::timeout) {
      waitingOff_ = true;
      return;
    }
  }
}

void EachChannel::onWake(uv_async_t* handle) {
  auto* channel = static_cast<EachChannel*>(handle->data);
  Napi::Env env(channel->env_);
  if (channel->closed_) return;
  // A libuv callback: no handle scope is open yet, not even for the probe.
  Napi::HandleScope scope(env);
  if (envShuttingDown(env, false)) return;
  CallbackScope callbackScope(env, channel->resource_.Value(), channel->asyncContext_);
  if (!callbackScope.opened()) return;
  channel->deliver(env, kRowsPerWakeUp);
}

void EachChannel::reportThrown(Napi::Env env) { reportUncaught(env); }

void EachChannel::deliver(Napi::Env env, size_t limit) {
  size_t handed = 0;
  for (;;) {
    if (handed >= limit) {
      // Yield to the event loop; the next wake-up goes on from here.
      uv_async_send(&async_);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_.swap(pendingRows_);
      if (names_.empty()) names_ = columnNames_;
      room_.notify_one();
    }
    if (taken_.empty()) break;
    handed += taken_.rowCount();
    if (stopped_ || rowCallback_.IsEmpty()) {
      taken_.clear();
      continue;
    }
    Napi::HandleScope batchScope(env);
    RowCache& cache = statement_->rowCache();
    std::vector<std::string> names = names_;
    bool ready = updateColumnNames(env, cache, names) && resolveNames(env, cache);
    size_t count = taken_.rowCount();
    napi_value self = statement_->Value();
    napi_value callback = rowCallback_.Value();
    for (size_t i = 0; i < count; i++) {
      Napi::HandleScope rowScope(env);
      napi_value row = ready ? rowToJs(env, cache, taken_, i, rowMode_, statement_->integerMode(), true) : nullptr;
      if (row != nullptr) {
        delivered_++;
        callJs(env, callback, self, {env.Null(), row});
      } else {
        callJs(env, callback, self, {conversionError(env)});
      }
      if (env.IsExceptionPending()) {
        // The remaining rows are dropped and the worker stops stepping.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stopped_ = true;
          room_.notify_one();
        }
        reportThrown(env);
        break;
      }
    }
    taken_.clear();
  }
}

void EachChannel::finish(Napi::Env env) {
  if (!completionCallback_.IsEmpty()) {
    Napi::HandleScope scope(env);
    callJs(env, completionCallback_.Value(), statement_->Value(),
           {env.Null(), Napi::Number::New(env, delivered_)});
    reportThrown(env);
  }
  close();
}

void EachChannel::close() {
  if (closed_) return;
  closed_ = true;
  rowCallback_.Reset();
  completionCallback_.Reset();
  resource_.Reset();
  destroyAsyncContext(env_, asyncContext_);
  asyncContext_ = nullptr;
  if (!statement_->isDestroying()) statement_->Unref();
  uv_close(reinterpret_cast<uv_handle_t*>(&async_), [](uv_handle_t* handle) {
    auto* channel = static_cast<EachChannel*>(handle->data);
    delete channel;
  });
}

Napi::Value Statement::Each(const Napi::CallbackInfo& info) {
  size_t count = info.Length();
  Napi::Function completion;
  // A row callback followed by an undefined completion has no completion.
  if (count > 1 && info[count - 2].IsFunction() &&
      (info[count - 1].IsFunction() || info[count - 1].IsUndefined())) {
    if (info[count - 1].IsFunction()) completion = info[count - 1].As<Napi::Function>();
    count--;
  }
  CallArguments arguments;
  if (!readCallArguments(info, 0, count, arguments)) return info.Env().Null();
  scheduleSerial(makeRequest<EachRequest>(this, arguments, completion));
  return info.This();
}

}  // namespace tarnwick
