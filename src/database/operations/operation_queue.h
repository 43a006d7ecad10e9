// OperationQueue: the one queue of waiting operations, used by the connection, by
// each statement and by each Backup, Blob and Session. It owns its entries: an
// operation leaves it either to be started (AsyncOperation::start takes it over) or
// to be failed (failAll answers it and frees it) or, when its owner is destroyed at
// environment teardown, to be freed without a word (drop).
//
// SerialOperations: the scheduling rule of the objects whose operations run one at a
// time, in call order, once the object is ready (statements and child objects):
// behind anything queued or running, and not before the object is ready; once the
// object is terminal every call is failed. On a connection in ordered mode the calls
// wait in the connection's queue instead, in arrival order with everything else;
// so does, on any connection, a call that would start while the connection closes
// (behind the close, which fails it when it succeeds).
// A running operation of such an object locks it and counts in its connection's
// `pending` (beginSerialOp, endSerialOp), and one rule refuses the object's
// operations while a backup writes into the connection (refusal).
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <string>

#include "database/operations/async_operation.h"
#include "database/operations/queue_order.h"

namespace tarnwick {

class Database;
class SerialOperations;

// The container and its ordering rule live in database/operations/queue_order.h; this adds
// the ways to answer or free what waits.
class OperationQueue : public BasicQueue<OwnedOperation, SerialOperations> {
 public:
  static_assert(sizeof(Entry) == 24, "a queue entry costs 24 bytes");

  // The front operation leaves the queue; calls packed behind it stay at the front,
  // now in a record of their own (AsyncOperation::splitQueued), with the entry's
  // object and the next ticket (packed calls took consecutive tickets).
  OwnedOperation pop() {
    const Entry& entry = front();
    SerialOperations* serial = entry.serial;
    uint64_t ticket = entry.ticket;
    bool exclusive = entry.exclusive;
    OwnedOperation operation = BasicQueue::pop();
    if (OwnedOperation rest = operation->splitQueued()) {
      pushFront(std::move(rest), exclusive, ticket != 0 ? ticket + 1 : 0, serial);
    }
    return operation;
  }
  // The calls waiting, those packed behind others included.
  size_t calls() const {
    size_t count = 0;
    forEach([&count](const Entry& entry) { count += 1 + entry.operation->packedCalls(); });
    return count;
  }

  // Fails every queued call with `error` (built from `code`/`text`), front first,
  // with `this` = self: each hears refused(code, text), then takeError. Every call is
  // answered, also when an earlier callback throws; the first exception is thrown
  // again afterwards. Calls queued while callbacks run are failed too.
  struct Failed {
    bool anyAnswered = false;    // a callback took the error
    bool anyUnanswered = false;  // a call had no callback
  };
  Failed failAll(Napi::Env env, Napi::Object self, Napi::Value error, int32_t code,
                 const std::string& text);
  // Fails every queued call with the SQLITE_MISUSE error of `text` (failAll); when
  // no callback took it and `emitWhenUnanswered`, one "error" event is emitted on
  // self. While the environment shuts down the calls are freed without a word.
  void failWithMisuse(Napi::Env env, Napi::Object self, const char* text,
                      bool emitWhenUnanswered);
  // The entries whose operations hold a count on `owner` (AsyncOperation::holdsOwner)
  // leave the queue, in order: to the end of `into`, or freed without a word when
  // `into` is null.
  void takeHeldBy(const void* owner, OperationQueue* into) {
    takeIf([owner](const OwnedOperation& operation) { return operation->holdsOwner(owner); }, into);
  }
};

class SerialOperations {
 public:
  SerialOperations(napi_env env, bool startLocked) : locked(startLocked), env_(env) {}
  virtual ~SerialOperations() = default;

  // Starts `operation` now when the object is ready and idle, else queues it; on a
  // terminal object the queue is failed at once.
  void scheduleSerial(OwnedOperation operation);
  // Starts the next queued calls while the object is ready and idle, or fails the
  // queue of a terminal object.
  void runSerialQueue();

  // An operation of the object starts: the object is locked, the connection counts
  // the operation in `pending`.
  void beginSerialOp();
  // It ended: the connection counts it no more (none once the connection is gone),
  // the object is unlocked and its next queued calls start.
  void endSerialOp();
  // Why an operation of the object may not start now, or null: one that uses the
  // connection while a backup other than this object writes into it
  // (Database::backupRefusal). A synchronous call counts as one that uses it.
  const char* refusal(bool usesConnection) const;
  // Whether a call that would start now waits behind the connection's close instead.
  bool waitsForClose() const;

  virtual bool ready() const = 0;     // the object can run operations
  virtual bool terminal() const = 0;  // finished, closed or finalized: calls fail

  OperationQueue queue;  // JS thread
  bool locked;           // JS thread: an operation of the object is running

 protected:
  // JS thread; workers read db->handle(). The connection the object belongs to, whose
  // ordered queue takes its calls (Database::ordered); null once the connection was
  // destroyed first (environment teardown) or, for a finished backup, given back.
  Database* db = nullptr;

  virtual void failQueue() = 0;  // answers every queued call of a terminal object

 private:
  napi_env env_;  // the owner's environment
};

}  // namespace tarnwick
