#include "audio/pcm.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/pcm_kernels.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#include <intrin.h>
#endif

namespace quillon::audio {

namespace detail {

namespace {

inline std::int16_t load_sample(const std::uint8_t* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

inline void store_sample(std::uint8_t* at, std::int32_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  at[0] = static_cast<std::uint8_t>(bits);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

inline std::int32_t clamp16(std::int32_t value) { return std::clamp(value, -32768, 32767); }

inline std::int32_t add_sample(std::int16_t a, std::int16_t b) { return clamp16(std::int32_t{a} + b); }

// Rounds half away from zero by adding a signed half and truncating, both in
// double precision: for a product just below a half (0.49999999999999994)
// the addition itself rounds up to 1, and every implementation agrees on it.
inline std::int32_t scale_sample(std::int16_t sample, double factor) {
  const double product = sample * factor;
  if (std::isnan(product)) return 0;
  const double clamped = std::min(std::max(product, -32768.0), 32767.0);
  // Within [-32768.5, 32767.5], so truncation lands in the 16-bit range.
  return static_cast<std::int32_t>(clamped + std::copysign(0.5, clamped));
}

inline std::int32_t saturating_add32(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

void add_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    store_sample(out + 2 * i, add_sample(load_sample(a + 2 * i), load_sample(b + 2 * i)));
  }
}

void mul_scalar(const std::uint8_t* in, double factor, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    store_sample(out + 2 * i, scale_sample(load_sample(in + 2 * i), factor));
  }
}

void accumulate_scalar(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) acc[i] += load_sample(in + 2 * i);
}

void accumulate_saturating_scalar(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) acc[i] = saturating_add32(acc[i], load_sample(in + 2 * i));
}

void narrow_scalar(const std::int32_t* acc, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) store_sample(out + 2 * i, clamp16(acc[i]));
}

}  // namespace detail

namespace {

constexpr PcmKernels kScalarKernels = {
    "scalar",
    detail::add_scalar,
    detail::mul_scalar,
    detail::accumulate_scalar,
    detail::accumulate_saturating_scalar,
    detail::narrow_scalar,
};

bool cpu_has_avx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();  // this may run before the constructors that would do it
  return __builtin_cpu_supports("avx2");
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  int regs[4] = {};
  __cpuid(regs, 0);
  if (regs[0] < 7) return false;
  __cpuid(regs, 1);
  const bool osxsave = (regs[2] & (1 << 27)) != 0;
  const bool avx = (regs[2] & (1 << 28)) != 0;
  // The system must save the YMM registers on a context switch.
  if (!osxsave || !avx || (_xgetbv(0) & 0x6) != 0x6) return false;
  __cpuidex(regs, 7, 0);
  return (regs[1] & (1 << 5)) != 0;
#else
  return false;
#endif
}

struct KernelList {
  std::array<const PcmKernels*, 3> entries{};
  std::size_t size = 0;
};

const KernelList& kernel_list() {
  static const KernelList list = [] {
    KernelList found;
    found.entries[found.size++] = &kScalarKernels;
    if (const PcmKernels* sse2 = detail::sse2_kernels()) found.entries[found.size++] = sse2;
    if (const PcmKernels* avx2 = detail::avx2_kernels(); avx2 != nullptr && cpu_has_avx2()) {
      found.entries[found.size++] = avx2;
    }
    return found;
  }();
  return list;
}

bool odd(Fragment fragment) { return fragment.size() % 2 != 0; }

// Accumulators for this many samples live on the stack; every chunk is
// added into them before they are narrowed, so each output sample is
// clamped once.
constexpr std::size_t kMixTile = 1024;
// Up to this many 16-bit additions cannot leave the int32 range (65536 *
// -32768 is exactly INT32_MIN), so saturation only matters after it.
constexpr std::size_t kExactAdditions = 65536;

}  // namespace

std::span<const PcmKernels* const> available_kernels() {
  const KernelList& list = kernel_list();
  return {list.entries.data(), list.size};
}

const PcmKernels& default_kernels() {
  const KernelList& list = kernel_list();
  return *list.entries[list.size - 1];
}

Result<std::size_t> add_size(Fragment left, Fragment right) {
  if (odd(left) || odd(right)) return Error::value(kOddLengthMessage);
  if (left.size() != right.size()) return Error::value(kLengthMismatchMessage);
  return left.size();
}

Result<std::size_t> mul_size(Fragment data) {
  if (odd(data)) return Error::value(kOddLengthMessage);
  return data.size();
}

Result<std::size_t> mix_size(std::span<const Fragment> chunks) {
  std::size_t longest = 0;
  for (Fragment chunk : chunks) {
    if (odd(chunk)) return Error::value(kOddLengthMessage);
    longest = std::max(longest, chunk.size());
  }
  return longest;
}

void add(Fragment left, Fragment right, Output out, const PcmKernels& kernels) {
  kernels.add(left.data(), right.data(), out.data(), out.size() / 2);
}

void mul(Fragment data, double factor, Output out, const PcmKernels& kernels) {
  // NaN makes every product NaN, so every sample 0, as 0.0 does. Beyond
  // kMaxFactor every non-zero sample clamps, and zero stays 0 (an infinity
  // turns it into NaN, so 0), as with kMaxFactor itself.
  if (std::isnan(factor)) {
    factor = 0.0;
  } else if (std::fabs(factor) > kMaxFactor) {
    factor = std::copysign(kMaxFactor, factor);
  }
  kernels.mul(data.data(), factor, out.data(), out.size() / 2);
}

void mix(std::span<const Fragment> chunks, Output out, const PcmKernels& kernels) {
  const std::size_t total = out.size() / 2;
  alignas(64) std::array<std::int32_t, kMixTile> acc;
  for (std::size_t start = 0; start < total; start += kMixTile) {
    const std::size_t count = std::min(kMixTile, total - start);
    std::fill_n(acc.begin(), count, 0);
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      const std::size_t samples = chunks[index].size() / 2;
      if (samples <= start) continue;
      const auto accumulate = index < kExactAdditions ? kernels.accumulate : kernels.accumulate_saturating;
      accumulate(acc.data(), chunks[index].data() + 2 * start, std::min(count, samples - start));
    }
    kernels.narrow(acc.data(), out.data() + 2 * start, count);
  }
}

}  // namespace quillon::audio
