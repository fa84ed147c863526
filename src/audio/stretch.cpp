/*
 * Implements the waveform-similarity splice. plan_time_stretch checks the fragment, rate and
 * change, scores each lag from the shortest to the allowed one, and keeps the best lag with the
 * output size. time_stretch rebuilds the fragment from that plan and makes no checks of its own.
 * It therefore needs the plan made for the same data, sample_rate and change, and an output of
 * plan.output_size bytes.
 */
#include "audio/stretch.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quillon::audio {

namespace {

inline std::int32_t sample_at(Fragment data, std::size_t index) {
  // Bytes 0xFE, 0xFF give 0xFFFE, which the int16 cast reads as -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8)));
}

inline void put_sample(Output out, std::size_t index, std::int64_t value) {
  const auto narrowed = static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
  const auto bits = static_cast<std::uint16_t>(narrowed);
  out[2 * index] = static_cast<std::uint8_t>(bits);
  out[2 * index + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// num / den rounded half away from zero; den > 0.
inline std::int64_t divide_rounded(std::int64_t num, std::int64_t den) {
  // Rounding the magnitude makes ties move away from zero: 7 / 2 gives 4 and -7 / 2 gives -4.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

void copy_samples(Fragment data, std::size_t from, std::size_t count, Output out, std::size_t to) {
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(2 * from), 2 * count,
              out.begin() + static_cast<std::ptrdiff_t>(2 * to));
}

// x[a, a + w) faded out into x[b, b + w), written from out[to].
void crossfade(Fragment data, std::size_t a, std::size_t b, std::size_t w, Output out, std::size_t to) {
  // The weights w - i and i + 1 always sum to den, so each output is a weighted mean of its two
  // inputs. At w = 80 the first sample weighs a against b 80:1 and the last 1:80.
  const auto den = static_cast<std::int64_t>(w) + 1;
  for (std::size_t i = 0; i < w; ++i) {
    const std::int64_t mixed = std::int64_t{sample_at(data, a + i)} * static_cast<std::int64_t>(w - i) +
                               std::int64_t{sample_at(data, b + i)} * static_cast<std::int64_t>(i + 1);
    put_sample(out, to + i, divide_rounded(mixed, den));
  }
}

std::size_t allowed_lag(std::uint32_t sample_rate, std::int64_t change) {
  const auto bits = static_cast<std::uint64_t>(change);
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63 without overflow. The cap
  // then makes larger changes act like the longest lag.
  const std::uint64_t magnitude = change < 0 ? 0 - bits : bits;
  return static_cast<std::size_t>(std::min<std::uint64_t>(magnitude, stretch_max_lag(sample_rate)));
}

}  // namespace

// At 8000 Hz the shortest lag is 20, the longest 160 and the window 80. At 44100 Hz the shortest
// is 110.25, rounded up to 111.
std::size_t stretch_min_lag(std::uint32_t sample_rate) { return (std::size_t{sample_rate} + 399) / 400; }
std::size_t stretch_max_lag(std::uint32_t sample_rate) { return std::size_t{sample_rate} / 50; }
std::size_t stretch_window(std::uint32_t sample_rate) { return std::size_t{sample_rate} / 100; }

Result<StretchPlan> plan_time_stretch(Fragment data, std::uint32_t sample_rate, std::int64_t change) {
  if (data.size() % 2 != 0) return Error::value(kOddLengthMessage);
  if (sample_rate < kMinStretchRate || sample_rate > kMaxStretchRate) {
    return Error::value("sample_rate must be in range 8000..=192000");
  }
  const std::size_t lo = stretch_min_lag(sample_rate);
  const std::size_t hi = allowed_lag(sample_rate, change);
  if (hi < lo) {
    return Error::value("change must be at least 2.5 ms of samples either way (" + std::to_string(lo) + " at " +
                        std::to_string(sample_rate) + " Hz)");
  }
  const std::size_t w = stretch_window(sample_rate);
  const std::size_t n = data.size() / 2;
  // The last lag scored reads x[hi, hi + w), and the shorten copy needs n >= lag + w.
  if (n < hi + w) {
    return Error::value("PCM fragment too short to time-stretch: " + std::to_string(hi + w) + " samples needed, " +
                        std::to_string(n) + " given");
  }

  std::int64_t template_energy = 0;
  for (std::size_t i = 0; i < w; ++i) template_energy += std::int64_t{sample_at(data, i)} * sample_at(data, i);
  std::int64_t energy = 0;  // of x[lag, lag + w), slid along
  for (std::size_t i = lo; i < lo + w; ++i) energy += std::int64_t{sample_at(data, i)} * sample_at(data, i);

  StretchPlan plan;
  // This starts below any possible score, so the first lag always sets the plan.
  plan.similarity = -2.0;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    if (lag > lo) {
      const std::int64_t leaving = sample_at(data, lag - 1);
      const std::int64_t entering = sample_at(data, lag + w - 1);
      // Sliding by one drops x[lag - 1] and adds x[lag + w - 1], exactly in 64 bits.
      energy += entering * entering - leaving * leaving;
    }
    std::int64_t product = 0;
    // Each product of two 16-bit samples fits in int32 (at most 2^30); the sum needs int64.
    for (std::size_t i = 0; i < w; ++i) product += std::int64_t{sample_at(data, i) * sample_at(data, lag + i)};
    double score;
    if (template_energy == 0 || energy == 0) {
      score = template_energy == energy ? 1.0 : 0.0;
    } else {
      score = static_cast<double>(product) /
              std::sqrt(static_cast<double>(template_energy) * static_cast<double>(energy));
    }
    // Ties go to the longer lag: silence moves by all it may.
    if (score >= plan.similarity) {
      plan.similarity = score;
      plan.lag = lag;
    }
  }
  // Rounding in the division can put a perfect match a little past ±1.
  plan.similarity = std::clamp(plan.similarity, -1.0, 1.0);
  // Two bytes per sample: 2000 bytes with lag 20 give 1960 when shortened or 2040 when lengthened.
  plan.output_size = change < 0 ? data.size() - 2 * plan.lag : data.size() + 2 * plan.lag;
  return plan;
}

void time_stretch(Fragment data, std::uint32_t sample_rate, std::int64_t change, const StretchPlan& plan, Output out) {
  const std::size_t w = stretch_window(sample_rate);
  const std::size_t n = data.size() / 2;
  const std::size_t lag = plan.lag;
  // Shorten writes w cross-faded samples, then copies n - lag - w, for n - lag in all. Lengthen
  // writes lag + w + (n - w) = n + lag. Each fade ends on the sample that the following copy
  // continues from.
  if (change < 0) {
    crossfade(data, 0, lag, w, out, 0);
    copy_samples(data, lag + w, n - lag - w, out, w);
  } else {
    copy_samples(data, 0, lag, out, 0);
    crossfade(data, lag, 0, w, out, lag);
    copy_samples(data, w, n - w, out, lag + w);
  }
}

}  // namespace quillon::audio
