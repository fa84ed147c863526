// Sample arithmetic on PCM fragments: signed 16-bit little-endian samples,
// back to back, with no notion of channels. Each operation is split into a
// check that yields the output size and a kernel that writes into a buffer
// of that size, so the caller can build its result object in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

namespace quillon::audio {

using Fragment = std::span<const std::uint8_t>;
using Output = std::span<std::uint8_t>;

inline constexpr const char* kOddLengthMessage = "Not a whole number of 16-bit PCM frames";
inline constexpr const char* kLengthMismatchMessage = "PCM fragments must have the same length";

// Past this magnitude every non-zero sample saturates, so larger factors act
// like it.
inline constexpr double kMaxFactor = 32768.0;

// One implementation of the inner loops. Counts are in samples; pointers
// need no alignment.
struct PcmKernels {
  const char* name;
  // out = clamp(a + b)
  void (*add)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count);
  // out = s * factor rounded half away from zero and clamped; |factor| is at
  // most kMaxFactor (the callers fold NaN, the infinities and larger factors
  // into that range).
  void (*mul)(const std::uint8_t* in, double factor, std::uint8_t* out, std::size_t count);
  // acc += s, plain 32-bit addition: exact while no accumulator can leave
  // the int32 range.
  void (*accumulate)(std::int32_t* acc, const std::uint8_t* in, std::size_t count);
  // acc += s, saturating at the ends of the int32 range.
  void (*accumulate_saturating)(std::int32_t* acc, const std::uint8_t* in, std::size_t count);
  // out = clamp(acc)
  void (*narrow)(const std::int32_t* acc, std::uint8_t* out, std::size_t count);
};

// Every implementation this CPU can run, the plain loop first and the one
// used by default last.
std::span<const PcmKernels* const> available_kernels();
const PcmKernels& default_kernels();

// Output sizes in bytes, or the ValueError to report.
Result<std::size_t> add_size(Fragment left, Fragment right);
Result<std::size_t> mul_size(Fragment data);
// The longest chunk's size; every chunk is checked first.
Result<std::size_t> mix_size(std::span<const Fragment> chunks);

// The kernels proper; `out` must have the size checked above.
void add(Fragment left, Fragment right, Output out, const PcmKernels& kernels = default_kernels());
void mul(Fragment data, double factor, Output out, const PcmKernels& kernels = default_kernels());
void mix(std::span<const Fragment> chunks, Output out, const PcmKernels& kernels = default_kernels());

}  // namespace quillon::audio
