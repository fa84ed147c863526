/*
 * Tests plan_time_stretch and time_stretch, which shorten or lengthen a fragment of 16-bit
 * little-endian samples by a lag chosen by normalized cross-correlation, joining the pieces with a
 * linear cross-fade. The helpers pack samples into bytes, make the two-step call (plan, then
 * stretch into a buffer sized from the plan) and unpack the result. A plain reference version of
 * the search and splice must agree bit for bit. Further tests check the lag bounds and output
 * length, that a sine keeps its period without clicks, that silence moves by the full change, that
 * the fragment's ends are kept, and which arguments are refused as value errors.
 */
#include "audio/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace quillon::audio {
namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

// Writes each sample as two bytes, low byte first. Casting to uint16_t keeps a negative sample's
// two's-complement bits, so -2 becomes 0xFE, 0xFF.
Bytes pack(const Samples& samples) {
  Bytes bytes(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return bytes;
}

// Inverse of pack; an odd trailing byte is dropped by the integer division.
Samples unpack(const Bytes& bytes) {
  Samples samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The OR is formed in int, and the cast back to int16_t restores the sign: bytes 0xFE, 0xFF
    // give 0xFFFE, which reads as -2.
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

struct Stretched {
  Samples samples;
  StretchPlan plan;
};

// Plans first. A failed plan is recorded as a test failure and yields an empty result; otherwise
// the output buffer is sized from output_size and filled by the stretch.
Stretched stretch(const Samples& input, std::uint32_t rate, std::int64_t change) {
  const Bytes bytes = pack(input);
  auto plan = plan_time_stretch(bytes, rate, change);
  EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().message);
  if (!plan) return {};
  Bytes out(plan->output_size);
  time_stretch(bytes, rate, change, *plan, out);
  return {unpack(out), *plan};
}

// Each sample is amplitude × sin rounded to the nearest integer; the nonzero default phase keeps
// the first sample off a zero crossing.
Samples sine(double hz, std::uint32_t rate, std::size_t count, double amplitude = 12000.0, double phase = 0.3) {
  Samples out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double angle = 2 * std::numbers::pi * hz * double(i) / rate + phase;
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(angle)));
  }
  return out;
}

// The largest absolute difference between neighbouring samples, used as the measure of audible
// steps. The int16 operands promote to int, so the difference cannot overflow.
int max_step(const Samples& samples) {
  int step = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) step = std::max(step, std::abs(samples[i] - samples[i - 1]));
  return step;
}

// Positions of upward zero crossings, interpolated.
std::vector<double> rising_crossings(const Samples& samples) {
  std::vector<double> at;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // Interpolates linearly between the two samples: with -100 then 300, the crossing sits a
      // quarter step past i-1.
      at.push_back(double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]));
    }
  }
  return at;
}

// The search and splice written out plainly: scores from whole sums per
// lag, the same double expression, the same rounding.
Stretched reference(const Samples& x, std::uint32_t rate, std::int64_t change) {
  // lo is 2.5 ms rounded up and w is a 10 ms window; at 44100 Hz that gives lo = 111 and w = 441.
  const std::size_t lo = (rate + 399) / 400, w = rate / 100;
  // The largest lag is the size of the change, capped at 20 ms (rate / 50 samples).
  const std::size_t hi = std::min<std::size_t>(std::size_t(std::llabs(change)), rate / 50);
  // Sum of squares over the w samples starting at `from`, kept exact in int64.
  auto energy = [&](std::size_t from) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < w; ++i) sum += std::int64_t{x[from + i]} * x[from + i];
    return sum;
  };
  // Starting below any possible score means the first lag tried is taken. With `>=`, a later lag
  // with an equal score replaces it, so ties go to the longest lag.
  double best = -2.0;
  std::size_t lag = 0;
  for (std::size_t l = lo; l <= hi; ++l) {
    std::int64_t c = 0;
    for (std::size_t i = 0; i < w; ++i) c += std::int64_t{x[i]} * x[l + i];
    const std::int64_t e0 = energy(0), e1 = energy(l);
    // A silent window on either side scores 1 when both are silent and 0 otherwise, which avoids
    // dividing by zero; this is why silence moves by the whole change.
    const double s = (e0 == 0 || e1 == 0) ? (e0 == e1 ? 1.0 : 0.0)
                                          : double(c) / std::sqrt(double(e0) * double(e1));
    if (s >= best) best = s, lag = l;
  }
  // Blends sample a+i with weight w-i and sample b+i with weight i+1, over w+1. With w = 160, the
  // first step is 160/161 of the first stream and the last is 160/161 of the second. The quotient
  // is rounded half away from zero for both signs.
  auto fade = [&](std::size_t a, std::size_t b, std::size_t i) {
    const std::int64_t num =
        std::int64_t{x[a + i]} * std::int64_t(w - i) + std::int64_t{x[b + i]} * std::int64_t(i + 1);
    const auto den = std::int64_t(w + 1);
    const std::int64_t q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
    return static_cast<std::int16_t>(q);
  };
  Samples out;
  // Shortening writes the faded window, then everything after lag+w, which drops lag samples.
  // Lengthening writes the first lag samples, the fade from lag back to 0, then everything from w
  // on, which adds lag samples.
  if (change < 0) {
    for (std::size_t i = 0; i < w; ++i) out.push_back(fade(0, lag, i));
    out.insert(out.end(), x.begin() + std::ptrdiff_t(lag + w), x.end());
  } else {
    out.assign(x.begin(), x.begin() + std::ptrdiff_t(lag));
    for (std::size_t i = 0; i < w; ++i) out.push_back(fade(lag, 0, i));
    out.insert(out.end(), x.begin() + std::ptrdiff_t(w), x.end());
  }
  // output_size is in bytes, two per sample. The score is clamped into [-1, 1] because the plan's
  // similarity is compared with it exactly.
  return {out, {lag, std::clamp(best, -1.0, 1.0), 2 * out.size()}};
}

