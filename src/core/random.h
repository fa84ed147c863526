// Random start values for RTP numbering: the system generator, or, when it
// fails, a value stirred from the wall clock and the process id.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/random.h"

namespace quillon {

// The fallback: wall-clock nanoseconds XOR (process id << 17), stirred with
// xorshift steps (13, 7, 17). `draw` counts the fallback draws of the
// process, so that two draws in the same clock tick still differ.
inline std::uint64_t fallback_random(std::int64_t unix_nanos, std::uint32_t process_id, std::uint64_t draw) {
  std::uint64_t x = static_cast<std::uint64_t>(unix_nanos) ^ (std::uint64_t{process_id} << 17);
  x ^= draw * 0x9E3779B97F4A7C15ull;  // golden-ratio step: draws land far apart
  if (x == 0) x = 0x9E3779B97F4A7C15ull;  // xorshift's one fixed point
  for (int round = 0; round < 4; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

using RandomSource = bool (*)(std::span<std::uint8_t>);

// sizeof(T) bytes from `source`, or the fallback when it fails.
template <class T>
T random_value(RandomSource source = platform::system_random) {
  std::uint8_t bytes[sizeof(T)];
  T value{};
  if (source(std::span<std::uint8_t>(bytes, sizeof(T)))) {
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  static std::atomic<std::uint64_t> draws{0};
  const std::uint64_t stirred =
      fallback_random(platform::unix_time_nanos(), platform::current_process_id(), draws.fetch_add(1));
  std::memcpy(&value, &stirred, sizeof(T));
  return value;
}

}  // namespace quillon
