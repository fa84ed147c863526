// libFuzzer target for the AV1 sender's reading and planning: LEB128 on the
// raw bytes, the OBU reader on them as a temporal unit, and, where it reads,
// the packetizer with an arbitrary payload limit followed by the receiver,
// which must give back every OBU (sized but the last). A crash, a sanitizer
// report or a broken invariant below is a finding.
//
// Input: a limit byte (payload limit 4 + byte, or 1200 for 255), then the
// temporal unit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "video/av1.h"

namespace {

using namespace quillon::video;
using Bytes = std::span<const std::uint8_t>;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void check_leb128(Bytes bytes) {
  const auto read = av1::read_leb128(bytes);
  if (!read) return;
  check(read->size >= 1 && read->size <= av1::kMaxLeb128Size && read->size <= bytes.size());
  check((bytes[read->size - 1] & 0x80) == 0);
  std::uint8_t written[av1::kMaxLeb128Size];
  const std::size_t size = av1::write_leb128(read->value, written);
  check(size == av1::leb128_size(read->value) && size <= read->size);
  const auto again = av1::read_leb128(Bytes(written, size));
  check(again && again->value == read->value && again->size == size);
}

// What the receiver should give back for these OBUs.
std::vector<std::uint8_t> received_form(const std::vector<av1::Obu>& obus) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < obus.size(); ++i) {
    const bool sized = i + 1 < obus.size();
    out.push_back(sized ? obus[i].header | av1::kObuHasSizeField
                        : static_cast<std::uint8_t>(obus[i].header & ~av1::kObuHasSizeField));
    if (obus[i].has_extension) out.push_back(obus[i].extension);
    if (sized) {
      std::uint8_t field[av1::kMaxLeb128Size];
      out.insert(out.end(), field, field + av1::write_leb128(obus[i].payload.size(), field));
    }
    out.insert(out.end(), obus[i].payload.begin(), obus[i].payload.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = data[0] == 255 ? kMaxPayloadSize : 4 + data[0];
  const Bytes frame(data + 1, size - 1);
  check_leb128(frame);

  auto obus = av1::read_obus(frame);
  RtpStreamState stream;
  stream.max_payload_size = limit;
  stream.sequence = 65535;
  auto packets = packetize_av1(stream, frame, 33.3);
  if (!obus) {
    check(!packets && packets.error() == obus.error());
    check(stream.timestamp == 0);
    return 0;
  }
  check(packets.ok());
  Av1Depacketizer depacketizer;
  std::vector<std::uint8_t> rebuilt;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const OutgoingRtpPacket& packet = (*packets)[i];
    check(packet.payload.size() >= 2 && packet.payload.size() <= limit);
    check(packet.marker == (i + 1 == packets->size()));
    auto result = depacketizer.push(packet.payload, packet.marker, packet.sequence, packet.timestamp);
    check(result.ok());
    if (*result) rebuilt.assign((*result)->begin(), (*result)->end());
  }
  check(rebuilt == received_form(*obus));
  return 0;
}
