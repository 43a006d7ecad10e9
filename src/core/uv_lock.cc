/*
 * Makes a libuv mutex or ends the process, so callers check no result.
 */
#include "core/uv_lock.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick {

void initMutexOrAbort(uv_mutex_t* mutex) {
  int result = uv_mutex_init(mutex);
  if (result != 0) {
    std::fprintf(stderr, "tarnwick: uv_mutex_init failed: error %d\n", result);
    // Runs no destructors or atexit handlers.
    std::abort();
  }
}

}  // namespace tarnwick
