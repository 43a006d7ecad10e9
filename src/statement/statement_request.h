// StatementRequest: an operation of a prepared statement (bind, get, run, all, each,
// reset, fetch, finalize), run through the statement's own queue. It holds a count
// on the statement's JavaScript object while it lives, so a statement with queued or
// running work is never collected. Its start step locks the statement and counts in
// the connection's `pending`; after delivering, the statement's queue and then the
// connection's go on.
#pragma once

#include <vector>

#include "callbacks/call_cancellation.h"
#include "database/operations/batch_operation.h"
#include "core/uv_lock.h"
#include "statement/statement.h"

namespace tarnwick {

struct CallArguments;
// Tags the constructor of a call packed behind another (statement/packed_calls.h).
struct PackedBehind {};

class StatementRequest : public BatchOperation {
 public:
  StatementRequest(Statement* statement, Napi::Function callback, const char* resourceName)
      : BatchOperation(statement, callback, resourceName, &statement->callbackShare()),
        rowMode(statement->callRowMode()),
        resetAfterStep(statement->callResetsAfterStep()),
        statement(statement) {
    // The connection as it was at the call: compared, never followed.
    setConnectionKey(statement->database());
  }
  // A call packed behind `ahead` (statement/packed_calls.h), made when it leaves the
  // queue: as `ahead` was made, with the same callback.
  StatementRequest(const StatementRequest& ahead, PackedBehind)
      : BatchOperation(ahead.statement, ahead, &ahead.statement->callbackShare()),
        rowMode(ahead.rowMode),
        resetAfterStep(ahead.resetAfterStep),
        statement(ahead.statement) {
    setConnectionKey(ahead.connectionKey());
  }
  // The statement outlives its calls (their counts on it); its share with them.
  ~StatementRequest() override { callback.release(ownerEnv(), callbackShare()); }
  CallbackShare* callbackShare() override { return &statement->callbackShare(); }

  // JavaScript thread, on the request at the back of its statement's queue: packs
  // the call of `arguments` behind this one (statement/packed_calls.h) when it is
  // the same kind of call, with the same callback, made the same way; false when
  // it is queued in a request of its own.
  virtual bool packBehind(Napi::Env env, const CallArguments& arguments) {
    (void)env;
    (void)arguments;
    return false;
  }

  // The call answers a promise (made here, on the JavaScript thread) instead of a
  // callback (_getPromise, _allPromise, _runPromise): a success resolves it with
  // the call's one result (undefined without one) and no JavaScript runs for it;
  // a failure goes to the function the layer keeps on the statement as
  // "_promiseFailure", called with the error and the call's answerSlot (it adds
  // the caller's frames), and the promise follows what that returns. Without such a function, or when it throws, the promise rejects
  // with the error itself. Defined in statement/execution.cc.
  napi_value makePromise(Napi::Env env);
  bool answersPromise() const { return deferred != nullptr; }
  bool takeError(Napi::Env env, Napi::Object self, Napi::Value error) override;

  // The call supplied no parameters at all: bindings and position stay.
  bool noParameterCall() const { return parameters.empty() && !argsGiven; }
  // Worker thread: with the connection's mutex held, applies the call's bindings
  // (which restart the statement themselves; `restart` restarts a no-parameter call
  // too) and runs body(connection). Without a connection handle, or when binding
  // fails, the statement's status says why and body does not run.
  template <typename Body>
  void bindAndRun(bool restart, Body body) {
    sqlite3* connection = statement->connectionOrMisuse();
    if (connection == nullptr) return;
    SqliteLock lock(connection);
    SteppingCall stepping(connectionKey(), ticket);
    if (restart && noParameterCall()) sqlite3_reset(statement->handle());
    if (!statement->applyBindings(parameters, argsGiven)) return;
    // A bounded step may be undone (stoppedByBound puts the rowid back).
    BoundedSteps& bounded = statement->database()->boundedSteps();
    if (bounded.active.load(std::memory_order_relaxed)) bounded.rowIdBefore = sqlite3_last_insert_rowid(connection);
    body(connection);
  }

  // The flags first: they fill the end of the base's record.
  bool argsGiven = false;             // parameter arguments were supplied
  const RowMode rowMode;              // row shape asked for when the call was made
  const bool resetAfterStep;          // get: reset a read-only statement after its row too
  bool batchMember_ = false;          // JS thread: completes as a member of a batch
  bool batchLast_ = false;            // JS thread: the member that moves the queue on
  bool handedOn_ = false;             // JS thread: the batch unlocked the statement early
  uint8_t answerSlot = 0;             // JS thread: a promise's count (Database::promiseSlot)
  Statement* const statement;  // JS thread; the worker uses its SQLite fields
  // Gathered at call time, kept in the record's own allocation (makeRequest); the
  // worker copies it into the statement's pack to bind it.
  ParameterPack parameters;
  // The connection's number of the call in ordered mode (0: none), to cancel it by:
  // written on the JS thread when it starts, read by the worker.
  uint64_t ticket = 0;
  // JS thread: the promise's (makePromise), until it is settled. A record freed
  // unsettled (only while its environment shuts down, when no promise can be
  // settled) leaves it.
  napi_deferred deferred = nullptr;

