// Time-scale modification of speech by waveform-similarity overlap-add: one
// pitch period taken out of a PCM fragment (to shorten the playout delay) or
// played twice (to lengthen it), spliced with a cross-fade where the signal
// matches itself best, so neither a gap nor a click is heard.
//
// Samples are signed 16-bit little-endian, mono. The search scores every lag
// from 2.5 ms up to the allowed change (at most 20 ms) by the normalised
// cross-correlation of the fragment's first 10 ms with the 10 ms that many
// samples later; the best lag is the period spliced. Sums are exact 64-bit
// integers, the score one IEEE double expression, the cross-fade integer
// arithmetic rounded half away from zero: the output is the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/pcm.h"
#include "core/result.h"

namespace quillon::audio {

inline constexpr std::uint32_t kMinStretchRate = 8000;
inline constexpr std::uint32_t kMaxStretchRate = 192000;

struct StretchPlan {
  std::size_t lag = 0;       // samples taken out or put in
  double similarity = 0.0;   // the best lag's score, -1 to 1 (1 for silence against silence)
  std::size_t output_size = 0;  // bytes
};

// The shortest lag searched (2.5 ms, rounded up), the longest (20 ms) and
// the correlation and cross-fade window (10 ms), in samples.
std::size_t stretch_min_lag(std::uint32_t sample_rate);
std::size_t stretch_max_lag(std::uint32_t sample_rate);
std::size_t stretch_window(std::uint32_t sample_rate);

// Checks the arguments and searches the lag. `change` < 0 shortens by one
// period of at most -change samples, > 0 lengthens by one of at most
// `change`; its magnitude must reach the shortest lag, and beyond the
// longest it acts like it. The fragment needs the window plus the longest
// lag allowed.
Result<StretchPlan> plan_time_stretch(Fragment data, std::uint32_t sample_rate, std::int64_t change);

// Writes the spliced fragment; `out` must have the plan's size.
//   shorten: x[0, W) cross-faded into x[lag, lag + W), then x[lag + W, n)
//   lengthen: x[0, lag), x[lag, lag + W) cross-faded into x[0, W), then x[W, n)
// The cross-fade's i-th sample is (a * (W - i) + b * (i + 1)) / (W + 1).
void time_stretch(Fragment data, std::uint32_t sample_rate, std::int64_t change, const StretchPlan& plan, Output out);

}  // namespace quillon::audio
