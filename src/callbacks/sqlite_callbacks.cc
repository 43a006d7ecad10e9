#include "callbacks/sqlite_callbacks.h"

#include <string>
#include <vector>

#include "callbacks/js_call_channel.h"
#include "callbacks/js_callback_registration.h"
#include "database/database.h"
#include "values/sql_value.h"

namespace tarnwick {
namespace {

std::string syncRefusalMessage(const std::string& name) {
  return "user-defined function '" + name +
         "' cannot be invoked from a synchronous method (getSync/runSync/allSync): the "
         "JavaScript thread is blocked inside SQLite and cannot run the callback, which "
         "would deadlock. Use the asynchronous get/run/all/each instead, or express the "
         "logic in SQL.";
}

std::string removedMessage(const std::string& name) {
  return "user-defined function '" + name + "' was removed while a call to it was still in flight";
}

enum class Refusal { None, Sync, Released };

// Whether a callback of `reg` may post to the JavaScript thread. `db` is set to the
// connection when it still exists. The synchronous-method test comes first; a
// callback running on the JavaScript thread itself (inside SQLite on behalf of a
// synchronous method or a finalization) is refused the same way, since posting from
// there could never be answered.
Refusal checkPosting(JsCallbackRegistration& reg, Database*& db) {
  db = reg.connection.load(std::memory_order_acquire);
  if (db == nullptr) return Refusal::Released;
  if (db->inSyncCall() || reg.onJsThread()) {
    return Refusal::Sync;
  }
  if (reg.isReleased()) return Refusal::Released;
  return Refusal::None;
}

// Fails the SQL call for a refusal; false when the call may go ahead.
bool refuseCall(sqlite3_context* context, JsCallbackRegistration& reg, Database*& db) {
  switch (checkPosting(reg, db)) {
    case Refusal::None: return false;
    case Refusal::Sync: sqlite3_result_error(context, syncRefusalMessage(reg.name).c_str(), -1); break;
    case Refusal::Released: sqlite3_result_error(context, removedMessage(reg.name).c_str(), -1); break;
  }
  return true;
}

JsCallbackRegistration& registrationOf(sqlite3_context* context) {
  return *static_cast<JsCallbackRegistration*>(sqlite3_user_data(context));
}

// Argument storage of the posting thread: a thread waits for one request at a time,
// so one vector per thread serves every call without allocating for numbers, and
// its elements keep their text capacity for the next keys of a collation.
std::vector<SqlValue>& threadArguments(size_t count) {
  thread_local std::vector<SqlValue> storage;
  if (storage.size() < count) storage.resize(count);
  return storage;
}

// Captures SQLite's arguments into the thread's storage for one request, and drops
// large captured bytes again afterwards so that a pool thread does not keep them.
class CapturedArguments {
 public:
  CapturedArguments(JsCallRequest& request, int argc, sqlite3_value** argv)
      : count_(argc > 0 ? static_cast<size_t>(argc) : 0), values_(threadArguments(count_)) {
    for (size_t i = 0; i < count_; i++) values_[i] = captureValue(argv[i]);
    request.arguments = values_.data();
    request.argumentCount = count_;
  }
  ~CapturedArguments() {
    for (size_t i = 0; i < count_; i++) {
      if (values_[i].bytes.capacity() > kKeptBytes) std::string().swap(values_[i].bytes);
    }
  }
  CapturedArguments(const CapturedArguments&) = delete;
  CapturedArguments& operator=(const CapturedArguments&) = delete;

  static constexpr size_t kKeptBytes = 4096;

