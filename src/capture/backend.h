// The duplication backend: the small platform surface under the capture
// engine. One output is opened; each acquisition brings at most one desktop
// image and the pointer's state. Counters, timers, copies, pointer drawing,
// pacing and conversion live above this line and are written once.
//
// Backends: Windows desktop duplication (DXGI), X11 (xcb: MIT-SHM, XDamage,
// XFixes, RandR), and a scripted fake for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace quillon::capture {

// A failure of the platform, already worded as "<operation> failed: <text>"
// (or one of the engine's fixed texts); the engine passes it on unchanged.
using BackendError = std::string;

template <class T>
using BackendResult = Result<T, BackendError>;
using BackendStatus = Result<void, BackendError>;

// Size of the opened output and its place on the desktop.
struct OutputGeometry {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

// Pointer shape kinds, with the values the Windows interface gives them.
enum PointerShapeType : std::uint32_t {
  kShapeMonochrome = 1,
  kShapeColor = 2,
  kShapeMaskedColor = 4,
};

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for monochrome shapes: AND mask plus XOR mask rows
  std::uint32_t pitch = 0;   // bytes per row of the shape buffer
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// What one successful acquisition reports.
struct FrameInfo {
  bool has_image = false;                   // a desktop image may be mapped
  std::int64_t last_mouse_update_time = 0;  // 0: pointer position not updated
  bool pointer_visible = false;
  std::int32_t pointer_x = 0;  // desktop coordinates
  std::int32_t pointer_y = 0;
  std::uint32_t pointer_shape_buffer_size = 0;  // 0: no new shape
};

enum class AcquireOutcome {
  Frame,       // FrameInfo is filled; release_frame() must follow
  Timeout,     // nothing changed within the timeout; no release
  AccessLost,  // the duplication is gone for good; no release
};

// A mapped desktop image: `row_pitch` bytes between the starts of rows.
struct MappedImage {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  // The fourth byte of each pixel is undefined: the copy makes it opaque,
  // which costs nothing beside the copy itself.
  bool opaque_fourth_byte = false;
};

class DuplicationBackend {
 public:
  virtual ~DuplicationBackend() = default;

  virtual OutputGeometry geometry() const = 0;

  // Waits up to timeout_ms for an update.
  virtual BackendResult<AcquireOutcome> acquire(std::uint32_t timeout_ms, FrameInfo& info) = 0;

  // Only after an acquisition with has_image. The mapping stays valid until
  // unmap_image(), which is called once for every successful map_image().
  virtual BackendResult<MappedImage> map_image() = 0;
  virtual void unmap_image() = 0;

  // Fetches the new pointer shape into `buffer`; returns the size it needs
  // (which may be smaller than the buffer) and fills `info`.
  virtual BackendResult<std::uint32_t> pointer_shape(std::span<std::uint8_t> buffer,
                                                     PointerShapeInfo& info) = 0;

  // Ends an acquisition that returned AcquireOutcome::Frame.
  virtual BackendStatus release_frame() = 0;
};

// The backend of this platform for output number `output_index`.
BackendResult<std::unique_ptr<DuplicationBackend>> open_platform_backend(std::uint32_t output_index);

}  // namespace quillon::capture
