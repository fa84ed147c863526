/*
 * Sends an Annex B frame through packetize_annexb, with add_fu_a cutting each unit longer than the
 * payload size. On receipt it writes Single NAL Unit, STAP-A and FU-A payloads behind kStartCode
 * into the FrameWriter. The filler functions split a frame at its start codes and keep each
 * stretch whose unit is not filler data.
 */
#include "video/h264.h"

#include <algorithm>

#include "video/h26x.h"

namespace quillon::video {

using namespace h264;

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kFuAOverhead = 2;  // indicator and FU header

// FU-A: indicator (F 0, the unit's NRI, type 28), FU header (S, E, the
// unit's type), then a piece of the unit behind its header byte.
void add_fu_a(std::vector<OutgoingRtpPacket>& packets, RtpStreamState& stream, Bytes unit,
              std::size_t max_payload) {
  const std::uint8_t indicator = static_cast<std::uint8_t>((unit[0] & kNriMask) | kTypeFuA);
  const std::uint8_t type = unit[0] & kTypeMask;
  // packetize_annexb calls this only for units longer than max_payload, with max_payload above 2,
  // so chunk is at least 1 and rest is never empty. For example, a 3000-byte unit with max_payload
  // 1200 leaves 2999 bytes in chunks of 1198, 1198 and 603, with S set on the first and E on the
  // last.
  const std::size_t chunk = max_payload - kFuAOverhead;
  Bytes rest = unit.subspan(1);
  for (std::size_t offset = 0; offset < rest.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, rest.size() - offset);
    std::uint8_t header = type;
    if (offset == 0) header |= kFuStart;
    if (offset + length == rest.size()) header |= kFuEnd;
    std::vector<std::uint8_t>& payload = add_packet(packets, stream).payload;
    payload.reserve(kFuAOverhead + length);
    payload.push_back(indicator);
    payload.push_back(header);
    payload.insert(payload.end(), rest.begin() + static_cast<std::ptrdiff_t>(offset),
                   rest.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
}

MediaStatus append_fu_a(FrameWriter& out, Payload payload) {
  if (payload.size() < 2) return MediaError::InvalidPayload;
  const std::uint8_t header = payload[1];
  const std::uint8_t type = header & kTypeMask;
  if (type < 1 || type > 23) return MediaError::InvalidPayload;
  if (header & kFuStart) {
    // The start fragment rebuilds the unsent header byte from the indicator's F and NRI bits and
    // the FU header's type. The E bit is never read, because the frame ends on the marker.
    const std::uint8_t nal_header[] = {static_cast<std::uint8_t>((payload[0] & kForbiddenAndNri) | type)};
    (void)out.append({kStartCode, nal_header, payload.subspan(2)});
  } else if (out.empty()) {
    out.missing_start();
  } else {
    (void)out.append({payload.subspan(2)});
  }
  return {};
}

}  // namespace

MediaResult<std::vector<OutgoingRtpPacket>> packetize_h264(RtpStreamState& stream, Bytes frame,
                                                           double frame_time_ms) {
  return packetize_annexb(stream, frame, frame_time_ms, 1, kFuAOverhead, add_fu_a);
}

MediaResult<H264Format::Packet> H264Format::inspect(Payload payload) const {
  // Rejecting an empty payload here is what lets append read payload[0] without a check.
  if (payload.empty()) return MediaError::InvalidPayload;
  return Packet{};
}

MediaStatus H264Format::append(FrameWriter& out, const Packet&, Payload payload, bool) {
  const std::uint8_t type = payload[0] & kTypeMask;
  if (type >= 1 && type <= 23) {
    (void)out.append({kStartCode, payload});
    return {};
  }
  if (type == kTypeStapA) return append_aggregated_units(out, payload, 1);  // behind the STAP-A header byte
  if (type == kTypeFuA) return append_fu_a(out, payload);
  return MediaError::UnsupportedCodec;
}

bool h264_stretches_without_filler(Bytes frame, std::vector<Bytes>& kept) {
  std::vector<StartCode> codes;
  find_start_codes(frame, codes);
  if (codes.empty()) return false;
  const std::size_t before = kept.size();
  bool removed = false;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    // A stretch runs from its start code up to the next code or the frame end. It keeps the code
    // and any zeros trailing its unit, so the kept stretches join back into a stream.
    const std::size_t start = codes[k].position;
    const std::size_t end = k + 1 < codes.size() ? codes[k + 1].position : frame.size();
    const std::size_t header = start + codes[k].length;
    if (header >= end) continue;
    if ((frame[header] & kTypeMask) == kTypeFiller) {
      removed = true;
      continue;
    }
    kept.push_back(frame.subspan(start, end - start));
  }
  // `kept` may already hold the caller's entries, so only the ones added here are dropped when
  // nothing was removed or nothing remains.
  if (removed && kept.size() > before) return true;
  kept.resize(before);
  return false;
}

bool strip_h264_filler_nalus(Bytes frame, std::vector<std::uint8_t>& out) {
  std::vector<Bytes> kept;
  if (!h264_stretches_without_filler(frame, kept)) return false;
  out.clear();
  for (Bytes stretch : kept) out.insert(out.end(), stretch.begin(), stretch.end());
  return true;
}

}  // namespace quillon::video
