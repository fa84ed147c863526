#include "video/assembler.h"

namespace quillon::video {

void empty_buffer(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() > kKeptBufferCapacity) {
    std::vector<std::uint8_t>().swap(buffer);
  } else {
    buffer.clear();
  }
}

bool FrameAssembler::accept(std::uint16_t sequence, std::uint32_t timestamp) {
  release_finished();
  bool begins = false;
  if (!has_timestamp_ || timestamp != timestamp_) {
    // Whatever an earlier timestamp left unfinished goes without a word.
    has_timestamp_ = true;
    timestamp_ = timestamp;
    lost_ = false;
    empty_buffer(frame_);
    begins = true;
  } else if (has_sequence_ && sequence != static_cast<std::uint16_t>(last_sequence_ + 1)) {
    // Reordered and duplicated packets count as gaps too.
    drop();
  }
  has_sequence_ = true;
  last_sequence_ = sequence;
  return begins;
}

bool FrameAssembler::append(std::initializer_list<std::span<const std::uint8_t>> parts) {
  if (lost_) return false;
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  if (total > max_frame_size_ - frame_.size()) {
    drop();
    // A stream that once sent an oversized frame keeps no such buffer.
    std::vector<std::uint8_t>().swap(frame_);
    return false;
  }
  // insert grows the buffer geometrically and copies each byte once.
  for (auto part : parts) frame_.insert(frame_.end(), part.begin(), part.end());
  return true;
}

void FrameAssembler::drop() {
  lost_ = true;
  empty_buffer(frame_);
}

std::optional<FrameView> FrameAssembler::finish() {
  const bool whole = !lost_ && !frame_.empty();
  reset();
  if (!whole) {
    empty_buffer(frame_);
    return std::nullopt;
  }
  finished_ = true;
  return FrameView(frame_);
}

void FrameAssembler::release_finished() {
  if (!finished_) return;
  empty_buffer(frame_);
  finished_ = false;
}

void FrameAssembler::reset() {
  has_timestamp_ = false;
  has_sequence_ = false;
  lost_ = false;
}

}  // namespace quillon::video
