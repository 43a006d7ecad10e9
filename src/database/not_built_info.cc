/*
 * Gives three Database methods a body that only passes the call and a fixed name to notBuilt and
 * returns its result.
 */
#include "core/not_built.h"
#include "database/database.h"

namespace tarnwick {
Napi::Value Database::Checkpoint(const Napi::CallbackInfo& info) { return notBuilt(info, "_checkpoint"); }
Napi::Value Database::TableInfo(const Napi::CallbackInfo& info) { return notBuilt(info, "_tableInfo"); }
Napi::Value Database::DbConfig(const Napi::CallbackInfo& info) { return notBuilt(info, "_dbConfig"); }
}  // namespace tarnwick
