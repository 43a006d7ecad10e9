// Asynchronous execution of a prepared statement: get (one row), run (execute and
// report rowid and changes), all (every row) and fetch (up to n rows per call);
// get, all and run also answering a promise of their own (_getPromise, _allPromise,
// _runPromise).
// Workers bind and step under the connection's SQLite mutex and capture rows;
// completions convert them under the connection's integer mode.
//
// Position rules: get and fetch without parameters continue where the statement
// stands (and do not step once it is done); run and all without parameters
// restart; any call with parameters restarts with the new bindings.
#include <utility>

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "statement/execution.h"
#include "statement/packed_calls.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

// The requests that capture rows on the worker and hand them to their callback (or
// promise).
class RowsRequest : public StatementRequest {
 public:
  // The buffers of a capture of a few rows are made here, on the JavaScript thread,
  // sized like the statement's last such capture: the worker fills them without
  // allocating, and the JavaScript thread that frees them is the one that allocated
  // them (frees across threads contend in the allocator).
  RowsRequest(Statement* statement, Napi::Function callback, const char* resourceName, bool fewRows)
      : StatementRequest(statement, callback, resourceName) {
    if (!fewRows) return;
    rows.reserve(statement->hints().row.cells, statement->hints().row.bytes);
    columnNames.reserve(statement->hints().row.columns);
  }

  // Calls that capture one row (get) bring column names only when the statement's
  // cache does not hold them for the preparation the row comes from: SQLite counts
  // the times a statement was prepared again (a schema change may rename or add
  // columns), and names captured under one count are the names of every row under
  // it. Reading the names for each row cost the worker a string per column and the
  // JavaScript thread their comparison with the cache.
  void knowNamesOfCache() {
    const RowCache& cache = statement->rowCache();
    if (cache.columnNames.empty()) return;
    namesAt = cache.asyncNamesReprepared;
    namesColumns = static_cast<int32_t>(cache.columnNames.size());
  }

 protected:
  // Worker step of get and fetch: binds when the call has parameters and captures
  // up to `limit` rows from where the statement stands, then leaves the statement
  // as `after` asks. A statement that is done stays done on a call without
  // parameters.
  void captureNext(uint32_t limit, Statement::AfterStep after) {
    if (statement->status() == SQLITE_DONE && noParameterCall()) return;
    bindAndRun(false, [this, limit, after](sqlite3*) {
      auto capture = [this](sqlite3_stmt* handle) {
        if (columnNames.empty()) {
          int32_t reprepared = sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_REPREPARE, 0);
          if (reprepared != namesAt || sqlite3_column_count(handle) != namesColumns) {
            readColumnNames(handle, columnNames);
            namesAt = reprepared;
          }
        }
        rows.capture(handle);
      };
      uint32_t captured = 0;
      while (captured < limit && statement->stepOnce(after, capture) == SQLITE_ROW) captured++;
    });
  }

  // Success with a callback: the results are the first row when `single`, or an
  // array of all rows; a failed conversion is the callback's error instead.
  void settleRows(Napi::Env env, Outcome& outcome, bool single) {
    if (single) statement->hints().row = {rows.cellCount(), rows.arenaBytes(), columnNames.size()};
    bool broughtNames = !columnNames.empty();
    Napi::Value converted;
    if (!convertRows(env, statement, rows, columnNames, single, rowMode, converted)) {
      outcome.error = converted;
      return;
    }
    // The cache now holds the names of this preparation (a call of another kind
    // brings names under no count: namesAt stays -1 for it).
    if (broughtNames && single) statement->rowCache().asyncNamesReprepared = namesAt;
    outcome.add(converted);
  }

  // A stopped step's rows are dropped: the call captures them again.
  bool stoppedByBound() override {
    if (!StatementRequest::stoppedByBound()) return false;
    rows.clear();
    columnNames.clear();
    namesAt = -1;  // the run again reads them
    return true;
  }

  RowSet rows;
  std::vector<std::string> columnNames;
  // JavaScript thread at the call (knowNamesOfCache): the re-prepare count and
  // column count the cache's names belong to (-1: none); the worker that read names
  // leaves the count they were read under in namesAt.
  int32_t namesAt = -1;
  int32_t namesColumns = -1;
};

class GetRequest : public RowsRequest {
 public:
  GetRequest(Statement* statement, Napi::Function callback)
      : RowsRequest(statement, callback, "tarnwick.Statement.Get", true) {
    knowNamesOfCache();
  }

  bool batchable() const override { return true; }
  // A get without parameters resumes where its statement stands.
  bool restartable() const override {
    return StatementRequest::restartable() &&
           (!noParameterCall() || statement->handle() == nullptr || !sqlite3_stmt_busy(statement->handle()));
  }