  // Calls that can batch (get, run, all) do nothing in their execute step but wait
  // for the connection's mutex and step.
  const void* serialKey() const override { return batchable() ? connectionKey() : nullptr; }
  // A get, run or all whose last run was short, on a connection that cannot call
  // JavaScript from inside SQLite and runs no synchronous call now, may run on the
  // JavaScript thread where the pool wins no parallelism: a read, or a write of rows
  // that no hook or session reports, outside a transaction (restartable). A
  // statement's first call always goes to the pool (its cost is not known yet), and
  // so does every call of a connection that once had to wait for another's lock
  // (that wait would hold the event loop).
  uint64_t inlineCostNs() const override;
  const void* connection() const override { return connectionKey(); }
  void ranFor(uint64_t ns) override;
  uint64_t recentRunNs() const override { return batchable() ? statement->hints().recentRunNs : 0; }
  // Runs and alls restart their statement; a get with parameters rebinds it. A
  // write only outside a transaction (see statement.cc).
  bool restartable() const override;
  // The members of a batch of a read-only statement share one read transaction
  // (snapshot_hold.h).
  bool beginMembers() override;
  void afterMember() override;
  void endMembers() override;
  void boundSteps(uint64_t deadlineNs) override;
  void unboundSteps() override;
  bool stoppedByBound() override;

 protected:
  const char* refusal() const override { return statement->refusal(usesConnection()); }
  void startStep(OwnedOperation self) override;
  // Batches: gets, runs and alls waiting in the statement's queue follow the first.
  void keepOutcome() override {
    status = statement->status();
    if (status != SQLITE_ROW && status != SQLITE_DONE) message = statement->message();
  }
  void markBatchMember(bool last, bool handedOn) override {
    batchMember_ = true;
    batchLast_ = last;
    handedOn_ = handedOn;
  }
  void requeueUnrun(std::vector<OwnedOperation>& unrun, size_t ran) override;
  bool runsWhole() const override;
  bool completesTogether() const override { return statement->callsArePromises(); }
  bool mayHandOn() const override;
  void handOn() override;
  // The step result this call's completion reads: its own in a batch (the statement
  // may be running the next batch meanwhile), else the statement's.
  int32_t stepResult() const { return batchMember_ ? status : statement->status(); }
  // The statement's step result (statement->status()) decides: ROW and DONE succeed.
  void settle(Napi::Env env, Outcome& outcome) override;
  // Whether the results are wanted: by a callback or a promise.
  bool wantsResults() const { return !callback.IsEmpty() || deferred != nullptr; }
  void deliver(Napi::Env env, Outcome& outcome) override;
  void answerFailure(Napi::Env env, Napi::Object self, Napi::Value error);
  Napi::Value buildError(Napi::Env env) override {
    return batchMember_ ? statement->statementError(env, status, message) : statement->statementError(env);
  }
  // A batch keeps its statement locked until its last member completed, unless it
  // handed the statement on to the next calls when it had run.
  void moveOwnerOn(Napi::Env env) override {
    if (batchMember_ && (!batchLast_ || handedOn_)) {
      if (statement->database() != nullptr) statement->database()->endOperation(false);
    } else {
      statement->endStatementOp(env);
    }
  }
  void moveConnectionOn(Napi::Env) override {
    if (statement->database() != nullptr) statement->database()->processQueue();
  }
};

// Reads a call of the form (...parameters, callback?) from info[first .. count-1]:
// a trailing function is the callback, the rest are gathered as parameters. False
// after throwing (the converter's error, or "Data type is not supported").
struct CallArguments {
  Napi::Function callback;
  // Most calls' values fit here, on the caller's stack.
  alignas(8) char storage[256];
  ParameterPack parameters{storage, sizeof storage};
  bool argsGiven = false;
};
bool readCallArguments(const Napi::CallbackInfo& info, size_t first, size_t count,
                       CallArguments& out);

// A new request with the gathered arguments, its parameters in the same allocation
// right after the record: a queued call costs one block.
template <typename Request, typename... Extra>
std::unique_ptr<Request> makeRequest(Statement* statement, CallArguments& arguments,
                                     Extra&&... extra) {
  static_assert(sizeof(Request) % 8 == 0, "the parameters follow 8-byte aligned");
  size_t bytes = arguments.parameters.bytes();
  std::unique_ptr<Request> request(new (AsyncOperation::Trailing{bytes})
                                       Request(statement, arguments.callback, std::forward<Extra>(extra)...));
  request->parameters.copyInto(arguments.parameters, reinterpret_cast<char*>(request.get()) + sizeof(Request));
  request->argsGiven = arguments.argsGiven;
  return request;
}

}  // namespace tarnwick
