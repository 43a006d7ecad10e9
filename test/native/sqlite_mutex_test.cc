// The adaptive mutexes handed to SQLite: exclusion between threads, recursion where
// asked for, one mutex per static id, what held/notheld answer, and SQLite running
// on them from several threads.
#include "core/sqlite_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises a table of mutex functions first by direct calls and then with SQLite running on it.
// The direct tests get the table here, where xMutexInit is called because they do not go through
// sqlite3_initialize. The table may be null where the C library lacks such mutexes, and each test
// then skips. The last test installs the table for the whole process, which requires SQLite to be
// shut down first.
const sqlite3_mutex_methods* methods() {
  const sqlite3_mutex_methods* m = tarnwick::adaptiveMutexMethods();
  if (m != nullptr) m->xMutexInit();
  return m;
}

TEST(SqliteMutex, FastMutexExcludesOtherThreads) {
  const sqlite3_mutex_methods* m = methods();
  if (m == nullptr) GTEST_SKIP() << "no adaptive mutexes in this C library";
  sqlite3_mutex* mutex = m->xMutexAlloc(SQLITE_MUTEX_FAST);
  ASSERT_NE(mutex, nullptr);
  m->xMutexEnter(mutex);
  EXPECT_TRUE(m->xMutexHeld(mutex));
  EXPECT_FALSE(m->xMutexNotheld(mutex));
  // Both start with the opposite of the expected answer, so they pass only if the thread really
  // wrote them. The join comes before they are read, so plain variables are enough.
  int other = SQLITE_OK;
  bool otherHeld = true;
  std::thread([&] {
    other = m->xMutexTry(mutex);
    // The mutex is held at this moment, but by the main thread. xMutexHeld has to answer for the
    // thread that asks.
    otherHeld = m->xMutexHeld(mutex);
  }).join();
  EXPECT_EQ(other, SQLITE_BUSY);
  EXPECT_FALSE(otherHeld);
  m->xMutexLeave(mutex);
  EXPECT_FALSE(m->xMutexHeld(mutex));
  EXPECT_TRUE(m->xMutexNotheld(mutex));
  std::thread([&] {
    other = m->xMutexTry(mutex);
    // The thread that entered has to be the one that leaves, so this cannot wait until after the
    // join.
    if (other == SQLITE_OK) m->xMutexLeave(mutex);
  }).join();
  EXPECT_EQ(other, SQLITE_OK);
  m->xMutexFree(mutex);
}

TEST(SqliteMutex, RecursiveMutexIsEnteredAgainByItsHolder) {
  const sqlite3_mutex_methods* m = methods();
  if (m == nullptr) GTEST_SKIP() << "no adaptive mutexes in this C library";
  sqlite3_mutex* mutex = m->xMutexAlloc(SQLITE_MUTEX_RECURSIVE);
  ASSERT_NE(mutex, nullptr);
  m->xMutexEnter(mutex);
  EXPECT_EQ(m->xMutexTry(mutex), SQLITE_OK);
  // Entered twice, left once: the mutex is still held, and the other thread must find it busy
  // until the second leave.
  m->xMutexLeave(mutex);
  EXPECT_TRUE(m->xMutexHeld(mutex));
  int other = SQLITE_OK;
  std::thread([&] { other = m->xMutexTry(mutex); }).join();
  EXPECT_EQ(other, SQLITE_BUSY);
  m->xMutexLeave(mutex);
  EXPECT_TRUE(m->xMutexNotheld(mutex));
  m->xMutexFree(mutex);
}

TEST(SqliteMutex, StaticIdsAreOneMutexEachAndOutlastFree) {
  const sqlite3_mutex_methods* m = methods();
  if (m == nullptr) GTEST_SKIP() << "no adaptive mutexes in this C library";
  // SQLite numbers the static ids consecutively, so the loop reaches each one, and comparing with
  // id - 1 catches two neighbours sharing a mutex.
  for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; id++) {
    sqlite3_mutex* a = m->xMutexAlloc(id);
    ASSERT_NE(a, nullptr) << id;
    EXPECT_EQ(m->xMutexAlloc(id), a) << id;
    if (id > SQLITE_MUTEX_STATIC_MAIN) EXPECT_NE(m->xMutexAlloc(id - 1), a) << id;
    // Freeing a static mutex must leave it usable, because others get the same pointer. Entering
    // and leaving it afterwards checks that.
    m->xMutexFree(a);
    m->xMutexEnter(a);
    m->xMutexLeave(a);
  }
  EXPECT_EQ(m->xMutexAlloc(SQLITE_MUTEX_STATIC_VFS3 + 1), nullptr);
}

// Several threads, each with its own connection to one WAL file, read and write at
// once: SQLite's shared-memory and file locks go through these mutexes.
TEST(SqliteMutex, SqliteRunsOnThemFromSeveralThreads) {
  const sqlite3_mutex_methods* m = tarnwick::adaptiveMutexMethods();
  if (m == nullptr) GTEST_SKIP() << "no adaptive mutexes in this C library";
  sqlite3_shutdown();
  // sqlite3_config refuses this option while the library is initialized, hence the shutdown before
  // it.
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MUTEX, m), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // The process id keeps test processes running at the same time from sharing one file.
  std::string file = (std::filesystem::temp_directory_path() /
                      ("tarnwick-mutex-" + std::to_string(::getpid()) + ".db")).string();
  sqlite3* setup = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &setup), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(setup, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Several threads add to this, so it is atomic. They count failures here and the main thread
  // checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; n++) {
    threads.emplace_back([&, n] {
      sqlite3* db = nullptr;
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        failures++;
        return;
      }
      // WAL mode admits one writer at a time, so an insert may find the lock taken. It then
      // retries for up to 5 seconds before failing.
      sqlite3_busy_timeout(db, 5000);
      for (int i = 0; i < 300; i++) {
        // For n from 0 to 3, i % 10 == n holds 30 times in 300 rounds, so each thread inserts 30
        // rows and reads 270 times. The four together make the 120 rows counted below.
        const char* sql = (i % 10 == n) ? "INSERT INTO t(v) VALUES (1)" : "SELECT count(*) FROM t";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) failures++;
      }
      sqlite3_close(db);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(setup, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 4 * 30);
  // Finalized before the close, since sqlite3_close refuses to close a connection that still has
  // statements.
  sqlite3_finalize(count);
  sqlite3_close(setup);
  // The side files may already be gone after the last close, so the result of remove is not
  // checked.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
}

}  // namespace
