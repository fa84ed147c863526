// Opening an output and folding each desktop update into the BGRA frame.
#include "capture/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace quillon::capture {

namespace {

// The number of nanoseconds in m × 2^-shift seconds, rounded to nearest with
// ties to even, computed exactly: m < 2^53 and 1e9 < 2^30, so the product
// m × 1e9 fits in 83 bits, held here as high and low 64-bit halves. For an
// interval of at most one second, shift is between 52 and 85.
std::int64_t nanos_of_scaled(std::uint64_t m, int shift) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const std::uint64_t low_part = (m & 0xFFFF'FFFFu) * kBillion;  // < 2^62
  const std::uint64_t high_part = (m >> 32) * kBillion;          // < 2^51
  const std::uint64_t lo = low_part + (high_part << 32);
  const std::uint64_t hi = (high_part >> 32) + (lo < low_part ? 1 : 0);
  auto bit_at = [&](int i) -> std::uint64_t { return i < 64 ? (lo >> i) & 1 : (hi >> (i - 64)) & 1; };
  std::uint64_t q = 0;
  for (int i = 127; i >= shift; --i) q = (q << 1) | bit_at(i);
  const bool half = bit_at(shift - 1) != 0;
  bool beyond_half = false;
  for (int i = 0; i < shift - 1; ++i) beyond_half = beyond_half || bit_at(i) != 0;
  if (half && (beyond_half || (q & 1) != 0)) ++q;
  return static_cast<std::int64_t>(q);
}

std::int32_t saturated_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// right − left as a pixel count, or nothing when it is below 1 or beyond
// 32 bits.
std::optional<std::uint32_t> extent(std::int64_t low, std::int64_t high) {
  if (high <= low) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

// Copies `count` pixels and sets the fourth byte of each: whole words, which
// the compiler vectorises.
void copy_opaque(std::uint8_t* out, const std::uint8_t* in, std::uint64_t count) {
  if constexpr (std::endian::native != std::endian::little) {
    std::memcpy(out, in, count * 4);
    for (std::uint64_t i = 0; i < count; ++i) out[i * 4 + 3] = 0xff;
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, in + i * 4, 4);
    word |= 0xff000000u;
    std::memcpy(out + i * 4, &word, 4);
  }
}

class SystemClock final : public CaptureClock {
 public:
  Nanos now() override { return platform::monotonic_now(); }
  void sleep_for(Nanos duration) override { platform::sleep_for(duration); }
};

}  // namespace

CaptureClock& system_clock() {
  static SystemClock clock;
  return clock;
}

Nanos frame_interval_for(std::uint32_t fps) {
  const double seconds = 1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction × 2^exponent
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  return Nanos(nanos_of_scaled(mantissa, 53 - exponent));
}

DesktopCapture::DesktopCapture(std::unique_ptr<DuplicationBackend> backend, CaptureClock& clock) noexcept
    : backend_(std::move(backend)), clock_(&clock) {}

Result<DesktopCapture> DesktopCapture::open(std::unique_ptr<DuplicationBackend> backend, std::uint32_t fps,
                                            CaptureClock& clock) {
  const OutputGeometry geometry = backend->geometry();
  const std::optional<std::uint32_t> width = extent(geometry.left, geometry.right);
  const std::optional<std::uint32_t> height = extent(geometry.top, geometry.bottom);
  if (!width || !height) return Error::runtime("Selected desktop output has no captureable dimensions");
  DesktopCapture capture(std::move(backend), clock);
  capture.width_ = *width;
  capture.height_ = *height;
  capture.origin_x_ = saturated_i32(geometry.left);
  capture.origin_y_ = saturated_i32(geometry.top);
  capture.frame_interval_ = frame_interval_for(fps);
  return capture;
}

Result<DesktopCapture> DesktopCapture::open(std::uint32_t output_index, std::uint32_t fps) {
  auto backend = open_platform_backend(output_index);
  if (!backend) return Error::runtime(std::move(backend).error());
  return open(std::move(*backend), fps);
}

