// Durations given by the Python side as float seconds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/result.h"
#include "platform/clock.h"

namespace quillon {

// Values below `minimum`, and NaN, become `minimum`; 2^64 seconds or more
// (infinity included) cannot be a duration. Durations beyond a century are
// kept at a century: the clock arithmetic must not overflow, and nothing
// waits that long.
inline Result<platform::Nanos> duration_from_seconds(double seconds, double minimum = 0.001) {
  if (std::isnan(seconds) || seconds < minimum) seconds = minimum;
  if (seconds >= 18446744073709551616.0) {
    return Error::fault("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  constexpr double kCentury = 100.0 * 365 * 24 * 3600;
  return platform::Nanos(static_cast<std::int64_t>(std::min(seconds, kCentury) * 1e9));
}

}  // namespace quillon
