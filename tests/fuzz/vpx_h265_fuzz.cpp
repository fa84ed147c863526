// libFuzzer target for the wire pieces of the VP8, VP9 and H.265 payload
// formats: descriptor parsing and writing, the VP9 frame header reader on
// sources of every length, and packetizer-to-depacketizer round trips. A
// crash, a sanitizer report or a broken property below is a finding.
//
// Input: a selector byte, then the bytes the selected check works on.
//   0, 1  VP8 / VP9 descriptor: what parsing accepts writes back to a
//         descriptor that parses the same, of the same size.
//   2     VP9 header reader: a result taken from a prefix of the source stays
//         the same however the source goes on.
//   3-5   H.265 / VP8 / VP9 round trip: the next byte picks the payload
//         size, the rest is the frame (and the VP9 header source).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/h265.h"
#include "video/h26x.h"
#include "video/vp8.h"
#include "video/vp9.h"

namespace {

using namespace quillon::video;
using Bytes = std::span<const std::uint8_t>;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

template <class Descriptor>
void descriptor_round_trip(Bytes data) {
  auto parsed = Descriptor::parse(data);
  if (!parsed) return;
  check(parsed->size() <= data.size());
  std::vector<std::uint8_t> written(parsed->size());
  parsed->write_to(written);
  auto again = Descriptor::parse(written);
  check(again && *again == *parsed && again->size() == written.size());
}

void header_reader(Bytes data) {
  // Each prefix in a buffer of its own size, so a read past the end shows.
  const Vp9FrameInfo full = read_vp9_frame_info(data);
  if (full.kind == Vp9FrameInfo::Kind::Key) check(full.width >= 1 && full.height >= 1);
  for (std::size_t n = 0; n < std::min<std::size_t>(data.size(), 12); ++n) {
    const std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const Vp9FrameInfo info = read_vp9_frame_info(prefix);
    if (info.kind != Vp9FrameInfo::Kind::Unknown) check(info == full);
  }
}

// The frame the packets give, checking that it comes with the last packet
// and that each payload kept to the size limit.
template <class Depacketizer>
std::optional<std::vector<std::uint8_t>> through(Depacketizer& depacketizer,
                                                 const std::vector<OutgoingRtpPacket>& packets) {
  std::optional<std::vector<std::uint8_t>> got;
  for (const OutgoingRtpPacket& packet : packets) {
    check(!got && packet.payload.size() <= 64);
    auto result = depacketizer.push(packet.payload, packet.marker, packet.sequence, packet.timestamp);
    check(result.ok());
    if (*result) got.emplace((*result)->begin(), (*result)->end());
  }
  return got;
}

// The frame an H.265 depacketizer gives for `frame`: each unit behind
// 00 00 00 01; nothing for frames whose units it would not take back as
// they are (under two bytes, or of an aggregation or fragment type).
std::optional<std::vector<std::uint8_t>> h265_expected(Bytes frame) {
  auto units = split_annexb(frame);
  if (!units) return std::nullopt;
  std::vector<std::uint8_t> expected;
  for (Bytes unit : *units) {
    if (unit.size() < 2 || h265::nal_type(unit[0]) > h265::kLastUnitType) return std::nullopt;
    expected.insert(expected.end(), kStartCode.begin(), kStartCode.end());
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  return expected;
}

void round_trip(std::uint8_t codec, Bytes data) {
  if (data.empty()) return;
  RtpStreamState stream;
  stream.sequence = 65530;
  stream.max_payload_size = 1 + data[0] % 64;
  const Bytes frame = data.subspan(1);
  const std::vector<std::uint8_t> whole(frame.begin(), frame.end());
  if (codec == 0) {
    const auto expected = h265_expected(frame);
    if (!expected) return;
    auto packets = packetize_h265(stream, frame, 20);
    if (!packets) return;
    H265Depacketizer depacketizer;
    check(through(depacketizer, *packets) == *expected);
  } else if (codec == 1) {
    auto packets = packetize_vp8(stream, frame, 20);
    if (!packets) return;
    Vp8Depacketizer depacketizer;
    check(through(depacketizer, *packets) == whole);
  } else {
    auto packets = packetize_vp9(stream, frame, frame, 20);
    if (!packets) return;
    Vp9Depacketizer depacketizer;
    check(through(depacketizer, *packets) == whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      descriptor_round_trip<Vp8Descriptor>(rest);
      break;
    case 1:
      descriptor_round_trip<Vp9Descriptor>(rest);
      break;
    case 2:
      header_reader(rest);
      break;
    default:
      round_trip(static_cast<std::uint8_t>(data[0] % 6 - 3), rest);
      break;
  }
  return 0;
}
