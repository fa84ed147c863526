/*
 * Builds and reads the 74-byte IP discovery datagram, checks that the returned address text is
 * well-formed UTF-8, and runs one discovery exchange on the transport's socket. discover_ip writes
 * a request carrying the caller's SSRC, sends it once, then polls the socket until a response with
 * the same SSRC arrives or the timeout passes. Datagrams that do not parse, are not responses or
 * carry another SSRC are read and dropped.
 */
#include "transport/discovery.h"

#include <algorithm>

#include "core/bytes.h"
#include "transport/udp.h"

namespace quillon::transport {

namespace {

using namespace std::chrono_literals;

// The length field counts the bytes after the type and length fields: 74 - 4 = 70.
constexpr std::uint16_t kLengthField = DiscoveryPacket::kSize - 4;

}  // namespace

// Offsets: type at 0, length at 2, SSRC at 4, the 64 address bytes at 8 to 71, port at 72.
std::array<std::uint8_t, DiscoveryPacket::kSize> DiscoveryPacket::write() const {
  std::array<std::uint8_t, kSize> out{};
  write_be16(&out[0], type);
  write_be16(&out[2], kLengthField);
  write_be32(&out[4], ssrc);
  std::copy(address.begin(), address.end(), out.begin() + 8);
  write_be16(&out[72], port);
  return out;
}

std::optional<DiscoveryPacket> DiscoveryPacket::parse(std::span<const std::uint8_t> datagram) {
  // The type is not checked here, so a request parses too; discover_ip checks it.
  if (datagram.size() != kSize || read_be16(&datagram[2]) != kLengthField) return std::nullopt;
  DiscoveryPacket packet;
  packet.type = read_be16(&datagram[0]);
  packet.ssrc = read_be32(&datagram[4]);
  std::copy_n(datagram.begin() + 8, packet.address.size(), packet.address.begin());
  packet.port = read_be16(&datagram[72]);
  return packet;
}

std::span<const std::uint8_t> DiscoveryPacket::address_text() const {
  const auto end = std::find(address.begin(), address.end(), std::uint8_t{0});
  return {address.data(), static_cast<std::size_t>(end - address.begin())};
}

bool is_valid_utf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The last continuation byte would be at i + extra. For example, a two-byte lead as the final
    // byte of a 2-byte text (i = 1, extra = 1) gives 2 >= 2, so the text is rejected.
    if (i + extra >= text.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as
    // overlong.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Result<DiscoveredAddress> discover_ip(UdpTransportState& state, std::uint32_t ssrc,
                                      platform::Nanos timeout) {
  if (state.closed()) return Error::os(kClosedMessage);
  DiscoveryPacket request;
  request.ssrc = ssrc;
  const auto bytes = request.write();
  // One plain send: no would-block retry and no counting.
  if (auto sent = platform::send_on(state.socket(), bytes); !sent) {
    return Error::os(sent.error().message());
  }

  const auto started = platform::monotonic_now();
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    // Would-block and timed-out reads are not errors here; they fall through to the deadline
    // check.
    auto got = platform::receive_on(state.socket(), buffer);
    if (got) {
      auto response = DiscoveryPacket::parse(std::span(buffer.data(), *got));
      if (response && response->type == DiscoveryPacket::kResponse && response->ssrc == ssrc) {
        const auto text = response->address_text();
        if (!is_valid_utf8(text)) return Error::os("UDP IP discovery returned non-ASCII IP");
        return DiscoveredAddress{std::string(text.begin(), text.end()), response->port};
      }
    } else if (!got.error().would_block() && !got.error().timed_out()) {
      return Error::os(got.error().message());
    }
    // The deadline is checked after every receive attempt, so at least one read happens even with
    // a zero timeout.
    if (platform::monotonic_now() - started >= timeout) {
      return Error::os("Timed out waiting for UDP IP discovery response");
    }
    // Each loop sleeps 1 ms, also after a datagram that did not match.
    platform::sleep_for(1ms);
  }
}

}  // namespace quillon::transport
