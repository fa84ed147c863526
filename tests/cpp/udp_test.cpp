/*
 * Tests the single-threaded side of the UDP transport: buffer-size defaults and clamping, the
 * options a freshly opened socket carries on Linux and Windows, and how send, send_all, connect
 * and close behave and update the packets_sent and octets_sent counters. Each test opens a
 * transport with open_default and, where it needs a peer, connects to a LoopbackPeer whose
 * receive_text returns what arrived. send_datagram on the bare socket handle is checked to bypass
 * the counters.
 */
#include "transport/udp.h"

#include <gtest/gtest.h>

#include "loopback_peer.h"
#include "printers.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"

#if defined(__linux__)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#elif defined(_WIN32)
#include "platform/win32.h"
#endif

namespace quillon::transport {
namespace {

using platform::SocketHandle;

// Copies the string's characters into a byte vector, for use as payloads.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Opens with the default buffer size and TOS and no delivery target; a failed open is recorded as
// a test failure.
std::shared_ptr<UdpTransportState> open_default() {
  auto state = UdpTransportState::open(std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(state);
  return *state;
}

TEST(EffectiveBufferSize, DefaultsAndClampsToIntMax) {
  struct Case {
    std::optional<std::uint64_t> requested;
    int expected;
  };
  // No request gives the 4 MiB default, a request of 0 stays 0, and anything from 2^31 up is
  // clamped to INT_MAX, the largest int.
  const Case cases[] = {
      {std::nullopt, 4194304}, {0, 0},           {65536, 65536},
      {2147483647, INT_MAX},   {2147483648ULL, INT_MAX}, {5000000000ULL, INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_buffer_size(c.requested), c.expected);
}

#if defined(__linux__) || defined(_WIN32)
// Reads an int-valued socket option. The Winsock and POSIX getsockopt calls differ in their handle
// and length types.
int int_option(SocketHandle socket, int level, int name) {
  int value = 0;
#if defined(_WIN32)
  int length = sizeof value;
  getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char*>(&value), &length);
#else
  socklen_t length = sizeof value;
  getsockopt(static_cast<int>(socket), level, name, &value, &length);
#endif
  return value;
}

TEST(UdpTransportState, OpensBoundNonBlockingSocketWithOptions) {
  // Opens with 64 KiB buffers and TOS byte 0xB8, then checks that each option is in force.
  auto state = UdpTransportState::open(65536, 0xB8, nullptr);
  ASSERT_TRUE(state);
  const auto socket = (*state)->socket();
  // A nonzero local port shows that open already bound the socket.
  EXPECT_NE(*platform::local_port(socket), 0);
#if defined(_WIN32)
  // Winsock cannot be asked whether a socket blocks: an empty one must not.
  std::uint8_t buffer[16];
  const auto received = platform::receive_on(socket, buffer);
  ASSERT_FALSE(received);
  EXPECT_TRUE(received.error().would_block()) << received.error().message();
  DWORD flags = 0;
  // The handle must not be inheritable, the Windows counterpart of the FD_CLOEXEC check below.
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  const int buffer_size = 65536;
#else
  EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFD) & FD_CLOEXEC);
  // Linux doubles what it is asked for, to cover its own bookkeeping.
  const int buffer_size = 2 * 65536;
#endif
  EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_RCVBUF), buffer_size);
  EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_SNDBUF), buffer_size);
  EXPECT_EQ(int_option(socket, IPPROTO_IP, IP_TOS), 0xB8);
}
#endif

// With no peer, the system send fails. The error text carries the OS error code, and nothing is
// counted.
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
  LoopbackPeer peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto data = bytes_of("abc");
  ASSERT_TRUE(state->send(data));
  EXPECT_EQ(peer.receive_text(), "abc");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 1u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), 3u);
}

