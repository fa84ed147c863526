// The socket calls the UDP transport makes, on a plain unsigned 64-bit handle
// so that the handle can travel through Python as an int.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace quillon::platform {

using SocketHandle = std::uint64_t;

template <class T>
using SysResult = Result<T, SysError>;

// A resolved peer address, kept opaque: large enough for sockaddr_in6.
struct SocketAddress {
  alignas(8) unsigned char storage[32] = {};
  std::uint32_t length = 0;
};

// One-time socket-layer start-up for the process (WSAStartup on Windows, a
// no-op elsewhere). Safe to call from any thread, any number of times.
SysResult<void> init_socket_layer();

// An IPv4 UDP socket that child processes do not inherit.
SysResult<SocketHandle> open_udp_socket();
void close_socket(SocketHandle socket);

// Binds to 0.0.0.0 with a system-chosen port.
SysResult<void> bind_any_ipv4(SocketHandle socket);
SysResult<void> set_nonblocking(SocketHandle socket);
// The port the socket is bound to.
SysResult<std::uint16_t> local_port(SocketHandle socket);
SysResult<void> set_receive_buffer(SocketHandle socket, int bytes);
SysResult<void> set_send_buffer(SocketHandle socket, int bytes);
SysResult<void> set_type_of_service(SocketHandle socket, int tos);

// A literal IPv4 or IPv6 address is taken as it is; anything else goes to
// getaddrinfo. A lookup failure reads "getaddrinfo failed: " and the
// resolver's text.
Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);
SysResult<void> connect_socket(SocketHandle socket, const SocketAddress& address);

// One datagram on the connected socket; the count of bytes the system took.
SysResult<std::size_t> send_on(SocketHandle socket, std::span<const std::uint8_t> data);

// What a handle that came from outside is, asked once before sending on it.
enum class SocketKind {
  udp,       // segmented sends may work
  datagram,  // keeps datagram boundaries but is not UDP (local, SOCK_SEQPACKET)
  other,     // a stream or raw socket: video packets cannot go on it
};
// A value that cannot be a handle of this platform (a POSIX descriptor
// above INT_MAX, which the system calls would cut short to another one) is
// the bad-descriptor error; a handle that is not a socket, the system's.
SysResult<SocketKind> socket_kind(SocketHandle socket);

// A datagram longer than the buffer is dropped and reported as "message too
// long", as Windows reports it, instead of arriving cut short.
SysResult<std::size_t> receive_on(SocketHandle socket, std::span<std::uint8_t> buffer);

// Several datagrams in as few system calls as the platform allows: sendmmsg,
// and with `segment` set, runs of equal-sized datagrams handed to the kernel
// as one segmented send (UDP_SEGMENT), which splits them again on the way
// out. Elsewhere one call per datagram. Returns how many datagrams the system
// took, at least one; `sent_bytes[i]` receives what it took of datagram i. An
// error means the first datagram was not sent.
SysResult<std::size_t> send_batch_on(SocketHandle socket,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<std::size_t> sent_bytes, bool segment);

// What one receive left in one buffer.
struct ReceivedMessage {
  std::size_t length = 0;
  // With receive offload, a run of datagrams from one sender of `segment`
  // bytes each, the last possibly shorter; 0 when the buffer holds one.
  std::size_t segment = 0;
  // The datagram did not fit and is lost: "message too long" on Windows.
  bool truncated = false;
  // When it arrived, on the monotonic clock; a run shares its first
  // datagram's time.
  Nanos arrival{};
};

// Receives into buffers the caller owns, so that datagrams can stay where
// the system wrote them. On Linux one system call fills several buffers
// (recvmmsg), and with receive offload (UDP_GRO, on while the receiver
// lives) one buffer takes a whole run of datagrams; elsewhere one datagram
// per call.
//
// Arrival times: on Linux the kernel's software receive timestamp
// (SO_TIMESTAMPNS, also on while the receiver lives), which is wall-clock
// time, moved onto the monotonic clock by the offset between the two clocks
// read right after the call; elsewhere, or when a message carries none, the
// monotonic clock read right after the call. An arrival is never later than
// that reading nor earlier than the arrival before it, so arrivals follow
// the receive order. A step of the wall clock (not its slewing, which moves
// both clocks alike) can misplace the messages of the one call it falls in.
class DatagramReceiver {
 public:
  // `offload` false keeps one datagram per buffer everywhere.
  DatagramReceiver(SocketHandle socket, std::size_t max_datagram, std::size_t batch_size, bool offload = true);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // The room every buffer must have.
  std::size_t buffer_size() const;
  // How many buffers one call can fill.
  std::size_t messages_per_call() const;

  // Fills the first buffers with what is waiting, without blocking, and
  // describes each in `messages`; returns how many, at least one.
  SysResult<std::size_t> receive(std::span<std::uint8_t* const> buffers, std::span<ReceivedMessage> messages);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform
