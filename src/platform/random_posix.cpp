/*
 * System random bytes on POSIX, from getrandom on Linux or getentropy elsewhere, filled in a loop
 * until the span is full, plus wall-clock nanoseconds and the process id.
 */
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "platform/random.h"

namespace quillon::platform {

bool system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
#if defined(__linux__)
    // getrandom may return fewer bytes than asked, or fail with EINTR when a signal arrives; both
    // cases just loop.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
#else
    // getentropy takes at most 256 bytes per call.
    const std::size_t chunk = std::min<std::size_t>(out.size() - filled, 256);
    if (getentropy(out.data() + filled, chunk) != 0) return false;
    filled += chunk;
#endif
  }
  return true;
}

std::int64_t unix_time_nanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace quillon::platform