TEST(TimeStretch, MatchesThePlainReferenceExactly) {
  std::mt19937 rng(29);
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    // The changes are a full second (capped to 20 ms), 5 ms of shortening, about 3.3 ms of
    // lengthening and exactly 20 ms.
    for (std::int64_t change : {-std::int64_t(rate), -std::int64_t(rate / 200), std::int64_t(rate / 300),
                                std::int64_t(rate / 50)}) {
      // Voiced-like: a harmonic tone at a drifting pitch under noise, full
      // scale now and then so the extremes take part.
      std::uniform_int_distribution<int> noise(-3000, 3000);
      // 60 ms of input at each rate.
      Samples x(rate * 3 / 50);
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / rate;
        const double pi = std::numbers::pi;
        const double v = 9000 * std::sin(2 * pi * (140 + 200 * t) * t) + 5000 * std::sin(2 * pi * 420 * t);
        x[i] = static_cast<std::int16_t>(std::clamp<long>(std::lround(v) + noise(rng), -32768, 32767));
        // Every 97th sample is forced to an int16 extreme, which exercises the largest products in
        // the int64 sums.
        if (i % 97 == 0) x[i] = (i % 2) ? 32767 : -32768;
      }
      const Stretched got = stretch(x, rate, change);
      const Stretched want = reference(x, rate, change);
      SCOPED_TRACE(::testing::Message() << rate << " Hz, change " << change);
      EXPECT_EQ(got.plan.lag, want.plan.lag);
      // The double score is compared exactly, with no tolerance, so it must come from the same
      // arithmetic as the reference.
      EXPECT_EQ(got.plan.similarity, want.plan.similarity);
      EXPECT_EQ(got.samples, want.samples);
    }
  }
}

TEST(TimeStretch, OutputLengthIsTheInputsPlusOrMinusTheLagWithinBounds) {
  struct Case {
    std::uint32_t rate;
    std::int64_t change;
    std::size_t samples;
  };
  // The cases include changes far past the 20 ms cap (5000 and 100000), a change of -40 that
  // equals the 2.5 ms minimum at 16000 Hz, and an 8000 Hz change of -1000 that is capped to 160.
  for (const Case& c : {Case{16000, -40, 200}, Case{16000, 40, 200}, Case{16000, -320, 480}, Case{16000, 5000, 960},
                        Case{48000, -480, 960}, Case{48000, 100000, 2880}, Case{8000, -1000, 300}}) {
    const Samples x = sine(173.0, c.rate, c.samples);
    const Stretched out = stretch(x, c.rate, c.change);
    const std::size_t lo = (c.rate + 399) / 400;
    const std::size_t hi = std::min<std::size_t>(std::size_t(std::llabs(c.change)), c.rate / 50);
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, change " << c.change << ", " << c.samples);
    EXPECT_GE(out.plan.lag, lo);
    EXPECT_LE(out.plan.lag, hi);
    EXPECT_EQ(out.plan.output_size, 2 * out.samples.size());
    // Shortening removes exactly lag samples, and lengthening adds exactly lag.
    EXPECT_EQ(out.samples.size(), c.change < 0 ? c.samples - out.plan.lag : c.samples + out.plan.lag);
  }
}

