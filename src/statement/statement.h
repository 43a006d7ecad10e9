// Statement: one prepared SQLite statement of one Database, with its own operation
// queue. Preparation goes through the connection's queue; every later asynchronous
// operation waits in the statement's queue, runs one at a time and counts in the
// connection's `pending` while it runs, so exclusive connection operations wait
// for it.
//
// Threads: methods, getters, queue operations, start and completion steps and the
// destructor run on the JavaScript thread. Worker steps of the statement's own
// operations read and write the SQLite statement, the step answer (status(),
// message()) and the retained values; `locked` keeps them to one operation at a
// time, and completions read them after the worker finished. The fields are
// private; next to each, the thread that touches it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/wrapped_class.h"
#include "database/database.h"
#include "statement/metadata.h"
#include "values/bind_value.h"
#include "values/row_builder.h"

namespace tarnwick {

class StatementRequest;

class Statement : public Napi::ObjectWrap<Statement>, public SerialOperations {
 public:
  static constexpr ClassId kClassId = ClassId::Statement;
  static constexpr const char* kClassName = "Statement";

  static Napi::Function defineClass(Napi::Env env);

  explicit Statement(const Napi::CallbackInfo& info);
  ~Statement() override;

  // ---- The statement queue (JavaScript thread; SerialOperations) ----
  // End of every statement operation: notes whether the statement still holds its
  // transaction, then endSerialOp (the connection's queue is the operation's next
  // step).
  void endStatementOp(Napi::Env env);
  // Fails queued requests with "Statement is already finalized", or, when the
  // statement never prepared, with the reason it did not.
  void finalizedDrain(Napi::Env env);
  // Hands `error` to every queued request (a finalize of a statement that never
  // prepared succeeds instead); emits "error" once when a request without a
  // callback was among them and `emit` is set.
  void failQueued(Napi::Env env, Napi::Value error, bool emit);
  // Marks the statement finalized, drains its queue and releases the SQLite
  // statement and the retained values.
  void finalizeStatement(Napi::Env env);
  // Preparing thread: with singleStatement, fails a preparation that left SQL unused
  // or controls a transaction (the SQLite statement is finalized); false then.
  bool checkSingle(StatementMetadata& described);
  // The error of a preparation checkSingle() failed: ERR_INVALID_ARG_VALUE with
  // `tail` (the unused SQL) or `transactionControl: true`.
  Napi::Value singleRefusal(Napi::Env env, const StatementMetadata& described);
  // The error of `status`/`message` with the connection's pending cause attached.
  Napi::Value statementError(Napi::Env env);
  // The error of `code`/`text` (an operation's own outcome) with the pending cause.
  Napi::Value statementError(Napi::Env env, int32_t code, const std::string& text);
  // Records whether the statement, now that no operation of it runs, still holds
  // its read (or write) transaction: stepped to a row and not reset.
  void noteHeld();
  // Integer mode of the connection (number once the connection is gone).
  IntegerMode integerMode() const { return db != nullptr ? db->integerMode() : IntegerMode::Number; }

  // ---- Worker thread ----
  // The connection handle to lock and step on; null, with the statement's answer
  // set to "Database handle is closed", when the connection has none.
  sqlite3* connectionOrMisuse();

  // ---- Worker thread, connection mutex held ----
  // Resets and rebinds when parameters were given; false with status/message set.
  bool applyBindings(const ParameterPack& parameters, bool argsGiven);
  // The answer for a statement without a SQLite statement (empty SQL) or without
  // a connection handle: status 21 and the text to report.
  void setMisuse(const char* text);
  // One sqlite3_step into `status` (SQLITE_MISUSE without a SQLite statement); on
  // an error the connection's text is read into `message` while still locked.
  // Worker thread or the JavaScript thread of a sync call, connection mutex held.
  int32_t step();
  // How a get or run leaves the statement after its one step: a statement stopped
  // at a row stays active, holding its read or write transaction (a RETURNING
  // statement keeps COMMIT from running) until reset.
  enum class AfterStep : uint8_t { Stay, ResetWhenWriting, Reset };
  // One step(); a row is handed to onRow(handle) before the statement is reset as
  // `after` asks. A failed step was reset by step(), its error kept. Outside a
  // transaction a writing statement (RETURNING) commits in that reset: a commit
  // that fails (another connection's lock) has undone the write the row came from,
  // and its error is the answer.
  template <typename OnRow>
  int32_t stepOnce(AfterStep after, OnRow onRow) {
    int32_t result = step();
    if (result != SQLITE_ROW) return result;
    onRow(stmtHandle);
    bool writing = !sqlite3_stmt_readonly(stmtHandle);
    if (after == AfterStep::Reset || (after == AfterStep::ResetWhenWriting && writing)) {
      int32_t reset = sqlite3_reset(stmtHandle);
      if (reset != SQLITE_OK && writing) {
        stepStatus = reset;
        stepMessage = sqlite3_errmsg(sqlite3_db_handle(stmtHandle));
        return reset;
      }
    }
    return result;
  }

