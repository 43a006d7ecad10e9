// The connection's SQLite progress handler, driven either by a cancellation token
// (an Int32Array over a SharedArrayBuffer whose element 0 any thread may set) or by
// a JavaScript progress callback reached through the JsCallChannel. The two replace
// each other; both are set by exclusive operations on the connection's queue. It
// also bounds the steps that run on the JavaScript thread (callbacks/progress.h).
#include "callbacks/progress.h"

#include "callbacks/authorizer_scope.h"
#include "callbacks/call_cancellation.h"
#include "callbacks/js_call_channel.h"
#include "callbacks/js_callback_registration.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/js_thread_operation.h"
#include "database/teardown.h"

namespace tarnwick {
namespace {


const char kPeriodMessage[] = "progress period must be a positive integer (VM instructions)";
// How often the handler looks for a cancellation when only cancelling needs it.
constexpr int32_t kCancelPeriod = 1000;

// How often the handler looks at the clock while a step runs on the JavaScript
// thread: a few microseconds of VM steps.
constexpr int32_t kBoundedPeriod = 1000;

// SQLite calls the progress callback on the way out of a step too, after the
// statement has halted: an autocommit write is committed by then, and a
// cancellation there would report it as failed; a bound (reads only) would run the
// finished read once more for nothing. Neither stops such a statement. The scope
// is the stepping thread's own.
bool halted(Database* db) {
  const AuthorizerScope* scope = AuthorizerScope::current();
  return scope != nullptr && scope->connection == db->handle() && scope->stepping != nullptr &&
         sqlite3_stmt_busy(scope->stepping) == 0;
}

// The statement stepping writes inside a transaction, which its interruption would
// roll back whole (callbacks/call_cancellation.h): a call's own cancellation spares it.
bool writesInTransaction(Database* db) {
  const AuthorizerScope* scope = AuthorizerScope::current();
  return scope != nullptr && scope->connection == db->handle() && scope->stepping != nullptr &&
         sqlite3_stmt_readonly(scope->stepping) == 0 && sqlite3_get_autocommit(db->handle()) == 0;
}

// What the connection's user asked of the progress handler: non-zero to stop the
// step (a cancellation of the connection or of the call stepping, the token, the
// callback's answer). The mode, the token and
// the registration change only in exclusive operations, while no statement of the
// connection runs.
int userVerdict(Database* db) {
  if (db->progress().cancelRequested.load(std::memory_order_relaxed)) return halted(db) ? 0 : 1;
  if (callCancelled(*db)) return halted(db) || writesInTransaction(db) ? 0 : 1;
  switch (db->progress().mode) {
    case ProgressMode::Token:
      return __atomic_load_n(db->progress().tokenElement, __ATOMIC_RELAXED) != 0 ? 1 : 0;
    case ProgressMode::Callback: {
      JsCallbackRegistration* reg = db->progress().registration;
      if (reg == nullptr || reg->isReleased() ||
          db->inSyncCall() || reg->onJsThread()) {
        return 0;
      }
      JsCallRequest request(reg, db, CallKind::ProgressCheck);
      callOnJsThread(*db, request);
      if (request.failed) {
        // The callback threw or cannot run: the statement ends with SQLITE_INTERRUPT.
        sqlite3_interrupt(db->handle());
        return 1;
      }
      return request.result.integer != 0 ? 1 : 0;
    }
    default:
      return 0;
  }
}

// SQLite's progress callback, on the thread stepping the statement. The user's stop
// is a failure of the call; past the deadline of a step on the JavaScript thread the
// step is only stopped there (Database::boundedSteps), to run again on a worker.
int progressHandler(void* data) {
  auto* db = static_cast<Database*>(data);
  int verdict = userVerdict(db);
  if (verdict != 0) return verdict;
  if (db->boundedSteps().active.load(std::memory_order_relaxed) && uv_hrtime() > db->boundedSteps().deadlineNs &&
      !halted(db)) {
    db->boundedSteps().stopped.store(true, std::memory_order_relaxed);
    return 1;
  }
  return 0;
}

// The handler's period: the user's, or the cancellation's; a connection whose steps
// ran bounded looks at least every kBoundedPeriod steps, except for a JavaScript
// callback, which is called at the period asked for (such a connection's steps never
// run on the JavaScript thread).
void installHandler(Database& db) {
  if (db.handle() == nullptr) return;
  int32_t period = 0;
  if (db.progress().mode != ProgressMode::None && db.progress().period >= 1) {
    period = db.progress().period;
  } else if (db.progress().cancellable) {
    period = kCancelPeriod;
  }
  if (db.progress().bounded && db.progress().mode != ProgressMode::Callback && (period == 0 || period > kBoundedPeriod)) {
    period = kBoundedPeriod;
  }
  SqliteLock lock(db.handle());
  if (period > 0) {
    sqlite3_progress_handler(db.handle(), period, progressHandler, &db);
  } else {
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  }
}

void forgetToken(Database& db) {
  db.progress().tokenElement = nullptr;
  db.progress().tokenReference.Reset();
}

void dropProgressRegistration(Database& db) {
  if (db.progress().registration == nullptr) return;
  db.progress().registration->dropFromConnection();
  db.progress().registration = nullptr;
}

class TokenOperation : public JsThreadOperation {
 public:
  TokenOperation(Database* db, Napi::ObjectReference tokenArray, int32_t* element, int32_t period)
      : JsThreadOperation(db), token(std::move(tokenArray)), tokenElement(element),
        progressPeriod(period) {}

