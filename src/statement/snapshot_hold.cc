// The read transaction a batch of reads shares (snapshot_hold.h).
#include "statement/snapshot_hold.h"

#include "core/uv_lock.h"
#include "database/database.h"

namespace tarnwick {
namespace {

// Reads the main database's header: it begins a read transaction and always has a
// row, after which the statement stays active until reset.
constexpr const char* kHolderSql = "PRAGMA main.schema_version";

}  // namespace

bool beginSnapshotHold(Database& db) {
  SnapshotHold& hold = db.snapshotHold();
  sqlite3* connection = db.handle();
  if (connection == nullptr || hold.unavailable || hold.active) return false;
  if (db.hooks().traceChannel.load(std::memory_order_relaxed) != nullptr ||
      db.hooks().profileChannel.load(std::memory_order_relaxed) != nullptr || db.authorizer().policy != nullptr) {
    return false;
  }
  SqliteLock lock(connection);
  if (hold.holder == nullptr &&
      sqlite3_prepare_v3(connection, kHolderSql, -1, SQLITE_PREPARE_PERSISTENT, &hold.holder, nullptr) != SQLITE_OK) {
    sqlite3_finalize(hold.holder);
    hold.holder = nullptr;
    hold.unavailable = true;
    return false;
  }
  if (sqlite3_step(hold.holder) != SQLITE_ROW) {
    // Nothing held (a lock it could not take now): the members take their own.
    sqlite3_reset(hold.holder);
    return false;
  }
  hold.active = true;
  return true;
}

void checkSnapshotHold(Database& db) {
  SnapshotHold& hold = db.snapshotHold();
  if (hold.active && db.handle() != nullptr && sqlite3_is_interrupted(db.handle())) endSnapshotHold(db);
}

void endSnapshotHold(Database& db) {
  SnapshotHold& hold = db.snapshotHold();
  if (!hold.active) return;
  SqliteLock lock(db.handle());
  sqlite3_reset(hold.holder);
  hold.active = false;
}

void dropSnapshotHold(Database& db) {
  SnapshotHold& hold = db.snapshotHold();
  sqlite3_finalize(hold.holder);
  hold.holder = nullptr;
  hold.active = false;
}

}  // namespace tarnwick
