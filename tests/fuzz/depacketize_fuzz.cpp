// libFuzzer target for the receive side of the payload formats: streams of
// packets with arbitrary payloads, markers and sequence numbers through a
// depacketizer, and the Annex B helpers on the same bytes. Malformed input
// may only be refused with a media error or dropped; a crash, a sanitizer
// report or a broken invariant below is a finding.
//
// Input: a selector byte (which depacketizer: H.264, H.265, VP8, VP9), then
// packet records:
//   control: bit 0 marker; bit 1 next timestamp; bit 2 sequence jumps by
//            control >> 3 (0 repeats, others skip) instead of stepping by 1
//   length, then that many payload bytes (fewer at the end of the input).
// The bytes after the selector are also split, stripped and, where every
// unit is a plain NAL unit, sent through the H.264 packetizer and back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/h264.h"
#include "video/h26x.h"
#include "video/h265.h"
#include "video/vp8.h"
#include "video/vp9.h"

#include "../cpp/start_code_scan.h"

namespace {

using namespace quillon::video;
using Bytes = std::span<const std::uint8_t>;
using quillon::video::test::scan_plainly;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Small enough that the frame cap is reached within one input.
constexpr std::size_t kFuzzFrameCap = 3000;

void check_annexb_frame(Bytes frame) {
  check(frame.size() >= 5 && std::memcmp(frame.data(), kStartCode.data(), 4) == 0);
}

void check_some_frame(Bytes frame) { check(!frame.empty()); }

template <class Depacketizer, void (*check_frame)(Bytes)>
void run_stream(Bytes records) {
  Depacketizer depacketizer(kFuzzFrameCap);
  std::uint16_t sequence = 65530;
  std::uint32_t timestamp = 0xFFFFFFF0;
  std::size_t at = 0;
  while (at + 2 <= records.size()) {
    const std::uint8_t control = records[at];
    const std::size_t length = std::min<std::size_t>(records[at + 1], records.size() - at - 2);
    const Bytes payload = records.subspan(at + 2, length);
    at += 2 + length;
    if (control & 2) timestamp += 3000;
    sequence = static_cast<std::uint16_t>(sequence + ((control & 4) ? (control >> 3) : 1));
    auto result = depacketizer.push(payload, (control & 1) != 0, sequence, timestamp);
    const FrameAssembler& assembler = depacketizer.assembler();
    check(assembler.size() <= kFuzzFrameCap);
    if (assembler.lost()) check(assembler.size() == 0);
    if (result && *result) {
      check(!assembler.has_timestamp() && !assembler.lost());
      check_frame(**result);
    }
  }
}

using StreamRunner = void (*)(Bytes);
// One entry per depacketizer.
constexpr StreamRunner kStreams[] = {
    run_stream<H264Depacketizer, check_annexb_frame>,
    run_stream<H265Depacketizer, check_annexb_frame>,
    run_stream<Vp8Depacketizer, check_some_frame>,
    run_stream<Vp9Depacketizer, check_some_frame>,
};

bool holds_start_code(Bytes unit) {
  for (std::size_t i = 0; i + 3 <= unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) return true;
  }
  return false;
}

void fuzz_annexb(Bytes data) {
  std::vector<StartCode> codes;
  find_start_codes(data, codes);
  check(codes == scan_plainly(data));

  auto units = split_annexb(data);
  if (units) {
    for (Bytes unit : *units) {
      check(!unit.empty() && unit.data() >= data.data() && unit.data() + unit.size() <= data.data() + data.size());
      check(codes.empty() || !holds_start_code(unit));
    }
  }

  std::vector<std::uint8_t> stripped;
  if (strip_h264_filler_nalus(data, stripped)) {
    check(!stripped.empty() && stripped.size() < data.size());
    std::vector<std::uint8_t> again;
    check(!strip_h264_filler_nalus(stripped, again));
  }

  // Packetized and depacketized, a frame of plain units comes back with a
  // 4-byte start code before each unit.
  if (!units) return;
  std::vector<std::uint8_t> expected;
  for (Bytes unit : *units) {
    const std::uint8_t type = unit[0] & 0x1F;
    if ((unit[0] & 0x80) || type < 1 || type > 23) return;
    expected.insert(expected.end(), kStartCode.begin(), kStartCode.end());
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  RtpStreamState stream;
  stream.max_payload_size = 40;  // FU-A on small inputs too
  auto packets = packetize_h264(stream, data, 20.0);
  check(packets.ok());
  H264Depacketizer depacketizer;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const OutgoingRtpPacket& packet = (*packets)[i];
    check(packet.payload.size() <= 40 && packet.marker == (i + 1 == packets->size()));
    auto frame = depacketizer.push(packet.payload, packet.marker, packet.sequence, packet.timestamp);
    check(frame.ok() && frame->has_value() == packet.marker);
    if (packet.marker) check(std::ranges::equal(**frame, expected));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes rest(data + 1, size - 1);
  kStreams[data[0] % std::size(kStreams)](rest);
  fuzz_annexb(rest);
  return 0;
}