// A sine keeps its frequency and has no step larger than its own: the lag
// is a whole number of periods (up to the rounding of a non-integer one),
// and the cross-fade joins two nearly equal waveforms.
TEST(TimeStretch, SineKeepsItsFrequencyWithoutClicks) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    for (double hz : {110.0, 180.0, 333.0, 1000.0}) {
      for (std::int64_t change : {-std::int64_t(rate / 50), std::int64_t(rate / 50), -std::int64_t(rate / 100)}) {
        const Samples x = sine(hz, rate, rate * 3 / 50);
        const Stretched out = stretch(x, rate, change);
        SCOPED_TRACE(::testing::Message() << hz << " Hz at " << rate << ", change " << change);
        // Worked: 333 Hz at 16000 Hz has a period of about 48.05 samples. The tolerance of
        // 1/period periods means the lag must lie within one sample of a whole number of periods.
        const double period = rate / hz;
        const double periods = double(out.plan.lag) / period;
        EXPECT_NEAR(periods, std::round(periods), 1.0 / period + 1e-9);
        EXPECT_GE(std::round(periods), 1.0);
        EXPECT_GT(out.plan.similarity, 0.999);
        // One extra unit of step is allowed for the fade's integer rounding.
        EXPECT_LE(max_step(out.samples), max_step(x) + 1);
        const std::vector<double> crossings = rising_crossings(out.samples);
        ASSERT_GE(crossings.size(), 2u);
        for (std::size_t i = 1; i < crossings.size(); ++i) {
          // Neighbouring rising crossings stay within 1.5 samples of the period, so the splice
          // adds no phase jump.
          EXPECT_NEAR(crossings[i] - crossings[i - 1], period, 1.5) << "crossing " << i;
        }
      }
    }
  }
}

TEST(TimeStretch, SilenceStaysSilenceAndMovesByAllItMay) {
  for (std::int64_t change : {-320, 320, -100, 100}) {
    const Samples x(960, 0);
    const Stretched out = stretch(x, 16000, change);
    // All-zero input scores 1 at every lag, and ties go to the largest, so the lag is the whole
    // |change|; all four changes lie within the 320-sample cap at 16000 Hz.
    EXPECT_EQ(out.plan.lag, std::size_t(std::llabs(change)));
    EXPECT_EQ(out.plan.similarity, 1.0);
    EXPECT_EQ(out.samples, Samples(960 + (change < 0 ? -1 : 1) * std::llabs(change), 0));
  }
}

TEST(TimeStretch, KeepsTheEndsOfTheFragment) {
  const Samples x = sine(217.0, 16000, 960);
  for (std::int64_t change : {-320, 320}) {
    const Stretched out = stretch(x, 16000, change);
    // Shortening starts on the fragment's first sample up to the fade's
    // first step; both end on its last samples unchanged.
    const std::size_t tail = 960 - out.plan.lag - 160;
    EXPECT_TRUE(std::equal(x.end() - std::ptrdiff_t(tail), x.end(), out.samples.end() - std::ptrdiff_t(tail)));
    if (change > 0) {
      EXPECT_TRUE(std::equal(x.begin(), x.begin() + std::ptrdiff_t(out.plan.lag), out.samples.begin()));
    } else {
      // The first faded sample is (160·x[0] + x[lag]) / 161, so it differs from x[0] by at most
      // |x[lag] - x[0]| / 161, plus rounding.
      EXPECT_LE(std::abs(out.samples[0] - x[0]), std::abs(x[out.plan.lag] - x[0]) / 161 + 1);
    }
  }
}

TEST(TimeStretch, RefusesBadArgumentsAsValueErrors) {
  // 480 samples is the shortest input that passes at 16000 Hz with a 320-sample change: the lag
  // plus the 160-sample window.
  const Bytes enough = pack(Samples(480, 100));
  struct Case {
    Bytes data;
    std::uint32_t rate;
    std::int64_t change;
    const char* contains;
  };
  // Shortening by 320 needs 320 + 160 = 480 samples and lengthening by 40 needs 40 + 160 = 200, so
  // one sample fewer is too short. 961 bytes is not a whole number of samples, 7999 and 192001 lie
  // just outside the accepted rates, and 39 samples is just under 2.5 ms at 16000 Hz.
  const std::vector<Case> cases = {
      {Bytes(961, 0), 16000, -100, "Not a whole number"},
      {enough, 7999, -100, "sample_rate"},
      {enough, 192001, -100, "sample_rate"},
      {enough, 0, -100, "sample_rate"},
      {enough, 16000, 0, "at least 2.5 ms"},
      {enough, 16000, 39, "at least 2.5 ms"},
      {enough, 16000, -39, "at least 2.5 ms"},
      {pack(Samples(479, 0)), 16000, -320, "too short"},
      {pack(Samples(199, 0)), 16000, 40, "too short"},
      {Bytes{}, 16000, 40, "too short"},
  };
  for (const Case& c : cases) {
    auto plan = plan_time_stretch(c.data, c.rate, c.change);
    ASSERT_FALSE(plan.ok()) << c.contains;
    EXPECT_EQ(plan.error().kind, ErrorKind::Value);
    EXPECT_NE(plan.error().message.find(c.contains), std::string::npos) << plan.error().message;
  }
  // Exactly long enough, and the extremes of `change`.
  EXPECT_TRUE(plan_time_stretch(pack(Samples(200, 0)), 16000, 40).ok());
  // Both extremes are accepted because the change is capped to 20 ms, which is 320 samples here,
  // and the 480 samples cover it.
  EXPECT_TRUE(plan_time_stretch(enough, 16000, INT64_MIN).ok());
  EXPECT_TRUE(plan_time_stretch(enough, 16000, INT64_MAX).ok());
}

}  // namespace
}  // namespace quillon::audio
