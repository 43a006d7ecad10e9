// Database::_applyChangeset: applies a changeset on a worker with
// sqlite3changeset_apply, calling the JavaScript filter and conflict handlers
// through a round-trip channel of its own.
//
// SQLite calls the handlers synchronously from inside the apply, on the worker and
// with the connection's mutex held. The worker posts the call to the JavaScript
// thread through a thread-safe function and waits on the request's condition
// variable until the JavaScript thread has answered. The wait has no timeout, so
// every path that takes a posted call out of the channel answers it: the
// dispatcher answers with a failure when the environment can no longer run
// JavaScript, and when the channel is torn down with the environment, calls still
// queued reach the dispatcher without an environment and are answered the same way.
// When the environment goes away (database/environment_end.h) the JavaScript thread
// may never reach the call, or be inside it for good (a handler that called
// process.exit()): the call is abandoned and the worker goes on as after a failed
// handler. A posted call carries a token rather than the request, so that a call
// still queued after its request is gone finds nothing to answer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "changesets/changeset_format.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"
#include "database/work_request.h"
#include "values/sql_value.h"

namespace tarnwick {
namespace {

const char* const kShuttingDown =
    "the JavaScript environment is shutting down; the changeset apply cannot continue";

enum class TripKind { Filter, Conflict };

class ApplyRequest;

// What a posted call carries: the request, or null once the call was abandoned (or
// its request destroyed) before the JavaScript thread took it.
struct CallToken {
  ApplyRequest* request;
};

// JS thread: applies whose worker may call the handlers.
thread_local std::vector<ApplyRequest*> tRunningApplies;

// One handler call, written by the worker, answered by the JavaScript thread, and
// reused for every call of one apply (only one is outstanding at a time).
struct RoundTrip {
  TripKind kind = TripKind::Filter;
  int op = 0;
  int conflictType = 0;
  int columnCount = 0;
  std::string table;
  std::vector<uint8_t> primaryKey;  // one flag per column
  Row conflictRow, oldRow, newRow;
  int64_t answer = 0;  // filter: 0 skip / 1 apply; conflict: the decision
  bool failed = false;
  std::string message;
  uv_mutex_t lock;
  uv_cond_t cond;
  bool done = false;             // under `lock`
  bool abandoned = false;        // under `lock`: the environment went; no answer comes
  CallToken* pending = nullptr;  // under `lock`: posted, not yet taken by the JS thread
};

// Decisions a conflict handler may return as a string.
struct NamedDecision {
  const char* name;
  int decision;
};
const NamedDecision kNamedDecisions[] = {
    {"omit", SQLITE_CHANGESET_OMIT},
    {"replace", SQLITE_CHANGESET_REPLACE},
    {"abort", SQLITE_CHANGESET_ABORT},
};

// Takes the pending exception out and gives its text ("unknown error" when no
// value can be obtained).
std::string takeThrownMessage(Napi::Env env) {
  Napi::Value thrown = takePendingException(env);
  return thrown.IsEmpty() ? "unknown error" : thrownValueText(env, thrown);
}

class ApplyRequest : public WorkRequest {
 public:
  ApplyRequest(Database* db, Napi::Function callback, void* changeset, size_t length,
               int defaultDecision, Napi::Function conflict, Napi::Function filter)
      : WorkRequest(db, callback, "tarnwick.Database.ApplyChangeset"),
        bytes(changeset),
        size(static_cast<int>(length)),
        decision(defaultDecision),
        hasConflictHandler(!conflict.IsEmpty()),
        hasFilterHandler(!filter.IsEmpty()) {
    if (hasConflictHandler) conflictHandler = Napi::Persistent(conflict);
    if (hasFilterHandler) filterHandler = Napi::Persistent(filter);
    initMutexOrAbort(&trip.lock);
    uv_cond_init(&trip.cond);
  }

