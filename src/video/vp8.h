// VP8 over RTP (RFC 7741): the payload descriptor, the packetizer and the
// depacketizer push step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

// The payload descriptor. Reserved bits are dropped on parsing and written
// as 0; the X byte is kept when it flags nothing, so canonical descriptors
// round-trip byte for byte.
struct Vp8Descriptor {
  bool extended = false;       // X, implied by any of the optional fields
  bool non_reference = false;  // N
  bool start = false;          // S: start of a partition
  std::uint8_t partition_index = 0;  // PID, 3 bits
  std::optional<std::uint16_t> picture_id;  // I: 7 or 15 bits
  bool long_picture_id = false;             // M
  std::optional<std::uint8_t> tl0_pic_index;  // L
  std::optional<std::uint8_t> temporal_id;    // T: TID, 2 bits
  bool layer_sync = false;                    // Y, written with T or K
  std::optional<std::uint8_t> key_index;      // K: KEYIDX, 5 bits

  // Fails with InvalidPayload when the descriptor does not fit `payload`; a
  // payload holding only the descriptor is valid.
  static MediaResult<Vp8Descriptor> parse(std::span<const std::uint8_t> payload);
  std::size_t size() const;
  // `out` holds at least size() bytes.
  void write_to(std::span<std::uint8_t> out) const;

  bool operator==(const Vp8Descriptor&) const = default;
};

// The 4-byte descriptor every sent packet carries: X, I and a 15-bit picture
// id; S on the frame's first packet.
Vp8Descriptor sent_vp8_descriptor(bool start, std::uint16_t picture_id);

// Equal chunks of max_payload_size - 4 bytes, each behind the descriptor;
// then the stream's timestamp and picture id move to the next frame.
MediaResult<std::vector<OutgoingRtpPacket>> packetize_vp8(RtpStreamState& stream,
                                                          std::span<const std::uint8_t> frame,
                                                          double frame_time_ms);

// The push step of VP8Depacketizer (see video/assembler.h): the whole
// descriptor is checked before the packet is accepted; the data behind it is
// appended when S is set or the frame has begun.
class Vp8Format {
 public:
  struct Packet {
    std::size_t descriptor_size = 0;
    bool start = false;
  };
  MediaResult<Packet> inspect(Payload payload) const;
  bool ends_frame(const Packet&, bool marker) const { return marker; }
  MediaStatus append(FrameWriter& out, const Packet& packet, Payload payload, bool marker);
  void reset() {}
};

using Vp8Depacketizer = Depacketizer<Vp8Format>;

}  // namespace quillon::video
