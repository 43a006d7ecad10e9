// Copying JavaScript strings into request records.
#pragma once

#include <string>

#include "core/napi_setup.h"

namespace tarnwick {

// SQL, names and paths are copied as UTF-8 up to their first NUL byte.
inline std::string utf8UpToNul(Napi::String value) {
  std::string text = value.Utf8Value();
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace tarnwick
