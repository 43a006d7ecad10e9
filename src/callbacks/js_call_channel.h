// JsCallChannel: how a thread that is inside a SQLite callback runs JavaScript.
//
// SQLite calls user functions, aggregates, collations and the progress handler on
// whatever thread steps the statement, normally a worker of the host's pool. The
// worker builds a JsCallRequest (on its own stack when it waits for the answer),
// hands it to the connection's channel and blocks; the JavaScript thread runs the
// JavaScript, stores the outcome in the request and wakes the worker.
//
// Transport. Requests wait in the channel's own list; the Node-API thread-safe
// function only carries wake-ups. A wake-up is posted when a request arrives and no
// drain is running or announced, and one drain answers every request that is waiting,
// including those that arrive while it runs. A worker spins briefly before it sleeps
// and the drain lingers briefly before it gives up, so a statement that calls a
// function row after row mostly hands requests over without any thread going to
// sleep.
//
// Shutdown. When the environment tears the thread-safe function down (its finalizer,
// or a wake-up handed back without an environment), or a post finds it closing, or
// the drain finds that the environment can no longer run JavaScript, or the process
// emits "exit", the channel is closed: every request still waiting is failed with
// the shutting-down message and woken, and every later post fails at once. No worker
// is ever left waiting for a JavaScript thread that will not answer. The "exit" case
// matters because process.exit() joins the host's pool threads before the process
// ends without tearing the environment down: a pool thread still waiting here would
// hang the exit. When "exit" is emitted from inside a JavaScript callback (the
// callback called process.exit()), the request being answered is handed back at once
// as well, and the answer that resumes afterwards (in a Worker) no longer touches it.
//
// Lifetime. The channel is freed when its owner (the connection, or a changeset
// apply with JavaScript handlers) has let go (release), the thread-safe function has
// been finalized and no wake-up is outstanding.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/napi_setup.h"
#include "values/sql_value.h"

namespace tarnwick {

class Database;
class JsCallbackRegistration;
struct AggregateState;

enum class CallKind : uint8_t {
  ScalarCall = 0,
  AggregateStep = 1,
  AggregateFinal = 2,
  AggregateValue = 3,
  AggregateInverse = 4,
  CollationCompare = 5,
  ProgressCheck = 6,
  ReleaseAggregateState = 7,
  ChangesetFilter = 8,
  ChangesetConflict = 9,
  TableOpen = 10,
  TableFetch = 11,
  TableClose = 12,
};

class JsCallRequest;

// The JavaScript-thread side of requests that belong to no registration (the
// changeset filter and conflict handlers, JavaScript tables): their poster answers
// them itself.
class JsCallAnswerer {
 public:
  virtual ~JsCallAnswerer() = default;
  // JS thread, environment alive, handle scope open: records the outcome in
  // `request` and leaves no exception pending. `owned` and the result as for
  // answerRequest: false when it turned out that the environment can no longer run
  // JavaScript (the request then carries the shutting-down failure).
  virtual bool answer(Napi::Env env, JsCallRequest& request, const bool& owned) = 0;
  // The failure of a call that cannot run because the environment is going away.
  virtual std::string shuttingDownText() const = 0;
  // JS thread, environment alive, handle scope open, right after one of the
  // answerer's requests was handed back: work done while the poster runs on (a
  // JavaScript table makes its next batch of rows). Nothing may be left pending.
  // False, as for answer, when the environment turned out to be going away.
  virtual bool afterAnswer(Napi::Env) { return true; }
  // JS thread, around handing a request back and afterAnswer: once the poster runs
  // on, it may let go of the answerer's last other holder (a table's module
  // destructor runs on the worker), so the drain keeps it alive meanwhile.
  virtual void retain() {}
  virtual void release() {}
};

// Both threads touch the first fields of every request, so they come first and
// together (fewer cache lines cross between the cores); the mutex and condition
// variable, used only when the poster sleeps, come last.
class JsCallRequest {
 private:
  friend class JsCallChannel;
  enum : int { kPending = 0, kDone = 1, kSleeping = 2 };
  JsCallRequest* next_ = nullptr;     // the channel's list, under the channel's lock
  std::atomic<int> state_{kPending};  // kSleeping is set by the poster under lock_

 public:
  JsCallRequest(JsCallbackRegistration* registration, Database* connection, CallKind kind);
  JsCallRequest(JsCallAnswerer* answerer, Database* connection, CallKind kind);
  // Virtual: a detached request of a derived kind (a JavaScript table's close) is
  // freed by the channel through this base.
  virtual ~JsCallRequest();
  JsCallRequest(const JsCallRequest&) = delete;
  JsCallRequest& operator=(const JsCallRequest&) = delete;

