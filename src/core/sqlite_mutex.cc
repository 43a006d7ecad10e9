#include "core/sqlite_mutex.h"

#include <mutex>

#include "core/cpu_budget.h"

#if defined(__GLIBC__)
#include <pthread.h>

#include <atomic>
#include <new>
#endif

namespace tarnwick {

#if defined(__GLIBC__)
namespace {

// SQLite's mutex contract: a fast mutex is never entered twice by one thread, a
// recursive one may be; the static mutexes (SQLITE_MUTEX_STATIC_MAIN and after) are
// one each for the process; held/notheld are asked only inside SQLite's assertions.
// SQLite sees these as its opaque sqlite3_mutex.
struct AdaptiveMutex {
  pthread_mutex_t mutex;
  // The thread inside it and how many times, for held/notheld: written by the
  // holder only, read by anyone.
  std::atomic<pthread_t> owner{};
  std::atomic<int> depth{0};
};

AdaptiveMutex* of(sqlite3_mutex* m) { return reinterpret_cast<AdaptiveMutex*>(m); }

// SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13).
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStatics = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;
AdaptiveMutex statics[kStatics];

bool initMutex(AdaptiveMutex* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  bool ok = pthread_mutex_init(&m->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

int mutexInit() {
  static std::once_flag once;
  static bool ok = true;
  std::call_once(once, [] {
    for (AdaptiveMutex& m : statics) ok = initMutex(&m, PTHREAD_MUTEX_ADAPTIVE_NP) && ok;
  });
  return ok ? SQLITE_OK : SQLITE_NOMEM;
}

// The statics stay initialized: SQLite may be initialized again after a shutdown.
int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int id) {
  if (id >= kFirstStatic && id < kFirstStatic + kStatics) {
    return reinterpret_cast<sqlite3_mutex*>(&statics[id - kFirstStatic]);
  }
  if (id != SQLITE_MUTEX_FAST && id != SQLITE_MUTEX_RECURSIVE) return nullptr;
  auto* m = new (std::nothrow) AdaptiveMutex;
  if (m == nullptr) return nullptr;
  if (!initMutex(m, id == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP)) {
    delete m;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_mutex*>(m);
}

void mutexFree(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  if (m >= statics && m < statics + kStatics) return;
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

void entered(AdaptiveMutex* m) {
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->depth.store(m->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void mutexEnter(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  pthread_mutex_lock(&m->mutex);
  entered(m);
}

int mutexTry(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  if (pthread_mutex_trylock(&m->mutex) != 0) return SQLITE_BUSY;
  entered(m);
  return SQLITE_OK;
}

void mutexLeave(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  int depth = m->depth.load(std::memory_order_relaxed) - 1;
  m->depth.store(depth, std::memory_order_relaxed);
  if (depth == 0) m->owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&m->mutex);
}

int mutexHeld(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  return m == nullptr || (m->depth.load(std::memory_order_relaxed) > 0 &&
                          pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self()));
}

int mutexNotheld(sqlite3_mutex* raw) {
  AdaptiveMutex* m = of(raw);
  return m == nullptr || m->depth.load(std::memory_order_relaxed) == 0 ||
         !pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}

const sqlite3_mutex_methods kMethods = {mutexInit,  mutexEnd,   mutexAlloc, mutexFree,   mutexEnter,
                                        mutexTry,   mutexLeave, mutexHeld,  mutexNotheld};

}  // namespace

const sqlite3_mutex_methods* adaptiveMutexMethods() { return &kMethods; }

#else

const sqlite3_mutex_methods* adaptiveMutexMethods() { return nullptr; }

#endif

void useAdaptiveSqliteMutexes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sqlite3_mutex_methods* methods = adaptiveMutexMethods();
    if (methods == nullptr || availableCpus() < 2) return;
    // SQLITE_MISUSE once SQLite is initialized: it keeps the mutexes it has.
    sqlite3_config(SQLITE_CONFIG_MUTEX, methods);
  });
}

}  // namespace tarnwick