  Napi::ObjectReference token;  // empty: clear
  int32_t* const tokenElement;
  const int32_t progressPeriod;

 protected:
  void run(Napi::Env) override {
    if (!token.IsEmpty()) {
      dropProgressRegistration(*db);
      releaseCallChannelIfIdle(*db);
      db->progress().tokenElement = tokenElement;
      db->progress().tokenReference = std::move(token);
      db->progress().mode = ProgressMode::Token;
      db->progress().period = progressPeriod;
    } else {
      db->progress().mode = ProgressMode::None;
      forgetToken(*db);
    }
    installHandler(*db);
  }
};

class CancellableOperation : public JsThreadOperation {
 public:
  using JsThreadOperation::JsThreadOperation;

 protected:
  void run(Napi::Env) override {
    db->progress().cancellable = true;
    installHandler(*db);
  }
};

class CallbackOperation : public JsThreadOperation {
 public:
  // period -1: clear.
  CallbackOperation(Database* db, int32_t period, Napi::FunctionReference fn)
      : JsThreadOperation(db), progressPeriod(period), callback(std::move(fn)) {}

  const int32_t progressPeriod;
  Napi::FunctionReference callback;

 protected:
  void run(Napi::Env) override {
    if (progressPeriod == -1) {
      db->progress().mode = ProgressMode::None;
      forgetToken(*db);
      dropProgressRegistration(*db);
      installHandler(*db);
      releaseCallChannelIfIdle(*db);
      return;
    }
    if (!ensureCallChannel(*db)) {
      reportError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
      return;
    }
    auto* reg = new JsCallbackRegistration(db, "progress", 0, false);
    reg->main = std::move(callback);
    reg->holdThroughConnection();
    dropProgressRegistration(*db);
    db->progress().registration = reg;
    forgetToken(*db);
    db->progress().mode = ProgressMode::Callback;
    db->progress().period = progressPeriod;
    installHandler(*db);
  }
};

// A positive 32-bit period, or 0 after throwing the period message.
int32_t readPeriod(Napi::Env env, Napi::Value value) {
  int32_t period = value.IsNumber() ? value.As<Napi::Number>().Int32Value() : 0;
  if (period <= 0) {
    if (value.IsNumber()) throwInvalidValue(env, kPeriodMessage);
    else throwTypeError(env, kPeriodMessage);
  }
  return period;
}

bool isAbsent(Napi::Value value) { return value.IsUndefined() || value.IsNull(); }

}  // namespace

void removeProgressHandler(Database& db) {
  if (db.handle() != nullptr && (db.progress().mode != ProgressMode::None || db.progress().cancellable || db.progress().bounded)) {
    SqliteLock lock(db.handle());
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  }
  db.progress().mode = ProgressMode::None;
  db.progress().cancellable = false;
  db.progress().bounded = false;
  forgetToken(db);
  dropProgressRegistration(db);
}

void beginBoundedSteps(Database& db, uint64_t deadlineNs) {
  // The handler stays installed once there (a look every few thousand steps costs
  // nothing measurable on a worker), so a short step pays no installation.
  if (!db.progress().bounded) {
    db.progress().bounded = true;
    installHandler(db);
  }
  db.boundedSteps().deadlineNs = deadlineNs;
  db.boundedSteps().stopped.store(false, std::memory_order_relaxed);
  db.boundedSteps().active.store(true, std::memory_order_relaxed);
}

void endBoundedSteps(Database& db) { db.boundedSteps().active.store(false, std::memory_order_relaxed); }

bool takeBoundedStop(Database& db) {
  return db.boundedSteps().stopped.exchange(false, std::memory_order_relaxed);
}

// _cancellable(): from now on _cancelRunning() can stop what runs on the connection
// (queued like every change of the progress handler).
Napi::Value makeCancellable(Database& db, const Napi::CallbackInfo& info) {
  db.schedule(std::make_unique<CancellableOperation>(&db));
  return info.This();
}

// _cancelRunning(on): while on, every statement of the connection that steps fails
// with SQLITE_INTERRUPT at its next progress check; off again, nothing is left over.
Napi::Value cancelRunning(Database& db, const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsBoolean()) return throwTypeError(info.Env(), "Argument 0 must be a boolean");
  db.progress().cancelRequested.store(info[0].As<Napi::Boolean>().Value(), std::memory_order_relaxed);
  return info.This();
}

