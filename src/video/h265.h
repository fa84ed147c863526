// H.265 over RTP (RFC 7798) without decoding-order numbers: Single NAL Unit
// packets and fragmentation units on sending; Single NAL Unit packets,
// aggregation packets and fragmentation units on receiving, returned as an
// Annex B stream with a 4-byte start code before every unit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

namespace h265 {

// NAL unit header, two bytes: |F|   Type    |  LayerId  | TID |
inline constexpr std::size_t kNalHeaderSize = 2;
inline constexpr std::uint8_t kForbiddenAndLayerHigh = 0x81;  // byte 0 bits other than the type
inline constexpr std::uint8_t kTypeAp = 48;
inline constexpr std::uint8_t kTypeFu = 49;
inline constexpr std::uint8_t kLastUnitType = 47;
// FU header: |S|E|  FuType   |
inline constexpr std::uint8_t kFuStart = 0x80;
inline constexpr std::uint8_t kFuEnd = 0x40;
inline constexpr std::uint8_t kFuTypeMask = 0x3F;

inline constexpr std::uint8_t nal_type(std::uint8_t header_byte0) { return (header_byte0 >> 1) & 0x3F; }

// The three bytes in front of every fragment of a unit: the payload header
// (type 49, the unit's F, LayerId and TID kept) and the FU header.
struct FuHeader {
  std::uint8_t payload_header[2] = {0, 0};
  std::uint8_t unit_type = 0;
  bool start = false;
  bool end = false;

  // The header of a fragment of the unit whose NAL header is nal0 nal1.
  static FuHeader for_unit(std::uint8_t nal0, std::uint8_t nal1, bool start, bool end);
  // Nothing unless `payload` holds the three bytes and a unit type of 0..47.
  static MediaResult<FuHeader> parse(std::span<const std::uint8_t> payload);
  void write_to(std::span<std::uint8_t, 3> out) const;
  // The fragmented unit's own two-byte header.
  std::array<std::uint8_t, 2> unit_header() const;

  bool operator==(const FuHeader&) const = default;
};

}  // namespace h265

// Single NAL Unit packets for units up to the stream's payload size,
// fragmentation units for larger ones; every unit of the frame is sent.
MediaResult<std::vector<OutgoingRtpPacket>> packetize_h265(RtpStreamState& stream,
                                                           std::span<const std::uint8_t> frame,
                                                           double frame_time_ms);

// The push step of H265Depacketizer (see video/assembler.h).
class H265Format {
 public:
  struct Packet {};
  MediaResult<Packet> inspect(Payload payload) const;
  bool ends_frame(const Packet&, bool marker) const { return marker; }
  MediaStatus append(FrameWriter& out, const Packet&, Payload payload, bool marker);
  void reset() {}
};

using H265Depacketizer = Depacketizer<H265Format>;

}  // namespace quillon::video
