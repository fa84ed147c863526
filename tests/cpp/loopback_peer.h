// The far end of a transport in the tests: a plain non-blocking socket on
// this machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/udp.h"

namespace quillon::transport {

using Datagram = std::vector<std::uint8_t>;

class LoopbackPeer {
 public:
  LoopbackPeer() {
    EXPECT_TRUE(platform::init_socket_layer());  // Winsock's start-up, once per process
    socket_ = *platform::open_udp_socket();
    EXPECT_TRUE(platform::bind_any_ipv4(socket_));
    EXPECT_TRUE(platform::set_nonblocking(socket_));
  }
  ~LoopbackPeer() { platform::close_socket(socket_); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  SocketHandle socket() const { return socket_; }
  std::uint16_t port() const { return *platform::local_port(socket_); }

  // Connects the transport here and this peer back to the transport.
  void pair_with(UdpTransportState& transport) {
    ASSERT_TRUE(transport.connect("127.0.0.1", port()));
    auto address = platform::resolve("127.0.0.1", *platform::local_port(transport.socket()));
    ASSERT_TRUE(platform::connect_socket(socket_, (*address)[0]));
  }

  void send(const Datagram& datagram) { ASSERT_TRUE(send_datagram(socket_, datagram)); }

  // The next datagram, waiting up to `wait`.
  std::optional<Datagram> receive(platform::Nanos wait = std::chrono::seconds(2)) {
    std::uint8_t buffer[4096];
    const auto until = platform::monotonic_now() + wait;
    do {
      if (auto got = platform::receive_on(socket_, buffer)) return Datagram(buffer, buffer + *got);
      platform::sleep_for(std::chrono::microseconds(200));
    } while (platform::monotonic_now() < until);
    return std::nullopt;
  }

  // The next datagram as text, empty if none came.
  std::string receive_text() {
    auto got = receive();
    return got ? std::string(got->begin(), got->end()) : std::string();
  }

 private:
  SocketHandle socket_{};
};

}  // namespace quillon::transport
