// One round of a spin-wait: tells the CPU the thread is waiting (x86 `pause`, ARM
// `yield`), so a spin costs less power and gives a sibling hyper-thread its turn.
// Used by the dispatcher's ready windows and by SQLite's retrying mutexes. Any thread.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick {

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace tarnwick
