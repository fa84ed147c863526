// The operating system's random generator, and what the fallback for it
// mixes: the wall clock and the process id.
#pragma once

#include <cstdint>
#include <span>

namespace quillon::platform {

// Fills `out` with random bytes from the system generator (getrandom on
// Linux, ProcessPrng on Windows, else CNG's system-preferred generator).
// False when the generator is missing or fails; `out` is then unspecified.
bool system_random(std::span<std::uint8_t> out);

// Wall-clock time in nanoseconds since the Unix epoch; negative before it.
std::int64_t unix_time_nanos();

std::uint32_t current_process_id();

}  // namespace quillon::platform
