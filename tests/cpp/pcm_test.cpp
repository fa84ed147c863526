/*
 * Checks the 16-bit little-endian PCM operations add, mul and mix, their size checks, and every
 * kernel set from available_kernels against plain per-sample reference loops. Each run_ helper
 * packs samples one byte off alignment, asks the matching _size function for the output length,
 * runs the kernel set under test and unpacks the result. The parameterised tests repeat for each
 * variant, combining fixed edge cases (saturation, halves, NaN and infinities, accumulator
 * overflow) with seeded random draws and a pass over all 65536 sample values. The accumulator
 * steps and narrowing are also tested directly from chosen int32 starting points.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quillon::audio {
namespace {

using Samples = std::vector<std::int16_t>;

// Little-endian bytes of `samples`, placed one byte into the buffer so that
// no wide load starts aligned.
class Packed {
 public:
  // One pad byte plus two per sample: sample i goes low byte at offset 1 + 2i, high byte at 2 +
  // 2i.
  explicit Packed(const Samples& samples) : storage_(1 + 2 * samples.size()) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = static_cast<std::uint16_t>(samples[i]);
      storage_[1 + 2 * i] = static_cast<std::uint8_t>(bits & 0xff);
      storage_[2 + 2 * i] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  Fragment bytes() const { return Fragment(storage_).subspan(1); }

 private:
  std::vector<std::uint8_t> storage_;
};

Samples unpack(const std::vector<std::uint8_t>& bytes) {
  // Pairs are read low byte first; an odd trailing byte is ignored.
  Samples samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

// The per-sample rules, written out plainly.

std::int16_t clamp16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

Samples reference_add(const Samples& left, const Samples& right) {
  Samples out(left.size());
  // Summing in 64 bits first means 32767 + 1 = 32768 clamps to 32767 instead of wrapping; right
  // must be at least as long as left.
  for (std::size_t i = 0; i < left.size(); ++i) out[i] = clamp16(std::int64_t{left[i]} + right[i]);
  return out;
}

Samples reference_mul(const Samples& data, double factor) {
  Samples out(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const double product = static_cast<double>(data[i]) * factor;
    // NaN products, such as 0 × infinity, become 0.
    if (std::isnan(product)) {
      out[i] = 0;
      continue;
    }
    // Clamping before rounding puts infinities and huge products on the 16-bit ends before any
    // integer conversion.
    const double clamped = std::min(std::max(product, -32768.0), 32767.0);
    // Half away from zero: 2.5 + 0.5 = 3.0 truncates to 3 and -2.5 - 0.5 = -3.0 to -3, where
    // rounding to even would give 2 and -2.
    const double shifted = clamped + (std::signbit(clamped) ? -0.5 : 0.5);
    out[i] = clamp16(static_cast<std::int64_t>(std::trunc(shifted)));
  }
  return out;
}

std::int32_t saturate32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Every chunk of `chunks` stands for `repeat` consecutive copies of itself,
// so long lists stay cheap to describe.
struct Chunk {
  Samples samples;
  std::size_t repeat = 1;
};

Samples reference_mix(const std::vector<Chunk>& runs) {
  std::size_t longest = 0;
  for (const Chunk& run : runs) longest = std::max(longest, run.samples.size());
  // One int32 accumulator per position of the longest chunk; shorter chunks add only to their
  // first positions.
  std::vector<std::int32_t> acc(longest, 0);
  for (const Chunk& run : runs) {
    for (std::size_t r = 0; r < run.repeat; ++r) {
      // Each addition saturates at the int32 ends and only the final narrowing clamps to 16 bits,
      // so 30000 + 30000 - 30000 gives 30000, not the 2767 a per-step 16-bit clamp would give.
      for (std::size_t j = 0; j < run.samples.size(); ++j) acc[j] = saturate32(std::int64_t{acc[j]} + run.samples[j]);
    }
  }
  Samples out(longest);
  for (std::size_t j = 0; j < longest; ++j) out[j] = clamp16(acc[j]);
  return out;
}

// The operations as callers use them: size check, then the kernel.

Samples run_add(const Samples& left, const Samples& right, const PcmKernels& kernels) {
  const Packed a(left), b(right);
  auto size = add_size(a.bytes(), b.bytes());
  EXPECT_TRUE(size);
  // The kernel writes into a buffer of exactly the size the check returned.
  std::vector<std::uint8_t> out(*size);
  add(a.bytes(), b.bytes(), out, kernels);
  return unpack(out);
}

Samples run_mul(const Samples& data, double factor, const PcmKernels& kernels) {
  const Packed in(data);
  auto size = mul_size(in.bytes());
  EXPECT_TRUE(size);
  std::vector<std::uint8_t> out(*size);
  mul(in.bytes(), factor, out, kernels);
  return unpack(out);
}

Samples run_mix(const std::vector<Chunk>& runs, const PcmKernels& kernels) {
  std::vector<Packed> packed;
  for (const Chunk& run : runs) packed.emplace_back(run.samples);
  std::vector<Fragment> chunks;
  // Each repeat reuses the same span, so thousands of chunks share one packed buffer; spans are
  // taken only after every Packed is in place.
  for (std::size_t i = 0; i < runs.size(); ++i) chunks.insert(chunks.end(), runs[i].repeat, packed[i].bytes());
  auto size = mix_size(chunks);
  EXPECT_TRUE(size);
  std::vector<std::uint8_t> out(*size);
  mix(chunks, out, kernels);
  return unpack(out);
}

// Repeats a case's samples to 37, so the wide loops and the tail both meet it.
Samples spread(const Samples& pattern) {
  Samples out;
  while (out.size() < 37) out.push_back(pattern[out.size() % pattern.size()]);
  return out;
}

class PcmKernelsTest : public testing::TestWithParam<const PcmKernels*> {
 protected:
  const PcmKernels& kernels() const { return *GetParam(); }
};

// Names each instantiation after its variant, so a failure shows which kernel set broke.
std::string kernel_name(const testing::TestParamInfo<const PcmKernels*>& info) { return info.param->name; }

// Every TEST_P below runs once for each entry of available_kernels.
INSTANTIATE_TEST_SUITE_P(EveryVariant, PcmKernelsTest, testing::ValuesIn(available_kernels().begin(),
                                                                        available_kernels().end()),
                         kernel_name);

TEST(PcmKernels, ThePlainLoopComesFirstAndTheDefaultLast) {
  const auto all = available_kernels();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.front()->name, "scalar");
  EXPECT_EQ(&default_kernels(), all.back());
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_GE(all.size(), 2u) << "SSE2 is part of every x86-64 CPU";
#endif
#if defined(__GNUC__) && defined(__x86_64__)
  // When the CPU reports AVX2, that variant is expected last, as the default.
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(all.back()->name, "avx2");
  }
#endif
}

TEST(PcmChecks, OddLengthIsReportedBeforeDifferentLengths) {
  struct Case {
    std::size_t left, right;
    const char* message;
  };
  // The odd-length check wins even when lengths also differ, as 3 and 4 do; only two even,
  // different lengths give the mismatch message.
  const Case cases[] = {
      {3, 2, kOddLengthMessage},
      {2, 3, kOddLengthMessage},
      {3, 4, kOddLengthMessage},
      {4, 2, kLengthMismatchMessage},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> left(c.left), right(c.right);
    auto size = add_size(left, right);
    ASSERT_FALSE(size) << c.left << "+" << c.right;
    EXPECT_EQ(size.error(), Error::value(c.message));
  }
  // Two empty inputs are valid and need no output.
  auto empty = add_size({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST(PcmChecks, MulRefusesOddLengths) {
  const std::vector<std::uint8_t> odd(5), even(6);
  auto refused = mul_size(odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::value(kOddLengthMessage));
  EXPECT_EQ(*mul_size(even), 6u);
}

TEST(PcmChecks, MixChecksEveryChunkAndSizesToTheLongest) {
  const std::vector<std::uint8_t> two(2), six(6), odd(3), empty;
  const Fragment fine[] = {two, empty, six, two};
  // Empty chunks are allowed and the output is sized to the longest, 6 bytes; an odd chunk
  // anywhere, even last, is refused.
  EXPECT_EQ(*mix_size(fine), 6u);
  EXPECT_EQ(*mix_size({}), 0u);
  const Fragment odd_last[] = {six, two, odd};
  auto refused = mix_size(odd_last);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::value(kOddLengthMessage));
}

TEST_P(PcmKernelsTest, AddSaturatesAtBothEnds) {
  struct Case {
    std::int16_t left, right, sum;
  };
  // Besides saturation, -32768 + 32767 = -1 and 16384 + 16383 = 32767 reach the range without
  // crossing it.
  const Case cases[] = {
      {32767, 1, 32767},      {-32768, -1, -32768},  {20000, -30000, -10000}, {32767, 32767, 32767},
      {-32768, -32768, -32768}, {-32768, 32767, -1}, {0, -1, -1},             {16384, 16383, 32767},
  };
  for (const Case& c : cases) {
    const Samples sum = run_add(spread({c.left}), spread({c.right}), kernels());
    EXPECT_EQ(sum, spread({c.sum})) << c.left << " + " << c.right;
  }
}

TEST_P(PcmKernelsTest, MulRoundsHalfAwayFromZeroAndClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int16_t sample;
    double factor;
    std::int16_t expected;
  };
  // -32768 × -1 = 32768 clamps to 32767; 32767 × 1e-320 is tiny and rounds to 0; -32768 × 0.75 =
  // -24576 is exact.
  const Case cases[] = {
      {1, 0.5, 1},        {-1, 0.5, -1},      {3, 0.5, 2},          {5, 0.5, 3},  // 2.5 -> 3, not 2
      {-5, 0.5, -3},      {1, 1.5, 2},        {-1, 1.5, -2},        {1, 2.5, 3},
      {20000, 2.0, 32767}, {-20000, 2.0, -32768}, {-32768, -1.0, 32767}, {12345, 1.0, 12345},
      {-12345, 1.0, -12345}, {7, -0.0, 0},    {-7, 0.0, 0},         {1, 1e308, 32767},
      {-2, 1e308, -32768}, {32767, 1e-320, 0}, {3, 1.0 / 3.0, 1},   {-32768, 0.75, -24576},
      // Just below a half: adding 0.5 in double precision gives exactly 1.
      {1, 0.49999999999999994, 1}, {-1, 0.49999999999999994, -1},
      {5, nan, 0},        {0, nan, 0},        {5, inf, 32767},      {-5, inf, -32768},
      {0, inf, 0},        {5, -inf, -32768},  {-5, -inf, 32767},    {0, -inf, 0},
  };
  for (const Case& c : cases) {
    const Samples scaled = run_mul(spread({c.sample}), c.factor, kernels());
    EXPECT_EQ(scaled, spread({c.expected})) << c.sample << " * " << c.factor;
  }
}

TEST_P(PcmKernelsTest, MixClampsOnlyOnceAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<Chunk> runs;
    Samples expected;
  };
  const std::vector<Case> cases = {
      {"no chunks", {}, {}},
      {"one chunk is copied", {{{1, -1, 32767, -32768}}}, {1, -1, 32767, -32768}},
      {"an empty chunk adds nothing", {{{1}}, {{}}}, {1}},
      {"clamped after the sum, not per step", {{{30000}}, {{30000}}, {{-30000}}}, {30000}},
      {"and the other way", {{{-30000}}, {{-30000}}, {{30000}}}, {-30000}},
      {"shorter chunks end in silence", {{{1, 2}}, {{10}}}, {11, 2}},
      {"both ends at once", {{{32767, -32768}}, {{1, -1}}}, {32767, -32768}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_mix(c.runs, kernels()), c.expected) << c.what;
}

TEST_P(PcmKernelsTest, MixAccumulatorsSaturateInsteadOfWrapping) {
  // Sums past the int32 range: a wrapped accumulator would come out with
  // the opposite sign, a saturated one stays at its end.
  const Samples top(33, 32767), bottom(33, -32768);
  // 32767 × 65540 = 2147549180 exceeds INT32_MAX (2147483647), and -32768 × 65537 = -2147516416
  // passes INT32_MIN.
  EXPECT_EQ(run_mix({{top, 65540}}, kernels()), top);
  EXPECT_EQ(run_mix({{bottom, 65537}}, kernels()), bottom);
  // Down again from the ceiling: only a saturated accumulator lands back
  // inside the 16-bit range.
  const std::vector<Chunk> back = {{top, 65539}, {bottom, 65536}, {Samples(33, 100), 1}};
  // The climb saturates at INT32_MAX; 65536 steps of -32768 take off exactly 2^31, leaving -1, and
  // +100 gives 99. A wrapping accumulator would hold the true sum 32865 and clamp to 32767.
  const auto landing = static_cast<std::int16_t>(std::int64_t{INT32_MAX} - 65536LL * 32768 + 100);
  EXPECT_EQ(reference_mix(back), Samples(33, landing));
  EXPECT_EQ(run_mix(back, kernels()), Samples(33, landing));
}

// Draws samples that hit the extremes often and everything else sometimes.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}

  Samples samples(std::size_t count) {
    static constexpr std::int16_t kExtremes[] = {-32768, -1, 0, 1, 32767};
    std::uniform_int_distribution<int> pick(0, 9), extreme(0, 4), any(-32768, 32767);
    Samples out(count);
    for (auto& sample : out) {
      // About 4 samples in 10 come from the five extremes; the rest are uniform over the whole
      // range.
      sample = pick(engine_) < 4 ? kExtremes[extreme(engine_)] : static_cast<std::int16_t>(any(engine_));
    }
    return out;
  }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
  // limit must be at least 1; the draw lies in [0, limit).
  std::size_t below(std::size_t limit) { return std::uniform_int_distribution<std::size_t>(0, limit - 1)(engine_); }

 private:
  std::mt19937 engine_;
};

// Lengths sit just below, on and just above multiples of 8 and 16, plus zero and one long run.
constexpr std::size_t kLengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 33, 1000};

TEST_P(PcmKernelsTest, AddMatchesTheReference) {
  Draw draw(1);
  for (std::size_t length : kLengths) {
    for (int round = 0; round < 20; ++round) {
      const Samples left = draw.samples(length), right = draw.samples(length);
      ASSERT_EQ(run_add(left, right, kernels()), reference_add(left, right)) << "length " << length;
    }
  }
}

TEST_P(PcmKernelsTest, MulMatchesTheReference) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> factors = {std::numeric_limits<double>::quiet_NaN(),
                                 inf, -inf, 0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, 1.0, -1.0, 2.0,
                                 0.49999999999999994, 1.0 / 3.0, 32768.0, 65536.0, 1e300, -1e300,
                                 std::numeric_limits<double>::denorm_min()};
  Draw draw(2);
  for (int i = 0; i < 30; ++i) factors.push_back(draw.uniform(-4.0, 4.0));
  // Halves: products landing exactly on .5 for odd samples.
  for (int i = 0; i < 10; ++i) factors.push_back((2.0 * static_cast<double>(draw.below(20)) + 1.0) / 2.0);
  for (std::size_t length : kLengths) {
    const Samples data = draw.samples(length);
    for (double factor : factors) {
      ASSERT_EQ(run_mul(data, factor, kernels()), reference_mul(data, factor))
          << "length " << length << " factor " << factor;
    }
  }
}

// Every sample value, in a shuffled order, for factors of each kind the
// wide loops treat apart: of at most 8 significant bits (exact in single
// precision), decimal ones (every tenth product next to a half), any other,
// and the neighbours of each kind.
TEST_P(PcmKernelsTest, MulMatchesTheReferenceOnEverySample) {
  Samples every(65536);
  // Each of the 65536 values appears once; the seeded shuffle spreads them instead of leaving
  // ascending runs.
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::int16_t>(static_cast<int>(i) - 32768);
  std::shuffle(every.begin(), every.end(), std::mt19937(5));
  const double factors[] = {
      0.5, 0.75, -1.5, 2.0, 255.0 / 256, 0x1p-15, -0x1p-100, 0x1p-140, 0x1p-160, 32640.0, 32768.0,
      257.0 / 256, 0x1p-101, 32767.99, 1.0 + 0x1p-23, 1.0 - 0x1p-24, 0.5 + 0x1p-30, 0.5 - 0x1p-40,
      0.7, 0.3, -0.9, 1.1, 0.1, 1.0 / 3.0, 0.6180339887498949, 1e-5, 1e-30, 12345.678,
      // Rounded to single precision it errs by almost half a step, and for
      // -18671 the product -32657.500068... then comes out as -32657.498:
      // rounded to nearest from there it would be one off.
      0x1.bfc534fffffffp+0,
  };
  for (double factor : factors) {
    // hexfloat prints the failing factor exactly.
    ASSERT_EQ(run_mul(every, factor, kernels()), reference_mul(every, factor)) << std::hexfloat << factor;
  }
}

TEST_P(PcmKernelsTest, MixMatchesTheReference) {
  Draw draw(3);
  for (std::size_t length : kLengths) {
    for (int round = 0; round < 20; ++round) {
      // The first chunk has the full length; the others anything up to it.
      std::vector<Chunk> runs = {{draw.samples(length)}};
      const std::size_t extra = draw.below(6);
      // below(length + 1) allows empty chunks up to full-length ones.
      for (std::size_t i = 0; i < extra; ++i) runs.push_back({draw.samples(draw.below(length + 1))});
      // Swapping puts the full-length chunk at a random place, so the longest need not come first.
      std::swap(runs.front(), runs[draw.below(runs.size())]);
      ASSERT_EQ(run_mix(runs, kernels()), reference_mix(runs)) << "length " << length;
    }
  }
}

// The accumulator steps on their own, from accumulators near the int32 ends
// that no short mix reaches.
TEST_P(PcmKernelsTest, AccumulatorStepsMatchTheReference) {
  Draw draw(4);
  for (std::size_t length : kLengths) {
    const Samples samples = draw.samples(length);
    const Packed in(samples);
    std::vector<std::int32_t> start(length);
    for (auto& value : start) {
      // Starts within 70000 of an end are close enough that a step of up to 32768 can cross it and
      // must saturate.
      const auto offset = static_cast<std::int32_t>(draw.below(70000));
      switch (draw.below(4)) {
        case 0: value = INT32_MAX - offset; break;
        case 1: value = INT32_MIN + offset; break;
        // offset - 35000 lies in -35000 to 34999, around zero, where no step saturates.
        case 2: value = offset - 35000; break;
        default: value = static_cast<std::int32_t>(draw.uniform(INT32_MIN, INT32_MAX)); break;
      }
    }
    std::vector<std::int32_t> saturated = start, expected(length);
    for (std::size_t i = 0; i < length; ++i) expected[i] = saturate32(std::int64_t{start[i]} + samples[i]);
    // The kernel reads samples straight from the misaligned bytes and updates the accumulators in
    // place.
    kernels().accumulate_saturating(saturated.data(), in.bytes().data(), length);
    EXPECT_EQ(saturated, expected) << "length " << length;

    // Plain steps where no overflow can happen.
    std::vector<std::int32_t> plain(length), plain_expected(length);
    for (std::size_t i = 0; i < length; ++i) {
      // Starts within ±2e9 leave room for any sample, since 2e9 + 32768 stays below INT32_MAX, so
      // plain addition cannot overflow.
      plain[i] = static_cast<std::int32_t>(draw.uniform(-2e9, 2e9));
      plain_expected[i] = plain[i] + samples[i];
    }
    kernels().accumulate(plain.data(), in.bytes().data(), length);
    EXPECT_EQ(plain, plain_expected) << "length " << length;

    std::vector<std::uint8_t> narrowed(2 * length);
    // narrow clamps each int32 start to 16 bits and writes two bytes per sample, read back low
    // byte first.
    kernels().narrow(start.data(), narrowed.data(), length);
    Samples narrowed_expected(length);
    for (std::size_t i = 0; i < length; ++i) narrowed_expected[i] = clamp16(start[i]);
    EXPECT_EQ(unpack(narrowed), narrowed_expected) << "length " << length;
  }
}

}  // namespace
}  // namespace quillon::audio
