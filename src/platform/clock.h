// Monotonic time and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillon::platform {

// A monotonic clock reading; differences between readings are durations.
using Nanos = std::chrono::nanoseconds;
Nanos monotonic_now();

void sleep_for(Nanos duration);
void yield_now();

}  // namespace quillon::platform