TEST(UdpTransportState, SendAllKeepsOrderAcrossSystemBatches) {
  LoopbackPeer peer;
  auto state = open_default();
  // A host name must resolve, not only a numeric address.
  ASSERT_TRUE(state->connect("localhost", peer.port()));
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < 150; ++i) payloads.push_back(bytes_of("datagram-" + std::to_string(i)));
  // The 150 datagrams must arrive in the order given, however the transport splits them into
  // system calls.
  std::vector<Bytes> views(payloads.begin(), payloads.end());
  auto totals = state->send_all(views);
  ASSERT_TRUE(totals);
  std::uint64_t bytes = 0;
  for (const auto& p : payloads) bytes += p.size();
  // The returned totals give packets and bytes, and must agree with the counters.
  EXPECT_EQ(*totals, (SendTotals{150, bytes}));
  for (int i = 0; i < 150; ++i) ASSERT_EQ(peer.receive_text(), "datagram-" + std::to_string(i));
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 150u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), bytes);
}

TEST(UdpTransportState, SendAllStopsAtFirstFailureKeepingEarlierOnesCounted) {
  LoopbackPeer peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto first = bytes_of("first");
  const std::vector<std::uint8_t> too_long(70000, 0x55);  // above the IPv4 datagram limit
  const auto third = bytes_of("third");
  // The second payload fails, so the call stops there: the first stays counted and the third is
  // never tried.
  const Bytes views[] = {first, too_long, third};
  auto totals = state->send_all(views);
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, ErrorKind::Os);
  EXPECT_EQ(peer.receive_text(), "first");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 1u);
  EXPECT_EQ(state->counters().get(Counter::octets_sent), 5u);
  const auto later = bytes_of("later");
  ASSERT_TRUE(state->send(later));
  EXPECT_EQ(peer.receive_text(), "later");  // "third" was never sent
}

TEST(UdpTransportState, SendAllOfNothingSendsNothing) {
  auto state = open_default();
  // An empty list succeeds with zero totals rather than failing.
  auto totals = state->send_all({});
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (SendTotals{0, 0}));
}

TEST(UdpTransportState, ClosedTransportRefusesSendsAndConnectButKeepsSocket) {
  LoopbackPeer peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto socket = state->socket();
  ASSERT_TRUE(state->close());
  // A second close also succeeds.
  ASSERT_TRUE(state->close());
  const auto data = bytes_of("x");
  const Bytes views[] = {data};
  // Each refusal is an Os-kind error with the same fixed text.
  EXPECT_EQ(state->send(data).error(), Error::os("UDP transport is closed"));
  EXPECT_EQ(state->send_all(views).error(), Error::os("UDP transport is closed"));
  EXPECT_EQ(state->connect("127.0.0.1", peer.port()).error(), Error::os("UDP transport is closed"));
  // The handle value survives close. Sending through it with send_datagram ignores the closed
  // state and leaves the counters alone.
  EXPECT_EQ(state->socket(), socket);
  // The socket itself still works for holders of the bare handle.
  ASSERT_TRUE(send_datagram(socket, data));
  EXPECT_EQ(peer.receive_text(), "x");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 0u);
}

TEST(UdpTransportState, ConnectToUnresolvableNameFails) {
  auto state = open_default();
  auto connected = state->connect("no-such-host.invalid", 9);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::Os);
  // rfind from position 0 checks that the message starts with this prefix.
  EXPECT_EQ(connected.error().message.rfind("getaddrinfo failed: ", 0), 0u);
}

TEST(UdpTransportState, ConnectRefusesAHostNameHoldingANul) {
  auto state = open_default();
  using namespace std::string_literals;
  // The s-suffixed literal keeps the embedded NUL inside the std::string. connect refuses such a
  // name as a Value error rather than resolving only the part before the NUL.
  auto connected = state->connect("127.0.0.1\0.example"s, 9);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::Value);
  EXPECT_EQ(connected.error().message, kHostNulMessage);
}

TEST(SendDatagram, SendsWithoutTouchingCounters) {
  LoopbackPeer peer;
  auto state = open_default();
  ASSERT_TRUE(state->connect("127.0.0.1", peer.port()));
  const auto ping = bytes_of("ping");
  // send_datagram works on the handle and leaves packets_sent at zero.
  ASSERT_TRUE(send_datagram(state->socket(), ping));
  EXPECT_EQ(peer.receive_text(), "ping");
  EXPECT_EQ(state->counters().get(Counter::packets_sent), 0u);
}

}  // namespace
}  // namespace quillon::transport
