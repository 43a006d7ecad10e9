// Cancelling one call of a connection while calls beside it run on. Calls of
// different statements overlap on the workers (SQLite's mutex orders their steps)
// and the members of a batch run one after another on one thread, so the
// connection-wide cancellation (ProgressState::cancelRequested) would stop them
// all. A statement call of an ordered connection carries its ticket
// (Database::ticketStarting); while it binds and steps, SteppingCall names it on
// its thread, and the progress and busy handlers stop it alone once its ticket is
// cancelled. Not a statement that writes inside a transaction: SQLite answers its
// interruption by rolling back the whole transaction, the work of the calls
// beside it included (and the calls after it would then write outside any
// transaction); such a call runs to its end.
#pragma once

#include <cstdint>

namespace tarnwick {

class Database;

// The call whose statement this thread steps now: `connection` (compared only) and
// its ticket (0: none). Scopes nest; the innermost is in force.
class SteppingCall {
 public:
  SteppingCall(const void* connection, uint64_t ticket);
  ~SteppingCall();
  SteppingCall(const SteppingCall&) = delete;
  SteppingCall& operator=(const SteppingCall&) = delete;

 private:
  const void* const outerConnection_;
  const uint64_t outerTicket_;
};

// JavaScript thread: the call of `ticket` is cancelled (on) or no longer (off).
void cancelCall(Database& db, uint64_t ticket, bool on);

// Whatever thread runs SQLite for `db`, holding its mutex: whether the step running
// there must stop (the connection's cancellation, or that of the call this thread
// steps).
bool stepCancelled(const Database& db);
// The same for the call this thread steps alone.
bool callCancelled(const Database& db);

}  // namespace tarnwick
