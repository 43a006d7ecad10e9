/*
 * Suspends the thread through the standard library; scheduling can lengthen the wait.
 */
#include "core/host_threads.h"

#include <chrono>
#include <thread>

namespace tarnwick {

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tarnwick
