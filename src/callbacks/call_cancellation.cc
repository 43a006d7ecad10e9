/*
 * Cancelled tickets go into a mutex-guarded set whose size is mirrored in an atomic count. The
 * thread that steps looks up its own thread-local ticket there. A cancellation therefore takes
 * effect only when a running step next asks, and only inside a live SteppingCall.
 */
#include "callbacks/call_cancellation.h"

#include "database/database.h"

namespace tarnwick {
namespace {

thread_local const void* steppingConnection = nullptr;
thread_local uint64_t steppingTicket = 0;

}  // namespace

// The initializers save the outer call before the body overwrites it, so scopes must end in
// reverse order, on the thread that made them.
SteppingCall::SteppingCall(const void* connection, uint64_t ticket)
    : outerConnection_(steppingConnection), outerTicket_(steppingTicket) {
  steppingConnection = connection;
  steppingTicket = ticket;
}

SteppingCall::~SteppingCall() {
  steppingConnection = outerConnection_;
  steppingTicket = outerTicket_;
}

void cancelCall(Database& db, uint64_t ticket, bool on) {
  ProgressState& progress = db.progress();
  std::lock_guard<std::mutex> guard(progress.cancelledMutex);
  std::unordered_set<uint64_t>& calls = progress.cancelledCalls;
  if (on) {
    calls.insert(ticket);
  } else {
    calls.erase(ticket);
  }
  // Stored under the lock, so it matches the set; cancelling one ticket twice still gives 1.
  progress.cancelledCount.store(static_cast<uint32_t>(calls.size()), std::memory_order_relaxed);
}

bool stepCancelled(const Database& db) {
  return db.progress().cancelRequested.load(std::memory_order_relaxed) || callCancelled(db);
}

bool callCancelled(const Database& db) {
  const ProgressState& progress = db.progress();
  // Spares the lock while nothing is cancelled; a ticket missed by this relaxed read is found by a
  // later check.
  if (progress.cancelledCount.load(std::memory_order_relaxed) == 0) return false;
  // Tickets count per connection: with a scope for another database innermost, an equal number
  // here must not match.
  if (steppingConnection != &db || steppingTicket == 0) return false;
  std::lock_guard<std::mutex> guard(progress.cancelledMutex);
  return progress.cancelledCalls.count(steppingTicket) > 0;
}

}  // namespace tarnwick
