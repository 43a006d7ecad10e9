// The state each subsystem keeps on a connection, one record per concern, owned by
// the Database. Next to each field: which thread may touch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/napi_setup.h"

namespace tarnwick {

class EventChannel;
class JsCallbackRegistration;
class JsCallChannel;
class JsTable;
struct AuthorizerPolicy;

// Hook delivery (events/hooks.cc). Channels are created and closed on the JS
// thread; SQLite's hooks read the slots from whatever thread runs SQLite and post to
// the channel they find, so the slots are atomic (written on the JS thread only).
struct HookState {
  std::atomic<EventChannel*> traceChannel{nullptr};
  std::atomic<EventChannel*> profileChannel{nullptr};
  std::atomic<EventChannel*> changeChannel{nullptr};
  std::atomic<EventChannel*> walChannel{nullptr};
  std::atomic<EventChannel*> preupdateChannel{nullptr};
  bool changeEnabled = false;     // JS thread
  bool commitEnabled = false;     // JS thread
  bool rollbackEnabled = false;   // JS thread
  bool preupdateEnabled = false;  // JS thread
};

// Authorizer policy and attach gate (callbacks/authorizer.cc): written on the JS
// thread only while no operation of the connection runs, under the connection mutex;
// read by the native authorizer on whatever thread prepares a statement.
struct AuthorizerState {
  AuthorizerPolicy* policy = nullptr;  // owned; never modified once installed
  // SQLITE_DBCONFIG_DEFENSIVE to restore when the policy goes; also written by
  // _dbConfig's worker step (an exclusive operation) while a policy is installed.
  bool defensiveBefore = false;
  bool attachGateEnabled = false;
  std::vector<std::string> attachPaths;
};

enum class ProgressMode : int32_t { None = 0, Token = 1, Callback = 2 };

// Progress handler (callbacks/progress.cc): written on the JS thread only while no
// operation of the connection runs (exclusive operations, close, the destructor);
// the progress handler reads mode, period, token element and registration on
// whatever thread steps a statement.
struct ProgressState {
  ProgressMode mode = ProgressMode::None;
  int32_t period = 0;
  int32_t* tokenElement = nullptr;       // element 0 of the cancellation token
  Napi::ObjectReference tokenReference;  // JS thread: keeps the token's typed array alive
  JsCallbackRegistration* registration = nullptr;  // the JavaScript progress callback
  // Cancelling what runs now without sqlite3_interrupt, whose flag stays set while
  // any statement of the connection is active (an open iteration), failing every
  // later statement and the ROLLBACK meant to clean up. The handler is installed for
  // it once `cancellable` is set (an exclusive operation); `cancelRequested` is
  // written on the JS thread at any time and read by the handler on any thread.
  bool cancellable = false;
  std::atomic<bool> cancelRequested{false};
  // Cancelling one call (callbacks/call_cancellation.h): the tickets of the calls
  // cancelled now, written on the JS thread under the mutex, looked up under it by
  // the handlers on the thread stepping such a call; `cancelledCount` (their
  // number) spares the lock while there are none.
  mutable std::mutex cancelledMutex;
  std::unordered_set<uint64_t> cancelledCalls;
  std::atomic<uint32_t> cancelledCount{0};
  // JS thread: steps of the connection have run bounded on the JavaScript thread
  // (callbacks/progress.h), so the handler looks at their clock.
  bool bounded = false;
};

// JavaScript functions, aggregates and collations (callbacks/function_registry.cc),
// JavaScript tables (callbacks/js_table.cc) and the channel their calls take:
// written on the JS thread only while no operation of the connection runs; the
// SQLite callbacks read the channel on whatever thread steps a statement.
struct CallbackState {
  std::vector<JsCallbackRegistration*> functions;   // JS thread
  std::vector<JsCallbackRegistration*> collations;  // JS thread
  std::vector<JsTable*> tables;                     // JS thread
  JsCallChannel* channel = nullptr;  // made lazily by the first registration
  Napi::Reference<Napi::Value> pendingCause;  // JS thread: last value a callback threw
  int32_t applyCount = 0;  // JS thread: changeset applies with JS handlers running
};

// The busy handler (database/busy_wait.h), on whatever thread runs SQLite.
struct BusyState {
  // Written while nothing else uses the connection (the open, configure), read by the
  // handler.
  int32_t timeout = 0;
  // Set on the JS thread when the environment is going away: a wait gives up.
  std::atomic<bool> ending{false};
  // Set by the handler the first time the connection waits for another's lock (any
  // thread): its reads then always wait on a worker, never on the JavaScript thread
  // (database/operations/dispatch.h).
  std::atomic<bool> metBusy{false};
  // Written by the handler around each of its sleeps, read by the JS thread's
  // synchronous readers: how many steps of the connection wait for a lock now.
  std::atomic<int> waiting{0};
};

// An execute step run on the JavaScript thread (database/operations/dispatch.h) must not hold the
// event loop. While `active`, the busy handler gives up at once instead of waiting
// and the progress handler stops the step past `deadlineNs`; either sets `stopped`,
// and the call runs again, from the start, on a worker. Written by the JavaScript
// thread around such a step (callbacks/progress.h); read by the handlers, which then
// run on that thread (the atomics because a backup's step may call the busy handler
// from a worker).
// SQLite's automatic checkpoint swapped out around writes run on the JavaScript
// thread (database/deferred_checkpoint.h); see there for the threads.
struct DeferredCheckpoints {
  int limit = 0;            // SQLite's wal_autocheckpoint while swapped out
  bool deferring = false;   // swapped out now
  std::atomic<bool> due{false};  // the main database's log is past the limit
};

// The statement that keeps one read transaction open across a batch of reads
// (statement/snapshot_hold.h): used by the thread running a batch, under the
// connection's mutex; finalized by the closing thread.
struct SnapshotHold {
  sqlite3_stmt* holder = nullptr;
  bool active = false;       // stepped to its row, not reset yet
  bool unavailable = false;  // could not be prepared (a schema that refuses it)
};

struct BoundedSteps {
  std::atomic<bool> active{false};
  std::atomic<bool> stopped{false};
  uint64_t deadlineNs = 0;
  // The connection's last insert rowid before the bounded step now running: a
  // write that is stopped and undone puts it back.
  int64_t rowIdBefore = 0;
};

}  // namespace tarnwick
