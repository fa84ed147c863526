// The RTCP a receiver asks its sender with: a generic NACK (RFC 4585
// 6.2.1) and a PLI (6.3.1), written as python/quillon/rtcp.py writes them
// (nack() then pli(), one compound), unsealed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillon::receive {

// Appends the NACK for `nacked` (none when empty: distinct numbers, in order
// across the wrap, packed as PID and bitmask entries), then the PLI when
// `pli`, to `out`.
void write_feedback(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::span<const std::uint16_t> nacked,
                    bool pli, std::vector<std::uint8_t>& out);

}  // namespace quillon::receive
