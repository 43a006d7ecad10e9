// A short sleep that asks nothing of libuv: Bun and Deno load Node-API add-ons
// but provide only part of libuv (neither has uv_sleep).
#pragma once

namespace tarnwick {

// Blocks the calling thread for about `milliseconds`.
void sleepMilliseconds(unsigned milliseconds);

}  // namespace tarnwick
