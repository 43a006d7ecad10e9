// Database: the wrapped SQLite connection, its state machine and its operation queue.
//
// Threads: every method, getter, queue operation, start step and completion runs on
// the JavaScript thread of the owning environment. Worker threads of the host's pool
// run execute steps only; they read handle() and their own request record. No lock
// of this module protects the fields: the scheduling rule (nothing runs while
// opening; exclusive operations run alone) keeps the worker steps that write the
// handle and the open flags (openConnection, closeConnection) apart from everything
// else. The fields are private; each subsystem's record is reached through its
// accessor (hooks(), progress(), ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/napi_setup.h"
#include "database/connection_state.h"
#include "values/js_integer.h"
#include "database/operations/operation_queue.h"

namespace tarnwick {

class WorkRequest;
class ChildObject;
class EventChannel;
class JsCallbackRegistration;
class JsCallChannel;
class Session;
class Blob;
class Backup;
class Statement;
struct AuthorizerPolicy;

enum class OpenState : int32_t { Opening = 0, Open = 1, Closing = 2, Closed = 3 };

// The objects a connection opens for the caller, in the order its teardown reaches them.
enum class ChildKind : size_t { Session = 0, Blob = 1, Backup = 2 };
constexpr size_t kChildKinds = 3;

// How a connection is being taken apart: by close() (JavaScript may be called,
// pending events are delivered) or by the destructor (the object is being collected;
// nothing may be delivered to it).
enum class Teardown { Close, Destructor };

// The queue's state and ordering rule come from QueueOrder (database/operations/queue_order.h).
class Database : public Napi::ObjectWrap<Database>, private QueueOrder<OperationQueue> {
 public:
  static constexpr ClassId kClassId = ClassId::Database;
  static constexpr const char* kClassName = "Database";

  static Napi::Function defineClass(Napi::Env env);

  explicit Database(const Napi::CallbackInfo& info);
  ~Database() override;

  // ---- Queue (JavaScript thread) ----
  // The scheduling rule: on a closed connection the request is failed at once;
  // otherwise it starts now or waits in `queue` (exclusive as request->exclusive).
  void schedule(std::unique_ptr<WorkRequest> request);
  // The same for a release deferred while a JavaScript callback may be mid-call
  // (database/operations/handle_release.h): it waits at the front of the queue, so that nothing
  // issued after it (a close above all) runs before it.
  void scheduleFirst(std::unique_ptr<WorkRequest> request);
  // Dispatches what may start, or fails what waits on a closed connection. A pending
  // exception is kept out of its way and thrown again (the first one wins).
  void processQueue();

  // SQLite forbids any use of a backup's destination connection until the backup is
  // finished: while one writes into this connection (from its initialisation until
  // its handles are released) only operations that leave the database alone (close,
  // wait, releasing handles) and that backup's own steps run; everything else is
  // refused with this text.
  static constexpr const char* kWrittenByBackupText =
      "Database is the destination of a backup in progress; finish the backup first";
  // The refusal of an operation about to start (its refusal(), or a synchronous
  // call): the backup text when it touches the connection while a backup other
  // than `except` writes into it.
  const char* backupRefusal(bool usesConnection, const SerialOperations* except = nullptr) const {
    return usesConnection && writingBackup != nullptr && writingBackup != except ? kWrittenByBackupText
                                                                                 : nullptr;
  }
  // A backup into this connection starts writing (its initialisation is dispatched)
  // or has released its handles.
  void backupWriting(const SerialOperations* backup) { writingBackup = backup; }
  void backupReleased(const SerialOperations* backup) {
    if (writingBackup == backup) writingBackup = nullptr;
  }
  // An exclusive operation that ends in its start step, or that the queue refused,
  // gives up the lock its dispatch took.
  void releaseLock() { locked = false; }
  // An exclusive operation whose start step may not run now goes back to the end of
  // the queue, exclusive, giving up the lock its dispatch took.
  void handBack(std::unique_ptr<WorkRequest> request);
  // Open with nothing in flight or waiting (in the queue that may run now, see
  // holds): a synchronous call may use the handle.
  bool idle() const { return openState == OpenState::Open && pending == 0 && activeQueue().empty(); }
  // Whether operations of the connection are in flight (`pending` > 0).
  bool hasPending() const { return pending > 0; }

  // ---- Ordered mode and holds (database/ordering.cc; JavaScript thread) ----
  // In ordered mode (_ordered(), for the promise layer) the calls of the
  // connection's statements and child objects are entries of this queue too:
  // everything starts in arrival order, a call once its object is ready and idle,
  // consecutive calls of one statement batched. A hold (_hold) reserves the
  // connection: while one is in force only calls tagged with it (_tag) start; the
  // others wait in their own queue. Holds nest (the innermost runs).
  bool ordered() const { return orderedMode; }
  // A statement call answered with a promise (_getPromise, _allPromise) succeeded:
  // the count the layer shares (_promiseAnswers) goes up, so that it knows the call
  // ended without a JavaScript call per answer.
  void notePromiseAnswered() {
    if (promiseAnswers != nullptr) *promiseAnswers += 1;
  }
  bool isOpenOrOpening() const { return openState == OpenState::Open || openState == OpenState::Opening; }
  // A call of `owner` (scheduleSerial on an ordered or closing connection).
  void scheduleSerialEntry(OwnedOperation operation, SerialOperations* owner);
  // The call of `owner` at the back of the queue its next call would wait in, when
  // that call may be packed behind it (statement/packed_calls.h): it would wait,
  // not start, and the calls of that entry hold the latest tickets, so that the
  // packed call's is the next of theirs. Null otherwise.
  AsyncOperation* packableEntry(const SerialOperations* owner);
  // A call was packed behind packableEntry(): it takes the next ticket, as a call
  // queued on its own does.
  void packedEntry();
  // The next batchable call of `owner` at the front of the queue that runs now, or
  // null; `ticket` gets its ticket.
  OwnedOperation takeFollower(const SerialOperations* owner, uint64_t& ticket);
  // The ticket of the call whose start step runs now (0: none), which a statement
  // call keeps to be cancelled by (callbacks/call_cancellation.h).
  uint64_t ticketStarting() const { return startingTicket; }
  // While a _then's callback runs: the call it makes takes the _then's ticket, so
  // that its caller withdraws or cancels it by the ticket it holds (0: none).
  void inheritTicket(uint64_t ticket) { inheritedTicket = ticket; }
  // While `on`, a call scheduled for an idle, ready object starts at once (the JS
  // callback of _then issues the call it was waiting to make). Returns the old value.
  bool startInline(bool on) {
    bool previous = startingInline;
    startingInline = on;
    return previous;
  }
  using QueueOrder::pushHold;
  // Count dispatched operations in `pending` (endOperation clears `locked` for
  // exclusive ones).
  using QueueOrder::beginOperation;
  using QueueOrder::endOperation;

  bool isOpen() const { return openState == OpenState::Open; }
  bool isClosing() const { return openState == OpenState::Closing; }
  bool isOpenOrClosing() const {
    return openState == OpenState::Open || openState == OpenState::Closing;
  }
  // A JavaScript callback of this connection may be running for a worker that holds
  // the connection's SQLite mutex while it waits for the JavaScript thread.
  bool midCallPossible() const;
  // JavaScript functions, collations, tables, a progress callback or a changeset's
  // handlers are registered: SQLite may call JavaScript from inside a step of this
  // connection.
  bool callsJavaScript() const;
  // A hook (trace, profile, change, commit, rollback, preupdate) or a session
  // reports what the connection's statements run or change: a write stopped and run
  // again would be reported twice, its rollback between.
  bool reportsStatements() const;
  // Sets `cause` of `error` from pendingCause and clears the slot.
  void attachPendingCause(Napi::Env env, Napi::Value error);
  // Stores a value thrown by a JavaScript callback of this connection.
  void capturePendingCause(Napi::Value thrown);

  // Takes down everything that hangs on the connection (hooks, registrations,
  // authorizer, progress handler, sessions, blobs, backups), in the order close needs.
  void detachAll(Teardown mode);

  // ---- Children (Session, Blob, Backup; JavaScript thread) ----
  void addChild(ChildObject* child);
  void removeChild(ChildObject* child);
  bool hasOpenChildren(ChildKind kind) const;
  // Every child hears ChildObject::connectionGoing(mode), sessions first.
  void detachChildren(Teardown mode);
  // This connection's Statement objects (linked through Statement). When the Database
  // is destroyed first (environment teardown) its statements forget it.
  void addStatement(Statement* statement);
  void removeStatement(Statement* statement);
  void detachStatements();
  // The waiting calls that hold a count on `owner` (ownerKey: a statement or child
  // object) leave the connection's queues (OperationQueue::takeHeldBy): a finished
  // backup's go to its own queue to be failed there, those of an object destroyed
  // before the connection (environment teardown) are freed while it still exists.
  void takeQueuedOf(const void* owner, OperationQueue* into);

  // ---- The connection (JavaScript thread unless said otherwise) ----
  // The SQLite connection, null until opened and once closed. Written by the open and
  // close workers only; read by workers and the JavaScript thread while no writer can
  // run.
  sqlite3* handle() const { return sqliteHandle; }
  // The flags the connection was opened with (written by the open worker; read once
  // the open completed).
  int32_t openFlags() const { return openFlagsUsed; }
  // The destructor is running: requests still queued (only at environment teardown)
  // are freed without giving their counts back.
  bool isDestroying() const { return destroying; }
  // How 64-bit integers reach JavaScript; a change applies to every conversion from
  // then on (configure('integerMode')).
  IntegerMode integerMode() const { return integerModeSetting; }
  void useIntegerMode(IntegerMode mode) { integerModeSetting = mode; }
  // A synchronous statement call runs on the JavaScript thread (they nest); the
  // SQLite callbacks ask on whatever thread runs them.
  void enterSyncCall() { syncDepth++; }
  void leaveSyncCall() { syncDepth--; }
  bool inSyncCall() const { return syncDepth.load(std::memory_order_relaxed) != 0; }

  // ---- Open and close (database.cc) ----
  // Worker of the open: opens `filename` with `flags` and applies the fixed
  // settings; on a failure the connection's text is in `message`.
  int32_t openConnection(const std::string& filename, int32_t flags, std::string& message);
  // JS thread, the open completed: open, or closed with its failure kept for the
  // calls that follow.
  void noteOpened(int32_t status, const std::string& message);
  // JS thread, the close starts: everything attached is taken down.
  void beginClose();
  // Worker of the close.
  int32_t closeConnection(std::string& message);
  // JS thread: the close completed; after a failure what was taken down stays down.
  void noteClosed(bool closed) { openState = closed ? OpenState::Closed : OpenState::Open; }

  // ---- Each subsystem's record on the connection (database/connection_state.h says
  // which thread touches each field) ----
  HookState& hooks() { return hookState; }
  AuthorizerState& authorizer() { return authorizerState; }
  const AuthorizerState& authorizer() const { return authorizerState; }
  ProgressState& progress() { return progressState; }
  const ProgressState& progress() const { return progressState; }
  CallbackState& callbacks() { return callbackState; }
  const CallbackState& callbacks() const { return callbackState; }
  BusyState& busy() { return busyState; }
  const BusyState& busy() const { return busyState; }
  BoundedSteps& boundedSteps() { return boundedStepState; }
  SnapshotHold& snapshotHold() { return snapshotHoldState; }
  DeferredCheckpoints& deferredCheckpoints() { return deferredCheckpointState; }

  // JS thread: [{ statement, sql, heldMs, since }] for this connection's statements
  // that hold a transaction between operations (Statement::heldSince).
  Napi::Array heldStatements(Napi::Env env);

 private:
  // Reached through the methods above only.
  bool destroying = false;            // JS thread; OwnerHold reads it too
  friend class OwnerHold;             // (as it reads every wrapped owner's flag)
  std::atomic<int32_t> syncDepth{0};  // JS thread writes; SQLite callbacks on any thread read
  sqlite3* sqliteHandle = nullptr;    // see handle()
  OpenState openState = OpenState::Opening;  // JS thread
  int32_t openFlagsUsed = 0;          // see openFlags()
  struct {
    bool present = false;
    std::string message;
    int32_t code = 0;
  } openError;                        // JS thread: the failed open's outcome
  IntegerMode integerModeSetting = IntegerMode::Number;  // JS thread
  // The subsystems' records: threads as written in database/connection_state.h.
  HookState hookState;
  AuthorizerState authorizerState;
  ProgressState progressState;
  CallbackState callbackState;
  BusyState busyState;
  BoundedSteps boundedStepState;
  SnapshotHold snapshotHoldState;
  DeferredCheckpoints deferredCheckpointState;
  // JS thread: the queue's state (QueueOrder's fields), changed by scheduling,
  // dispatch and the ends of operations; ordered mode and the start of calls here.
  bool orderedMode = false;
  bool startingInline = false;
  // JS thread: element 0 of the Float64Array given to _promiseAnswers, kept alive by
  // the reference (a typed array's data does not move).
  double* promiseAnswers = nullptr;
  Napi::Reference<Napi::Float64Array> promiseAnswersArray;
  uint64_t startingTicket = 0;   // see ticketStarting()
  // Starts a call of scheduleSerialEntry that need not wait, with its ticket.
  void startSerialEntry(OwnedOperation operation);
  // JS thread, by ChildKind: every session and blob made on it until collected (the
  // connection may be collected first and then makes each forget it), backups not
  // yet finished.
  std::vector<ChildObject*> children[kChildKinds];
  const SerialOperations* writingBackup = nullptr;  // JS thread: the backup writing into this connection
  Statement* statements = nullptr;  // JS thread: head of the list of this connection's
                                    // Statement objects, detached by the destructor

  // Members of the JavaScript class, all defined in this folder; those whose work
  // belongs to another subsystem forward to it (database_methods.cc).
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value Exec(const Napi::CallbackInfo& info);
  // _execNow(sql): runs a statement that takes no lock here, on the JavaScript
  // thread, where a synchronous call could; false when it may not (see exec.cc).
  Napi::Value ExecNow(const Napi::CallbackInfo& info);
  // _execGuarded(sql, callback?): exec whose script cannot change the transaction
  // state it found (see exec.cc).
  Napi::Value ExecGuarded(const Napi::CallbackInfo& info);
  Napi::Value Wait(const Napi::CallbackInfo& info);
  Napi::Value LoadExtension(const Napi::CallbackInfo& info);
  Napi::Value Serialize(const Napi::CallbackInfo& info);
  Napi::Value Parallelize(const Napi::CallbackInfo& info);
  Napi::Value Configure(const Napi::CallbackInfo& info);
  Napi::Value Interrupt(const Napi::CallbackInfo& info);
  Napi::Value QueueBusy(const Napi::CallbackInfo& info);
  Napi::Value RegisterFunction(const Napi::CallbackInfo& info);
  Napi::Value RegisterAggregate(const Napi::CallbackInfo& info);
  Napi::Value RegisterCollation(const Napi::CallbackInfo& info);
  Napi::Value RemoveFunction(const Napi::CallbackInfo& info);
  Napi::Value RemoveCollation(const Napi::CallbackInfo& info);
  Napi::Value RegisterTable(const Napi::CallbackInfo& info);
  Napi::Value SetAuthorizer(const Napi::CallbackInfo& info);
  Napi::Value SetAttachGate(const Napi::CallbackInfo& info);
  Napi::Value ProgressFlag(const Napi::CallbackInfo& info);
  Napi::Value ProgressCallback(const Napi::CallbackInfo& info);
  Napi::Value Ordered(const Napi::CallbackInfo& info);
  Napi::Value PromiseAnswers(const Napi::CallbackInfo& info);
  Napi::Value HoldMethod(const Napi::CallbackInfo& info);
  Napi::Value Release(const Napi::CallbackInfo& info);
  Napi::Value Tag(const Napi::CallbackInfo& info);
  Napi::Value Ticket(const Napi::CallbackInfo& info);
  Napi::Value Withdraw(const Napi::CallbackInfo& info);
  Napi::Value Drop(const Napi::CallbackInfo& info);
  Napi::Value Cancellable(const Napi::CallbackInfo& info);
  Napi::Value CancelRunning(const Napi::CallbackInfo& info);
  Napi::Value CancelCall(const Napi::CallbackInfo& info);
  Napi::Value Checkpoint(const Napi::CallbackInfo& info);
  Napi::Value WalInfo(const Napi::CallbackInfo& info);
  Napi::Value HeldStatements(const Napi::CallbackInfo& info);
  Napi::Value ConnectionState(const Napi::CallbackInfo& info);
  Napi::Value AvailableCpus(const Napi::CallbackInfo& info);
  Napi::Value TableInfo(const Napi::CallbackInfo& info);
  Napi::Value DbConfig(const Napi::CallbackInfo& info);
  Napi::Value ApplyChangeset(const Napi::CallbackInfo& info);
  Napi::Value SerializeToBytes(const Napi::CallbackInfo& info);
  Napi::Value Deserialize(const Napi::CallbackInfo& info);
  Napi::Value GetOpen(const Napi::CallbackInfo& info);
  Napi::Value GetIntegerMode(const Napi::CallbackInfo& info);
  Napi::Value GetState(const Napi::CallbackInfo& info);
  Napi::Value GetChanges(const Napi::CallbackInfo& info);
  Napi::Value GetTotalChanges(const Napi::CallbackInfo& info);
  Napi::Value GetClosing(const Napi::CallbackInfo& info);
  Napi::Value GetLocked(const Napi::CallbackInfo& info);
  Napi::Value GetSerialized(const Napi::CallbackInfo& info);
  Napi::Value GetPending(const Napi::CallbackInfo& info);
  Napi::Value GetQueued(const Napi::CallbackInfo& info);
  // The calls waiting in the connection's queues, those packed behind others included.
  size_t queuedCalls() const;

  // schedule (front false) and scheduleFirst (front true).
  void scheduleAt(std::unique_ptr<WorkRequest> request, bool front);
  Napi::Value switchSerializeMode(const Napi::CallbackInfo& info, bool serialized);
  Napi::Value readChangeCounter(const Napi::CallbackInfo& info, bool total);
  void failQueuedAfterClose(Napi::Env env);
};

// SerialOperations' steps that need the whole Database (database/operations/operation_queue.h).

inline void SerialOperations::beginSerialOp() {
  locked = true;
  db->beginOperation();
}

inline void SerialOperations::endSerialOp() {
  locked = false;
  if (db != nullptr) db->endOperation(false);
  runSerialQueue();
}

inline const char* SerialOperations::refusal(bool usesConnection) const {
  return db != nullptr ? db->backupRefusal(usesConnection, this) : nullptr;
}

}  // namespace tarnwick
