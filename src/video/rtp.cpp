/*
 * Implements the shared RTP pieces: codec lookup, error texts, the 12-byte fixed header, and
 * per-frame numbering. A packetizer calls add_packet once per packet and fills each payload
 * itself. It then calls finish_frame once, which writes every header and moves the timestamp
 * through advance_timestamp. The stream's sequence, timestamp and carried tick fraction are the
 * state these calls share.
 */
#include "video/rtp.h"

#include <cmath>
#include <string>

#include "core/bytes.h"

namespace quillon::video {

namespace {

struct CodecName {
  std::string_view name;
  VideoCodec codec;
};

constexpr CodecName kCodecNames[] = {
    {"AV1", VideoCodec::AV1}, {"H264", VideoCodec::H264}, {"H265", VideoCodec::H265},
    {"VP8", VideoCodec::VP8}, {"VP9", VideoCodec::VP9},
};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Version 2; padding, extension and CSRC count all zero.
constexpr std::uint8_t kVersion2 = 0x80;
constexpr std::uint8_t kMarker = 0x80;
constexpr std::uint8_t kPayloadTypeMask = 0x7F;

}  // namespace

// Only the input is upper-cased, since every table name already is; lengths must match first, so
// "vp9" finds VP9 while "vp09" finds nothing.
std::optional<VideoCodec> parse_codec(std::string_view name) {
  for (const CodecName& entry : kCodecNames) {
    if (entry.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_upper(name[i]) == entry.name[i];
    if (same) return entry.codec;
  }
  return std::nullopt;
}

std::string_view message(MediaError error) {
  switch (error) {
    case MediaError::PayloadTooLarge:
      return "Payload is larger than the configured MTU";
    case MediaError::EmptyFrame:
      return "Media frame is empty";
    case MediaError::UnsupportedCodec:
      return "Unsupported codec";
    case MediaError::InvalidPayload:
      return "Invalid media payload";
  }
  return "Invalid media payload";
}

Error to_error(MediaError error) { return Error::value(std::string(message(error))); }

std::optional<RtpFixedHeader> RtpFixedHeader::parse(std::span<const std::uint8_t> bytes) {
  // Byte 0 must equal 0x80 exactly, so any padding, extension or CSRC bit, or another version,
  // rejects the bytes; anything past the first 12 is ignored.
  if (bytes.size() < kRtpHeaderSize || bytes[0] != kVersion2) {
    return std::nullopt;
  }
  RtpFixedHeader header;
  header.marker = (bytes[1] & kMarker) != 0;
  header.payload_type = bytes[1] & kPayloadTypeMask;
  header.sequence = read_be16(&bytes[2]);
  header.timestamp = read_be32(&bytes[4]);
  header.ssrc = read_be32(&bytes[8]);
  return header;
}

RtpHeaderBytes RtpFixedHeader::write() const {
  RtpHeaderBytes bytes{};
  bytes[0] = kVersion2;
  // Only the low 7 bits of the payload type are kept, so 200 is written as 72 and cannot spill
  // into the marker bit.
  bytes[1] = static_cast<std::uint8_t>((marker ? kMarker : 0) | (payload_type & kPayloadTypeMask));
  write_be16(&bytes[2], sequence);
  write_be32(&bytes[4], timestamp);
  write_be32(&bytes[8], ssrc);
  return bytes;
}

RtpHeaderBytes build_rtp_header(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                                std::uint32_t ssrc, bool marker) {
  return RtpFixedHeader{payload_type, sequence, timestamp, ssrc, marker}.write();
}

OutgoingRtpPacket& add_packet(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream) {
  OutgoingRtpPacket& packet = packets.emplace_back();
  // Pre-increments the stream's sequence, so a stream at 65535 gives this packet 0; all packets of
  // one frame share the stream's current timestamp.
  packet.sequence = stream.next_sequence();
  packet.timestamp = stream.timestamp;
  packet.ssrc = stream.ssrc;
  packet.payload_type = stream.payload_type;
  return packet;
}

void finish_frame(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream, double frame_time_ms) {
  // Headers wait until here because only now is the last packet known; it alone gets the marker.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    OutgoingRtpPacket& packet = packets[i];
    packet.marker = i + 1 == packets.size();
    packet.header = build_rtp_header(packet.payload_type, packet.sequence, packet.timestamp, packet.ssrc,
                                     packet.marker);
  }
  advance_timestamp(stream, frame_time_ms);
}

void advance_timestamp(RtpStreamState& stream, double frame_time_ms) {
  constexpr double kTicksPerMs = 90.0;
  constexpr double kTickTolerance = 1e-9;
  constexpr double kMaxTicks = 4294967295.0;
  // Zero, negative, NaN or infinite durations add no ticks; any carried fraction still counts.
  const double duration = (std::isfinite(frame_time_ms) && frame_time_ms > 0.0) ? frame_time_ms : 0.0;
  const double ticks = duration * kTicksPerMs + stream.timestamp_fraction;
  // The tolerance lets 2999.9999999999995 ticks floor to 3000, leaving a tiny negative carry.
  // Carrying: 0.01 ms is 0.9 tick, adding 0 and carrying 0.9; the next 0.01 ms reaches 1.8, adding
  // 1 and carrying 0.8.
  const double whole = std::floor(ticks + kTickTolerance);
  stream.timestamp_fraction = ticks - whole;
  // A carry that came out non-finite (a duration near the double limit) would
  // poison every later frame.
  if (!std::isfinite(stream.timestamp_fraction)) stream.timestamp_fraction = 0.0;
  // The clamp keeps the cast defined for huge durations; the unsigned add then wraps modulo 2^32.
  const double clamped = whole < 0.0 ? 0.0 : (whole > kMaxTicks ? kMaxTicks : whole);
  stream.timestamp += static_cast<std::uint32_t>(clamped);
}

}  // namespace quillon::video
