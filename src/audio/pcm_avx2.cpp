// AVX2: 16 samples per step. Built with AVX2 code generation for this file
// only and chosen at run time, so nothing here runs on a CPU without it.
#include "audio/pcm_kernels.h"

#if defined(__AVX2__) && (defined(__x86_64__) || defined(_M_X64))
#define QUILLON_PCM_AVX2 1
#include <immintrin.h>
#endif

namespace quillon::audio::detail {

#if defined(QUILLON_PCM_AVX2)

namespace {

__m256i load16(const std::uint8_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
void store16(std::uint8_t* at, __m256i value) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value); }
// Eight samples sign-extended to int32.
__m256i load_widened(const std::uint8_t* at) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}
__m256i load_acc(const std::int32_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
void store_acc(std::int32_t* at, __m256i value) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value); }

void add_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) store16(out + 2 * i, _mm256_adds_epi16(load16(a + 2 * i), load16(b + 2 * i)));
  add_scalar(a + 2 * i, b + 2 * i, out + 2 * i, count - i);
}

// Four samples read from `at` -> four rounded int32, by the rule itself in
// double precision.
__m128i scale4(const std::uint8_t* at, __m256d factor) {
  const __m128i samples = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
  __m256d p = _mm256_mul_pd(_mm256_cvtepi32_pd(samples), factor);
  p = _mm256_min_pd(_mm256_max_pd(p, _mm256_set1_pd(-32768.0)), _mm256_set1_pd(32767.0));
  const __m256d half = _mm256_or_pd(_mm256_and_pd(p, _mm256_set1_pd(-0.0)), _mm256_set1_pd(0.5));
  return _mm256_cvttpd_epi32(_mm256_add_pd(p, half));
}

void scale16_double(const std::uint8_t* in, __m256d factor, std::uint8_t* out) {
  const __m128i low = _mm_packs_epi32(scale4(in, factor), scale4(in + 8, factor));
  const __m128i high = _mm_packs_epi32(scale4(in + 16, factor), scale4(in + 24, factor));
  store16(out, _mm256_set_m128i(high, low));
}

// The double-precision conversions need the shuffle unit twice per four
// samples, which bounds that loop; single precision converts eight samples
// in place. It is used where it provably gives the same result.

__m256 products8(const std::uint8_t* at, __m256 factor) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(load_widened(at)), factor);
}

// Narrows 16 int32 with signed saturation. The pack works per 128-bit lane;
// the permute puts the quarters back in order.
void store_packed(std::uint8_t* out, __m256i low, __m256i high) {
  store16(out, _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8));
}

// A factor of at most 8 significant bits: a 16-bit sample times it has at
// most 23, so the single-precision product q is the exact one. Adding the
// signed half is exact too where 0.5 <= |q| < 2^23 (larger ones saturate
// anyway); below, the sum stays under 1 and truncates to 0 as it should.
// Factors too small for single precision give 0 either way. Gains such as
// 0.5, 0.75 or 2 are of this kind.
bool exact_in_single(double factor) {
  const auto bits = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(_mm_set_sd(factor))));
  return (bits & ((std::uint64_t{1} << 45) - 1)) == 0;
}

__m256i round_exact8(const std::uint8_t* at, __m256 factor) {
  const __m256 q = products8(at, factor);
  const __m256 half = _mm256_or_ps(_mm256_and_ps(q, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.5f));
  return _mm256_cvttps_epi32(_mm256_add_ps(q, half));
}

// Any other factor: rounding the factor and the product to single precision
// puts q within 2^-23 |P| of the true product P, so within 2^-8 while |P| <=
// 32768.5. Rounded to nearest, q gives the result unless it lies within
// that (plus 2^-16 for the double-precision roundings of the rule) of a
// half, where the rule itself decides: such lanes set `near`. A q past the
// 16-bit range by more than the margin has a P past it too, and the packs
// saturate both alike.
__m256i round_checked8(const std::uint8_t* at, __m256 factor, __m256& near) {
  const __m256 q = products8(at, factor);
  const __m256i rounded = _mm256_cvtps_epi32(q);
  // Exact: q and its nearest integer are within a factor of two.
  const __m256 off = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(q, _mm256_cvtepi32_ps(rounded)));
  constexpr float kSafe = 0.5f - (0x1p-8f + 0x1p-16f);
  near = _mm256_or_ps(near, _mm256_cmp_ps(off, _mm256_set1_ps(kSafe), _CMP_GT_OQ));
  return rounded;
}

