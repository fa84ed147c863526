// The feedback part of an RTCP generic NACK: the media source's SSRC, then
// entries of a lost packet id (PID) and a bitmask of the 16 that follow it
// (BLP). All fields big-endian.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |                  SSRC of media source                         |
// |            PID                |             BLP               |  repeated
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon::video {

struct NackEntry {
  std::uint16_t pid = 0;
  std::uint16_t blp = 0;  // bit i: pid + 1 + i is lost too

  // Calls `lost(sequence)` for the PID, then for each set bit of the BLP
  // from bit 0 up; sequence numbers wrap at 65536.
  template <class F>
  void for_each_lost(F&& lost) const {
    lost(pid);
    for (unsigned bit = 0; bit < 16; ++bit) {
      if (blp >> bit & 1u) lost(static_cast<std::uint16_t>(pid + 1 + bit));
    }
  }

  bool operator==(const NackEntry&) const = default;
};

struct NackFeedback {
  std::uint32_t media_ssrc = 0;
  std::vector<NackEntry> entries;

  // Nothing for a body shorter than 8 bytes. Entries are the whole 4-byte
  // groups after the SSRC; 1 to 3 trailing bytes are ignored.
  static std::optional<NackFeedback> parse(std::span<const std::uint8_t> body);

  std::size_t size() const { return 4 + 4 * entries.size(); }
  // Writes size() bytes into `out`, which must hold them.
  void write_to(std::span<std::uint8_t> out) const;

  bool operator==(const NackFeedback&) const = default;
};

}  // namespace quillon::video