 protected:
  // A writing statement (RETURNING) is reset once its row is captured, and so is
  // every statement in reset-after-step mode.
  void execute() override {
    captureNext(1, resetAfterStep ? Statement::AfterStep::Reset : Statement::AfterStep::ResetWhenWriting);
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    StatementRequest::settle(env, outcome);
    if (outcome.error.IsEmpty() && wantsResults() && stepResult() == SQLITE_ROW) {
      settleRows(env, outcome, true);
    }
  }
};

class RunRequest : public StatementRequest {
 public:
  RunRequest(Statement* statement, Napi::Function callback)
      : StatementRequest(statement, callback, "tarnwick.Statement.Run") {}
  ~RunRequest() override {
    if (carriesPacked_) delete packed_;
  }

  bool batchable() const override { return true; }

  // Runs of a pipeline (one callback, or none, for all of them) wait packed behind
  // the first; a call whose parameters are large, or that answers a promise of its
  // own, waits in a request of its own.
  bool packBehind(Napi::Env env, const CallArguments& arguments) override {
    if (arguments.parameters.bytes() > PackedCalls::kMaxCallBytes || answersPromise()) return false;
    if (rowMode != statement->callRowMode() || resetAfterStep != statement->callResetsAfterStep() ||
        connectionKey() != statement->database()) {
      return false;
    }
    bool sameCallback = arguments.callback.IsEmpty()
                            ? callback.IsEmpty()
                            : callback.holdsShared(env, arguments.callback, callbackShare());
    if (!sameCallback) return false;
    if (carriesPacked_) {
      packed_->append(arguments.parameters, arguments.argsGiven);
      return true;
    }
    auto packed = std::make_unique<PackedCalls>();
    packed->append(arguments.parameters, arguments.argsGiven);
    packed_ = packed.release();
    carriesPacked_ = true;
    return true;
  }

  size_t packedCalls() const override { return carriesPacked_ ? packed_->size() : 0; }

  // The next packed call becomes a request as this one leaves the queue; it carries
  // the calls packed after it.
  OwnedOperation splitQueued() override {
    if (!carriesPacked_) return nullptr;
    std::unique_ptr<PackedCalls> rest(packed_);
    carriesPacked_ = false;
    rowId = 0;
    PackedCalls::Call call = rest->front();
    std::unique_ptr<RunRequest> next(new (Trailing{call.size}) RunRequest(*this, call));
    rest->popFront();
    if (!rest->empty()) {
      next->packed_ = rest.release();
      next->carriesPacked_ = true;
    }
    return next;
  }

 protected:
  // One step only: a statement that returns rows runs up to its first row and is
  // reset there, so it holds no transaction open; the reset also completes the
  // change counts of a RETURNING statement, read after it.
  void execute() override {
    bindAndRun(true, [this](sqlite3* connection) {
      int32_t status = statement->stepOnce(Statement::AfterStep::Reset, [](sqlite3_stmt*) {});
      if (status != SQLITE_ROW && status != SQLITE_DONE) return;
      rowId = sqlite3_last_insert_rowid(connection);
      changes = sqlite3_changes(connection);
    });
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    StatementRequest::settle(env, outcome);
    if (!outcome.error.IsEmpty()) return;
    statement->noteRun(rowId, changes);
    if (answersPromise()) return settlePromised(env, outcome);
    if (!statement->callsArePromises() || callback.IsEmpty()) return;
    napi_value changeValue = nullptr;
    napi_create_int32(env, changes, &changeValue);
    outcome.add(changeValue);
    napi_value id = tryIntegerToJs(env, rowId, statement->integerMode());
    if (id == nullptr) napi_get_undefined(env, &id);
    outcome.add(id);
  }

 private:
  // A run answering a promise resolves it with { changes, lastInsertRowid }, made
  // by a row builder (an object literal: V8 gives it its final shape at once; the
  // object made property by property cost a run a third of a microsecond more). A
  // rowid the integer mode cannot give exactly ('number' past 2^53) fails it with
  // an undefined error: the layer's failure handler makes the error from the
  // statement's lastIDBigInt (the statement ran; only its answer cannot be given).
  void settlePromised(Napi::Env env, Outcome& outcome) {
    napi_value id = tryIntegerToJs(env, rowId, statement->integerMode());
    if (id == nullptr) {
      outcome.error = env.Undefined();
      return;
    }
    napi_value changeValue = nullptr;
    napi_create_int32(env, changes, &changeValue);
    AddonData* data = getAddonData(env);
    if (data != nullptr && data->runResultBuilder.IsEmpty()) {
      napi_value builder = data->rowBuilders.function(
          env, "(function (changes, lastInsertRowid) { return { changes, lastInsertRowid }; })");
      if (builder != nullptr) data->runResultBuilder = Napi::Persistent(Napi::Function(env, builder));
    }
    if (data != nullptr && !data->runResultBuilder.IsEmpty()) {
      Napi::Value result = callJs(env, data->runResultBuilder.Value(), env.Undefined(), {changeValue, id});
      if (!result.IsEmpty()) outcome.add(result);
      else outcome.error = takePendingException(env);
      return;
    }
    napi_value result = nullptr;
    napi_create_object(env, &result);
    napi_set_named_property(env, result, "changes", changeValue);
    napi_set_named_property(env, result, "lastInsertRowid", id);
    outcome.add(result);
  }

  // A packed call (splitQueued), its parameters right after the record.
  RunRequest(const RunRequest& ahead, const PackedCalls::Call& call) : StatementRequest(ahead, PackedBehind{}) {
    parameters.copyInto(call.bytes, call.size, call.count, call.keyed,
                        reinterpret_cast<char*>(this) + sizeof(RunRequest));
    argsGiven = call.argsGiven;
  }

  // The calls packed behind this one live in the record's results until it leaves
  // its queue (before it runs): a queued call holds its record.
  union {
    int64_t rowId = 0;     // written by the worker
    PackedCalls* packed_;  // JS thread, while queued and carriesPacked_; owned
  };
  int32_t changes = 0;
  bool carriesPacked_ = false;  // JS thread
};

// A run that would wait in a queue (SerialOperations::scheduleSerial) right behind
// a call of its statement is packed behind that call's request when the request
// takes it: in the statement's own queue, or in the connection's in ordered mode.
bool packQueued(Statement* statement, Napi::Env env, const CallArguments& arguments) {
  if (statement->isFinalized()) return false;
  Database* db = statement->database();
  if (db != nullptr && db->ordered() && db->isOpenOrOpening()) {
    // The entry is the statement's call: one of its requests.
    auto* last = static_cast<StatementRequest*>(db->packableEntry(statement));
    if (last == nullptr || !last->packBehind(env, arguments)) return false;
    db->packedEntry();
    return true;
  }
  if (statement->queue.empty()) return false;
  // A statement's queue holds its own requests only.
  auto* last = static_cast<StatementRequest*>(statement->queue.back().operation.get());
  return last->packBehind(env, arguments);
}

class AllRequest : public RowsRequest {
 public:
  // Sized like the statement's last result (see RowSet::reserve).
  AllRequest(Statement* statement, Napi::Function callback)
      : RowsRequest(statement, callback, "tarnwick.Statement.All", false) {
    rows.reserve(statement->hints().capture.cells, statement->hints().capture.bytes);
  }

  bool batchable() const override { return true; }

 protected:
  void execute() override {
    bindAndRun(true, [this](sqlite3*) {
      while (statement->step() == SQLITE_ROW) captureRow(statement->handle(), rows, columnNames);
    });
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    statement->hints().capture = {rows.cellCount(), rows.arenaBytes()};
    if (stepResult() != SQLITE_DONE) {
      outcome.error = buildError(env);  // rows captured so far are dropped
      return;
    }
    if (wantsResults()) settleRows(env, outcome, false);
  }
};

class FetchRequest : public RowsRequest {
 public:
  FetchRequest(Statement* statement, Napi::Function callback, uint32_t rowCount)
      : RowsRequest(statement, callback, "tarnwick.Statement.Fetch", false), count(rowCount) {}

  // It binds and steps under the connection's mutex like get, run and all, and keeps
  // its place among them (see StatementRequest::serialKey).
  const void* serialKey() const override { return connection(); }

 protected:
  void execute() override {
    captureNext(count, Statement::AfterStep::Stay);
    done = statement->status() == SQLITE_DONE;
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    StatementRequest::settle(env, outcome);
    if (!outcome.error.IsEmpty() || callback.IsEmpty()) return;
    settleRows(env, outcome, false);
    if (outcome.error.IsEmpty()) outcome.add(Napi::Boolean::New(env, done));
  }

 private:
  const uint32_t count;
  bool done = false;
};

template <typename Request>
Napi::Value enqueue(Statement* statement, const Napi::CallbackInfo& info) {
  CallArguments arguments;
  if (!readCallArguments(info, 0, info.Length(), arguments)) return info.Env().Null();
  statement->scheduleSerial(makeRequest<Request>(statement, arguments));
  return info.This();
}

// The same call answering a promise (StatementRequest::makePromise): the arguments are
// its parameters, none of them a function; an undefined last one is not one (the
// callback's place, left empty).
template <typename Request>
Napi::Value enqueuePromised(Statement* statement, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  size_t count = info.Length();
  if (count > 0 && info[count - 1].IsUndefined()) count--;
  CallArguments arguments;
  if (!readCallArguments(info, 0, count, arguments)) return env.Null();
  if (!arguments.callback.IsEmpty()) return throwTypeError(env, "A call answering a promise takes no callback");
  std::unique_ptr<Request> request = makeRequest<Request>(statement, arguments);
  napi_value promise = request->makePromise(env);
  if (promise == nullptr) return env.Null();
  if (statement->database() != nullptr) request->answerSlot = static_cast<uint8_t>(statement->database()->promiseSlot());
  statement->scheduleSerial(std::move(request));
  return Napi::Value(env, promise);
}

}  // namespace

