#include "transport/udp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"

#if defined(__linux__)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quillon::transport {
namespace {

using platform::SocketHandle;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A plain socket on 127.0.0.1 that the transport sends to.
class Receiver {
 public:
  Receiver() {
    socket_ = *platform::open_udp_socket();
    EXPECT_TRUE(platform::bind_any_ipv4(socket_));
    EXPECT_TRUE(platform::set_nonblocking(socket_));
    port_ = *platform::local_port(socket_);
  }
  ~Receiver() { platform::close_socket(socket_); }
  std::uint16_t port() const { return port_; }

  // Next datagram, waiting up to a second; empty string if none came.
  std::string next() {
    std::uint8_t buffer[2048];
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto got = platform::receive_on(socket_, buffer);
      if (got) return std::string(reinterpret_cast<char*>(buffer), *got);
      platform::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

 private:
  SocketHandle socket_{};
  std::uint16_t port_{};
};

std::shared_ptr<UdpTransportState> open_default() {
  auto state = UdpTransportState::open(std::nullopt, std::nullopt);
  EXPECT_TRUE(state);
  return *state;
}

TEST(EffectiveBufferSize, DefaultsAndClampsToIntMax) {
  struct Case {
    std::optional<std::uint64_t> requested;
    int expected;
  };
  const Case cases[] = {
      {std::nullopt, 4194304}, {0, 0},           {65536, 65536},
      {2147483647, INT_MAX},   {2147483648ULL, INT_MAX}, {5000000000ULL, INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_buffer_size(c.requested), c.expected);
}

#if defined(__linux__)
int int_option(SocketHandle socket, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(static_cast<int>(socket), level, name, &value, &length);
  return value;
}

TEST(UdpTransportState, OpensBoundNonBlockingSocketWithOptions) {
  auto state = UdpTransportState::open(65536, 0xB8);
  ASSERT_TRUE(state);
  const auto socket = (*state)->socket();
  EXPECT_NE(*platform::local_port(socket), 0);
  EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFD) & FD_CLOEXEC);
  // Linux doubles what it is asked for, to cover its own bookkeeping.
  EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_RCVBUF), 2 * 65536);
  EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_SNDBUF), 2 * 65536);
  EXPECT_EQ(int_option(socket, IPPROTO_IP, IP_TOS), 0xB8);
}
#endif

TEST(UdpTransportState, SendBeforeConnectIsTheSystemErrorAndCountsNothing) {
  auto state = open_default();
  const auto data = bytes_of("x");
  auto sent = state->send(data);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::Os);
  EXPECT_NE(sent.error().message.find("(os error "), std::string::npos);
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 0u);
}

TEST(UdpTransportState, SendsAndCountsToConnectedPeer) {
  Receiver peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto data = bytes_of("abc");
  ASSERT_TRUE(state->send(data));
  EXPECT_EQ(peer.next(), "abc");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 1u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), 3u);
}

TEST(UdpTransportState, SendAllKeepsOrderAcrossSystemBatches) {
  Receiver peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("localhost", peer.port()));
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < 150; ++i) payloads.push_back(bytes_of("datagram-" + std::to_string(i)));
  std::vector<Bytes> views(payloads.begin(), payloads.end());
  auto totals = state->send_all(views);
  ASSERT_TRUE(totals);
  std::uint64_t bytes = 0;
  for (const auto& p : payloads) bytes += p.size();
  EXPECT_EQ(*totals, (SendTotals{150, bytes}));
  for (int i = 0; i < 150; ++i) ASSERT_EQ(peer.next(), "datagram-" + std::to_string(i));
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 150u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), bytes);
}

TEST(UdpTransportState, SendAllStopsAtFirstFailureKeepingEarlierOnesCounted) {
  Receiver peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto first = bytes_of("first");
  const std::vector<std::uint8_t> too_long(70000, 0x55);  // above the IPv4 datagram limit
  const auto third = bytes_of("third");
  const Bytes views[] = {first, too_long, third};
  auto totals = state->send_all(views);
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, ErrorKind::Os);
  EXPECT_EQ(peer.next(), "first");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 1u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), 5u);
  const auto later = bytes_of("later");
  ASSERT_TRUE(state->send(later));
  EXPECT_EQ(peer.next(), "later");  // "third" was never sent
}

TEST(UdpTransportState, SendAllOfNothingSendsNothing) {
  auto state = open_default();
  auto totals = state->send_all({});
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (SendTotals{0, 0}));
}

TEST(UdpTransportState, ClosedTransportRefusesSendsAndConnectButKeepsSocket) {
  Receiver peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto socket = state->socket();
  ASSERT_TRUE(state->close());
  ASSERT_TRUE(state->close());
  const auto data = bytes_of("x");
  const Bytes views[] = {data};
  EXPECT_EQ(state->send(data).error(), Error::os("UDP transport is closed"));
  EXPECT_EQ(state->send_all(views).error(), Error::os("UDP transport is closed"));
  EXPECT_EQ(state->connect("127.0.0.1", peer.port()).error(), Error::os("UDP transport is closed"));
  EXPECT_EQ(state->socket(), socket);
  // The socket itself still works for holders of the bare handle.
  ASSERT_TRUE(send_datagram(socket, data));
  EXPECT_EQ(peer.next(), "x");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 0u);
}

TEST(UdpTransportState, ConnectToUnresolvableNameFails) {
  auto state = open_default();
  auto connected = state->connect("no-such-host.invalid", 9);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::Os);
  EXPECT_EQ(connected.error().message.rfind("getaddrinfo failed: ", 0), 0u);
}

TEST(SendDatagram, SendsWithoutTouchingCounters) {
  Receiver peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto ping = bytes_of("ping");
  ASSERT_TRUE(send_datagram(state->socket(), ping));
  EXPECT_EQ(peer.next(), "ping");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 0u);
}

}  // namespace
}  // namespace quillon::transport
