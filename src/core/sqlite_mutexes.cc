#include "core/sqlite_mutexes.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/cpu_budget.h"
#include "core/cpu_pause.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif


namespace tarnwick {

#if !defined(_WIN32)
namespace {

// How often a contended lock tries again, a few pauses apart, before it sleeps: a
// few microseconds, longer than the sections SQLite holds these mutexes for.
constexpr int kRetries = 100;

// SQLite knows its mutexes only by pointer (sqlite3_mutex is opaque to its users).
// The owner and depth answer xMutexHeld / xMutexNotheld, which SQLite's own
// assertions use; they are written by the holder only.
struct Mutex {
  pthread_mutex_t lock;
  std::atomic<pthread_t> owner{};
  int depth = 0;
  bool isStatic = false;
};

// SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13): SQLite asks for
// each by id and expects the same one every time.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStaticCount = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;
Mutex staticMutexes[kStaticCount];
std::once_flag staticsMade;
std::atomic<int> retries{0};  // set once by xMutexInit, before SQLite uses a mutex

Mutex* of(sqlite3_mutex* mutex) { return reinterpret_cast<Mutex*>(mutex); }

bool initLock(pthread_mutex_t& lock, bool recursive) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  if (recursive) pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  bool made = pthread_mutex_init(&lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

int mutexInit() {
  std::call_once(staticsMade, [] {
    retries.store(availableCpus() >= 2 ? kRetries : 0, std::memory_order_relaxed);
    for (Mutex& mutex : staticMutexes) {
      initLock(mutex.lock, false);
      mutex.isStatic = true;
    }
  });
  return SQLITE_OK;
}

// The static mutexes live as long as the process: SQLite may initialise again.
int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int id) {
  if (id >= kFirstStatic && id < kFirstStatic + kStaticCount) {
    return reinterpret_cast<sqlite3_mutex*>(&staticMutexes[id - kFirstStatic]);
  }
  if (id != SQLITE_MUTEX_FAST && id != SQLITE_MUTEX_RECURSIVE) return nullptr;
  auto* mutex = new (std::nothrow) Mutex();
  if (mutex == nullptr) return nullptr;
  if (!initLock(mutex->lock, id == SQLITE_MUTEX_RECURSIVE)) {
    delete mutex;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_mutex*>(mutex);
}

void mutexFree(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  if (mutex == nullptr || mutex->isStatic) return;
  pthread_mutex_destroy(&mutex->lock);
  delete mutex;
}

void noteEntered(Mutex* mutex) {
  mutex->owner.store(pthread_self(), std::memory_order_relaxed);
  mutex->depth++;
}

void mutexEnter(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  if (pthread_mutex_trylock(&mutex->lock) != 0) {
    bool entered = false;
    const int limit = retries.load(std::memory_order_relaxed);
    for (int i = 0; i < limit && !entered; i++) {
      for (int p = 0; p < 8; p++) cpuPause();
      entered = pthread_mutex_trylock(&mutex->lock) == 0;
    }
    if (!entered) pthread_mutex_lock(&mutex->lock);
  }
  noteEntered(mutex);
}

int mutexTry(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  if (pthread_mutex_trylock(&mutex->lock) != 0) return SQLITE_BUSY;
  noteEntered(mutex);
  return SQLITE_OK;
}

void mutexLeave(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  if (--mutex->depth == 0) mutex->owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex->lock);
}

// Only the holder's own answer is exact, as SQLite's assertions need.
int mutexHeld(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  return mutex == nullptr || pthread_equal(mutex->owner.load(std::memory_order_relaxed), pthread_self());
}

int mutexNotheld(sqlite3_mutex* raw) {
  Mutex* mutex = of(raw);
  return mutex == nullptr || !pthread_equal(mutex->owner.load(std::memory_order_relaxed), pthread_self());
}

const sqlite3_mutex_methods kMethods = {mutexInit,  mutexEnd,   mutexAlloc, mutexFree, mutexEnter,
                                        mutexTry,   mutexLeave, mutexHeld,  mutexNotheld};

}  // namespace

const sqlite3_mutex_methods& sqliteMutexMethods() { return kMethods; }

void installSqliteMutexes() {
  static std::once_flag installed;
  std::call_once(installed, [] { sqlite3_config(SQLITE_CONFIG_MUTEX, &kMethods); });
}
#else
void installSqliteMutexes() {}
#endif

}  // namespace tarnwick
