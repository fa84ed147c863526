#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace quillon::platform {

namespace {

// Blocks SIGPIPE on this thread for its scope. A write to a pipe without a
// reader raises SIGPIPE on the writing thread; while blocked it stays
// pending, and the scope takes it away again unless it was pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // After a write failed with EPIPE.
  void consume_own_signal() {
    if (was_pending_) return;
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_only_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// A non-blocking descriptor that is full: wait until it takes more, as a
// synchronous write would have. False when a signal interrupted the wait.
bool wait_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, -1) >= 0 || errno != EINTR;
}

HandleWriteError failure(HandleWriteError::Kind kind, int code) { return {kind, SysError{code}}; }

}  // namespace

std::string HandleWriteError::message() const { return "write failed: " + system.message(); }

Result<void, HandleWriteError> write_all(WriteHandle handle, std::span<const std::uint8_t> data,
                                         const ResumeWrite& resume) {
  using Kind = HandleWriteError::Kind;
  if (handle > static_cast<WriteHandle>(INT_MAX)) return failure(Kind::Failed, EBADF);
  const int fd = static_cast<int>(handle);
  auto stopped = [&] { return resume && !resume(); };
  SigpipeBlock sigpipe;
  while (!data.empty()) {
    const std::size_t count = std::min<std::size_t>(data.size(), UINT32_MAX);
    const ssize_t written = ::write(fd, data.data(), count);
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) {
        if (stopped()) return failure(Kind::Interrupted, EINTR);
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!wait_writable(fd) && stopped()) return failure(Kind::Interrupted, EINTR);
        continue;
      }
      if (error == EPIPE) {
        sigpipe.consume_own_signal();
        return failure(Kind::ReaderGone, EPIPE);
      }
      return failure(Kind::Failed, error);
    }
    if (written == 0) return failure(Kind::Failed, EIO);
    data = data.subspan(static_cast<std::size_t>(written));
    // A blocking write stops short only when a signal came.
    if (!data.empty() && static_cast<std::size_t>(written) < count && stopped()) {
      return failure(Kind::Interrupted, EINTR);
    }
  }
  return {};
}

}  // namespace quillon::platform
