// Paced frame production, the pixel formats and the statistics snapshot.
#if QUILLON_HAVE_LIBYUV
#include <libyuv/convert_from_argb.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "capture/engine.h"

namespace quillon::capture {

namespace {

// Drives one capture per delivered frame: next_frame sleeps to the next deadline, asks
// capture_update for new desktop pixels, waits for a first image when none exists yet, converts to
// NV12 when that format is selected, and stamps the time into a one-second window. convert_to_nv12
// and current_frame share the generation counters, so a frame is converted only when it changed or
// the buffer does not hold a full frame. set_format only switches which buffer frame() exposes.
// stats_snapshot turns the counters, timers and window into means, maxima and a standard
// deviation.
constexpr std::uint32_t kFirstImageTimeoutMs = 1000;
constexpr std::uint32_t kFirstImageRetryMs = 100;
// Every working server gives its first image at once; one that has none
// after this long will not give one.
constexpr std::chrono::seconds kFirstImageLimit{10};
// Timestamps older than this are dropped before each new one is added, so at 30 frames per second
// the window holds about 31 stamps and 30 intervals.
constexpr std::int64_t kIntervalWindowMs = 1000;

// Luma of width × height bytes followed by interleaved chroma at half width and half height: 1920
// × 1080 gives 2,073,600 + 1,036,800 = 3,110,400 bytes.
std::uint64_t nv12_size(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 3 / 2;
}

}  // namespace

std::string_view format_name(PixelFormat format) { return format == PixelFormat::Nv12 ? "nv12" : "bgra"; }

// Same order as kCaptureStatNames, so element i is the value for key i; the counters stay uint64
// and the means stay double inside the variant.
std::array<StatValue, 15> stat_values(const CaptureStats& s) {
  return {s.frames_read,           s.frames_captured,      s.frames_copied,
          s.frames_reused,         s.pointer_updates,      s.capture_attempts,
          s.capture_timeouts,      s.capture_call_mean_ms, s.capture_call_max_ms,
          s.nv12_conversions,      s.nv12_conversion_mean_ms, s.nv12_conversion_max_ms,
          s.frame_intervals,       s.frame_interval_mean_ms, s.frame_interval_stdev_ms};
}

std::uint64_t DesktopCapture::frame_size() const {
  return pixel_format_ == PixelFormat::Nv12 ? nv12_size(width_, height_) : std::uint64_t{width_} * height_ * 4;
}

// Returns a view of a member buffer and does no conversion, so after a switch to NV12 it shows the
// NV12 buffer as the last conversion left it.
std::span<const std::uint8_t> DesktopCapture::frame() const {
  if (closed()) return {};
  return pixel_format_ == PixelFormat::Nv12 ? nv12_frame_ : bgra_frame_;
}

Result<std::span<const std::uint8_t>> DesktopCapture::current_frame() {
  // Skipped while no BGRA image exists or once closed; convert_to_nv12 returns at once when this
  // generation is already converted, so repeated calls cost nothing.
  if (pixel_format_ == PixelFormat::Nv12 && !bgra_frame_.empty() && !closed()) {
    if (Status converted = convert_to_nv12(); !converted) return converted.error();
  }
  return frame();
}

Status DesktopCapture::next_frame() {
  if (closed()) return {};

  // A late caller restarts the schedule from now rather than catching up.
  Nanos base = clock_->now();
  // Example at 30 fps (33,333,333 ns): called 10 ms before the deadline, it sleeps 10 ms and the
  // next deadline is exactly one interval after the old one, so early calls keep a steady cadence;
  // a call after the deadline takes now as its base.
  if (next_deadline_ && base < *next_deadline_) {
    clock_->sleep_for(*next_deadline_ - base);
    base = *next_deadline_;
  }
  next_deadline_ = base + frame_interval_;

  const Nanos waiting_since = clock_->now();
  // With an image already held the call only polls with a zero timeout and reuses the frame when
  // nothing changed; with none yet it waits up to a second.
  auto updated = capture_update(bgra_frame_.empty() ? kFirstImageTimeoutMs : 0);
  if (!updated) return updated.error();
  // No image yet: retry in 100 ms slices until one arrives, the source is closed, or ten seconds
  // have passed since waiting_since.
  while (!*updated && bgra_frame_.empty() && !closed()) {
    if (clock_->now() - waiting_since >= kFirstImageLimit) {
      return Error::runtime("Desktop capture received no image within " +
                            std::to_string(kFirstImageLimit.count()) + " seconds");
    }
    updated = capture_update(kFirstImageRetryMs);
    if (!updated) return updated.error();
  }
  // Reached only when closed before any image arrived; the call succeeds with nothing to deliver.
  if (bgra_frame_.empty()) return {};

  if (pixel_format_ == PixelFormat::Nv12) {
    if (Status converted = convert_to_nv12(); !converted) return converted;
  }
  // A poll with no desktop change still delivers the held frame, counted both as read and as
  // reused.
  if (!*updated) ++counters_.frames_reused;
  ++counters_.frames_read;

  const Nanos now = clock_->now();
  // Evicts stamps more than 1000 whole milliseconds older than now; the cast truncates, so a stamp
  // 1000.9 ms old stays.
  while (!interval_window_.empty() &&
         std::chrono::duration_cast<std::chrono::milliseconds>(now - interval_window_.front()).count() >
             kIntervalWindowMs) {
    interval_window_.pop_front();
  }
  interval_window_.push_back(now);
  return {};
}

// An unchanged frame is converted once, whatever the number of deliveries.
Status DesktopCapture::convert_to_nv12() {
  const std::uint64_t size = nv12_size(width_, height_);
  // The size check forces a conversion on the first call, where both generations start equal but
  // nv12_frame_ is still empty, and whenever the buffer does not hold a full frame.
  if (converted_generation_ == frame_generation_ && nv12_frame_.size() == size) return {};

  const Nanos t0 = clock_->now();
  // libyuv takes int strides and sizes, and the BGRA stride is width × 4, so a width above INT_MAX
  // / 4 is refused before any cast.
  if (std::uint64_t{width_} * 4 > INT_MAX || height_ > INT_MAX) {
    return Error::runtime("BGRA to NV12 conversion failed: frame too large for the converter");
  }
  const int width = static_cast<int>(width_);
  const int height = static_cast<int>(height_);
  nv12_frame_.resize(size);
  std::uint8_t* luma = nv12_frame_.data();
  // The chroma plane starts right after the luma plane and uses the same stride, since each U, V
  // pair covers two pixels of a row.
  std::uint8_t* chroma = luma + std::uint64_t{width_} * height_;
#if QUILLON_HAVE_LIBYUV
  // libyuv's ARGB is B, G, R, A in memory: the BGRA frame as it is.
  const int failed = libyuv::ARGBToNV12(bgra_frame_.data(), width * 4, luma, width, chroma, width, width, height);
#else
  (void)width, (void)height, (void)luma, (void)chroma;
  const int failed = -1;  // set_format refuses NV12 in such a build
#endif
  if (failed != 0) {
    return Error::runtime("BGRA to NV12 conversion failed: ARGBToNV12 returned " + std::to_string(failed));
  }
  // Recorded only after success, so a failed conversion is tried again on the next call; the timer
  // covers the resize as well as the conversion.
  converted_generation_ = frame_generation_;
  ++counters_.nv12_conversions;
  nv12_conversion_.add(to_ms(clock_->now() - t0));
  return {};
}

Status DesktopCapture::set_format(std::string_view name) {
  std::string lowered(name);
  // Only ASCII letters are folded; any other byte stays, so a name with a trailing space is
  // refused.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "bgra") {
    pixel_format_ = PixelFormat::Bgra;
    return {};
  }
  if (lowered == "nv12") {
#if !QUILLON_HAVE_LIBYUV
    return Error::runtime("NV12 desktop capture is not available: this build has no libyuv");
#endif
    // NV12 shares one chroma sample across each 2 × 2 block, so odd widths or heights are refused;
    // a switch to BGRA is never refused.
    if (width_ % 2 != 0 || height_ % 2 != 0) {
      return Error::value("NV12 desktop capture requires even output dimensions");
    }
    pixel_format_ = PixelFormat::Nv12;
    return {};
  }
  return Error::value("pixel_format must be 'bgra' or 'nv12'");
}