  ~ApplyRequest() override {
    {
      UvLock lock(&trip.lock);
      if (trip.pending != nullptr) trip.pending->request = nullptr;
    }
    releaseChannel();
    uv_cond_destroy(&trip.cond);
    uv_mutex_destroy(&trip.lock);
    sqlite3_free(bytes);
  }

  // JavaScript thread: creates the channel and counts the apply in the
  // connection's applyCount. False with nothing changed when Node-API refuses.
  bool openChannel(Napi::Env env) {
    napi_value name = nullptr;
    if (napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name) != napi_ok) {
      return false;
    }
    napi_threadsafe_function created = nullptr;
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                        nullptr, dispatch, &created) != napi_ok) {
      return false;
    }
    // An idle channel never keeps the process alive; the running apply does.
    napi_unref_threadsafe_function(env, created);
    channel = created;
    db->applyCount++;
    tRunningApplies.push_back(this);
    return true;
  }

  // JS thread, when the environment goes away: the call the worker waits for (if
  // any) is abandoned, and so is every later one.
  void abandonCalls() {
    UvLock lock(&trip.lock);
    trip.abandoned = true;
    if (trip.pending != nullptr) trip.pending->request = nullptr;
    trip.pending = nullptr;
    uv_cond_signal(&trip.cond);
  }

 protected:
  // The apply runs inside a savepoint of its own, for two reasons. A filter can
  // only skip its table, so a failing filter cannot make SQLite's apply fail: the
  // apply would go on and commit the tables before it. And when SQLite's own
  // commit at the end fails (a busy file), the connection would stay inside an open
  // transaction. The savepoint is rolled back when a handler failed, and the
  // transaction when the commit failed.
  void execute() override {
    sqlite3* handle = db->handle;
    SqliteLock lock(handle);
    auto run = [handle](const char* sql) {
      return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
    };
    bool outermost = sqlite3_get_autocommit(handle) != 0;
    bool guarded = run("SAVEPOINT tarnwick_apply") == SQLITE_OK;
    int rc = sqlite3changeset_apply(handle, size, bytes, filterEntry, conflictEntry, this);
    if (rc != SQLITE_OK) message = sqlite3_errmsg(handle);
    if (guarded) {
      if (failureCode != 0 || rc != SQLITE_OK) run("ROLLBACK TO tarnwick_apply");
      // Releasing the outermost savepoint commits, which can fail (a busy file,
      // deferred foreign keys); the transaction then stays open and is rolled back.
      int released = run("RELEASE tarnwick_apply");
      if (released != SQLITE_OK && rc == SQLITE_OK && failureCode == 0) {
        rc = released;
        message = sqlite3_errmsg(handle);
      }
      if (released != SQLITE_OK && outermost && !sqlite3_get_autocommit(handle)) run("ROLLBACK");
    }
    if (failureCode != 0) {
      status = failureCode;
      message = failureMessage;
    } else if (rc != SQLITE_OK) {
      status = rc;
    }
  }

  void complete(Napi::Env env) override {
    releaseChannel();
    db->endOperation(false);
    db->processQueue();
    Napi::Value thrown = takePendingException(env);
    deliverOutcome(env, db->Value(), callback,
                   status == SQLITE_OK ? Napi::Value() : makeError(env).Value());
    if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
  }

 private:
  // JavaScript thread. At environment teardown the channel goes with the
  // environment and must not be touched any more.
  void releaseChannel() {
    if (channel == nullptr) return;
    tRunningApplies.erase(std::remove(tRunningApplies.begin(), tRunningApplies.end(), this),
                          tRunningApplies.end());
    if (!envShuttingDown(db->Env(), true)) {
      napi_release_threadsafe_function(channel, napi_tsfn_release);
    }
    channel = nullptr;
    db->applyCount--;
  }

  // ---- Worker side (inside sqlite3changeset_apply) ----

  // Posts the filled record and waits for the answer. False when the call was
  // abandoned (the environment went away): the record holds no answer then.
  bool postAndWait() {
    trip.failed = false;
    trip.message.clear();
    trip.answer = 0;
    auto* token = new CallToken{this};
    {
      UvLock lock(&trip.lock);
      if (trip.abandoned) {
        delete token;
        return false;
      }
      trip.done = false;
      trip.pending = token;
    }
    if (napi_call_threadsafe_function(channel, token, napi_tsfn_blocking) != napi_ok) {
      UvLock lock(&trip.lock);
      trip.pending = nullptr;
      delete token;
      trip.failed = true;
      trip.message = kShuttingDown;
      return true;
    }
    UvLock lock(&trip.lock);
    while (!trip.done && !trip.abandoned) uv_cond_wait(&trip.cond, &trip.lock);
    return !trip.abandoned;
  }

  static int filterEntry(void* context, const char* table) {
    auto* self = static_cast<ApplyRequest*>(context);
    if (self->channel == nullptr || !self->hasFilterHandler) return 1;
    if (self->failureCode != 0) return 0;  // failed: skip the rest, it is rolled back
    RoundTrip& trip = self->trip;
    trip.kind = TripKind::Filter;
    trip.table = table != nullptr ? table : "";
    if (!self->postAndWait()) return self->failAbandoned(0);
    if (!trip.failed) return trip.answer != 0 ? 1 : 0;
    self->failureCode = SQLITE_INTERRUPT;
    self->failureMessage = trip.message;
    return 0;
  }

  static void readRow(sqlite3_changeset_iter* iter, int columns,
                      int (*read)(sqlite3_changeset_iter*, int, sqlite3_value**), Row& row) {
    row.assign(static_cast<size_t>(columns), SqlValue());
    for (int i = 0; i < columns; i++) {
      sqlite3_value* value = nullptr;
      if (read(iter, i, &value) == SQLITE_OK && value != nullptr) row[i] = captureValue(value);
    }
  }

  static int conflictEntry(void* context, int type, sqlite3_changeset_iter* iter) {
    auto* self = static_cast<ApplyRequest*>(context);
    if (self->channel == nullptr || !self->hasConflictHandler) return self->decision;
    if (self->failureCode != 0) return SQLITE_CHANGESET_ABORT;
    RoundTrip& trip = self->trip;
    trip.kind = TripKind::Conflict;
    trip.conflictType = type;
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    sqlite3changeset_op(iter, &table, &columns, &op, nullptr);
    if (columns < 0) columns = 0;
    trip.op = op;
    trip.table = table != nullptr ? table : "";
    trip.columnCount = columns;
    unsigned char* pk = nullptr;
    sqlite3changeset_pk(iter, &pk, nullptr);
    trip.primaryKey.assign(static_cast<size_t>(columns), 0);
    if (pk != nullptr) std::memcpy(trip.primaryKey.data(), pk, static_cast<size_t>(columns));
    trip.conflictRow.clear();
    trip.oldRow.clear();
    trip.newRow.clear();
    if (type == SQLITE_CHANGESET_DATA || type == SQLITE_CHANGESET_CONFLICT) {
      readRow(iter, columns, sqlite3changeset_conflict, trip.conflictRow);
    }
    if (op == SQLITE_UPDATE || op == SQLITE_DELETE) {
      readRow(iter, columns, sqlite3changeset_old, trip.oldRow);
    }
    if (op == SQLITE_UPDATE || op == SQLITE_INSERT) {
      readRow(iter, columns, sqlite3changeset_new, trip.newRow);
    }
    if (!self->postAndWait()) return self->failAbandoned(SQLITE_CHANGESET_ABORT);
    if (trip.failed) {
      self->failureCode = SQLITE_ABORT;
      self->failureMessage = trip.message;
      return SQLITE_CHANGESET_ABORT;
    }
    int answer = static_cast<int>(trip.answer);
    // SQLite accepts REPLACE only where a row is in the way.
    if (answer == SQLITE_CHANGESET_REPLACE && type != SQLITE_CHANGESET_DATA &&
        type != SQLITE_CHANGESET_CONFLICT) {
      self->failureCode = SQLITE_ABORT;
      self->failureMessage = std::string("changeset conflict handler returned 'replace' for a '") +
                             conflictTypeName(type) +
                             "' conflict, where only 'omit' or 'abort' is legal";
      return SQLITE_CHANGESET_ABORT;
    }
    return answer;
  }

  // ---- JavaScript thread ----

  // The thread-safe function's call-into-JavaScript callback. Every call answers
  // the waiting worker, whatever happens.
  static void dispatch(napi_env rawEnv, napi_value, void*, void* data) {
    auto* token = static_cast<CallToken*>(data);
    if (token == nullptr) return;
    ApplyRequest* self = token->request;
    delete token;
    if (self == nullptr) return;  // abandoned, or its request is gone
    RoundTrip& trip = self->trip;
    {
      UvLock lock(&trip.lock);
      trip.pending = nullptr;
    }
    if (rawEnv == nullptr || envShuttingDown(rawEnv, false)) {
      trip.failed = true;
      trip.message = kShuttingDown;
    } else {
      Napi::Env env(rawEnv);
      Napi::HandleScope scope(env);
      if (trip.kind == TripKind::Filter) {
        self->answerFilter(env);
      } else {
        self->answerConflict(env);
      }
      if (env.IsExceptionPending()) {
        std::string text = takeThrownMessage(env);
        if (!trip.failed) {
          trip.failed = true;
          trip.message = text;
        }
      }
    }
    UvLock lock(&trip.lock);
    if (trip.abandoned) return;  // the worker went on without this answer
    trip.done = true;
    uv_cond_signal(&trip.cond);
  }

  // Worker: a handler call was abandoned; the apply is rolled back like after a
  // failed handler. Returns `result` for SQLite.
  int failAbandoned(int result) {
    failureCode = SQLITE_INTERRUPT;
    failureMessage = kShuttingDown;
    return result;
  }

  void fail(std::string text) {
    trip.failed = true;
    trip.message = std::move(text);
  }

  void answerFilter(Napi::Env env) {
    Napi::Value result = callJs(env, filterHandler.Value(), env.Undefined(),
                                {Napi::String::New(env, trip.table)});
    if (result.IsEmpty()) return fail("changeset filter threw: " + takeThrownMessage(env));
    trip.answer = result.ToBoolean().Value() ? 1 : 0;
  }

  // Builds the conflict object; false with the failure recorded when a value
  // cannot be converted.
  bool buildConflict(Napi::Env env, Napi::Object& change) {
    change = Napi::Object::New(env);
    change.Set("op", changeOperationName(trip.op));
    change.Set("table", Napi::String::New(env, trip.table));
    change.Set("conflict", conflictTypeName(trip.conflictType));
    change.Set("columnCount", Napi::Number::New(env, trip.columnCount));
    Napi::Array primaryKey = Napi::Array::New(env, trip.primaryKey.size());
    for (size_t i = 0; i < trip.primaryKey.size(); i++) {
      primaryKey.Set(static_cast<uint32_t>(i), Napi::Boolean::New(env, trip.primaryKey[i] != 0));
    }
    change.Set("primaryKey", primaryKey);
    struct RowField {
      const char* name;
      Row* row;
      const char* subject;
    };
    const RowField fields[] = {
        {"conflictRow", &trip.conflictRow, "a conflicting row value"},
        {"oldRow", &trip.oldRow, "an old row value"},
        {"newRow", &trip.newRow, "a new row value"},
    };
    int32_t mode = db->integerModeCode;
    for (const RowField& field : fields) {
      if (field.row->empty()) continue;
      Napi::Array values = Napi::Array::New(env, field.row->size());
      for (size_t i = 0; i < field.row->size(); i++) {
        Napi::Value value = valueToJs(env, (*field.row)[i], mode, field.subject);
        if (value.IsEmpty()) {
          fail(takeThrownMessage(env));
          return false;
        }
        values.Set(static_cast<uint32_t>(i), value);
      }
      change.Set(field.name, values);
    }
    return true;
  }

  void answerConflict(Napi::Env env) {
    Napi::Object change;
    if (!buildConflict(env, change)) return;
    Napi::Value result = callJs(env, conflictHandler.Value(), env.Undefined(), {change});
    if (result.IsEmpty()) return fail("changeset conflict handler threw: " + takeThrownMessage(env));
    if (result.IsNumber()) {
      int64_t value = result.As<Napi::Number>().Int64Value();
      if (value < 0 || value > 2) {
        return fail(
            "changeset conflict handler returned an unknown decision; use CHANGESET_OMIT, "
            "CHANGESET_REPLACE or CHANGESET_ABORT");
      }
      trip.answer = value;
      return;
    }
    if (result.IsString()) {
      std::string text = result.As<Napi::String>().Utf8Value();
      for (const NamedDecision& named : kNamedDecisions) {
        if (text == named.name) {
          trip.answer = named.decision;
          return;
        }
      }
      return fail("changeset conflict handler returned '" + text +
                  "'; use 'omit', 'replace' or 'abort'");
    }
    fail(
        "changeset conflict handler must return 'omit', 'replace', 'abort' or a CHANGESET_* "
        "constant");
  }

  void* bytes;                           // private copy (SQLite's allocator)
  const int size;
  const int decision;                    // used when there is no conflict handler
  const bool hasConflictHandler;
  const bool hasFilterHandler;
  Napi::FunctionReference conflictHandler;  // JS thread
  Napi::FunctionReference filterHandler;    // JS thread
  napi_threadsafe_function channel = nullptr;  // set before the worker starts
  RoundTrip trip;                        // see RoundTrip
  int32_t failureCode = 0;               // worker: a handler round trip failed
  std::string failureMessage;            // worker
};

}  // namespace

