/*
 * Spin-wait hint for non-Windows builds, followed by the shared wait.inl.
 */
#include "platform/wait.h"

namespace quillon::platform {

void pause_hint() {
#if defined(__x86_64__) || defined(__i386__)
  // On other architectures pause_hint does nothing.
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace quillon::platform

#include "platform/wait.inl"
