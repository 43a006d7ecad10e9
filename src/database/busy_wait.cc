#include "database/busy_wait.h"

#include <thread>

#include "callbacks/call_cancellation.h"
#include "core/host_threads.h"

namespace tarnwick {
namespace {

// SQLite's schedule for its own busy handler: the delay before each retry and the
// time waited before it, in milliseconds.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);

// Whatever thread runs SQLite on the connection, holding its mutex. A call being
// cancelled (callbacks/call_cancellation.h) stops waiting too, and fails.
bool stopWaiting(const Database& db) {
  return db.busy().ending.load() || stepCancelled(db);
}

int waitWhileBusy(void* context, int count) {
  auto* db = static_cast<Database*>(context);
  db->busy().metBusy.store(true, std::memory_order_relaxed);
  if (stopWaiting(*db)) return 0;
  // A step on the JavaScript thread gives up at once (SQLITE_BUSY, nothing read yet)
  // and runs again on a worker, where it waits.
  if (db->boundedSteps().active.load(std::memory_order_relaxed)) {
    db->boundedSteps().stopped.store(true, std::memory_order_relaxed);
    return 0;
  }
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  int prior = count < kSteps ? kTotals[count]
                             : kTotals[kSteps - 1] + kDelays[kSteps - 1] * (count - (kSteps - 1));
  int timeout = db->busy().timeout;
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  db->busy().waiting++;
  sqlite3_sleep(delay);
  db->busy().waiting--;
  return stopWaiting(*db) ? 0 : 1;
}

// How often the JavaScript thread tries a held mutex before it sleeps between tries.
constexpr int kYieldingTries = 100;

}  // namespace

void setBusyTimeout(Database& db, int32_t milliseconds) {
  db.busy().timeout = milliseconds;
  if (milliseconds > 0) {
    sqlite3_busy_handler(db.handle(), waitWhileBusy, &db);
  } else {
    sqlite3_busy_handler(db.handle(), nullptr, nullptr);
  }
}

bool lockUnlessBusyWaiting(Database& db, SqliteLock& lock) {
  // The handler's flag is down between two of its sleeps while SQLite retries, so
  // it is looked at again at every failed try; a waiting step sleeps far longer
  // than it retries.
  // Only a step of an operation in flight waits there; without one (none should)
  // this waits as a plain lock would, rather than hand back work that nothing
  // would start again.
  for (int tries = 0; !lock.tryAcquire(db.handle()); tries++) {
    if (db.busy().waiting.load() > 0 && db.hasPending()) return false;
    if (tries < kYieldingTries) {
      std::this_thread::yield();
    } else {
      sleepMilliseconds(1);
    }
  }
  return true;
}

bool lockFromJsThread(Database& db, SqliteLock& lock) {
  if (db.midCallPossible()) return false;
  return db.handle() == nullptr || lockUnlessBusyWaiting(db, lock);
}

}  // namespace tarnwick
