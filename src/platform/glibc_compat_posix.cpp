// Linked into the portable module alone (QUILLON_PORTABLE on Linux). GCC 12's
// static C++ runtime, built on glibc 2.36, refers to arc4random for
// std::random_device's "arc4random" source, which nothing here uses; that
// reference alone would make the module need glibc 2.36. The link wraps it
// (--wrap=arc4random) into this one, which needs only getrandom (glibc 2.25).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/random.h"

extern "C" std::uint32_t __wrap_arc4random() {
  std::uint8_t bytes[4];
  // arc4random has no way to fail.
  if (!quillon::platform::system_random(bytes)) std::abort();
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