  // ---- State read by the statement's operations ----
  // JS thread, once prepared: the statement writes rows and nothing else
  // (StatementMetadata::changesRowsOnly).
  bool changesRowsOnly() const { return metadata.current.changesRowsOnly; }
  // Once prepared, any thread running its calls: BEGIN, COMMIT, SAVEPOINT and the
  // like (read-only to SQLite).
  bool controlsTransaction() const { return metadata.current.transactionControl; }
  // JS thread; workers read db->handle(). Null once the Database was destroyed first
  // (Database::detachStatements). (`db` is SerialOperations'.)
  Database* database() const { return db; }
  // The SQLite statement: written by preparation and finalization, stepped by the
  // running operation's worker (or a sync call); null before and after.
  sqlite3_stmt* handle() const { return stmtHandle; }
  // The answer of the last step, bind or preparation and its text: written by the
  // running operation's worker (or a sync call), read by its completion.
  int32_t status() const { return stepStatus; }
  const std::string& message() const { return stepMessage; }
  // The answer becomes `code` with `text` (a refusal, a failed binding).
  void fail(int32_t code, std::string text) {
    stepStatus = code;
    stepMessage = std::move(text);
  }
  // A sync call binds its values straight onto the statement: what was retained for
  // earlier bindings goes (the running sync call, connection mutex held).
  void dropRetainedValues() { retainedValues.clear(); }
  // The statement was reset or bound afresh: it is neither done nor failed.
  void clearStepResult() { stepStatus = SQLITE_OK; }
  // The same, forgetting the text too (a step stopped to run again elsewhere).
  void forgetStepResult() {
    stepStatus = SQLITE_OK;
    stepMessage.clear();
  }
  bool isPrepared() const { return prepared; }
  bool isFinalized() const { return finalized; }
  bool isDestroying() const { return destroying; }  // JS thread: the destructor runs
  // JS thread: the row shape and reset rule in force for calls issued now (_setRowMode).
  RowMode callRowMode() const { return asyncRowMode; }
  bool callResetsAfterStep() const { return resetAfterStep; }
  // JS thread: the calls are the promise layer's, which answers promises. A
  // successful run calls back with (null, changes, lastID) rather than (null) alone,
  // sparing two getter calls (lastID undefined when the integer mode cannot represent
  // it), and the members of a batch complete together in one async context and
  // callback scope: the reactions of those promises run in the contexts of the code
  // that awaits them, whatever context resolves them.
  bool callsArePromises() const { return promiseCalls; }
  // JS thread: column-name cache and row factories of the conversions.
  RowCache& rowCache() { return rows; }
  // JS thread: uv_hrtime() since the statement holds its transaction between
  // operations (stepped, not reset), 0 while it holds none (noteHeld).
  uint64_t heldSince() const { return heldSinceNs; }
  // JS thread: the callback reference that calls passing the same function share
  // (core/callback_ref.h).
  CallbackShare& callbackShare() { return callbacks; }

  // ---- Preparation ----
  // The preparing worker: prepares `sql` under the connection's mutex and describes
  // it (metadata.pending); the answer is in status()/message().
  void prepareOnWorker(const std::string& sql);
  // JS thread, the preparation completed: its error, or (an empty value) the
  // description published and the statement prepared.
  Napi::Value publishPrepared(Napi::Env env);

  // ---- Results and sizes remembered between calls ----
  // JS thread, a run completed: its last insert rowid and change count become lastID
  // and changes.
  void noteRun(int64_t rowId, int32_t changes) { lastRun = {rowId, changes, true}; }
  // Sizes and times seen by the last calls, from which the next ones reserve buffers,
  // size their batch and decide where to run.
  struct CallHints {
    struct {
      size_t cells = 0;
      size_t bytes = 0;
    } capture;  // JS thread: size of the last all() capture, reserved for the next
    struct {
      size_t cells = 0;
      size_t bytes = 0;
      size_t columns = 0;
    } row;  // JS thread: size of the last get() capture, reserved for the next
    size_t batchRan = 64;  // JS thread: followers the last batch ran within its budget
    // How long the last execute step of a get, run or all took (ns; 0: none ran yet).
    // Written by the thread that ran it, read on the JS thread when the next call is
    // dispatched (the statement runs one operation at a time).
    uint64_t recentRunNs = 0;
  };
  CallHints& hints() { return callHints; }

  // ---- The connection's list of statements (JavaScript thread) ----
  // Database::addStatement, removeStatement and detachStatements keep the links.
  void linkInto(Statement*& head);
  void unlinkFrom(Statement*& head);
  // The Database is destroyed first (environment teardown): every statement of its
  // list forgets it, and the list is left empty.
  static void forgetDatabaseOfAll(Statement*& head);
  Statement* nextOfDatabase() const { return nextOfDb; }

