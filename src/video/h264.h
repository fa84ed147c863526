// H.264 over RTP, packetization mode 1: Single NAL Unit packets and FU-A on
// sending; Single NAL Unit, STAP-A and FU-A on receiving, returned as an
// Annex B stream with a 4-byte start code before every unit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

namespace h264 {

// NAL unit header: F (bit 7), NRI (bits 6-5), type (bits 4-0).
inline constexpr std::uint8_t kTypeMask = 0x1F;
inline constexpr std::uint8_t kNriMask = 0x60;
inline constexpr std::uint8_t kForbiddenAndNri = 0xE0;
inline constexpr std::uint8_t kTypeFiller = 12;
inline constexpr std::uint8_t kTypeStapA = 24;
inline constexpr std::uint8_t kTypeFuA = 28;
// FU header: S (bit 7), E (bit 6), R (bit 5), type of the unit (bits 4-0).
inline constexpr std::uint8_t kFuStart = 0x80;
inline constexpr std::uint8_t kFuEnd = 0x40;

}  // namespace h264

// Single NAL Unit packets for units up to the stream's payload size, FU-A
// fragments for larger ones; every unit of the frame is sent.
MediaResult<std::vector<OutgoingRtpPacket>> packetize_h264(RtpStreamState& stream,
                                                           std::span<const std::uint8_t> frame,
                                                           double frame_time_ms);

// The push step of H264Depacketizer (see video/assembler.h).
class H264Format {
 public:
  struct Packet {};
  MediaResult<Packet> inspect(Payload payload) const;
  bool ends_frame(const Packet&, bool marker) const { return marker; }
  MediaStatus append(FrameWriter& out, const Packet&, Payload payload, bool marker);
  void reset() {}
};

using H264Depacketizer = Depacketizer<H264Format>;

// The stretches of `frame` (each a start code, its unit and the zeros behind
// it, as they were) that remain once filler-data units are taken out. False,
// with `kept` untouched, when the frame should be passed on as it is:
// nothing removed, or nothing left.
bool h264_stretches_without_filler(std::span<const std::uint8_t> frame,
                                   std::vector<std::span<const std::uint8_t>>& kept);

// The same, written out as one byte string into `out`.
bool strip_h264_filler_nalus(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);

}  // namespace quillon::video
