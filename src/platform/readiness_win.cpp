#if defined(_WIN32)

#include "platform/win32.h"

#include <atomic>

#include "platform/readiness.h"

namespace quillon::platform {

// WSAPoll on the socket and on a loopback socket connected to itself, which
// stop() makes readable by sending it one byte that nobody reads. Unlike
// WSAEventSelect this leaves no association on the transport's socket, so a
// reader that is ending never disturbs one that has started on the same
// socket.
struct ReadWaiter::Impl {
  SOCKET socket = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  std::atomic<bool> stopped{false};

  ~Impl() {
    if (wake != INVALID_SOCKET) closesocket(wake);
  }
};

ReadWaiter::ReadWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadWaiter::~ReadWaiter() = default;

SysResult<std::unique_ptr<ReadWaiter>> ReadWaiter::open(SocketHandle socket) {
  if (auto started = init_socket_layer(); !started) return Failure{started.error()};
  auto impl = std::make_unique<Impl>();
  impl->socket = static_cast<SOCKET>(socket);
  auto wake = open_udp_socket();
  if (!wake) return Failure{wake.error()};
  impl->wake = static_cast<SOCKET>(*wake);

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl->wake, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
    return Failure{last_socket_error()};
  }
  int length = sizeof loopback;
  if (getsockname(impl->wake, reinterpret_cast<sockaddr*>(&loopback), &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (connect(impl->wake, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
    return Failure{last_socket_error()};
  }
  u_long nonblocking = 1;
  if (ioctlsocket(impl->wake, FIONBIO, &nonblocking) != 0) return Failure{last_socket_error()};
  return std::unique_ptr<ReadWaiter>(new ReadWaiter(std::move(impl)));
}

SysResult<ReadWaiter::Woke> ReadWaiter::wait() {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = impl_->socket;
  fds[0].events = POLLRDNORM;
  fds[1].fd = impl_->wake;
  fds[1].events = POLLRDNORM;
  if (WSAPoll(fds, 2, -1) == SOCKET_ERROR) return Failure{last_socket_error()};
  // An error or hang-up on the socket also ends the wait: the receive reports it.
  return fds[1].revents != 0 ? Woke::stopped : Woke::readable;
}

void ReadWaiter::stop() {
  if (impl_->stopped.exchange(true)) return;
  const char one = 1;
  // The wake socket's buffer is empty: this one datagram always fits.
  send(impl_->wake, &one, 1, 0);
}

}  // namespace quillon::platform

#endif  // _WIN32