 private:
  size_t count_;
  std::vector<SqlValue>& values_;
};

// Hands the outcome of an answered request to SQLite.
void deliverResult(sqlite3_context* context, const JsCallRequest& request) {
  if (request.failed) {
    sqlite3_result_error(context, request.failureMessage.c_str(), -1);
    return;
  }
  resultSqlValue(context, request.result);
}

// Hands a group's state to the JavaScript thread to be freed. Without a connection
// (it was destroyed with the environment) the state is abandoned.
void releaseState(Database* db, JsCallbackRegistration& reg, AggregateState** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  if (db != nullptr && db->callbacks().channel != nullptr) {
    auto* request = new JsCallRequest(&reg, db, CallKind::ReleaseAggregateState);
    request->stateToRelease = *slot;
    db->callbacks().channel->postDetached(request);
  }
  *slot = nullptr;
}

AggregateState** existingSlot(sqlite3_context* context) {
  return static_cast<AggregateState**>(sqlite3_aggregate_context(context, 0));
}

void stepOrInverse(sqlite3_context* context, int argc, sqlite3_value** argv, CallKind kind) {
  JsCallbackRegistration& reg = registrationOf(context);
  Database* db = nullptr;
  if (refuseCall(context, reg, db)) return;
  auto** slot = static_cast<AggregateState**>(
      sqlite3_aggregate_context(context, static_cast<int>(sizeof(AggregateState*))));
  if (slot == nullptr) {
    sqlite3_result_error(context, "out of memory", -1);
    return;
  }
  JsCallRequest request(&reg, db, kind);
  request.aggregateSlot = slot;
  CapturedArguments arguments(request, argc, argv);
  callOnJsThread(*db, request);
  if (request.failed) sqlite3_result_error(context, request.failureMessage.c_str(), -1);
}

}  // namespace

void resultSqlValue(sqlite3_context* context, const SqlValue& value) {
  switch (value.kind) {
    case SqlKind::Integer: sqlite3_result_int64(context, value.integer); break;
    case SqlKind::Float: sqlite3_result_double(context, value.real); break;
    case SqlKind::Text:
      sqlite3_result_text64(context, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
      break;
    case SqlKind::Blob:
      // data() of an empty string is a valid pointer: SQL sees an empty blob, not NULL.
      sqlite3_result_blob64(context, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
      break;
    default: sqlite3_result_null(context); break;
  }
}

void scalarCallback(sqlite3_context* context, int argc, sqlite3_value** argv) {
  JsCallbackRegistration& reg = registrationOf(context);
  Database* db = nullptr;
  if (refuseCall(context, reg, db)) return;
  JsCallRequest request(&reg, db, CallKind::ScalarCall);
  CapturedArguments arguments(request, argc, argv);
  callOnJsThread(*db, request);
  deliverResult(context, request);
}

void stepCallback(sqlite3_context* context, int argc, sqlite3_value** argv) {
  stepOrInverse(context, argc, argv, CallKind::AggregateStep);
}

void inverseCallback(sqlite3_context* context, int argc, sqlite3_value** argv) {
  stepOrInverse(context, argc, argv, CallKind::AggregateInverse);
}

void finalCallback(sqlite3_context* context) {
  JsCallbackRegistration& reg = registrationOf(context);
  AggregateState** slot = existingSlot(context);
  Database* db = nullptr;
  // Refused, or the group already failed in a step (which reported it): the state
  // goes back to the JavaScript thread and the result is NULL.
  if (checkPosting(reg, db) != Refusal::None || (slot != nullptr && *slot != nullptr && (*slot)->failed)) {
    releaseState(db, reg, slot);
    sqlite3_result_null(context);
    return;
  }
  JsCallRequest request(&reg, db, CallKind::AggregateFinal);
  request.aggregateSlot = slot;
  callOnJsThread(*db, request);
  deliverResult(context, request);
}

void valueCallback(sqlite3_context* context) {
  JsCallbackRegistration& reg = registrationOf(context);
  Database* db = nullptr;
  if (checkPosting(reg, db) != Refusal::None) {
    sqlite3_result_null(context);
    return;
  }
  JsCallRequest request(&reg, db, CallKind::AggregateValue);
  request.aggregateSlot = existingSlot(context);
  callOnJsThread(*db, request);
  deliverResult(context, request);
}

int collationCallback(void* registration, int leftLength, const void* left, int rightLength,
                      const void* right) {
  auto& reg = *static_cast<JsCallbackRegistration*>(registration);
  Database* db = nullptr;
  Refusal refusal = checkPosting(reg, db);
  if (db == nullptr) return 0;
  // A collation cannot fail a comparison: it interrupts the statement instead. Once
  // the connection is interrupted, later comparisons of the same sort do not post.
  if (refusal != Refusal::None || sqlite3_is_interrupted(db->handle())) {
    sqlite3_interrupt(db->handle());
    return 0;
  }
  JsCallRequest request(&reg, db, CallKind::CollationCompare);
  std::vector<SqlValue>& keys = threadArguments(2);
  const void* data[2] = {left, right};
  int lengths[2] = {leftLength, rightLength};
  for (int i = 0; i < 2; i++) {
    keys[i].kind = SqlKind::Text;
    if (data[i] != nullptr && lengths[i] > 0) {
      keys[i].bytes.assign(static_cast<const char*>(data[i]), static_cast<size_t>(lengths[i]));
    } else {
      keys[i].bytes.clear();
    }
  }
  request.arguments = keys.data();
  request.argumentCount = 2;
  callOnJsThread(*db, request);
  int order = 0;
  bool usable = !request.failed && (request.result.kind == SqlKind::Integer ||
                                    request.result.kind == SqlKind::Float);
  if (usable) {
    order = request.result.kind == SqlKind::Integer
                ? (request.result.integer > 0) - (request.result.integer < 0)
                : (request.result.real > 0) - (request.result.real < 0);
  } else {
    sqlite3_interrupt(db->handle());
  }
  for (int i = 0; i < 2; i++) {
    if (keys[i].bytes.capacity() > CapturedArguments::kKeptBytes) std::string().swap(keys[i].bytes);
  }
  return order;
}

}  // namespace tarnwick
