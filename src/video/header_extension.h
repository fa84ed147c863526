// The header extension block every outgoing video and RTX packet carries, in
// the one-byte form (profile 0xBEDE): elements 2 to 8 with fixed sizes, then
// the stream type text (id 10) and the stream id text (id 11, 12 on RTX).
//
//  id 2  len 3  zeros
//  id 3  len 3  absolute send time, 6.18 fixed-point seconds, big-endian
//  id 4  len 1  zero
//  id 5  len 2  transport-wide sequence number, big-endian
//  id 6  len 3  zeros
//  id 7  len 1  1 for a screen share, else 0
//  id 8  len 13 zeros
//  id 10 len 1..16  stream type text
//  id 11 len 1..16  stream id text (id 12 in RTX packets)
//  zero padding to a multiple of 4 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "video/rtp.h"

namespace quillon::video {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::size_t kMaxExtensionText = 16;
// With the longest texts: 33 bytes of fixed elements, 2 x 17, padded.
inline constexpr std::size_t kMaxHeaderExtensionSize = 68;
// The RTP header with the extension bit set and the 4-byte extension header.
inline constexpr std::size_t kExtendedHeaderSize = kRtpHeaderSize + 4;

inline constexpr const char* kHeaderTooShort = "RTP header must be at least 12 bytes";

// Bytes below 0x80 of `text`, in order, at most 16; `fallback` when none.
// The result views `storage` or `fallback`.
std::string_view extension_text(std::string_view text, std::string_view fallback,
                                std::span<char, kMaxExtensionText> storage);

// The absolute send time of a wall-clock reading: seconds since the epoch
// (0 before it) modulo 64, times 2^18, truncated.
std::uint32_t abs_send_time(std::int64_t unix_nanos);

struct HeaderExtension {
  std::uint16_t transport_sequence = 0;
  std::uint32_t abs_send_time = 0;  // 24 bits
  bool screen = false;
  std::string_view stream_type;  // 1 to 16 bytes
  std::string_view stream_id;    // 1 to 16 bytes
  bool rtx = false;              // stream id under id 12 instead of 11

  // The block's length, padding included.
  std::size_t size() const;
  // Writes the block into the first size() bytes of `out` (which must hold
  // them). ValueError "RTP extension data length must be in [1, 16], got N"
  // for a text outside 1 to 16 bytes.
  Status write_to(MutableBytes out) const;
  // A block laid out as above, its texts viewing `block`; nothing for any
  // other layout.
  static std::optional<HeaderExtension> parse(Bytes block);

  bool operator==(const HeaderExtension&) const = default;
};

// Where element 3's three data bytes lie in the block: after element 2 (4
// bytes) and element 3's own id byte. The send loop writes them last.
inline constexpr std::size_t kAbsSendTimeAt = 5;

// The 16-byte header of a packet carrying a block of `block_size` bytes: the
// first 12 bytes of `rtp_header` with the extension bit set, then 0xBEDE
// and the block length in 32-bit words. ValueError when `rtp_header` is
// shorter than 12 bytes.
Status attach_header_extension(Bytes rtp_header, std::size_t block_size,
                               std::span<std::uint8_t, kExtendedHeaderSize> out);

}  // namespace quillon::video
