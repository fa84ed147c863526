// A scripted duplication backend and a manual clock for the capture tests.
// Each acquisition plays the next step of the script; an empty script times
// out. The test keeps a handle on the script after the engine has taken the
// backend.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/backend.h"
#include "capture/clock.h"

namespace quillon::capture::testing {

// Time moves only when told to, or when the code under test sleeps.
class FakeClock final : public CaptureClock {
 public:
  Nanos now() override { return Nanos(now_ns_.load()); }
  void sleep_for(Nanos duration) override {
    slept_ns_ += duration.count();
    advance(duration);
  }
  void advance(Nanos duration) { now_ns_ += duration.count(); }
  Nanos slept() const { return Nanos(slept_ns_.load()); }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
  std::atomic<std::int64_t> slept_ns_{0};
};

struct FakeShape {
  PointerShapeInfo info;
  std::vector<std::uint8_t> bytes;
};

struct FakeStep {
  enum class Kind { Frame, Timeout, AccessLost, Failure, Throw } kind = Kind::Frame;
  std::string error;  // Failure: the acquisition's error
  Nanos elapsed{0};   // how long the acquisition takes on the fake clock

  FrameInfo info;
  // With info.has_image: the mapped rows (row_pitch bytes apart), or a
  // mapping failure, or a null mapping.
  std::vector<std::uint8_t> image;
  std::uint32_t row_pitch = 0;
  bool opaque_fourth_byte = false;  // the mapping leaves the fourth byte to the copy
  std::string map_error;
  bool null_mapping = false;

  std::optional<FakeShape> shape;  // what the shape fetch hands out
  std::string shape_error;
  std::string release_error;
};

struct FakeScript {
  std::mutex mutex;
  std::deque<FakeStep> steps;
  FakeClock* clock = nullptr;
  // What the engine asked for.
  std::vector<std::uint32_t> timeouts;
  int maps = 0;
  int unmaps = 0;
  int releases = 0;
  int shape_fetches = 0;
  std::size_t last_shape_buffer = 0;

  void push(FakeStep step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(std::move(step));
  }
};

class FakeBackend final : public DuplicationBackend {
 public:
  FakeBackend(OutputGeometry geometry, std::shared_ptr<FakeScript> script)
      : geometry_(geometry), script_(std::move(script)) {}

  OutputGeometry geometry() const override { return geometry_; }

  BackendResult<AcquireOutcome> acquire(std::uint32_t timeout_ms, FrameInfo& info) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->timeouts.push_back(timeout_ms);
    if (script_->steps.empty()) {
      if (script_->clock != nullptr) script_->clock->advance(std::chrono::milliseconds(timeout_ms));
      return AcquireOutcome::Timeout;
    }
    current_ = std::move(script_->steps.front());
    script_->steps.pop_front();
    if (script_->clock != nullptr) script_->clock->advance(current_.elapsed);
    switch (current_.kind) {
      case FakeStep::Kind::Timeout: return AcquireOutcome::Timeout;
      case FakeStep::Kind::AccessLost: return AcquireOutcome::AccessLost;
      case FakeStep::Kind::Failure: return BackendError(current_.error);
      case FakeStep::Kind::Throw: throw std::runtime_error("fake backend failure");
      case FakeStep::Kind::Frame: break;
    }
    info = current_.info;
    return AcquireOutcome::Frame;
  }

  BackendResult<MappedImage> map_image() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (!current_.map_error.empty()) return BackendError(current_.map_error);
    ++script_->maps;
    if (current_.null_mapping) return MappedImage{nullptr, current_.row_pitch, current_.opaque_fourth_byte};
    return MappedImage{current_.image.data(), current_.row_pitch, current_.opaque_fourth_byte};
  }

  void unmap_image() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->unmaps;
  }

  BackendResult<std::uint32_t> pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->shape_fetches;
    script_->last_shape_buffer = buffer.size();
    if (!current_.shape_error.empty()) return BackendError(current_.shape_error);
    const FakeShape& shape = current_.shape.value();
    std::copy_n(shape.bytes.begin(), std::min(shape.bytes.size(), buffer.size()), buffer.begin());
    info = shape.info;
    return static_cast<std::uint32_t>(shape.bytes.size());
  }

  BackendStatus release_frame() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->releases;
    if (!current_.release_error.empty()) return BackendError(current_.release_error);
    return {};
  }

 private:
  OutputGeometry geometry_;
  std::shared_ptr<FakeScript> script_;
  FakeStep current_;
};

// A packed BGRA image of width × height pixels, all `pixel`, in rows of
// `pitch` bytes (padding bytes 0xEE).
inline std::vector<std::uint8_t> solid_image(std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                                             std::array<std::uint8_t, 4> pixel) {
  std::vector<std::uint8_t> image(std::size_t{pitch} * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) std::copy(pixel.begin(), pixel.end(), &image[y * pitch + x * 4]);
  }
  return image;
}

// A step that brings a new image (and no pointer news).
inline FakeStep image_step(std::vector<std::uint8_t> image, std::uint32_t pitch) {
  FakeStep step;
  step.info.has_image = true;
  step.image = std::move(image);
  step.row_pitch = pitch;
  return step;
}

// A step that only moves the pointer (desktop coordinates).
inline FakeStep pointer_step(std::int32_t x, std::int32_t y, bool visible = true) {
  FakeStep step;
  step.info.last_mouse_update_time = 1;
  step.info.pointer_visible = visible;
  step.info.pointer_x = x;
  step.info.pointer_y = y;
  return step;
}

// Adds a new shape to a step.
inline FakeStep with_shape(FakeStep step, PointerShapeInfo info, std::vector<std::uint8_t> bytes,
                           std::uint32_t buffer_size = 0) {
  step.info.pointer_shape_buffer_size =
      buffer_size != 0 ? buffer_size : static_cast<std::uint32_t>(bytes.size());
  step.shape = FakeShape{info, std::move(bytes)};
  return step;
}

inline FakeStep kind_step(FakeStep::Kind kind, std::string error = {}) {
  FakeStep step;
  step.kind = kind;
  step.error = std::move(error);
  return step;
}

}  // namespace quillon::capture::testing
