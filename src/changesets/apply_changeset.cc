// Database::_applyChangeset: applies a changeset on a worker with
// sqlite3changeset_apply, calling the JavaScript filter and conflict handlers
// through a JsCallChannel of the apply's own.
//
// SQLite calls the handlers synchronously from inside the apply, on the worker and
// with the connection's mutex held. The worker posts each call as a JsCallRequest
// and waits until the JavaScript thread has answered it; the channel answers every
// waiting call on every shutdown path (environment teardown, process exit), so the
// worker is never left waiting.
#include <cstring>
#include <memory>
#include <string>

#include "callbacks/js_call_answer.h"
#include "callbacks/js_call_channel.h"
#include "changesets/changeset_format.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/work_request.h"
#include "values/sql_value.h"

namespace tarnwick {
namespace {

const char* const kShuttingDown =
    "the JavaScript environment is shutting down; the changeset apply cannot continue";

// One handler call: written by the worker, answered by the JavaScript thread.
struct ChangesetCall : JsCallRequest {
  ChangesetCall(JsCallAnswerer* answerer, Database* db, CallKind kind)
      : JsCallRequest(answerer, db, kind) {}

  int op = 0;
  int conflictType = 0;
  int columnCount = 0;
  std::string table;
  std::vector<uint8_t> primaryKey;  // one flag per column
  Row conflictRow, oldRow, newRow;
  int64_t answer = 0;  // filter: 0 skip / 1 apply; conflict: the decision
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

class ApplyRequest : public WorkRequest, public JsCallAnswerer {
 public:
  ApplyRequest(Database* db, Napi::Function callback, void* changeset, size_t length,
               int defaultDecision, Napi::Function conflict, Napi::Function filter)
      : WorkRequest(db, callback, "tarnwick.Database.ApplyChangeset", false,
                    QueueStep::BeforeDelivery),
        bytes(changeset),
        size(static_cast<int>(length)),
        decision(defaultDecision),
        hasConflictHandler(!conflict.IsEmpty()),
        hasFilterHandler(!filter.IsEmpty()) {
    if (hasConflictHandler) conflictHandler = Napi::Persistent(conflict);
    if (hasFilterHandler) filterHandler = Napi::Persistent(filter);
  }

  ~ApplyRequest() override {
    releaseChannel();
    sqlite3_free(bytes);
  }

  // JavaScript thread: creates the channel and counts the apply in the
  // connection's applyCount. False with nothing changed when Node-API refuses.
  bool openChannel(Napi::Env env) {
    channel = JsCallChannel::create(env, resourceName);
    if (channel == nullptr) return false;
    db->callbacks().applyCount++;
    return true;
  }

  std::string shuttingDownText() const override { return kShuttingDown; }

  bool answer(Napi::Env env, JsCallRequest& request, const bool& owned) override {
    auto& call = static_cast<ChangesetCall&>(request);
    return call.kind == CallKind::ChangesetFilter ? answerFilter(env, call, owned)
                                                  : answerConflict(env, call, owned);
  }

