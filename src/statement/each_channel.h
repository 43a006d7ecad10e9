// EachChannel: streams the rows of one each() call from the worker that steps the
// statement to the JavaScript thread while stepping goes on. The worker appends
// captured rows under the channel's mutex and wakes the JavaScript thread through
// a libuv async handle; each wake-up takes the pending list at once.
//
// Flow control keeps the event loop responsive when SQLite produces rows faster
// than JavaScript consumes them: a wake-up delivers about kRowsPerWakeUp rows and
// then yields to the event loop (waking itself again), and the worker waits while
// kMaxPendingRows rows are waiting. A JavaScript thread that takes no rows for
// kRoomWaitNs (blocked elsewhere, or exiting) switches the waiting off for the rest
// of the call, so a worker is never held for long.
//
// The work completion of the each() operation owns the end of the channel: it
// delivers what the wake-ups have not, reports a failure, calls the completion
// callback and closes the handle, whatever happened before (a row callback that
// threw, a connection handle that was gone). So the channel always closes, and
// only while work is in flight does its handle keep the event loop alive.
//
// Threads: `pendingRows`/`columnNames` under `mutex` (worker appends, JavaScript
// thread swaps out, signalling `room`); `stopped` and `waitingOff` are atomic;
// everything else is JavaScript thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/napi_setup.h"
#include "values/row_builder.h"
#include "values/row_set.h"

namespace tarnwick {

class Statement;

class EachChannel {
 public:
  // JavaScript thread: a channel on the environment's loop for `statement`, with
  // its own references to the row and completion callbacks (either may be empty).
  static EachChannel* open(Napi::Env env, Statement* statement, RowMode rowMode,
                           Napi::Function rowCallback, Napi::Function completionCallback);

  // Worker thread, connection mutex held: appends the row `handle` stands on.
  void post(sqlite3_stmt* handle);
  // Worker thread: wakes the JavaScript thread.
  void wake() { uv_async_send(&async_); }
  // Worker thread, connection mutex not held: waits while too many rows wait.
  void waitForRoom();
  // Worker thread: a row callback threw, nothing more will be delivered.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // JavaScript thread: delivers the rows waiting, in capture order; with a limit,
  // stops after about that many rows and wakes itself again for the rest.
  void deliver(Napi::Env env, size_t limit = SIZE_MAX);
  // JavaScript thread, at the work completion: calls the completion callback with
  // the number of rows delivered, then closes the channel (freed later by libuv).
  void finish(Napi::Env env);
  // Closes without calling into JavaScript (environment teardown).
  void close();

 private:
  EachChannel() = default;
  static void onWake(uv_async_t* handle);
  // A callback threw: the exception becomes an uncaught exception of the process.
  static void reportThrown(Napi::Env env);

  uv_async_t async_;           // data = this
  // Standard-library primitives: Bun provides no libuv condition variables.
  std::mutex mutex_;
  std::condition_variable room_;    // signalled when the JavaScript thread takes rows
  std::atomic<bool> waitingOff_{false};
  Statement* statement_ = nullptr;  // the channel holds a count on its JS object
  RowMode rowMode_ = RowMode::Object;
  napi_env env_ = nullptr;
  RowSet pendingRows_;              // guarded by mutex_
  std::vector<std::string> columnNames_;  // guarded by mutex_; filled with the first row
  std::atomic<bool> stopped_{false};
  uint32_t delivered_ = 0;          // rows handed to the row callback
  Napi::FunctionReference rowCallback_;
  Napi::FunctionReference completionCallback_;
  Napi::ObjectReference resource_;  // async resource of the wake-up callbacks
  napi_async_context asyncContext_ = nullptr;
  RowSet taken_;                    // the batch being delivered; storage reused
  std::vector<std::string> names_;  // the column names as last seen by delivery
  bool closed_ = false;
};

}  // namespace tarnwick
