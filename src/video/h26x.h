// Annex B byte streams, shared by the H.264 and H.265 payload formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

// The start code the depacketizers put in front of every unit.
inline constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

struct StartCode {
  std::size_t position = 0;
  std::size_t length = 0;  // 3 or 4

  bool operator==(const StartCode&) const = default;
};

// The start codes of `data`, scanned from the front: 00 00 00 01 is taken
// before 00 00 01, and scanning goes on behind each code found. Zero bytes
// before a code stay with the unit in front of them.
void find_start_codes(std::span<const std::uint8_t> data, std::vector<StartCode>& codes);

// The units of an Annex B stream without their start codes; the whole input
// when it has no start code; bytes before the first code, and units of
// length 0, left out. EmptyFrame when nothing remains.
MediaResult<std::vector<std::span<const std::uint8_t>>> split_annexb(std::span<const std::uint8_t> data);

// The packets of an Annex B frame: a unit that fits the stream's payload
// size goes in one packet as it is, a larger one is cut by `fragment`
// (called as fragment(packets, stream, unit, max_payload)), which needs room
// for its `fragment_overhead` bytes and one byte of the unit. A unit shorter
// than its `nal_header_size`-byte header is InvalidPayload.
template <class Fragment>
MediaResult<std::vector<OutgoingRtpPacket>> packetize_annexb(RtpStreamState& stream,
                                                             std::span<const std::uint8_t> frame,
                                                             double frame_time_ms, std::size_t nal_header_size,
                                                             std::size_t fragment_overhead, Fragment&& fragment) {
  auto units = split_annexb(frame);
  if (!units) return units.error();
  const std::size_t max_payload = stream.max_payload_size;
  std::vector<OutgoingRtpPacket> packets;
  for (std::span<const std::uint8_t> unit : *units) {
    if (unit.size() <= max_payload) {
      add_packet(packets, stream).payload.assign(unit.begin(), unit.end());
    } else if (unit.size() < nal_header_size) {
      return MediaError::InvalidPayload;
    } else if (max_payload <= fragment_overhead) {
      return MediaError::PayloadTooLarge;
    } else {
      fragment(packets, stream, unit, max_payload);
    }
  }
  finish_frame(packets, stream, frame_time_ms);
  return packets;
}

// The units of an aggregation packet (STAP-A, AP) behind its `header_size`
// header bytes, each behind its 16-bit size, written out behind start codes.
// A unit of size 0, one running past the end or a stray byte at the end is
// InvalidPayload; a full frame buffer ends the writing quietly.
MediaStatus append_aggregated_units(FrameWriter& out, Payload payload, std::size_t header_size);

}  // namespace quillon::video