napi_value StatementRequest::makePromise(Napi::Env env) {
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;
  return promise;
}

// The failure handler is the statement's, whichever object the refusal is answered
// on (a dropped hold's calls are the connection's).
bool StatementRequest::takeError(Napi::Env env, Napi::Object self, Napi::Value error) {
  if (deferred == nullptr) return BatchOperation::takeError(env, self, error);
  answerFailure(env, target(), error);
  return true;
}

void StatementRequest::deliver(Napi::Env env, Outcome& outcome) {
  if (deferred == nullptr) return BatchOperation::deliver(env, outcome);
  if (!outcome.error.IsEmpty()) return answerFailure(env, target(), outcome.error);
  napi_value value = outcome.resultCount > 0 ? outcome.results[0] : env.Undefined();
  napi_resolve_deferred(env, std::exchange(deferred, nullptr), value);
  // (A statement outlives its calls; its connection, once closed, counts nothing.)
  if (statement->database() != nullptr) statement->database()->notePromiseAnswered(env, answerSlot);
}

void StatementRequest::answerFailure(Napi::Env env, Napi::Object self, Napi::Value error) {
  napi_deferred promise = std::exchange(deferred, nullptr);
  napi_value handler = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, self, "_promiseFailure", &handler) == napi_ok) napi_typeof(env, handler, &type);
  Napi::Value answer;
  if (type == napi_function) answer = callJs(env, handler, self, {error, Napi::Number::New(env, answerSlot)});
  // An exception of the handler's is taken out while the promise is settled and
  // thrown again (reported as uncaught, as any from a completion).
  Napi::Value thrown = takePendingException(env);
  if (answer.IsEmpty()) {
    napi_reject_deferred(env, promise, error);
  } else {
    napi_resolve_deferred(env, promise, answer);
  }
  if (!thrown.IsEmpty()) napi_throw(env, thrown);
}

Napi::Value conversionError(Napi::Env env) {
  Napi::Value error = takePendingException(env);
  if (error.IsEmpty()) error = Napi::Error::New(env, "integer value out of range").Value();
  return error;
}

bool convertRows(Napi::Env env, Statement* statement, RowSet& rows,
                 std::vector<std::string>& columnNames, bool single, RowMode rowMode,
                 Napi::Value& out) {
  Napi::EscapableHandleScope scope(env);
  napi_value result = nullptr;
  if (rows.empty() && !single) {
    result = Napi::Array::New(env);
  } else if ((single && columnNames.empty()) || updateColumnNames(env, statement->rowCache(), columnNames)) {
    // A single row that brought no names was captured under those of the cache.
    IntegerMode mode = statement->integerMode();
    if (!single) {
      result = rowsToJs(env, statement->rowCache(), rows, rowMode, mode);
    } else {
      result = rowToJs(env, statement->rowCache(), rows, 0, rowMode, mode, false);
    }
  }
  if (result == nullptr) {
    out = scope.Escape(conversionError(env));
    return false;
  }
  out = scope.Escape(result);
  return true;
}

Napi::Value Statement::Get(const Napi::CallbackInfo& info) { return enqueue<GetRequest>(this, info); }
Napi::Value Statement::Run(const Napi::CallbackInfo& info) {
  CallArguments arguments;
  if (!readCallArguments(info, 0, info.Length(), arguments)) return info.Env().Null();
  if (!packQueued(this, info.Env(), arguments)) scheduleSerial(makeRequest<RunRequest>(this, arguments));
  return info.This();
}
Napi::Value Statement::All(const Napi::CallbackInfo& info) { return enqueue<AllRequest>(this, info); }
Napi::Value Statement::GetPromise(const Napi::CallbackInfo& info) { return enqueuePromised<GetRequest>(this, info); }
Napi::Value Statement::AllPromise(const Napi::CallbackInfo& info) { return enqueuePromised<AllRequest>(this, info); }
Napi::Value Statement::RunPromise(const Napi::CallbackInfo& info) { return enqueuePromised<RunRequest>(this, info); }

Napi::Value Statement::Fetch(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwArgumentNotInteger(env, 0);
  int32_t count = info[0].As<Napi::Number>().Int32Value();
  if (count <= 0) return throwInvalidValue(env, "fetch count must be a positive integer");
  CallArguments arguments;
  if (!readCallArguments(info, 1, info.Length(), arguments)) return env.Null();
  scheduleSerial(makeRequest<FetchRequest>(this, arguments, static_cast<uint32_t>(count)));
  return info.This();
}

}  // namespace tarnwick