 private:
  // ---- Fields ----
  RowCache rows;                // JS thread: column-name cache and row factories
  sqlite3_stmt* stmtHandle = nullptr;  // see handle()
  int32_t stepStatus = 0;       // see status()
  std::string stepMessage;      // see message()
  bool prepared = false;        // JS thread
  bool finalized = false;       // JS thread
  // JS thread: the outcome of the last run/runSync (lastID, changes; undefined
  // before the first).
  struct {
    int64_t lastRowId = 0;
    int32_t changes = 0;
    bool valid = false;
  } lastRun;
  // JS thread: the row shape of later get/all/each/fetch calls, and whether later
  // get calls (and getSync) reset a read-only statement after their one step too
  // (set by _setRowMode); each request takes the values in force when it is issued.
  // run and runSync always reset, get and getSync always when the statement writes.
  RowMode asyncRowMode = RowMode::Object;
  bool resetAfterStep = false;
  // JS thread (_setRowMode): the calls are the promise layer's (callsArePromises()).
  bool promiseCalls = false;
  // The running operation's worker (or a sync call): the values bound now, copied
  // from the binding call's (applyBindings); SQLite binds their bytes without copy.
  // Its buffer stays for the next call's values.
  ParameterPack retainedValues;
  CallbackShare callbacks;  // see callbackShare()
  // What the preparation described, and whether it was refused for not being one
  // single statement.
  struct {
    StatementMetadata pending;    // written by the preparing worker
    StatementMetadata current;    // JS thread: what the getters read
    bool ready = false;           // JS thread: `current` is set
    // JS thread, set before the preparation is scheduled (its worker reads it): the
    // text must be one statement that does not control a transaction, or the
    // preparation fails (singleRefusal) and the statement is finalized unrun.
    bool singleStatement = false;
    bool refusedAsMultiple = false;  // the preparing thread: the preparation failed that test
  } metadata;
  CallHints callHints;  // see CallHints for each field's thread
  // JS thread: see heldSince(). A held statement keeps every checkpoint from passing
  // its snapshot.
  uint64_t heldSinceNs = 0;
  bool destroying = false;  // JS thread: the destructor runs; requests freed now do not
                            // give their counts back (OwnerHold reads it)
  friend class OwnerHold;
  // JS thread: this connection's statements, linked from Database::statements.
  Statement* previousOfDb = nullptr;
  Statement* nextOfDb = nullptr;

  Napi::Value Bind(const Napi::CallbackInfo& info);
  Napi::Value Get(const Napi::CallbackInfo& info);
  Napi::Value Run(const Napi::CallbackInfo& info);
  Napi::Value All(const Napi::CallbackInfo& info);
  // _getPromise(...params), _allPromise(...params): get and all answering a promise
  // (the promise layer's calls; statement/execution.cc).
  Napi::Value GetPromise(const Napi::CallbackInfo& info);
  Napi::Value AllPromise(const Napi::CallbackInfo& info);
  Napi::Value Each(const Napi::CallbackInfo& info);
  Napi::Value Reset(const Napi::CallbackInfo& info);
  Napi::Value Fetch(const Napi::CallbackInfo& info);
  Napi::Value FinalizeMethod(const Napi::CallbackInfo& info);  // finalize(): not ObjectWrap::Finalize
  Napi::Value GetSync(const Napi::CallbackInfo& info);
  Napi::Value RunSync(const Napi::CallbackInfo& info);
  Napi::Value AllSync(const Napi::CallbackInfo& info);
  Napi::Value GetLastID(const Napi::CallbackInfo& info);
  Napi::Value GetLastIDBigInt(const Napi::CallbackInfo& info);
  Napi::Value GetChanges(const Napi::CallbackInfo& info);
  Napi::Value GetFinalized(const Napi::CallbackInfo& info);
  Napi::Value GetReadonly(const Napi::CallbackInfo& info);
  Napi::Value GetTail(const Napi::CallbackInfo& info);
  Napi::Value GetTransactionControl(const Napi::CallbackInfo& info);
  Napi::Value GetParameterCount(const Napi::CallbackInfo& info);
  Napi::Value GetParameterNames(const Napi::CallbackInfo& info);
  Napi::Value GetColumns(const Napi::CallbackInfo& info);
  Napi::Value Status(const Napi::CallbackInfo& info);
  Napi::Value SetRowMode(const Napi::CallbackInfo& info);
  Napi::Value Then(const Napi::CallbackInfo& info);

  void prepareSync(Napi::Env env, const std::string& sql);
  // Preparing thread, connection mutex held: prepares `sql` into the handle and
  // describes it into `described`; false when it failed or checkSingle refused it.
  bool prepareLocked(sqlite3* connection, const std::string& sql, StatementMetadata& described);
  bool ready() const override { return prepared; }
  bool terminal() const override { return finalized; }
  void failQueue() override { finalizedDrain(Env()); }
  friend class SyncCall;
};

}  // namespace tarnwick
