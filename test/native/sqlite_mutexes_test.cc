// SQLite's mutexes as installed by the add-on: what each kind excludes, the static
// ones by id, and the methods SQLite then uses under contention.
#include "core/sqlite_mutexes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// As the add-on does at registration: before anything of SQLite runs in the process.
class InstallFirst : public ::testing::Environment {
 public:
  void SetUp() override { tarnwick::installSqliteMutexes(); }
};
::testing::Environment* const installFirst = ::testing::AddGlobalTestEnvironment(new InstallFirst);

// Runs the init hook itself, so a test can use the table directly without sqlite3_initialize.
// Since several tests call this, the hook has to tolerate being run repeatedly.
const sqlite3_mutex_methods& methods() {
  const sqlite3_mutex_methods& m = tarnwick::sqliteMutexMethods();
  m.xMutexInit();
  return m;
}

// Whether another thread may take `mutex` now.
bool freeForOthers(const sqlite3_mutex_methods& m, sqlite3_mutex* mutex) {
  // The try needs a thread of its own, because a recursive mutex would let its owner in again.
  // That thread also gives back what it took, and the join makes `took` readable here.
  bool took = false;
  std::thread other([&] {
    took = m.xMutexTry(mutex) == SQLITE_OK;
    if (took) m.xMutexLeave(mutex);
  });
  other.join();
  return took;
}

TEST(SqliteMutexes, EachKindExcludesOtherThreads) {
  const sqlite3_mutex_methods& m = methods();
  for (int id : {SQLITE_MUTEX_FAST, SQLITE_MUTEX_RECURSIVE, SQLITE_MUTEX_STATIC_VFS1}) {
    sqlite3_mutex* mutex = m.xMutexAlloc(id);
    ASSERT_NE(mutex, nullptr) << id;
    EXPECT_TRUE(m.xMutexNotheld(mutex)) << id;
    m.xMutexEnter(mutex);
    EXPECT_TRUE(m.xMutexHeld(mutex)) << id;
    EXPECT_FALSE(freeForOthers(m, mutex)) << id;
    m.xMutexLeave(mutex);
    EXPECT_TRUE(m.xMutexNotheld(mutex)) << id;
    EXPECT_TRUE(freeForOthers(m, mutex)) << id;
    m.xMutexFree(mutex);
  }
}

TEST(SqliteMutexes, RecursiveOnesNestOnTheirThread) {
  const sqlite3_mutex_methods& m = methods();
  sqlite3_mutex* mutex = m.xMutexAlloc(SQLITE_MUTEX_RECURSIVE);
  m.xMutexEnter(mutex);
  // The second entry goes through try and brings the depth to two. The first leave drops it to
  // one, so the mutex stays held and closed to others until the second leave.
  ASSERT_EQ(m.xMutexTry(mutex), SQLITE_OK);
  m.xMutexLeave(mutex);
  EXPECT_TRUE(m.xMutexHeld(mutex));
  EXPECT_FALSE(freeForOthers(m, mutex));
  m.xMutexLeave(mutex);
  EXPECT_TRUE(freeForOthers(m, mutex));
  m.xMutexFree(mutex);
}

TEST(SqliteMutexes, StaticOnesAreOnePerId) {
  const sqlite3_mutex_methods& m = methods();
  // Relies on the static ids being consecutive.
  for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; id++) {
    EXPECT_EQ(m.xMutexAlloc(id), m.xMutexAlloc(id)) << id;
    // The first static id is skipped because the id below it is SQLITE_MUTEX_RECURSIVE, a dynamic
    // kind that would need freeing.
    if (id > SQLITE_MUTEX_STATIC_MAIN) EXPECT_NE(m.xMutexAlloc(id), m.xMutexAlloc(id - 1)) << id;
    m.xMutexFree(m.xMutexAlloc(id));  // freeing a static one keeps it
    EXPECT_TRUE(freeForOthers(m, m.xMutexAlloc(id))) << id;
  }
  EXPECT_EQ(m.xMutexAlloc(SQLITE_MUTEX_STATIC_VFS3 + 1), nullptr);
  EXPECT_EQ(m.xMutexAlloc(-1), nullptr);
}

TEST(SqliteMutexes, ContendedLocksLoseNoUpdate) {
  const sqlite3_mutex_methods& m = methods();
  sqlite3_mutex* mutex = m.xMutexAlloc(SQLITE_MUTEX_FAST);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  // A plain long, not an atomic: the mutex alone keeps increments from being lost, so the total
  // must be exactly 4 * 100000 = 400000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        m.xMutexEnter(mutex);
        counter++;
        m.xMutexLeave(mutex);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  m.xMutexFree(mutex);
}

// SQLite takes the installed methods, and connections of one file on several
// threads read through them.
TEST(SqliteMutexes, SqliteUsesThemAcrossConnections) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // A static id yields one fixed pointer per table, so equal pointers show that SQLite allocates
  // through the installed methods.
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1),
            tarnwick::sqliteMutexMethods().xMutexAlloc(SQLITE_MUTEX_STATIC_APP1));

  std::string file = ::testing::TempDir() + "tarnwick_mutexes.db";
  // A database left by an earlier run would make CREATE TABLE fail.
  std::remove(file.c_str());
  sqlite3* setup = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &setup), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(setup,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
                         " INSERT INTO t SELECT i, i * 2 FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader adds to its own element without a lock; `r` is
  // captured by value because the loop changes it.
  std::vector<long> sums(4, 0);
  for (size_t r = 0; r < sums.size(); r++) {
    readers.emplace_back([&, r] {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?", -1, &stmt, nullptr);
      for (int i = 1; i <= 1000; i++) {
        sqlite3_bind_int(stmt, 1, i);
        // A step without a row adds nothing, so a failed read surfaces as a short sum after the
        // join.
        if (sqlite3_step(stmt) == SQLITE_ROW) sums[r] += sqlite3_column_int(stmt, 0);
        // A stepped statement must be reset before it accepts the next binding.
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    });
  }
  for (std::thread& reader : readers) reader.join();
  // Row i holds 2i, so ids 1 to 1000 add up to 1000 * 1001 = 1001000.
  for (long sum : sums) EXPECT_EQ(sum, 1000L * 1001);
  sqlite3_close(setup);
  std::remove(file.c_str());
}

}  // namespace
