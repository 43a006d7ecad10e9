// Automatic checkpoints left to the pool (deferred_checkpoint.h).
#include "database/deferred_checkpoint.h"

#include <cstdint>
#include <cstring>

#include "database/database.h"

namespace tarnwick {
namespace {

int noteLogSize(void* context, sqlite3* connection, const char* database, int frames) {
  auto* db = static_cast<Database*>(context);
  DeferredCheckpoints& state = db->deferredCheckpoints();
  // The count covers the whole log, not this commit's pages: with a limit of 1000, a commit that
  // ends at 999 returns here and one that ends at 1001 goes on.
  if (frames < state.limit) return SQLITE_OK;
  if (database != nullptr && std::strcmp(database, "main") == 0) {
    state.due.store(true, std::memory_order_relaxed);
  } else {
    sqlite3_wal_checkpoint(connection, database);
  }
  return SQLITE_OK;
}

}  // namespace

void deferCheckpoints(Database& db) {
  DeferredCheckpoints& state = db.deferredCheckpoints();
  // A connection has one WAL hook, so noteLogSize would replace a listener's. Swapping twice would
  // read the Database pointer back as the limit.
  if (state.deferring || db.handle() == nullptr || db.hooks().walChannel.load(std::memory_order_relaxed) != nullptr) {
    return;
  }
  // SQLite's own hook carries its limit as its argument; none: no automatic checkpoint.
  void* previous = sqlite3_wal_hook(db.handle(), noteLogSize, &db);
  int limit = static_cast<int>(reinterpret_cast<intptr_t>(previous));
  if (limit <= 0) {
    // Takes noteLogSize off again; deferring stays false, so restoreCheckpoints leaves automatic
    // checkpoints off.
    sqlite3_wal_hook(db.handle(), nullptr, nullptr);
    return;
  }
  state.limit = limit;
  state.deferring = true;
}

void restoreCheckpoints(Database& db) {
  DeferredCheckpoints& state = db.deferredCheckpoints();
  if (!state.deferring) return;
  state.deferring = false;
  // This puts SQLite's own hook in place of noteLogSize; due is untouched, so a noted checkpoint
  // outlives the swap.
  if (db.handle() != nullptr) sqlite3_wal_autocheckpoint(db.handle(), state.limit);
}

bool checkpointDue(Database& db) { return db.deferredCheckpoints().due.load(std::memory_order_relaxed); }

void checkpointTaken(Database& db) { db.deferredCheckpoints().due.store(false, std::memory_order_relaxed); }

}  // namespace tarnwick
