/*
 * Writes and reads one header-extension block of one-byte elements in a fixed order: elements 2 to
 * 8 with set lengths, then a stream type, then a stream id or RTX stream id, zero-padded to a
 * multiple of 4. parse accepts only that exact layout. attach_header_extension builds the extended
 * RTP header whose length field counts the block's 32-bit words.
 */
#include "video/header_extension.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/bytes.h"

namespace quillon::video {

namespace {

struct FixedElement {
  std::uint8_t id;
  std::uint8_t length;
};
// Elements 2 to 8 in their order; their data is written separately.
constexpr FixedElement kFixed[] = {{2, 3}, {3, 3}, {4, 1}, {5, 2}, {6, 3}, {7, 1}, {8, 13}};
// Worked through: the data lengths 3+3+1+2+3+1+13 add up to 26, and each of the 7 elements has one
// id byte.
constexpr std::size_t kFixedSize = 33;  // 7 element bytes + 26 data bytes
constexpr std::uint8_t kStreamTypeId = 10;
constexpr std::uint8_t kStreamIdId = 11;
constexpr std::uint8_t kRtxStreamIdId = 12;

std::uint8_t element_byte(std::uint8_t id, std::size_t length) {
  // The id goes in the high nibble and length minus 1 in the low one, so lengths run from 1 to 16.
  // For example, id 8 with length 13 gives 0x8C.
  return static_cast<std::uint8_t>(id << 4 | (length - 1));
}

Status check_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxExtensionText) {
    return Error::value("RTP extension data length must be in [1, 16], got " + std::to_string(text.size()));
  }
  return {};
}

std::size_t unpadded_size(const HeaderExtension& block) {
  return kFixedSize + 1 + block.stream_type.size() + 1 + block.stream_id.size();
}

}  // namespace

std::string_view extension_text(std::string_view text, std::string_view fallback,
                                std::span<char, kMaxExtensionText> storage) {
  std::size_t kept = 0;
  for (char c : text) {
    // Bytes at or above 0x80 are dropped. At most 16 of the rest are kept, and the fallback is
    // used when none remain.
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    storage[kept++] = c;
    if (kept == storage.size()) break;
  }
  return kept == 0 ? fallback : std::string_view(storage.data(), kept);
}

std::uint32_t abs_send_time(std::int64_t unix_nanos) {
  const double seconds = unix_nanos > 0 ? static_cast<double>(unix_nanos) / 1e9 : 0.0;
  // The result is a 6.18 fixed-point count of seconds that wraps every 64 seconds. For example,
  // 1.5 s becomes 393216. Since fmod stays below 64, the value stays below 2^24, and times at or
  // before zero give 0.
  const double scaled = std::fmod(seconds, 64.0) * 262144.0;
  return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 4294967295.0));
}

// For example, a 6-byte stream type and an 8-byte stream id give 33+1+6+1+8 = 49 bytes, which
// rounds up to 52.
std::size_t HeaderExtension::size() const { return (unpadded_size(*this) + 3) / 4 * 4; }

Status HeaderExtension::write_to(MutableBytes out) const {
  if (auto checked = check_text(stream_type); !checked) return checked;
  if (auto checked = check_text(stream_id); !checked) return checked;
  const std::size_t total = size();
  if (out.size() < total) return Error::fault("header extension buffer too small");
  std::uint8_t* p = out.data();
  // Zeroing the whole block first leaves the padding and the data of elements 2, 4, 6 and 8 as
  // zeros.
  std::memset(p, 0, total);
  for (const FixedElement& element : kFixed) {
    *p = element_byte(element.id, element.length);
    std::uint8_t* data = p + 1;
    switch (element.id) {
      case 3:
        write_be24(data, abs_send_time);
        break;
      case 5:
        write_be16(data, transport_sequence);
        break;
      case 7:
        data[0] = screen ? 1 : 0;
        break;
      default:
        break;  // zeros
    }
    p += 1 + element.length;
  }
  auto put_text = [&](std::uint8_t id, std::string_view text) {
    *p++ = element_byte(id, text.size());
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put_text(kStreamTypeId, stream_type);
  put_text(rtx ? kRtxStreamIdId : kStreamIdId, stream_id);
  return {};
}

std::optional<HeaderExtension> HeaderExtension::parse(Bytes block) {
  if (block.size() % 4 != 0) return std::nullopt;
  HeaderExtension parsed;
  std::size_t at = 0;
  // The element at `at` with this id; its data length, or 0 when it is not.
  auto element = [&](std::uint8_t id) -> std::size_t {
    if (at >= block.size() || block[at] >> 4 != id) return 0;
    const std::size_t length = (block[at] & 0x0F) + 1u;
    if (at + 1 + length > block.size()) return 0;
    return length;
  };
  for (const FixedElement& fixed : kFixed) {
    // No fixed element has length 0, so the lambda's 0 also covers a wrong id or a block that is
    // too short.
    if (element(fixed.id) != fixed.length) return std::nullopt;
    const std::uint8_t* data = block.data() + at + 1;
    switch (fixed.id) {
      case 3:
        parsed.abs_send_time = std::uint32_t{data[0]} << 16 | std::uint32_t{data[1]} << 8 | data[2];
        break;
      case 5:
        parsed.transport_sequence = read_be16(data);
        break;
      case 7:
        if (data[0] > 1) return std::nullopt;
        parsed.screen = data[0] == 1;
        break;
      default:
        if (std::any_of(data, data + fixed.length, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
        break;
    }
    at += 1 + fixed.length;
  }
  auto text = [&](std::uint8_t id, std::string_view& out) {
    const std::size_t length = element(id);
    if (length == 0) return false;
    out = std::string_view(reinterpret_cast<const char*>(block.data() + at + 1), length);
    at += 1 + length;
    return true;
  };
  if (!text(kStreamTypeId, parsed.stream_type)) return std::nullopt;
  // The RTX id is tried first, and a block that has neither id is rejected.
  if (text(kRtxStreamIdId, parsed.stream_id)) {
    parsed.rtx = true;
  } else if (!text(kStreamIdId, parsed.stream_id)) {
    return std::nullopt;
  }
  // Only the padding may follow, and only as much as rounds up to 4.
  if (block.size() - at > 3) return std::nullopt;
  if (std::any_of(block.begin() + static_cast<std::ptrdiff_t>(at), block.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  return parsed;
}

Status attach_header_extension(Bytes rtp_header, std::size_t block_size,
                               std::span<std::uint8_t, kExtendedHeaderSize> out) {
  if (rtp_header.size() < kRtpHeaderSize) return Error::value(kHeaderTooShort);
  std::memcpy(out.data(), rtp_header.data(), kRtpHeaderSize);
  out[0] |= 0x10;
  write_be16(&out[12], kOneByteProfile);
  // The length counts 32-bit words, so a 52-byte block is written as 13. block_size is assumed to
  // be a multiple of 4, as size() returns.
  write_be16(&out[14], static_cast<std::uint16_t>(block_size / 4));
  return {};
}

}  // namespace quillon::video
