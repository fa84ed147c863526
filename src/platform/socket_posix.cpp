#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/socket.h"

namespace quillon::platform {

namespace {

int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

SysResult<void> check(int rc) {
  if (rc != 0) return Failure{last_socket_error()};
  return {};
}

SysResult<void> set_int_option(SocketHandle socket, int level, int name, int value) {
  return check(setsockopt(fd_of(socket), level, name, &value, sizeof value));
}

// Datagram lengths above INT_MAX cannot be expressed to the system.
std::size_t clamp_length(std::size_t length) {
  return std::min<std::size_t>(length, INT_MAX);
}

template <class Addr>
SocketAddress address_from(const Addr& addr) {
  static_assert(sizeof(Addr) <= sizeof(SocketAddress::storage));
  SocketAddress out;
  std::memcpy(out.storage, &addr, sizeof addr);
  out.length = sizeof addr;
  return out;
}

}  // namespace

SysResult<void> init_socket_layer() { return {}; }

SysResult<SocketHandle> open_udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{last_socket_error()};
  return static_cast<SocketHandle>(fd);
}

void close_socket(SocketHandle socket) { ::close(fd_of(socket)); }

SysResult<void> bind_any_ipv4(SocketHandle socket) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  return check(bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&any), sizeof any));
}

SysResult<void> set_nonblocking(SocketHandle socket) {
  const int flags = fcntl(fd_of(socket), F_GETFL);
  if (flags < 0) return Failure{last_socket_error()};
  return check(fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK));
}

SysResult<std::uint16_t> local_port(SocketHandle socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

SysResult<void> set_receive_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

SysResult<void> set_send_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

SysResult<void> set_type_of_service(SocketHandle socket, int tos) {
  return set_int_option(socket, IPPROTO_IP, IP_TOS, tos);
}

Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return std::vector<SocketAddress>{address_from(v4)};
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return std::vector<SocketAddress>{address_from(v6)};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return Error::os(last_system_error().message());
    return Error::os(std::string("getaddrinfo failed: ") + gai_strerror(rc));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

SysResult<void> connect_socket(SocketHandle socket, const SocketAddress& address) {
  return check(::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(address.storage),
                         address.length));
}

SysResult<std::size_t> send_on(SocketHandle socket, std::span<const std::uint8_t> data) {
  const ssize_t sent = ::send(fd_of(socket), data.data(), clamp_length(data.size()), MSG_NOSIGNAL);
  if (sent < 0) return Failure{last_socket_error()};
  return static_cast<std::size_t>(sent);
}

SysResult<std::size_t> receive_on(SocketHandle socket, std::span<std::uint8_t> buffer) {
  const ssize_t got = ::recv(fd_of(socket), buffer.data(), clamp_length(buffer.size()), 0);
  if (got < 0) return Failure{last_socket_error()};
  return static_cast<std::size_t>(got);
}

SysResult<std::size_t> send_batch_on(SocketHandle socket,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<std::size_t> sent_bytes) {
#if defined(__linux__)
  // Large enough to amortise the system call, small enough for the stack.
  constexpr std::size_t kMaxBatch = 64;
  const std::size_t count = std::min({datagrams.size(), sent_bytes.size(), kMaxBatch});
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * count);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<std::uint8_t*>(datagrams[i].data());
    vectors[i].iov_len = clamp_length(datagrams[i].size());
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int taken = sendmmsg(fd_of(socket), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  if (taken < 0) return Failure{last_socket_error()};
  for (int i = 0; i < taken; ++i) sent_bytes[static_cast<std::size_t>(i)] = messages[i].msg_len;
  return static_cast<std::size_t>(taken);
#else
  if (datagrams.empty() || sent_bytes.empty()) return std::size_t{0};
  auto sent = send_on(socket, datagrams[0]);
  if (!sent) return Failure{sent.error()};
  sent_bytes[0] = *sent;
  return std::size_t{1};
#endif
}

}  // namespace quillon::platform
