#include "database/operations/operation_queue.h"

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"
#include "database/database.h"

namespace tarnwick {

OperationQueue::Failed OperationQueue::failAll(Napi::Env env, Napi::Object self,
                                               Napi::Value error, int32_t code,
                                               const std::string& text) {
  ExceptionKeeper keeper(env);
  Failed failed;
  while (!empty()) {
    OwnedOperation operation = pop();
    operation->refused(code, text);
    if (operation->takeError(env, self, error)) {
      failed.anyAnswered = true;
    } else {
      failed.anyUnanswered = true;
    }
    keeper.collect();
    operation.reset();  // a destructor may call JavaScript too
    keeper.collect();
  }
  return failed;
}

void OperationQueue::failWithMisuse(Napi::Env env, Napi::Object self, const char* text,
                                    bool emitWhenUnanswered) {
  if (empty()) return;
  if (envShuttingDown(env, true)) {
    drop();
    return;
  }
  Napi::HandleScope scope(env);
  Napi::Value error = makeResultError(env, SQLITE_MISUSE, text).Value();
  ExceptionKeeper keeper(env);
  Failed failed = failAll(env, self, error, SQLITE_MISUSE, text);
  keeper.collect();
  if (!failed.anyAnswered && emitWhenUnanswered) emitEvent(env, self, "error", {error});
}

void SerialOperations::scheduleSerial(OwnedOperation operation) {
  // A terminal object is looked at first: one that gave its connection back (a
  // finished backup) may outlive it, and its pointer must not be followed.
  if (terminal()) {
    queue.push(std::move(operation));
    failQueue();
    return;
  }
  if (db != nullptr && db->ordered() && db->isOpenOrOpening()) {
    db->scheduleSerialEntry(std::move(operation), this);
    return;
  }
  if (!ready() || locked || !queue.empty()) {
    queue.push(std::move(operation));
  } else if (waitsForClose()) {
    db->scheduleSerialEntry(std::move(operation), this);
  } else {
    AsyncOperation::start(std::move(operation));
  }
}

// A call that would start now while the connection closes would run beside the
// close, its worker using the handle the close frees: it waits in the connection's
// queue behind the close instead, failed once the close succeeds, run once it fails.
bool SerialOperations::waitsForClose() const { return db != nullptr && db->isClosing(); }

// A refused call's callback may throw: the calls behind it still start, and the first
// exception is thrown again at the end.
void SerialOperations::runSerialQueue() {
  if (terminal()) {
    if (!queue.empty()) failQueue();
    return;
  }
  if (queue.empty()) return;
  ExceptionKeeper keeper{Napi::Env(env_)};
  while (ready() && !locked && !queue.empty()) {
    // A call started here (a _then's callback) may have closed the connection.
    if (waitsForClose()) {
      while (!queue.empty()) db->scheduleSerialEntry(queue.pop(), this);
      break;
    }
    AsyncOperation::start(queue.pop());
    keeper.collect();
  }
}

}  // namespace tarnwick