void abandonChangesetHandlerCalls() {
  for (ApplyRequest* request : tRunningApplies) request->abandonCalls();
}

namespace {

// null and undefined (or no argument) mean no handler.
bool readOptionalHandler(Napi::Value value, Napi::Function& out) {
  if (value.IsUndefined() || value.IsNull()) return true;
  if (!value.IsFunction()) return false;
  out = value.As<Napi::Function>();
  return true;
}

}  // namespace

Napi::Value Database::ApplyChangeset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return throwTypeError(env, "Expected at least 1 argument");
  ImageBytes changeset;
  if (!readChangesetBytes(env, info[0], "apply a changeset", changeset)) return env.Null();
  if (!info[1].IsNumber()) {
    return throwTypeError(env, "Argument 1 must be a CHANGESET_* decision constant");
  }
  int64_t decision = info[1].As<Napi::Number>().Int64Value();
  if (decision < SQLITE_CHANGESET_OMIT || decision > SQLITE_CHANGESET_ABORT) {
    return throwInvalidValue(
        env, "conflict decision must be CHANGESET_ABORT, CHANGESET_OMIT or CHANGESET_REPLACE");
  }
  Napi::Function conflict;
  Napi::Function filter;
  if (!readOptionalHandler(info[2], conflict) || !readOptionalHandler(info[3], filter)) {
    return throwTypeError(env, "changeset handlers must be functions or null");
  }
  Napi::Function callback;
  if (!readOptionalCallback(info, 4, callback)) return env.Null();

  void* copy = nullptr;
  if (changeset.length > 0) {
    copy = sqlite3_malloc64(changeset.length);
    if (copy == nullptr) return throwFailure(env, "out of memory");
    std::memcpy(copy, changeset.data, changeset.length);
  }
  auto request = std::make_unique<ApplyRequest>(this, callback, copy, changeset.length,
                                                static_cast<int>(decision), conflict, filter);
  if ((!conflict.IsEmpty() || !filter.IsEmpty()) && !request->openChannel(env)) {
    takePendingException(env);
    return throwFailure(env, "cannot create the changeset round-trip channel");
  }
  schedule(startWorkRequest, request.release(), false);
  return info.This();
}

}  // namespace tarnwick