CaptureStats DesktopCapture::stats_snapshot() const {
  CaptureStats s;
  s.frames_read = counters_.frames_read;
  s.frames_captured = counters_.frames_captured;
  s.frames_copied = counters_.frames_copied;
  s.frames_reused = counters_.frames_reused;
  s.pointer_updates = counters_.pointer_updates;
  s.capture_attempts = counters_.capture_attempts;
  s.capture_timeouts = counters_.capture_timeouts;
  // Dividing by at least one gives a mean of 0.0 before any attempt instead of a NaN.
  s.capture_call_mean_ms = capture_call_.total_ms / static_cast<double>(std::max<std::uint64_t>(s.capture_attempts, 1));
  s.capture_call_max_ms = capture_call_.max_ms;
  s.nv12_conversions = counters_.nv12_conversions;
  s.nv12_conversion_mean_ms =
      nv12_conversion_.total_ms / static_cast<double>(std::max<std::uint64_t>(s.nv12_conversions, 1));
  s.nv12_conversion_max_ms = nv12_conversion_.max_ms;

  // Two passes over the window rather than a list of intervals: the cache
  // is refreshed after every frame and should not allocate.
  const std::size_t entries = interval_window_.size();
  if (entries >= 2) {
    auto interval = [&](std::size_t i) {
      // Negative differences, from a clock that went backwards, count as zero-length intervals.
      return to_ms(std::max(interval_window_[i] - interval_window_[i - 1], Nanos(0)));
    };
    const double count = static_cast<double>(entries - 1);
    double sum = 0.0;
    // Population deviation over entries − 1 intervals: stamps at 0, 33 and 67 ms give intervals 33
    // and 34, mean 33.5 and stdev 0.5. Fewer than two stamps leave all three fields at zero.
    for (std::size_t i = 1; i < entries; ++i) sum += interval(i);
    const double mean = sum / count;
    double squares = 0.0;
    for (std::size_t i = 1; i < entries; ++i) squares += (interval(i) - mean) * (interval(i) - mean);
    s.frame_intervals = entries - 1;
    s.frame_interval_mean_ms = mean;
    s.frame_interval_stdev_ms = std::sqrt(std::max(squares / count, 0.0));
  }
  return s;
}

}  // namespace quillon::capture
