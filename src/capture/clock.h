// The time source of the capture engine: the monotonic clock and sleeping,
// behind an interface so that the tests can run the pacing on a fake clock.
#pragma once

#include "platform/clock.h"

namespace quillon::capture {

using platform::Nanos;

class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual Nanos now() = 0;
  virtual void sleep_for(Nanos duration) = 0;
};

// The platform's monotonic clock; lives for the whole process.
CaptureClock& system_clock();

// (whole seconds + nanoseconds / 1e9) × 1000, in double precision.
inline double to_ms(Nanos duration) {
  const auto count = duration.count();
  const double seconds = static_cast<double>(count / 1'000'000'000) +
                         static_cast<double>(count % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

}  // namespace quillon::capture
