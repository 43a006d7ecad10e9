// SQLite's mutexes, installed once per process before SQLite initialises: the same
// pthread mutexes SQLite makes itself, except that a contended lock first retries
// for a moment before it sleeps in the kernel.
//
// Why: connections of one database file in one process share some of SQLite's
// mutexes (the WAL index's, taken when every read transaction begins and when it
// ends). Their sections are a few hundred nanoseconds, but a plain pthread mutex
// that finds one held sleeps through the kernel at once, and its holder's unlock
// wakes it through the kernel again. With 2 and 4 connections reading one file on
// the pool that doubled the time of a point lookup (3.4 to 7.2 µs) and made two
// connections slower than one. Where the process may use a single CPU the holder
// cannot run while a waiter retries, so nothing retries there.
//
// The methods are SQLite's mutex interface (sqlite3_mutex_methods); they make no
// Node-API call and may run on any thread.
#pragma once

#include <sqlite3.h>

namespace tarnwick {

// Any thread, before the first use of SQLite (module registration): installs the
// mutexes once per process. A SQLite already initialised (the interface refuses a
// change then) keeps its own.
void installSqliteMutexes();

// The methods installSqliteMutexes hands SQLite (for the unit tests).
const sqlite3_mutex_methods& sqliteMutexMethods();

}  // namespace tarnwick
