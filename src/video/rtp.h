// What every payload format shares: the codec set, the error kinds, the RTP
// numbering of an outgoing stream, the 12-byte RTP header and the packet
// record a packetizer returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillon::video {

enum class VideoCodec : std::uint8_t { AV1 = 0, H264 = 1, H265 = 2, VP8 = 3, VP9 = 4 };

// Upper-cases ASCII letters and matches "AV1", "H264", "H265", "VP8", "VP9".
std::optional<VideoCodec> parse_codec(std::string_view name);

enum class MediaError : std::uint8_t { PayloadTooLarge, EmptyFrame, UnsupportedCodec, InvalidPayload };

// The fixed text of each kind; the only thing that reaches Python.
std::string_view message(MediaError error);

// The error value a media error becomes at the Python boundary: ValueError
// with the kind's message.
Error to_error(MediaError error);

template <class T>
using MediaResult = Result<T, MediaError>;
using MediaStatus = Result<void, MediaError>;

inline constexpr std::size_t kMaxPayloadSize = 1200;
inline constexpr std::size_t kRtpHeaderSize = 12;

// The numbering of one outgoing stream, read and advanced by its packetizer.
struct RtpStreamState {
  std::uint64_t max_payload_size = kMaxPayloadSize;
  double timestamp_fraction = 0.0;
  std::uint32_t ssrc = 0;
  std::uint32_t timestamp = 0;  // of the next frame
  std::uint16_t sequence = 0;   // last one used; the next packet carries +1
  std::uint8_t payload_type = 0;
  std::uint16_t picture_id = 0;  // VP8 only, 0..32767

  std::uint16_t next_sequence() { return ++sequence; }
};

using RtpHeaderBytes = std::array<std::uint8_t, kRtpHeaderSize>;

// The fixed header as the packetizers write it:
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |V=2|0|0|   0   |M|     PT      |       sequence number         |
// |                           timestamp                           |
// |                             SSRC                              |
struct RtpFixedHeader {
  std::uint8_t payload_type = 0;  // 0..127
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;

  bool operator==(const RtpFixedHeader&) const = default;

  // The first 12 bytes; nothing unless they start with exactly version 2,
  // no padding, no extension and no CSRC.
  static std::optional<RtpFixedHeader> parse(std::span<const std::uint8_t> bytes);
  RtpHeaderBytes write() const;
};

// Version 2, no padding, no extension, no CSRC.
RtpHeaderBytes build_rtp_header(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                                std::uint32_t ssrc, bool marker);

struct OutgoingRtpPacket {
  RtpHeaderBytes header{};
  std::vector<std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
};

// Packetizers build a frame with these two: add_packet takes the stream's
// next sequence number for a packet of the frame under way (its payload is
// the caller's to fill); finish_frame marks the last packet, writes every
// header and moves the stream to its next frame. A frame abandoned in
// between keeps its sequence numbers consumed and its timestamp unchanged.
OutgoingRtpPacket& add_packet(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream);
void finish_frame(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream, double frame_time_ms);

// Moves the stream to its next frame: frame_time_ms at 90 kHz, fractions of a
// tick carried, 1e-9 tolerance below each whole tick.
void advance_timestamp(RtpStreamState& stream, double frame_time_ms);

}  // namespace quillon::video
