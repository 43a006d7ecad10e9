/*
 * Defines the changeset and session entry points as stubs that pass their JavaScript name to
 * notBuilt or notBuiltClass. Several repeat signatures defined by the working sources, so the two
 * sets cannot be linked together.
 */
#include "core/not_built.h"
#include "core/registration.h"
#include "database/database.h"
#include "database/teardown.h"

namespace tarnwick {
Napi::Value Database::ApplyChangeset(const Napi::CallbackInfo& info) { return notBuilt(info, "_applyChangeset"); }
Napi::Function defineSessionClass(Napi::Env env) { return notBuiltClass(env, "Session"); }
Napi::Function defineChangesetIterClass(Napi::Env env) { return notBuiltClass(env, "ChangesetIter"); }
Napi::Value invertChangeset(const Napi::CallbackInfo& info) { return notBuilt(info, "invertChangeset"); }
Napi::Value concatChangeset(const Napi::CallbackInfo& info) { return notBuilt(info, "concatChangeset"); }
Napi::Value iterateChangeset(const Napi::CallbackInfo& info) { return notBuilt(info, "iterateChangeset"); }
// These definitions create no sessions, so there is nothing to close.
void closeAllSessions(Database&, Teardown) {}
}  // namespace tarnwick
