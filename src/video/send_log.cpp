/*
 * Implements the log as a fixed ring with a start index and a count, changed only under the mutex.
 * record overwrites the oldest when full and counts it dropped; take copies out oldest first, then
 * empties the ring.
 */
#include "video/send_log.h"

#include <algorithm>

namespace quillon::video {

// At least one slot, so the modulo arithmetic below never divides by zero.
SendLog::SendLog(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void SendLog::record(std::span<const SentPacket> packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t size = ring_.size();
  for (const SentPacket& packet : packets) {
    if (count_ == size) {
      first_ = (first_ + 1) % size;
      --count_;
      ++dropped_;
    }
    ring_[(first_ + count_) % size] = packet;
    ++count_;
  }
}

void SendLog::take(std::vector<SentPacket>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied before anything is forgotten: should the copy fail to allocate,
  // the records stay for the next reader.
  const std::size_t size = ring_.size();
  // Live records may wrap: with 8 slots, first 6 and count 5, head is 2, so slots 6-7 are copied,
  // then 0-2.
  const std::size_t head = std::min(count_, size - first_);
  out.reserve(count_);
  out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(first_),
             ring_.begin() + static_cast<std::ptrdiff_t>(first_ + head));
  out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count_ - head));
  first_ = 0;
  count_ = 0;
}

void SendLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_ = 0;
  count_ = 0;
}

std::uint64_t SendLog::dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace quillon::video