 protected:
  // The apply runs inside a savepoint of its own, for two reasons. A filter can
  // only skip its table, so a failing filter cannot make SQLite's apply fail: the
  // apply would go on and commit the tables before it. And when SQLite's own
  // commit at the end fails (a busy file), the connection would stay inside an open
  // transaction. The savepoint is rolled back when a handler failed, and the
  // transaction when the commit failed.
  void execute() override {
    sqlite3* handle = db->handle();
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

  void settle(Napi::Env env, Outcome& outcome) override {
    releaseChannel();
    WorkRequest::settle(env, outcome);
  }

 private:
  // JavaScript thread: gives the channel up (it answers whatever still waits).
  void releaseChannel() {
    if (channel == nullptr) return;
    channel->release();
    channel = nullptr;
    db->callbacks().applyCount--;
  }

  // ---- Worker side (inside sqlite3changeset_apply) ----

  static int filterEntry(void* context, const char* table) {
    auto* self = static_cast<ApplyRequest*>(context);
    if (self->channel == nullptr || !self->hasFilterHandler) return 1;
    if (self->failureCode != 0) return 0;  // failed: skip the rest, it is rolled back
    ChangesetCall call(self, self->db, CallKind::ChangesetFilter);
    call.table = table != nullptr ? table : "";
    self->channel->call(call);
    if (!call.failed) return call.answer != 0 ? 1 : 0;
    self->failureCode = SQLITE_INTERRUPT;
    self->failureMessage = call.failureMessage;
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
    ChangesetCall trip(self, self->db, CallKind::ChangesetConflict);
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
    if (type == SQLITE_CHANGESET_DATA || type == SQLITE_CHANGESET_CONFLICT) {
      readRow(iter, columns, sqlite3changeset_conflict, trip.conflictRow);
    }
    if (op == SQLITE_UPDATE || op == SQLITE_DELETE) {
      readRow(iter, columns, sqlite3changeset_old, trip.oldRow);
    }
    if (op == SQLITE_UPDATE || op == SQLITE_INSERT) {
      readRow(iter, columns, sqlite3changeset_new, trip.newRow);
    }
    self->channel->call(trip);
    if (trip.failed) {
      self->failureCode = SQLITE_ABORT;
      self->failureMessage = trip.failureMessage;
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

  // The handlers' outcome goes into the call; `owned` turns false when the call was
  // handed back meanwhile (the process exits), and the call is not touched then.
  // False when it turned out that JavaScript can no longer run (captureThrown). What
  // a handler threw is not kept as a cause: the apply's error has none.
  bool answerFilter(Napi::Env env, ChangesetCall& call, const bool& owned) {
    Napi::Value result = callJs(env, filterHandler.Value(), env.Undefined(),
                                {Napi::String::New(env, call.table)});
    if (!owned) return true;
    if (result.IsEmpty()) return captureThrown(env, call, "changeset filter threw: ", owned, false);
    Napi::Boolean apply = result.ToBoolean();
    if (apply.IsEmpty()) return captureThrown(env, call, "", owned, false);
    call.answer = apply.Value() ? 1 : 0;
    return true;
  }

  // Builds the conflict object; false with the failure recorded when a value
  // cannot be converted (`alive` false when JavaScript can no longer run).
  bool buildConflict(Napi::Env env, ChangesetCall& trip, Napi::Object& change, const bool& owned,
                     bool& alive) {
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
    IntegerMode mode = db->integerMode();
    for (const RowField& field : fields) {
      if (field.row->empty()) continue;
      Napi::Array values = Napi::Array::New(env, field.row->size());
      for (size_t i = 0; i < field.row->size(); i++) {
        Napi::Value value = valueToJs(env, (*field.row)[i], mode, field.subject);
        if (value.IsEmpty()) {
          alive = captureThrown(env, trip, "", owned, false);
          return false;
        }
        values.Set(static_cast<uint32_t>(i), value);
      }
      change.Set(field.name, values);
    }
    return true;
  }

  bool answerConflict(Napi::Env env, ChangesetCall& trip, const bool& owned) {
    Napi::Object change;
    bool alive = true;
    if (!buildConflict(env, trip, change, owned, alive)) return alive;
    Napi::Value result = callJs(env, conflictHandler.Value(), env.Undefined(), {change});
    if (!owned) return true;
    if (result.IsEmpty()) return captureThrown(env, trip, "changeset conflict handler threw: ", owned, false);
    if (result.IsNumber()) {
      int64_t value = result.As<Napi::Number>().Int64Value();
      if (value < 0 || value > 2) {
        trip.fail(
            "changeset conflict handler returned an unknown decision; use CHANGESET_OMIT, "
            "CHANGESET_REPLACE or CHANGESET_ABORT");
        return true;
      }
      trip.answer = value;
      return true;
    }
    if (result.IsString()) {
      std::string text = result.As<Napi::String>().Utf8Value();
      for (const NamedDecision& named : kNamedDecisions) {
        if (text == named.name) {
          trip.answer = named.decision;
          return true;
        }
      }
      trip.fail("changeset conflict handler returned '" + text + "'; use 'omit', 'replace' or 'abort'");
      return true;
    }
    trip.fail(
        "changeset conflict handler must return 'omit', 'replace', 'abort' or a CHANGESET_* "
        "constant");
    return true;
  }

  void* bytes;                           // private copy (SQLite's allocator)
  const int size;
  const int decision;                    // used when there is no conflict handler
  const bool hasConflictHandler;
  const bool hasFilterHandler;
  Napi::FunctionReference conflictHandler;  // JS thread
  Napi::FunctionReference filterHandler;    // JS thread
  JsCallChannel* channel = nullptr;      // owned (released at completion); set before
                                         // the worker starts
  int32_t failureCode = 0;               // worker: a handler round trip failed
  std::string failureMessage;            // worker
};

// null and undefined (or no argument) mean no handler.
bool readOptionalHandler(Napi::Value value, Napi::Function& out) {
  if (value.IsUndefined() || value.IsNull()) return true;
  if (!value.IsFunction()) return false;
  out = value.As<Napi::Function>();
  return true;
}

}  // namespace

Napi::Value applyChangeset(Database& db, const Napi::CallbackInfo& info) {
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
  auto request = std::make_unique<ApplyRequest>(&db, callback, copy, changeset.length,
                                                static_cast<int>(decision), conflict, filter);
  if ((!conflict.IsEmpty() || !filter.IsEmpty()) && !request->openChannel(env)) {
    takePendingException(env);
    return throwFailure(env, "cannot create the changeset round-trip channel");
  }
  db.schedule(std::move(request));
  return info.This();
}

}  // namespace tarnwick
