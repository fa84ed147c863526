#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/socket.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace quillon::platform {

namespace {

// Winsock 1's winsock.h gives IP_TOS another value; Winsock 2 uses 3.
constexpr int kIpTos = 3;

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

SysResult<void> check(int rc) {
  if (rc != 0) return Failure{last_socket_error()};
  return {};
}

SysResult<void> set_int_option(SocketHandle socket, int level, int name, int value) {
  return check(setsockopt(socket_of(socket), level, name, reinterpret_cast<const char*>(&value),
                          static_cast<int>(sizeof value)));
}

// Winsock takes lengths as int.
int clamp_length(std::size_t length) {
  return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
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

SysResult<void> init_socket_layer() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Failure{SysError{rc}};
  return {};
}

SysResult<SocketHandle> open_udp_socket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 reject the no-inherit flag.
    const int code = WSAGetLastError();
    if (code != WSAEPROTOTYPE && code != WSAEINVAL) return Failure{SysError{code}};
    s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return Failure{last_socket_error()};
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
      const SysError error = last_system_error();
      closesocket(s);
      return Failure{error};
    }
  }
  return static_cast<SocketHandle>(s);
}

void close_socket(SocketHandle socket) { closesocket(socket_of(socket)); }

SysResult<void> bind_any_ipv4(SocketHandle socket) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  return check(bind(socket_of(socket), reinterpret_cast<const sockaddr*>(&any),
                    static_cast<int>(sizeof any)));
}

SysResult<void> set_nonblocking(SocketHandle socket) {
  u_long one = 1;
  return check(ioctlsocket(socket_of(socket), FIONBIO, &one));
}

SysResult<std::uint16_t> local_port(SocketHandle socket) {
  sockaddr_storage bound{};
  int length = sizeof bound;
  if (getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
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
  return set_int_option(socket, IPPROTO_IP, kIpTos, tos);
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
  // Winsock's gai_strerror is not thread-safe; the code is a Winsock error.
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::os("getaddrinfo failed: " + SysError{rc}.message());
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
  return check(::connect(socket_of(socket), reinterpret_cast<const sockaddr*>(address.storage),
                         static_cast<int>(address.length)));
}

SysResult<std::size_t> send_on(SocketHandle socket, std::span<const std::uint8_t> data) {
  const int sent = ::send(socket_of(socket), reinterpret_cast<const char*>(data.data()),
                          clamp_length(data.size()), 0);
  if (sent == SOCKET_ERROR) return Failure{last_socket_error()};
  return static_cast<std::size_t>(sent);
}

SysResult<std::size_t> receive_on(SocketHandle socket, std::span<std::uint8_t> buffer) {
  const int got = ::recv(socket_of(socket), reinterpret_cast<char*>(buffer.data()),
                         clamp_length(buffer.size()), 0);
  if (got == SOCKET_ERROR) return Failure{last_socket_error()};
  return static_cast<std::size_t>(got);
}

// Windows has no sendmmsg: one datagram per call.
SysResult<std::size_t> send_batch_on(SocketHandle socket,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<std::size_t> sent_bytes, bool) {
  if (datagrams.empty() || sent_bytes.empty()) return std::size_t{0};
  auto sent = send_on(socket, datagrams[0]);
  if (!sent) return Failure{sent.error()};
  sent_bytes[0] = *sent;
  return std::size_t{1};
}

// Winsock has no batched receive for this; it reports an oversized datagram
// as WSAEMSGSIZE by itself.
struct DatagramReceiver::Impl {
  SocketHandle socket;
  std::vector<std::uint8_t> buffer;
};

DatagramReceiver::DatagramReceiver(SocketHandle socket, std::size_t max_size, std::size_t)
    : impl_(std::make_unique<Impl>(Impl{socket, std::vector<std::uint8_t>(max_size)})) {}

DatagramReceiver::~DatagramReceiver() = default;

SysResult<std::span<const std::uint8_t>> DatagramReceiver::next() {
  auto got = receive_on(impl_->socket, impl_->buffer);
  if (!got) return Failure{got.error()};
  return std::span<const std::uint8_t>(impl_->buffer.data(), *got);
}

}  // namespace quillon::platform

#endif  // _WIN32
