// SSE2, the baseline of every x86-64 CPU: 8 samples per step.
#include "audio/pcm_kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
// Every x86-64 CPU has SSE2, so this gate needs no run-time check. On other targets sse2_kernels()
// returns nullptr.
#define QUILLON_PCM_SSE2 1
#include <emmintrin.h>
#endif

namespace quillon::audio::detail {

#if defined(QUILLON_PCM_SSE2)

namespace {

// Eight samples are 16 bytes. The unaligned forms keep the kernels' promise that pointers need no
// alignment.
__m128i load8(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store8(std::uint8_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }

// Sign-extends the low or high four 16-bit lanes to 32 bits.
__m128i widen_low(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
// Unpacking a vector with itself puts each sample in both halves of a 32-bit lane. The arithmetic
// shift keeps the upper copy with its sign, so -2 (0xFFFE) becomes 0xFFFEFFFE and then 0xFFFFFFFE.
__m128i widen_high(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

void add_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
  // A saturating 16-bit add is exactly the widened sum clamped back.
  for (; i + 8 <= count; i += 8) store8(out + 2 * i, _mm_adds_epi16(load8(a + 2 * i), load8(b + 2 * i)));
  // The fewer than eight samples left, or all of them when count < 8, go through the plain loop.
  add_scalar(a + 2 * i, b + 2 * i, out + 2 * i, count - i);
}

// Two samples as int32 in the low half of `samples` -> two rounded int32.
__m128i scale2(__m128i samples, __m128d factor) {
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d p = _mm_mul_pd(_mm_cvtepi32_pd(samples), factor);
  // Clamping before rounding keeps the truncating conversion in range and leaves nothing for the
  // pack to saturate: 40000.2 becomes 32767, and 32767 + 0.5 still truncates to 32767.
  p = _mm_min_pd(_mm_max_pd(p, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0));
  // -0.0 has only the sign bit set, so half is +0.5 or -0.5 with p's sign. Truncating p + half
  // rounds half away from zero: 2.5 gives 3 and -2.5 gives -3.
  const __m128d half = _mm_or_pd(_mm_and_pd(p, sign), _mm_set1_pd(0.5));
  return _mm_cvttpd_epi32(_mm_add_pd(p, half));
}

__m128i scale4(__m128i samples, __m128d factor) {
  // cvtepi32_pd reads only the low two int32, so shuffle 0x4E swaps the 64-bit halves to bring the
  // upper two down. unpacklo_epi64 then joins the two pairs back in sample order.
  return _mm_unpacklo_epi64(scale2(samples, factor), scale2(_mm_shuffle_epi32(samples, 0x4E), factor));
}

void mul_sse2(const std::uint8_t* in, double factor, std::uint8_t* out, std::size_t count) {
  const __m128d f = _mm_set1_pd(factor);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i v = load8(in + 2 * i);
    store8(out + 2 * i, _mm_packs_epi32(scale4(widen_low(v), f), scale4(widen_high(v), f)));
  }
  mul_scalar(in + 2 * i, factor, out + 2 * i, count - i);
}

__m128i load_acc(const std::int32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store_acc(std::int32_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }

void accumulate_sse2(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i v = load8(in + 2 * i);
    store_acc(acc + i, _mm_add_epi32(load_acc(acc + i), widen_low(v)));
    store_acc(acc + i + 4, _mm_add_epi32(load_acc(acc + i + 4), widen_high(v)));
  }
  accumulate_scalar(acc + i, in + 2 * i, count - i);
}

// Overflow happened where both operands differ in sign from the sum; the
// result then sticks at the end of the range on the side of `a`.
__m128i saturating_add_epi32(__m128i a, __m128i b) {
  const __m128i sum = _mm_add_epi32(a, b);
  // The shift by 31 spreads that sign bit into an all-ones or all-zero lane mask.
  const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
  // a >> 31 is 0 or -1, so the xor gives 0x7fffffff for a >= 0 and 0x80000000 for a < 0.
  const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(0x7fffffff));
  // SSE2 has no blend, so the mask selects between limit and sum with and, andnot and or.
  return _mm_or_si128(_mm_and_si128(overflow, limit), _mm_andnot_si128(overflow, sum));
}

void accumulate_saturating_sse2(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i v = load8(in + 2 * i);
    store_acc(acc + i, saturating_add_epi32(load_acc(acc + i), widen_low(v)));
    store_acc(acc + i + 4, saturating_add_epi32(load_acc(acc + i + 4), widen_high(v)));
  }
  accumulate_saturating_scalar(acc + i, in + 2 * i, count - i);
}

void narrow_sse2(const std::int32_t* acc, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
  // The signed pack clamps each int32 to the int16 range, which is the narrow rule.
  for (; i + 8 <= count; i += 8) store8(out + 2 * i, _mm_packs_epi32(load_acc(acc + i), load_acc(acc + i + 4)));
  narrow_scalar(acc + i, out + 2 * i, count - i);
}

constexpr PcmKernels kSse2Kernels = {
    "sse2", add_sse2, mul_sse2, accumulate_sse2, accumulate_saturating_sse2, narrow_sse2,
};

}  // namespace

const PcmKernels* sse2_kernels() { return &kSse2Kernels; }

#else

const PcmKernels* sse2_kernels() { return nullptr; }

#endif

}  // namespace quillon::audio::detail
