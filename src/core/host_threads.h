// Thread helpers that ask nothing of libuv: Bun and Deno load Node-API add-ons
// but provide only part of libuv (neither has uv_sleep or
// uv_available_parallelism, Bun has no condition variables).
#pragma once

namespace tarnwick {

// The cores this process may run on (its CPU affinity where the platform tells
// it), at least 1.
unsigned availableCores();

// Blocks the calling thread for about `milliseconds`.
void sleepMilliseconds(unsigned milliseconds);

}  // namespace tarnwick
