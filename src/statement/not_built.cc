/*
 * Defines defineStatementClass through notBuiltClass; statement.cc defines the same function, so
 * only one may be linked.
 */
#include "core/not_built.h"
#include "core/registration.h"

namespace tarnwick {
Napi::Function defineStatementClass(Napi::Env env) { return notBuiltClass(env, "Statement"); }
}  // namespace tarnwick
