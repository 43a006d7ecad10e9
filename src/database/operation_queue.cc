/*
 * Answers queued calls that can no longer run, and decides whether a serial operation starts or
 * waits. Failing empties the queue one operation at a time, so an exception from one callback does
 * not stop the rest. A new serial operation starts at once only when nothing waits ahead of it.
 */
#include "database/operation_queue.h"

#include "core/addon_data.h"
#include "core/emit.h"
#include "core/errors.h"

namespace tarnwick {

bool OperationQueue::failAll(Napi::Env env, Napi::Object self, Napi::Value error) {
  ExceptionKeeper keeper(env);
  bool answered = false;
  while (!entries_.empty()) {
    OwnedOperation operation = pop();
    // takeError stands left of the || so that it runs for each operation, also after one was
    // answered.
    answered = operation->takeError(env, self, error) || answered;
    keeper.collect();
    operation.reset();  // a destructor may call JavaScript too
    keeper.collect();
  }
  return answered;
}

void OperationQueue::failWithMisuse(Napi::Env env, Napi::Object self, const char* text,
                                    bool emitWhenUnanswered) {
  if (entries_.empty()) return;
  if (envShuttingDown(env, true)) {
    drop();
    return;
  }
  Napi::HandleScope scope(env);
  Napi::Value error = makeResultError(env, SQLITE_MISUSE, text).Value();
  ExceptionKeeper keeper(env);
  bool answered = failAll(env, self, error);
  keeper.collect();
  if (!answered && emitWhenUnanswered) emitEvent(env, self, "error", {error});
}

void SerialOperations::scheduleSerial(OwnedOperation operation) {
  if (terminal()) {
    queue.push(std::move(operation));
    // Queued first, so it is answered behind the calls already waiting.
    failQueue();
  } else if (!ready() || locked || !queue.empty()) {
    queue.push(std::move(operation));
  } else {
    AsyncOperation::start(std::move(operation));
  }
}

void SerialOperations::runSerialQueue() {
  if (terminal()) {
    if (!queue.empty()) failQueue();
    return;
  }
  while (ready() && !locked && !queue.empty()) AsyncOperation::start(queue.pop());
}

}  // namespace tarnwick
