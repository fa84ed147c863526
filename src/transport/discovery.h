// IP discovery: one 74-byte request to the media server, which answers with
// the address and port it sees this socket under.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/clock.h"

namespace quillon::transport {

class UdpTransportState;

// | type (2) | length = 70 (2) | SSRC (4) | address, zero-padded (64) | port (2) |
// All big-endian. Type 1 is a request, type 2 a response.
struct DiscoveryPacket {
  static constexpr std::size_t kSize = 74;
  static constexpr std::uint16_t kRequest = 1;
  static constexpr std::uint16_t kResponse = 2;

  std::uint16_t type = kRequest;
  std::uint32_t ssrc = 0;
  std::array<std::uint8_t, 64> address{};
  std::uint16_t port = 0;

  std::array<std::uint8_t, kSize> write() const;
  // Any 74-byte datagram whose length field reads 70.
  static std::optional<DiscoveryPacket> parse(std::span<const std::uint8_t> datagram);
  // The address text: up to the first zero byte, or all 64 bytes.
  std::span<const std::uint8_t> address_text() const;

  bool operator==(const DiscoveryPacket&) const = default;
};

struct DiscoveredAddress {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const DiscoveredAddress&) const = default;
};

// Sends a request on the transport's socket and polls for the matching
// response, reading the socket itself: meant for before the reader thread
// runs.
Result<DiscoveredAddress> discover_ip(UdpTransportState& state, std::uint32_t ssrc,
                                      platform::Nanos timeout);

bool is_valid_utf8(std::span<const std::uint8_t> text);

}  // namespace quillon::transport
