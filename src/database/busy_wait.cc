#include "database/busy_wait.h"

namespace tarnwick {
namespace {

// SQLite's schedule for its own busy handler: the delay before each retry and the
// time waited before it, in milliseconds.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);

// Whatever thread runs SQLite on the connection, holding its mutex. A call being
// cancelled (progress.cancelRequested) stops waiting too, and fails.
bool stopWaiting(const Database& db) {
  return db.ending.load() || db.progress.cancelRequested.load(std::memory_order_relaxed);
}

int waitWhileBusy(void* context, int count) {
  auto* db = static_cast<Database*>(context);
  db->metBusy.store(true, std::memory_order_relaxed);
  if (stopWaiting(*db)) return 0;
  // A step on the JavaScript thread gives up at once (SQLITE_BUSY, nothing read yet)
  // and runs again on a worker, where it waits.
  if (db->boundedSteps.active.load(std::memory_order_relaxed)) {
    db->boundedSteps.stopped.store(true, std::memory_order_relaxed);
    return 0;
  }
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  int prior = count < kSteps ? kTotals[count]
                             : kTotals[kSteps - 1] + kDelays[kSteps - 1] * (count - (kSteps - 1));
  int timeout = db->busyTimeout;
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  sqlite3_sleep(delay);
  return stopWaiting(*db) ? 0 : 1;
}

}  // namespace

void setBusyTimeout(Database& db, int32_t milliseconds) {
  db.busyTimeout = milliseconds;
  if (milliseconds > 0) {
    sqlite3_busy_handler(db.handle, waitWhileBusy, &db);
  } else {
    sqlite3_busy_handler(db.handle, nullptr, nullptr);
  }
}

}  // namespace tarnwick
