#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/readiness.h"

namespace quillon::platform {

// The wake-up is a descriptor that becomes readable once and stays so: it is
// written by stop() and never read.
struct ReadWaiter::Impl {
  int socket = -1;
  int wake_read = -1;
  int wake_write = -1;  // the same descriptor as wake_read for an eventfd
  std::atomic<bool> stopped{false};

  ~Impl() {
    if (wake_write != wake_read) ::close(wake_write);
    ::close(wake_read);
  }
};

ReadWaiter::ReadWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadWaiter::~ReadWaiter() = default;

SysResult<std::unique_ptr<ReadWaiter>> ReadWaiter::open(SocketHandle socket) {
  auto impl = std::make_unique<Impl>();
  impl->socket = static_cast<int>(socket);
#if defined(__linux__)
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Failure{last_system_error()};
  impl->wake_read = impl->wake_write = fd;
#else
  int fds[2];
  if (pipe(fds) != 0) return Failure{last_system_error()};
  impl->wake_read = fds[0];
  impl->wake_write = fds[1];
  for (const int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      return Failure{last_system_error()};
    }
  }
#endif
  return std::unique_ptr<ReadWaiter>(new ReadWaiter(std::move(impl)));
}

SysResult<ReadWaiter::Woke> ReadWaiter::wait() {
  pollfd fds[2] = {{impl_->socket, POLLIN, 0}, {impl_->wake_read, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return Failure{last_system_error()};
  }
  // An error or hang-up on the socket also ends the wait: the receive reports it.
  return fds[1].revents != 0 ? Woke::stopped : Woke::readable;
}

void ReadWaiter::stop() {
  if (impl_->stopped.exchange(true)) return;
  // One write: the descriptor stays readable, and a full pipe or counter
  // cannot happen.
#if defined(__linux__)
  const std::uint64_t one = 1;
#else
  const std::uint8_t one = 1;
#endif
  while (::write(impl_->wake_write, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace quillon::platform
