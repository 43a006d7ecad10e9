/*
 * Satisfies the linker for image, backup and blob entry points by forwarding to notBuilt or
 * notBuiltClass; it cannot be linked together with database_image.cc, which defines the same two
 * Database methods.
 */
#include "core/not_built.h"
#include "core/registration.h"
#include "database/database.h"
#include "database/teardown.h"

namespace tarnwick {
Napi::Value Database::SerializeToBytes(const Napi::CallbackInfo& info) { return notBuilt(info, "_serializeToBytes"); }
Napi::Value Database::Deserialize(const Napi::CallbackInfo& info) { return notBuilt(info, "_deserialize"); }
Napi::Function defineBackupClass(Napi::Env env) { return notBuiltClass(env, "Backup"); }
Napi::Function defineBlobClass(Napi::Env env) { return notBuiltClass(env, "Blob"); }
// Has nothing to close, since defineBlobClass above supplies no working Blob.
void closeAllBlobs(Database&, Teardown) {}
}  // namespace tarnwick
