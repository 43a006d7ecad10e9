/*
 * Answers the function, aggregate, collation and progress methods through notBuilt under their
 * JavaScript names, and gives the matching cleanup calls empty bodies. ProgressFlag,
 * ProgressCallback and removeProgressHandler are also defined in progress.cc, so one binary can
 * link only one of the two.
 */
#include "core/not_built.h"
#include "database/database.h"
#include "database/teardown.h"

namespace tarnwick {
Napi::Value Database::RegisterFunction(const Napi::CallbackInfo& info) { return notBuilt(info, "_registerFunction"); }
Napi::Value Database::RegisterAggregate(const Napi::CallbackInfo& info) { return notBuilt(info, "_registerAggregate"); }
Napi::Value Database::RegisterCollation(const Napi::CallbackInfo& info) { return notBuilt(info, "_registerCollation"); }
Napi::Value Database::RemoveFunction(const Napi::CallbackInfo& info) { return notBuilt(info, "_removeFunction"); }
Napi::Value Database::RemoveCollation(const Napi::CallbackInfo& info) { return notBuilt(info, "_removeCollation"); }
Napi::Value Database::ProgressFlag(const Napi::CallbackInfo& info) { return notBuilt(info, "_progressFlag"); }
Napi::Value Database::ProgressCallback(const Napi::CallbackInfo& info) { return notBuilt(info, "_progressCallback"); }
// Empty because the methods above attach no registration that would need letting go.
void releaseUserFunctions(Database&, Teardown) {}
void removeProgressHandler(Database&) {}
void releaseCallChannelIfIdle(Database&) {}
}  // namespace tarnwick