Result<bool> DesktopCapture::capture_update(std::uint32_t timeout_ms) {
  ++counters_.capture_attempts;
  const Nanos t0 = clock_->now();
  FrameInfo info{};
  auto acquired = backend_->acquire(timeout_ms, info);
  if (!acquired || *acquired != AcquireOutcome::Frame) {
    capture_call_.add(to_ms(clock_->now() - t0));
    if (!acquired) return Error::runtime(std::move(acquired).error());
    if (*acquired == AcquireOutcome::AccessLost) return Error::runtime("Desktop duplication access was lost");
    ++counters_.capture_timeouts;
    return false;
  }
  Result<bool> result = fold_acquired(info);
  // A failed release outweighs whatever this call was going to report.
  if (BackendStatus released = backend_->release_frame(); !released) {
    result = Error::runtime(std::move(released).error());
  }
  capture_call_.add(to_ms(clock_->now() - t0));
  return result;
}

Result<bool> DesktopCapture::fold_acquired(const FrameInfo& info) {
  if (info.has_image) {
    if (Status copied = copy_image(); !copied) return copied.error();
    // Settled at once, even if the pointer shape fails below: the new image
    // holds no drawing to take back (restoring the old background would
    // paint a piece of the old image into it), and a converted NV12 frame
    // of the old image is stale.
    pointer_.saved.reset();
    ++frame_generation_;
  }
  auto pointer_changed = take_pointer(info);
  if (!pointer_changed) return pointer_changed.error();

  if (info.has_image) {
    ++counters_.frames_copied;
    if (*pointer_changed) ++counters_.pointer_updates;
  } else if (*pointer_changed) {
    ++counters_.pointer_updates;
    restore_background(bgra_image(), pointer_);
  } else {
    return false;
  }
  if (bgra_frame_.empty()) return false;
  draw_pointer(bgra_image(), pointer_);
  if (!info.has_image) ++frame_generation_;
  ++counters_.frames_captured;
  return true;
}

Status DesktopCapture::copy_image() {
  auto mapped = backend_->map_image();
  if (!mapped) return Error::runtime(std::move(mapped).error());
  struct Unmap {
    DuplicationBackend& backend;
    ~Unmap() { backend.unmap_image(); }
  } unmap{*backend_};

  const std::uint64_t stride = std::uint64_t{width_} * 4;
  if (stride > std::numeric_limits<std::uint64_t>::max() / height_) {
    return Error::runtime("Desktop frame size overflowed");
  }
  const std::uint64_t size = stride * height_;
  // Checked before the frame is resized, so that a failed first copy does
  // not leave a blank frame that later calls would deliver as an image.
  if (mapped->data == nullptr) return Error::runtime("Mapped desktop frame had a null data pointer");
  if (mapped->row_pitch < stride) {
    return Error::runtime("Mapped desktop frame row pitch is smaller than the frame stride");
  }
  bgra_frame_.resize(size);
  auto copy_rows = [&](std::uint8_t* out, const std::uint8_t* in, std::uint64_t bytes) {
    if (mapped->opaque_fourth_byte) {
      copy_opaque(out, in, bytes / 4);
    } else {
      std::memcpy(out, in, bytes);
    }
  };
  if (mapped->row_pitch == stride) {
    copy_rows(bgra_frame_.data(), mapped->data, size);
  } else {
    for (std::uint64_t y = 0; y < height_; ++y) {
      copy_rows(bgra_frame_.data() + y * stride, mapped->data + y * mapped->row_pitch, stride);
    }
  }
  return {};
}

Result<bool> DesktopCapture::take_pointer(const FrameInfo& info) {
  if (info.last_mouse_update_time != 0) {
    pointer_.visible = info.pointer_visible;
    pointer_.x = saturated_i32(std::int64_t{info.pointer_x} - origin_x_);
    pointer_.y = saturated_i32(std::int64_t{info.pointer_y} - origin_y_);
  }
  if (info.pointer_shape_buffer_size == 0) return info.last_mouse_update_time != 0;

  pointer_.shape.resize(info.pointer_shape_buffer_size);
  PointerShapeInfo shape{};
  auto required = backend_->pointer_shape(pointer_.shape, shape);
  if (!required) return Error::runtime(std::move(required).error());
  if (*required < pointer_.shape.size()) pointer_.shape.resize(*required);
  pointer_.shape_type = shape.type;
  pointer_.shape_width = shape.width;
  pointer_.shape_height = shape.height;
  pointer_.shape_pitch = shape.pitch;
  pointer_.hot_x = shape.hot_x;
  pointer_.hot_y = shape.hot_y;
  return true;
}

}  // namespace quillon::capture
