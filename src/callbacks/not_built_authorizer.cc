/*
 * Answers both authorizer methods through notBuilt, passing each one's JavaScript name, and makes
 * removeAuthorizer a call without effect.
 */
#include "core/not_built.h"
#include "database/database.h"
#include "database/teardown.h"

namespace tarnwick {
Napi::Value Database::SetAuthorizer(const Napi::CallbackInfo& info) { return notBuilt(info, "_setAuthorizer"); }
Napi::Value Database::SetAttachGate(const Napi::CallbackInfo& info) { return notBuilt(info, "_setAttachGate"); }
void removeAuthorizer(Database&) {}
}  // namespace tarnwick
