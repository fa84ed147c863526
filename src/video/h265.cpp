/*
 * Sends an Annex B frame through packetize_annexb, with add_fragments cutting units over the
 * payload size into fragmentation units. On receipt it writes single units, aggregation packets
 * and fragments behind kStartCode. FuHeader is the three-byte prefix of each fragment: for_unit
 * and write_to build it when sending, and parse and unit_header undo it when receiving.
 */
#include "video/h265.h"

#include <algorithm>

#include "video/h26x.h"

namespace quillon::video {

using namespace h265;

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kFuOverhead = 3;  // payload header and FU header

void add_fragments(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream, Bytes unit,
                   std::size_t max_payload) {
  // Each fragment carries up to max_payload minus 3 bytes of the unit after its two-byte header.
  // The header itself is not sent and is rebuilt from the FU header.
  const std::size_t chunk = max_payload - kFuOverhead;
  Bytes rest = unit.subspan(kNalHeaderSize);
  for (std::size_t offset = 0; offset < rest.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, rest.size() - offset);
    const FuHeader header = FuHeader::for_unit(unit[0], unit[1], offset == 0, offset + length == rest.size());
    std::vector<std::uint8_t>& payload = add_packet(packets, stream).payload;
    payload.resize(kFuOverhead + length);
    header.write_to(std::span<std::uint8_t, kFuOverhead>(payload.data(), kFuOverhead));
    std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(offset), length, payload.begin() + kFuOverhead);
  }
}

MediaStatus append_fu(FrameWriter& out, Payload payload) {
  auto header = FuHeader::parse(payload);
  if (!header) return header.error();
  if (header->start) {
    const auto unit_header = header->unit_header();
    (void)out.append({kStartCode, unit_header, payload.subspan(kFuOverhead)});
  } else if (out.empty()) {
    out.missing_start();
  } else {
    (void)out.append({payload.subspan(kFuOverhead)});
  }
  return {};
}

}  // namespace

namespace h265 {

FuHeader FuHeader::for_unit(std::uint8_t nal0, std::uint8_t nal1, bool start, bool end) {
  FuHeader header;
  // The F bit and the high LayerId bit are kept and the type is replaced by 49. For example, nal0
  // 0x26 has type 19, so it gives payload header byte 0x62 and, on a start fragment, FU header
  // 0x93.
  header.payload_header[0] = static_cast<std::uint8_t>((nal0 & kForbiddenAndLayerHigh) | (kTypeFu << 1));
  header.payload_header[1] = nal1;
  header.unit_type = nal_type(nal0);
  header.start = start;
  header.end = end;
  return header;
}

MediaResult<FuHeader> FuHeader::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFuOverhead) return MediaError::InvalidPayload;
  FuHeader header;
  header.payload_header[0] = payload[0];
  header.payload_header[1] = payload[1];
  header.unit_type = payload[2] & kFuTypeMask;
  header.start = (payload[2] & kFuStart) != 0;
  header.end = (payload[2] & kFuEnd) != 0;
  // Types above 47 would name an aggregation or fragmentation packet, which cannot be the type of
  // a fragmented unit.
  if (header.unit_type > kLastUnitType) return MediaError::InvalidPayload;
  return header;
}

void FuHeader::write_to(std::span<std::uint8_t, 3> out) const {
  out[0] = payload_header[0];
  out[1] = payload_header[1];
  out[2] = static_cast<std::uint8_t>((start ? kFuStart : 0) | (end ? kFuEnd : 0) | (unit_type & kFuTypeMask));
}

std::array<std::uint8_t, 2> FuHeader::unit_header() const {
  // This reverses for_unit: payload byte 0x62 with unit_type 19 gives back 0x26, and the second
  // byte is passed through unchanged.
  return {static_cast<std::uint8_t>((payload_header[0] & kForbiddenAndLayerHigh) | (unit_type << 1)),
          payload_header[1]};
}

}  // namespace h265

MediaResult<std::vector<OutgoingRtpPacket>> packetize_h265(RtpStreamState& stream, Bytes frame,
                                                           double frame_time_ms) {
  return packetize_annexb(stream, frame, frame_time_ms, kNalHeaderSize, kFuOverhead, add_fragments);
}

MediaResult<H265Format::Packet> H265Format::inspect(Payload payload) const {
  // The two-byte minimum lets append read the type from payload[0] and lets the aggregation check
  // measure past the header.
  if (payload.size() < kNalHeaderSize) return MediaError::InvalidPayload;
  return Packet{};
}

MediaStatus H265Format::append(FrameWriter& out, const Packet&, Payload payload, bool) {
  const std::uint8_t type = nal_type(payload[0]);
  if (type <= kLastUnitType) {
    (void)out.append({kStartCode, payload});
    return {};
  }
  if (type == kTypeAp) {
    // At least one unit behind the payload header.
    if (payload.size() < kNalHeaderSize + 2) return MediaError::InvalidPayload;
    return append_aggregated_units(out, payload, kNalHeaderSize);
  }
  if (type == kTypeFu) return append_fu(out, payload);
  return MediaError::UnsupportedCodec;
}

}  // namespace quillon::video
