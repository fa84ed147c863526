/*
 * System V shared segments held by a movable owner, and a poll-based wait for a readable
 * descriptor with a deadline. create makes and attaches a segment, its id goes to the other
 * process, and remove_when_detached marks it for removal; the destructor detaches it and removes
 * it if that never happened.
 */
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "platform/shm.h"

namespace quillon::platform {

SharedSegment::SharedSegment(SharedSegment&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      removed_(std::exchange(other.removed_, false)) {}

SharedSegment& SharedSegment::operator=(SharedSegment&& other) noexcept {
  if (this != &other) {
    // Moving the old state into a temporary lets its destructor detach and remove it before this
    // object takes the other's.
    SharedSegment old(std::move(*this));
    id_ = std::exchange(other.id_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    removed_ = std::exchange(other.removed_, false);
  }
  return *this;
}

SharedSegment::~SharedSegment() {
  if (data_ != nullptr) shmdt(data_);
  if (id_ >= 0 && !removed_) shmctl(id_, IPC_RMID, nullptr);
}

Result<SharedSegment, SysError> SharedSegment::create(std::size_t size) {
  SharedSegment segment;
  segment.id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment.id_ < 0) return last_system_error();
  void* data = shmat(segment.id_, nullptr, 0);
  if (data == reinterpret_cast<void*>(-1)) return last_system_error();  // the destructor removes it
  segment.data_ = static_cast<std::uint8_t*>(data);
  segment.size_ = size;
  return segment;
}

Result<void, SysError> SharedSegment::remove_when_detached() {
  if (removed_) return {};
  if (shmctl(id_, IPC_RMID, nullptr) != 0) return last_system_error();
  removed_ = true;
  return {};
}

Result<bool, SysError> wait_readable(int fd, std::uint32_t timeout_ms) {
  const Nanos deadline = monotonic_now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const Nanos left = deadline - monotonic_now();
    // Rounds up to whole milliseconds so the poll never ends before the deadline: 1.2 ms left
    // becomes 2.
    const auto left_ms = left.count() <= 0 ? 0 : (left.count() + 999'999) / 1'000'000;
    const int ready = poll(&entry, 1, static_cast<int>(left_ms));
    if (ready > 0) return true;  // POLLHUP and POLLERR count: the next read reports them
    if (ready == 0) {
      // A zero from poll ends the wait only once the monotonic deadline has passed; otherwise it
      // polls again with what is left.
      if (monotonic_now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return last_system_error();
  }
}

}  // namespace quillon::platform
