// The desktop capture engine: one output of the desktop, copied into a
// tightly packed BGRA frame with the pointer drawn in, produced at a fixed
// rate in BGRA or NV12, with the counters behind the capture statistics.
// It runs over any DuplicationBackend and has no thread of its own; the
// owner serialises every call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/backend.h"
#include "capture/clock.h"
#include "capture/pointer.h"
#include "core/result.h"

namespace quillon::capture {

enum class PixelFormat { Bgra, Nv12 };

std::string_view format_name(PixelFormat format);

// The statistics snapshot, in the order of its keys.
struct CaptureStats {
  std::uint64_t frames_read = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_copied = 0;
  std::uint64_t frames_reused = 0;
  std::uint64_t pointer_updates = 0;
  std::uint64_t capture_attempts = 0;
  std::uint64_t capture_timeouts = 0;
  double capture_call_mean_ms = 0.0;
  double capture_call_max_ms = 0.0;
  std::uint64_t nv12_conversions = 0;
  double nv12_conversion_mean_ms = 0.0;
  double nv12_conversion_max_ms = 0.0;
  std::uint64_t frame_intervals = 0;
  double frame_interval_mean_ms = 0.0;
  double frame_interval_stdev_ms = 0.0;

  bool operator==(const CaptureStats&) const = default;
};

using StatValue = std::variant<std::uint64_t, double>;
inline constexpr std::array<const char*, 15> kCaptureStatNames = {
    "framesReadTotal",      "framesCapturedTotal",  "framesCopiedTotal",   "framesReusedTotal",
    "pointerUpdatesTotal",  "captureAttemptsTotal", "captureTimeoutsTotal", "captureCallMeanMs",
    "captureCallMaxMs",     "nv12ConversionCount",  "nv12ConversionMeanMs", "nv12ConversionMaxMs",
    "frameIntervalsCount",  "frameIntervalMeanMs",  "frameIntervalStdevMs"};
std::array<StatValue, 15> stat_values(const CaptureStats& stats);

// 1 / max(fps, 1) seconds as a double, rounded to the nearest nanosecond
// with ties to even.
Nanos frame_interval_for(std::uint32_t fps);

class DesktopCapture {
 public:
  // Opens over `backend`; fails with "Selected desktop output has no
  // captureable dimensions" for an empty output.
  static Result<DesktopCapture> open(std::unique_ptr<DuplicationBackend> backend, std::uint32_t fps,
                                     CaptureClock& clock = system_clock());
  // The same over this platform's backend for output `output_index`.
  static Result<DesktopCapture> open(std::uint32_t output_index, std::uint32_t fps);

  // Waits up to timeout_ms for a desktop update and folds it into the BGRA
  // frame. True when the frame exists and changed during this call.
  Result<bool> capture_update(std::uint32_t timeout_ms);

  // Paces to the frame rate, captures, and leaves the frame to deliver in
  // the buffer of the selected format (nothing once closed).
  Status next_frame();

  // "bgra" or "nv12" in any ASCII case; refusals are ValueErrors.
  Status set_format(std::string_view name);

  CaptureStats stats_snapshot() const;

  // The frame to deliver: the buffer of the selected format, empty once
  // closed.
  std::span<const std::uint8_t> frame() const;
  // The same, with the NV12 buffer first made current when the format was
  // switched after the last frame was produced.
  Result<std::span<const std::uint8_t>> current_frame();

  // The closed flag may be set from any thread, without the owner's
  // serialisation: a close must not wait for a frame being written.
  using CloseFlag = std::shared_ptr<std::atomic<bool>>;
  const CloseFlag& close_flag() const { return closed_; }
  void close() { closed_->store(true); }
  bool closed() const { return closed_->load(); }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::int32_t origin_x() const { return origin_x_; }
  std::int32_t origin_y() const { return origin_y_; }
  Nanos frame_interval() const { return frame_interval_; }
  PixelFormat pixel_format() const { return pixel_format_; }
  // Bytes of one frame in the selected format.
  std::uint64_t frame_size() const;

  const std::vector<std::uint8_t>& bgra_frame() const { return bgra_frame_; }
  const std::vector<std::uint8_t>& nv12_frame() const { return nv12_frame_; }
  const PointerState& pointer() const { return pointer_; }
  CaptureClock& clock() const { return *clock_; }

 private:
  struct Counters {
    std::uint64_t frames_read = 0;
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_copied = 0;
    std::uint64_t frames_reused = 0;
    std::uint64_t pointer_updates = 0;
    std::uint64_t capture_attempts = 0;
    std::uint64_t capture_timeouts = 0;
    std::uint64_t nv12_conversions = 0;
  };
  struct Timer {
    double total_ms = 0.0;
    double max_ms = 0.0;
    void add(double ms) {
      total_ms += ms;
      if (ms > max_ms) max_ms = ms;
    }
  };

  DesktopCapture(std::unique_ptr<DuplicationBackend> backend, CaptureClock& clock) noexcept;

  // Folds one acquired frame into bgra_frame; the caller releases it.
  Result<bool> fold_acquired(const FrameInfo& info);
  // Copies the mapped desktop image into bgra_frame.
  Status copy_image();
  // Takes the pointer's position and, when one came, its new shape.
  // Returns whether the pointer changed.
  Result<bool> take_pointer(const FrameInfo& info);
  Status convert_to_nv12();
  FrameView frame_view() { return {bgra_frame_, width_, height_}; }

  std::unique_ptr<DuplicationBackend> backend_;
  CaptureClock* clock_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_y_ = 0;
  std::vector<std::uint8_t> bgra_frame_;
  std::vector<std::uint8_t> nv12_frame_;
  PixelFormat pixel_format_ = PixelFormat::Bgra;
  CloseFlag closed_ = std::make_shared<std::atomic<bool>>(false);
  Nanos frame_interval_{0};
  std::optional<Nanos> next_deadline_;
  PointerState pointer_;
  std::deque<Nanos> interval_window_;
  std::uint64_t frame_generation_ = 0;
  std::uint64_t converted_generation_ = 0;
  Counters counters_;
  Timer capture_call_;
  Timer nv12_conversion_;
};

}  // namespace quillon::capture
