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

// The units of an aggregation packet (STAP-A, AP) behind its `header_size`
// header bytes, each behind its 16-bit size, written out behind start codes.
// A unit of size 0, one running past the end or a stray byte at the end is
// InvalidPayload; a full frame buffer ends the writing quietly.
MediaStatus append_aggregated_units(FrameWriter& out, Payload payload, std::size_t header_size);

}  // namespace quillon::video