Napi::Value setProgressToken(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Value token = info[0];
  if (isAbsent(token)) {
    db.schedule(std::make_unique<TokenOperation>(&db, Napi::ObjectReference(), nullptr, 0));
    return info.This();
  }
  if (!token.IsTypedArray()) {
    return throwTypeError(env, "cancellation token must be an Int32Array over a SharedArrayBuffer");
  }
  napi_typedarray_type type = napi_uint8_array;
  size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  size_t offset = 0;
  if (napi_get_typedarray_info(env, token, &type, &length, &data, &buffer, &offset) != napi_ok ||
      type != napi_int32_array || length == 0 || data == nullptr || buffer == nullptr) {
    return throwTypeError(env, "cancellation token must be an Int32Array with at least one element");
  }
  // The handler reads the element on a worker while JavaScript runs. A plain
  // ArrayBuffer can be detached (transferred) meanwhile and its memory freed under
  // the reader; a SharedArrayBuffer cannot.
  bool plainBuffer = false;
  if (napi_is_arraybuffer(env, buffer, &plainBuffer) != napi_ok || plainBuffer) {
    return throwTypeError(env, "cancellation token must be an Int32Array over a SharedArrayBuffer");
  }
  int32_t period = readPeriod(env, info[1]);
  if (period <= 0) return env.Null();
  // napi_get_typedarray_info's data already points at the view's first element.
  auto operation = std::make_unique<TokenOperation>(&db, Napi::Persistent(token.As<Napi::Object>()),
                                       static_cast<int32_t*>(data), period);
  db.schedule(std::move(operation));
  return info.This();
}

Napi::Value setProgressCallback(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (isAbsent(info[0]) || isAbsent(info[1])) {
    db.schedule(std::make_unique<CallbackOperation>(&db, -1, Napi::FunctionReference()));
    return info.This();
  }
  int32_t period = readPeriod(env, info[0]);
  if (period <= 0) return env.Null();
  if (!info[1].IsFunction()) return throwTypeError(env, "progress callback must be a function");
  auto operation = std::make_unique<CallbackOperation>(&db, period, Napi::Persistent(info[1].As<Napi::Function>()));
  db.schedule(std::move(operation));
  return info.This();
}

}  // namespace tarnwick
