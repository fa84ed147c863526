// libFuzzer target for the AV1 receiver: streams of packets with arbitrary
// payloads, markers and sequence numbers through Av1Depacketizer. Malformed
// input may only be refused with a media error or dropped; a crash, a
// sanitizer report or a broken invariant below is a finding.
//
// Input: packet records, each
//   control: bit 0 marker; bit 1 next timestamp; bit 2 sequence jumps by
//            control >> 3 (0 repeats, others skip) instead of stepping by 1
//   length (2 bytes, big-endian), then that many payload bytes (fewer at the
//   end of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "video/av1.h"

namespace {

using namespace quillon::video;
using Bytes = std::span<const std::uint8_t>;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Small enough that the frame cap is reached within one input.
constexpr std::size_t kFuzzFrameCap = 6000;

// A returned temporal unit is OBUs whose size fields hold, only the last
// one possibly without.
void check_temporal_unit(Bytes frame) {
  check(!frame.empty());
  std::size_t at = 0;
  while (at < frame.size()) {
    const std::uint8_t header = frame[at++];
    if (header & av1::kObuExtensionFlag) {
      check(at < frame.size());
      ++at;
    }
    if ((header & av1::kObuHasSizeField) == 0) return;
    const auto size = av1::read_leb128(frame.subspan(at));
    check(size.has_value());
    at += size->size;
    check(size->value <= frame.size() - at);
    at += static_cast<std::size_t>(size->value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes records(data, size);
  Av1Depacketizer depacketizer(kFuzzFrameCap);
  std::uint16_t sequence = 65530;
  std::uint32_t timestamp = 0xFFFFFFF0;
  std::size_t at = 0;
  while (at + 3 <= records.size()) {
    const std::uint8_t control = records[at];
    const std::size_t wanted = static_cast<std::size_t>(records[at + 1] << 8 | records[at + 2]);
    const std::size_t length = std::min(wanted, records.size() - at - 3);
    const Bytes payload = records.subspan(at + 3, length);
    at += 3 + length;
    if (control & 2) timestamp += 3000;
    sequence = static_cast<std::uint16_t>(sequence + ((control & 4) ? (control >> 3) : 1));
    auto result = depacketizer.push(payload, (control & 1) != 0, sequence, timestamp);
    const FrameAssembler& assembler = depacketizer.assembler();
    check(assembler.size() <= kFuzzFrameCap);
    check(depacketizer.format().pending_size() <= kFuzzFrameCap);
    if (assembler.lost()) check(assembler.size() == 0);
    if (!result) check(result.error() == MediaError::InvalidPayload);
    if (result && *result) {
      check(!assembler.has_timestamp() && !assembler.lost());
      check(depacketizer.format().pending_size() == 0);
      check_temporal_unit(**result);
    }
  }
  return 0;
}
