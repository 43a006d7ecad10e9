/*
 * Configure answers through notBuilt and both teardown functions do nothing; hooks.cc defines the
 * same two, so link only one.
 */
#include "core/not_built.h"
#include "database/database.h"
#include "database/teardown.h"

namespace tarnwick {
Napi::Value Database::Configure(const Napi::CallbackInfo& info) { return notBuilt(info, "configure"); }
void takeDownHookChannels(Database&, Teardown) {}
void takeDownPreupdate(Database&, Teardown) {}
}  // namespace tarnwick
