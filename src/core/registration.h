// Class and module-function definitions, each defined by its own subsystem and
// registered by the module entry in a fixed order.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

Napi::Function defineStatementClass(Napi::Env env);      // statement/
Napi::Function defineBackupClass(Napi::Env env);         // transfer/
Napi::Function defineSessionClass(Napi::Env env);        // changesets/
Napi::Function defineChangesetIterClass(Napi::Env env);  // changesets/
Napi::Function defineBlobClass(Napi::Env env);           // transfer/

Napi::Value invertChangeset(const Napi::CallbackInfo& info);   // changesets/
Napi::Value concatChangeset(const Napi::CallbackInfo& info);   // changesets/
Napi::Value iterateChangeset(const Napi::CallbackInfo& info);  // changesets/

}  // namespace tarnwick
