// Whole-buffer writes to a file descriptor (a HANDLE on Windows): pipes,
// full non-blocking pipes, and a pipe whose reader has gone, which must not
// raise SIGPIPE.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/handle.h"

namespace quillon::platform {
namespace {

#if defined(_WIN32)
// An anonymous pipe with a small buffer, so big writes must wait for reads.
struct Pipe {
  HANDLE reader = nullptr;
  HANDLE writer_handle = nullptr;
  Pipe() { EXPECT_TRUE(CreatePipe(&reader, &writer_handle, nullptr, 4096)); }
  ~Pipe() {
    for (HANDLE handle : {reader, writer_handle}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
  void close_reader() {
    CloseHandle(reader);
    reader = nullptr;
  }
  WriteHandle writer() const { return reinterpret_cast<std::uintptr_t>(writer_handle); }
  std::vector<std::uint8_t> read_all(std::size_t size) const {
    std::vector<std::uint8_t> got(size);
    std::size_t have = 0;
    while (have < size) {
      DWORD n = 0;
      if (!ReadFile(reader, got.data() + have, static_cast<DWORD>(size - have), &n, nullptr) || n == 0) break;
      have += n;
    }
    got.resize(have);
    return got;
  }
};
constexpr int kBadHandle = ERROR_INVALID_HANDLE;
#else
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void close_reader() {
    close(fds[0]);
    fds[0] = -1;
  }
  WriteHandle writer() const { return static_cast<WriteHandle>(fds[1]); }
  std::vector<std::uint8_t> read_all(std::size_t size) const {
    std::vector<std::uint8_t> got(size);
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = read(fds[0], got.data() + have, size - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
};
constexpr int kBadHandle = EBADF;
#endif

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

TEST(HandleWrite, WritesMoreThanAPipeHoldsWhileTheReaderDrains) {
  Pipe pipe;
  const auto data = pattern(3 << 20);
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = pipe.read_all(data.size()); });
  EXPECT_TRUE(write_all(pipe.writer(), data).ok());
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(HandleWrite, BadDescriptorsFail) {
  for (WriteHandle handle : {WriteHandle{1} << 40, WriteHandle{987654}}) {
    auto written = write_all(handle, pattern(4));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, kBadHandle);
  }
}

#if defined(_WIN32)
TEST(HandleWrite, ClosedReaderFails) {
  Pipe pipe;
  pipe.close_reader();
  auto written = write_all(pipe.writer(), pattern(100));
  ASSERT_FALSE(written.ok());
  // Windows reports the pipe as closing; older systems as broken.
  EXPECT_TRUE(written.error().code == ERROR_NO_DATA || written.error().code == ERROR_BROKEN_PIPE)
      << written.error().code;
}
#else
bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(HandleWrite, WaitsOnAFullNonBlockingPipeInsteadOfFailing) {
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK), 0);
  const auto data = pattern(1 << 20);
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = pipe.read_all(data.size()); });
  EXPECT_TRUE(write_all(pipe.writer(), data).ok());
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(HandleWrite, ClosedReaderFailsWithoutASignalWhateverTheDisposition) {
  // With the default disposition a SIGPIPE would end this test process.
  struct sigaction previous {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &defaults, &previous), 0);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  Pipe pipe;
  pipe.close_reader();
  auto written = write_all(pipe.writer(), pattern(100));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, EPIPE);
  EXPECT_FALSE(sigpipe_pending());

  // The thread's mask is as it was.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(HandleWrite, LeavesASigpipePendingFromBeforeAlone) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());

  Pipe pipe;
  pipe.close_reader();
  EXPECT_FALSE(write_all(pipe.writer(), pattern(10)).ok());
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(write_all(pipe.writer(), {}).ok());  // nothing to write

  const timespec no_wait{0, 0};
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

#endif

}  // namespace
}  // namespace quillon::platform
