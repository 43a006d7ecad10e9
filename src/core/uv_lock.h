// libuv mutex helpers shared by every channel: initialisation that aborts with the
// fixed diagnostic line when the platform cannot make a mutex, and a scoped lock.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

// uv_mutex_init, or write "tarnwick: uv_mutex_init failed: error <code>" to stderr and
// abort (no uv_strerror: Bun does not provide it).
void initMutexOrAbort(uv_mutex_t* mutex);

class UvLock {
 public:
  explicit UvLock(uv_mutex_t* mutex) : mutex_(mutex) { uv_mutex_lock(mutex_); }
  ~UvLock() { uv_mutex_unlock(mutex_); }
  UvLock(const UvLock&) = delete;
  UvLock& operator=(const UvLock&) = delete;

 private:
  uv_mutex_t* mutex_;
};

// Holds a connection's SQLite mutex (sqlite3_db_mutex) for a scope.
class SqliteLock {
 public:
  explicit SqliteLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (mutex_) sqlite3_mutex_enter(mutex_);
  }
  ~SqliteLock() { release(); }
  // A lock constructed with null holds nothing; this takes `db`'s mutex if no other
  // thread holds it. False when one does.
  bool tryAcquire(sqlite3* db) {
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    if (sqlite3_mutex_try(mutex) != SQLITE_OK) return false;
    mutex_ = mutex;
    return true;
  }
  // Leaves the mutex before the end of the scope.
  void release() {
    if (mutex_) sqlite3_mutex_leave(mutex_);
    mutex_ = nullptr;
  }
  SqliteLock(const SqliteLock&) = delete;
  SqliteLock& operator=(const SqliteLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

}  // namespace tarnwick