// Blocks of 16 samples per stretch between decisions on how to go on.
constexpr std::size_t kStretch = 32;

void mul_avx2(const std::uint8_t* in, double factor, std::uint8_t* out, std::size_t count) {
  const __m256 single = _mm256_set1_ps(static_cast<float>(factor));
  const std::size_t blocks = count / 16;
  if (exact_in_single(factor)) {
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t at = 32 * b;
      store_packed(out + at, round_exact8(in + at, single), round_exact8(in + at + 16, single));
    }
  } else {
    const __m256d wide = _mm256_set1_pd(factor);
    // Decimal gains such as 0.7 put every tenth product next to a half, so
    // most blocks are done twice. Where a stretch had more such blocks than
    // not, the next sixteen go by double precision alone.
    int plain_stretches = 0;
    for (std::size_t first = 0; first < blocks; first += kStretch) {
      const std::size_t end = first + kStretch < blocks ? first + kStretch : blocks;
      if (plain_stretches > 0) {
        for (std::size_t b = first; b < end; ++b) scale16_double(in + 32 * b, wide, out + 32 * b);
        --plain_stretches;
        continue;
      }
      // The blocks to redo are listed rather than branched to: which ones
      // they are is as good as random, and a mispredicted branch costs
      // about as much as the redo.
      std::size_t redo[kStretch];
      std::size_t listed = 0;
      for (std::size_t b = first; b < end; ++b) {
        __m256 near = _mm256_setzero_ps();
        const __m256i low = round_checked8(in + 32 * b, single, near);
        const __m256i high = round_checked8(in + 32 * b + 16, single, near);
        store_packed(out + 32 * b, low, high);
        redo[listed] = b;
        listed += static_cast<std::size_t>(_mm256_testz_ps(near, near) == 0);
      }
      for (std::size_t k = 0; k < listed; ++k) scale16_double(in + 32 * redo[k], wide, out + 32 * redo[k]);
      if (2 * listed > kStretch) plain_stretches = 16;
    }
  }
  mul_scalar(in + 32 * blocks, factor, out + 32 * blocks, count - 16 * blocks);
}

void accumulate_avx2(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    store_acc(acc + i, _mm256_add_epi32(load_acc(acc + i), load_widened(in + 2 * i)));
    store_acc(acc + i + 8, _mm256_add_epi32(load_acc(acc + i + 8), load_widened(in + 2 * i + 16)));
  }
  accumulate_scalar(acc + i, in + 2 * i, count - i);
}

// As in the SSE2 loop: on overflow the sum sticks at the end on a's side.
__m256i saturating_add_epi32(__m256i a, __m256i b) {
  const __m256i sum = _mm256_add_epi32(a, b);
  const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum));
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(0x7fffffff));
  // blendv looks at the top bit of each byte; the sign byte of each lane
  // is the one that counts, so spread the sign over the lane first.
  return _mm256_blendv_epi8(sum, limit, _mm256_srai_epi32(overflow, 31));
}

void accumulate_saturating_avx2(std::int32_t* acc, const std::uint8_t* in, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    store_acc(acc + i, saturating_add_epi32(load_acc(acc + i), load_widened(in + 2 * i)));
    store_acc(acc + i + 8, saturating_add_epi32(load_acc(acc + i + 8), load_widened(in + 2 * i + 16)));
  }
  accumulate_saturating_scalar(acc + i, in + 2 * i, count - i);
}

void narrow_avx2(const std::int32_t* acc, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) store_packed(out + 2 * i, load_acc(acc + i), load_acc(acc + i + 8));
  narrow_scalar(acc + i, out + 2 * i, count - i);
}

constexpr PcmKernels kAvx2Kernels = {
    "avx2", add_avx2, mul_avx2, accumulate_avx2, accumulate_saturating_avx2, narrow_avx2,
};

}  // namespace

const PcmKernels* avx2_kernels() { return &kAvx2Kernels; }

#else

const PcmKernels* avx2_kernels() { return nullptr; }

#endif

}  // namespace quillon::audio::detail
