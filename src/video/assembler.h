// Frame assembly shared by every depacketizer: payloads of one stream come
// in sequence order and leave as whole frames. The assembler owns the
// bookkeeping (frame boundary by timestamp, loss by sequence number, the
// dropped state, the end of a frame); a payload format only parses.
//
// A payload format plugs in as a class `Format` run by Depacketizer<Format>:
//
//   struct Packet;  // what the steps below need to know of one payload
//   // Checks made before any state changes; an error leaves all as it was.
//   MediaResult<Packet> inspect(Payload payload) const;
//   // Whether the packet ends its frame: the marker, or more (VP9's E bit).
//   bool ends_frame(const Packet& packet, bool marker) const;
//   // Parses the payload of an accepted packet into `out`. Calls
//   // out.missing_start() and stops when the packet continues something
//   // whose beginning was lost; stops when an append returns false (the
//   // frame grew past the cap and was dropped). An error keeps what was
//   // appended before it; a packet that ends the frame and fails leaves the
//   // frame unfinished.
//   MediaStatus append(FrameWriter& out, const Packet& packet, Payload payload, bool marker);
//   // Forgets the format's own state (AV1's pending fragment); called
//   // whenever the assembler starts afresh or ends a frame.
//   void reset();
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "video/rtp.h"

namespace quillon::video {

using Payload = std::span<const std::uint8_t>;
// A finished frame, valid until the next push on the same depacketizer.
using FrameView = std::span<const std::uint8_t>;

// A frame larger than this is dropped like a frame with a missing packet.
inline constexpr std::size_t kMaxFrameSize = std::size_t{64} << 20;

// What a depacketizer keeps of a buffer once done with its contents: the
// buffer of frames of ordinary size is reused, while one outsized frame
// gives its memory back instead of pinning it for the life of the stream.
inline constexpr std::size_t kKeptBufferCapacity = std::size_t{4} << 20;

// Empties `buffer`, giving its memory back above kKeptBufferCapacity.
void empty_buffer(std::vector<std::uint8_t>& buffer);

class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t max_frame_size = kMaxFrameSize) : max_frame_size_(max_frame_size) {}

  // Records an accepted packet: a new timestamp begins a new frame (true is
  // returned), otherwise a sequence number that does not follow the last one
  // drops the frame.
  bool accept(std::uint16_t sequence, std::uint32_t timestamp);

  // Appends all parts or none; past the size cap the frame is dropped, its
  // memory given back, and false returned. Nothing is appended while the
  // frame is dropped.
  bool append(std::initializer_list<std::span<const std::uint8_t>> parts);
  // The frame's start or a packet of it is missing: nothing of it is kept.
  void drop();
  // Ends the frame under way: the assembled bytes, or nothing when the frame
  // was dropped or is empty. The next packet begins a new frame.
  std::optional<FrameView> finish();
  // The frame finish() returned is no longer looked at: its buffer may go
  // now rather than at the next packet.
  void release_finished();

  bool lost() const { return lost_; }
  bool has_timestamp() const { return has_timestamp_; }
  bool has_sequence() const { return has_sequence_; }
  std::size_t size() const { return frame_.size(); }
  std::size_t capacity() const { return frame_.capacity(); }
  std::size_t max_frame_size() const { return max_frame_size_; }

 private:
  void reset();

  std::vector<std::uint8_t> frame_;
  std::size_t max_frame_size_;
  std::uint32_t timestamp_ = 0;
  std::uint16_t last_sequence_ = 0;
  bool has_timestamp_ = false;
  bool has_sequence_ = false;
  bool lost_ = false;
  bool finished_ = false;  // frame_ still holds the frame last returned
};

// What a format's append step may do to the frame under way.
class FrameWriter {
 public:
  explicit FrameWriter(FrameAssembler& assembler) : assembler_(assembler) {}

  bool empty() const { return assembler_.size() == 0; }
  // Bytes that may still be appended before the frame is dropped.
  std::size_t room() const { return assembler_.max_frame_size() - assembler_.size(); }
  [[nodiscard]] bool append(std::initializer_list<std::span<const std::uint8_t>> parts) {
    return assembler_.append(parts);
  }
  void missing_start() { assembler_.drop(); }
  bool dropped() const { return assembler_.lost(); }

 private:
  FrameAssembler& assembler_;
};

template <class Format>
class Depacketizer {
 public:
  explicit Depacketizer(std::size_t max_frame_size = kMaxFrameSize) : assembler_(max_frame_size) {}

  // A finished frame, nothing, or the error of a malformed payload.
  MediaResult<std::optional<FrameView>> push(Payload payload, bool marker, std::uint16_t sequence,
                                             std::uint32_t timestamp) {
    auto packet = format_.inspect(payload);
    if (!packet) return packet.error();
    const bool ends = format_.ends_frame(*packet, marker);
    if (assembler_.accept(sequence, timestamp)) format_.reset();
    if (!assembler_.lost()) {
      FrameWriter out(assembler_);
      MediaStatus appended = format_.append(out, *packet, payload, marker);
      // A packet that dropped the frame ends as one met in the dropped state.
      if (!appended && !assembler_.lost()) return appended.error();
    }
    if (!ends) return std::optional<FrameView>();
    format_.reset();
    return assembler_.finish();
  }

  // The caller has copied the frame push() returned (see release_finished).
  void frame_taken() { assembler_.release_finished(); }

  const FrameAssembler& assembler() const { return assembler_; }
  const Format& format() const { return format_; }

 private:
  FrameAssembler assembler_;
  Format format_;
};

}  // namespace quillon::video
