// Byte arguments in and SQLite-allocated bytes out, shared by changesets, sessions
// and database images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/napi_setup.h"

namespace tarnwick {

struct ImageBytes {
  const uint8_t* data = nullptr;  // valid only during the current call: copy what you keep
  size_t length = 0;
};

// Reads a DataView, a Buffer or typed array view, or an ArrayBuffer. On anything
// else throws "Cannot <action>: ..." (TypeError) and returns false.
bool readImageBytes(Napi::Env env, Napi::Value value, const char* action, ImageBytes& out);

// Hands `size` bytes allocated by SQLite to JavaScript as a Uint8Array over an
// external ArrayBuffer freed with sqlite3_free (a copy when external buffers are
// refused). Takes ownership of `bytes` in every case.
Napi::Value bytesToJs(Napi::Env env, void* bytes, size_t size);

}  // namespace tarnwick
