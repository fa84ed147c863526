/*
 * Winsock version of the socket layer: it starts Winsock once, opens a UDP socket that child
 * processes do not inherit, sets nonblocking mode, sends and receives single datagrams, and sorts
 * a handle into UDP, other datagram or other kinds. The platform pieces (native, SockLen, kIpTos,
 * lookup_failure, clamp_length) are defined before socket_bsd.inl is included. Winsock has to be
 * started before any other Winsock call, so init_socket_layer comes first.
 */
#if defined(_WIN32)

#include "platform/win32.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/socket.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Defined for headers that lack the flag, so that the first attempt in open_udp_socket can still
// ask for it.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace quillon::platform {

namespace {

// Winsock 1's winsock.h gives IP_TOS another value; Winsock 2 uses 3.
constexpr int kIpTos = 3;

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }
using SockLen = int;

// Winsock's gai_strerror is not thread-safe; the code is a Winsock error.
std::string lookup_failure(int code) { return "getaddrinfo failed: " + SysError{code}.message(); }

// Winsock takes lengths as int.
int clamp_length(std::size_t length) {
  // Clamping before the cast keeps a huge length from wrapping negative; a 3 GiB span passes
  // INT_MAX.
  return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

}  // namespace

}  // namespace quillon::platform

#include "platform/socket_bsd.inl"

namespace quillon::platform {

SysResult<void> init_socket_layer() {
  // The function-local static runs WSAStartup once per process, even with several threads. Later
  // calls get the same stored code, so a failure is never retried.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly rather than through WSAGetLastError.
  if (rc != 0) return Failure{SysError{rc}};
  return {};
}

SysResult<SocketHandle> open_udp_socket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 reject the no-inherit flag.
    const int code = WSAGetLastError();
    // Only the two codes that an unknown flag produces lead to the retry; any other code is a real
    // failure.
    if (code != WSAEPROTOTYPE && code != WSAEINVAL) return Failure{SysError{code}};
    s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return Failure{last_socket_error()};
    // Inheritance is cleared after creation instead. If that fails, the error is read before
    // closesocket can overwrite it, and the socket is closed so that it does not leak.
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
      const SysError error = last_system_error();
      closesocket(s);
      return Failure{error};
    }
  }
  return static_cast<SocketHandle>(s);
}

void close_socket(SocketHandle socket) { closesocket(native(socket)); }

SysResult<void> set_nonblocking(SocketHandle socket) {
  u_long one = 1;
  // One FIONBIO call with a nonzero value turns nonblocking on; no read-modify-write of flags is
  // needed.
  return check(ioctlsocket(native(socket), FIONBIO, &one));
}

SysResult<std::size_t> send_on(SocketHandle socket, std::span<const std::uint8_t> data) {
  // Flags are 0: Winsock raises no broken-pipe signal. The count sent can be below data.size()
  // when the length was clamped.
  const int sent = ::send(native(socket), reinterpret_cast<const char*>(data.data()),
                          clamp_length(data.size()), 0);
  if (sent == SOCKET_ERROR) return Failure{last_socket_error()};
  return static_cast<std::size_t>(sent);
}

SysResult<SocketKind> socket_kind(SocketHandle socket) {
  // A SOCKET is pointer-sized: every 64-bit value reaches the system whole.
  int type = 0;
  int length = sizeof type;
  if (getsockopt(native(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (type == SOCK_SEQPACKET) return SocketKind::datagram;
  if (type != SOCK_DGRAM) return SocketKind::other;
  WSAPROTOCOL_INFOW info{};
  length = sizeof info;
  // The protocol info holds the protocol the socket was created with; any datagram socket that is
  // not UDP counts as plain datagram.
  if (getsockopt(native(socket), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &length) != 0) {
    return Failure{last_socket_error()};
  }
  return info.iProtocol == IPPROTO_UDP ? SocketKind::udp : SocketKind::datagram;
}

SysResult<std::size_t> receive_on(SocketHandle socket, std::span<std::uint8_t> buffer) {
  // Winsock reports a datagram larger than the buffer as SOCKET_ERROR with WSAEMSGSIZE, so
  // oversize shows up here as a failure without a spare byte.
  const int got = ::recv(native(socket), reinterpret_cast<char*>(buffer.data()),
                         clamp_length(buffer.size()), 0);
  if (got == SOCKET_ERROR) return Failure{last_socket_error()};
  return static_cast<std::size_t>(got);
}



}  // namespace quillon::platform

#endif  // _WIN32
