// Memory shared with another process on this machine by its id: a System V
// segment, which the X server's MIT-SHM extension attaches to write desktop
// images into without a copy through the socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "platform/error.h"

namespace quillon::platform {

class SharedSegment {
 public:
  SharedSegment() = default;
  SharedSegment(SharedSegment&& other) noexcept;
  SharedSegment& operator=(SharedSegment&& other) noexcept;
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  ~SharedSegment();  // detaches

  // A new segment of `size` bytes, readable and writable by this user only,
  // attached here.
  static Result<SharedSegment, SysError> create(std::size_t size);

  // Once the other side has attached it: the segment goes away when the last
  // process detaches, also when this one dies without cleaning up.
  Result<void, SysError> remove_when_detached();

  std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool removed_ = false;
};

// Waits until the descriptor `fd` can be read without blocking (data or end
// of stream), or `timeout_ms` passes. True when readable; interrupted waits
// resume with the time that is left.
Result<bool, SysError> wait_readable(int fd, std::uint32_t timeout_ms);

}  // namespace quillon::platform
