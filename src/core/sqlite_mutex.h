// SQLite's mutexes, as ones that spin briefly before they sleep.
//
// Why: every read transaction takes and gives back a mutex that all connections to
// one database file in the process share (the shared-memory index's), and holds it
// only across a file-lock call. With several connections of one file busy on several
// pool threads (a read pool, W5's connections) that mutex is contended on most
// transactions, and SQLite's own mutexes sleep at once: each contended unlock is a
// system call that wakes the waiter, and each wait a sleep and a context switch.
// Measured on four readers of one file: half of the pool threads' CPU went to those
// wake-ups and waits. A waiter that spins for a moment first (glibc's adaptive
// mutex: a bounded number of rounds, then the same sleep) takes the mutex as the
// holder leaves it in most cases.
//
// Only where spinning can pay: two CPUs or more for this process (core/cpu_budget.h);
// on one CPU the holder cannot run while a waiter spins, and SQLite keeps its own
// mutexes. Only where the C library has adaptive mutexes (glibc); elsewhere nothing
// changes.
#pragma once

#include <sqlite3.h>

namespace tarnwick {

// The method table (sqlite3_mutex_methods) of the adaptive mutexes: fast and static
// mutexes adaptive, recursive ones recursive. Null where the C library has none.
const sqlite3_mutex_methods* adaptiveMutexMethods();

// Any thread, before this module's first SQLite call (the module's registration):
// gives SQLite the adaptive mutexes where they pay, once per process. Harmless when
// SQLite is already initialized (it then keeps its own).
void useAdaptiveSqliteMutexes();

}  // namespace tarnwick
