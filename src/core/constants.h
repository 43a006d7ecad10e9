// The constant table exported on the module object: SQLite's own numbers under
// their names without the "SQLITE_" prefix, plus the library's identification.
#pragma once

#include <cstddef>

#include "core/napi_setup.h"
#include "core/result_code_names.h"

namespace tarnwick {

// Defines all 190 constants on `exports` with one napi_define_properties call.
void defineConstants(Napi::Env env, Napi::Object exports);

}  // namespace tarnwick