  // Written by the poster before posting; read by the JavaScript thread.
  const CallKind kind;
  bool detached = false;  // nobody waits; the channel frees the request
  JsCallbackRegistration* const registration;  // null for requests with an answerer
  JsCallAnswerer* const answerer;              // null for requests of a registration
  Database* const connection;
  SqlValue* arguments = nullptr;  // storage owned by the poster
  size_t argumentCount = 0;
  AggregateState** aggregateSlot = nullptr;  // inside SQLite's aggregate context; may be null

  // Outcome, written by the JavaScript thread (or the closing channel) before the
  // request is marked done, read by the poster afterwards.
  bool failed = false;
  SqlValue result;  // Null unless a value was returned
  std::string failureMessage;

  AggregateState* stateToRelease = nullptr;  // ReleaseAggregateState only

  void fail(std::string message) {
    failed = true;
    failureMessage = std::move(message);
  }
  // Fails the request as one that cannot run because the environment is going away.
  void failShuttingDown();

 private:
  // Poster: returns once the request is done.
  void waitUntilDone();
  // Answering thread: hands the request back to its poster. The request must not be
  // touched afterwards.
  void markDone();

  // Standard-library primitives rather than libuv's: not every runtime that loads
  // Node-API add-ons provides libuv's condition variables.
  std::mutex lock_;
  std::condition_variable condition_;
};

class JsCallChannel {
 public:
  // JS thread: creates the channel and its (unreferenced) thread-safe function under
  // `resourceName`. Null when a Node-API call failed.
  static JsCallChannel* create(napi_env env,
                               const char* resourceName = "tarnwick.Database.JsFunction");

  // JS thread: the owner gives the channel up. The thread-safe function is
  // released; the channel is freed once nothing else holds it.
  void release();

  // Poster (a thread other than the JavaScript thread): posts `request` and blocks
  // until it has been answered. Returns false when it could not be posted; the
  // request then carries the shutting-down failure.
  bool call(JsCallRequest& request);
  // Any thread: posts a heap-allocated ReleaseAggregateState request that nobody
  // waits for. When posting fails the request is freed and its state abandoned.
  void postDetached(JsCallRequest* request);

  // JS thread, when the environment goes away (database/environment_end.h): closes
  // every channel of the environment, failing what waits for an answer.
  static void closeAllForExit(napi_env env);

 private:
  JsCallChannel();
  ~JsCallChannel();

  enum class Posted { Queued, Closed };
  Posted enqueue(JsCallRequest* request);
  JsCallRequest* takeNext(bool& lingered);
  bool postWakeUpLocked();
  void closeLocked();
  void dropHoldLocked(bool& freeNow);
  void drain(napi_env env);
  void finishAnswered(JsCallRequest* request);

  static void dispatchEntry(napi_env env, napi_value js, void* context, void* data);
  static void finalizeEntry(napi_env env, void* data, void* hint);
  void closeForExit();
  void linkLive();
  void unlinkLive();

  uv_mutex_t lock_;
  JsCallRequest* head_ = nullptr;  // under lock_: posted, not yet taken
  JsCallRequest* tail_ = nullptr;  // under lock_
  bool wakeScheduled_ = false;     // under lock_: a wake-up is queued or a drain runs
  bool closed_ = false;            // under lock_: posting fails from now on
  int holds_ = 1;                  // under lock_: connection + thread-safe function + wake-ups
  napi_threadsafe_function tsfn_ = nullptr;  // under lock_; cleared by the finalizer
  std::atomic<bool> waiting_{false};  // a request is in the list (read by a lingering drain)
  // JS thread: the request the drain is answering, and the flag that tells the
  // drain it was handed back meanwhile.
  JsCallRequest* answering_ = nullptr;
  bool* answeringOwned_ = nullptr;
  // JS thread: the environment's open channels (AddonData::liveCallChannels),
  // closed when it goes.
  napi_env env_ = nullptr;
  JsCallChannel* previousLive_ = nullptr;
  JsCallChannel* nextLive_ = nullptr;
  bool live_ = false;
};

// The failure of a call that cannot run because the environment is going away.
std::string shuttingDownMessage(const std::string& name);

// Poster: calls `request` through the connection's channel (Call on the JavaScript
// thread). A connection whose channel is gone fails it as shutting down.
void callOnJsThread(Database& db, JsCallRequest& request);

// JS thread: creates the connection's JsCallChannel if it has none. False when that
// failed (the caller reports SQLITE_NOMEM).
bool ensureCallChannel(Database& db);

}  // namespace tarnwick
