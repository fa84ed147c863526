/*
 * Monotonic time, sleeping and yielding on POSIX, with sleeps that go on after signal
 * interruptions.
 */
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace quillon::platform {

Nanos monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

void sleep_for(Nanos duration) {
  if (duration.count() <= 0) return;
  timespec request{static_cast<time_t>(duration.count() / 1'000'000'000),
                   static_cast<long>(duration.count() % 1'000'000'000)};
  // On EINTR nanosleep leaves the unslept time here, and the loop sleeps again for just that.
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

void yield_now() { sched_yield(); }

}  // namespace quillon::platform
