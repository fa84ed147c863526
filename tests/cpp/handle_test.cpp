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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <thread>
#include <vector>

#include "platform/handle.h"

namespace quillon::platform {
namespace {

// Byte i is i × 31 + 7 mod 256; since 31 is odd each run of 256 bytes holds every value once, so a
// lost or repeated stretch changes the bytes or the length.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

#if defined(_WIN32)
// An anonymous pipe with a small buffer, so that big writes wait for reads.
struct Pipe {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  // 4096 is the suggested pipe buffer size, far below the 3 MiB written below, so writes must wait
  // for reads.
  Pipe() { EXPECT_TRUE(CreatePipe(&reader, &writer, nullptr, 4096)); }
  ~Pipe() {
    for (HANDLE handle : {reader, writer}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
  // The handle travels to write_all as its pointer value.
  WriteHandle write_handle() const { return reinterpret_cast<std::uintptr_t>(writer); }
};

std::vector<std::uint8_t> read_all(HANDLE reader, std::size_t size) {
  std::vector<std::uint8_t> got(size);
  std::size_t have = 0;
  while (have < size) {
    DWORD n = 0;
    // A failed read or a zero-byte read ends the loop early; the short result then fails the
    // comparison.
    if (!ReadFile(reader, got.data() + have, static_cast<DWORD>(size - have), &n, nullptr) || n == 0) break;
    have += n;
  }
  got.resize(have);
  return got;
}

TEST(HandleWrite, WritesMoreThanAPipeHoldsWhileTheReaderDrains) {
  Pipe pipe;
  const auto data = pattern(3 << 20);
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = read_all(pipe.reader, data.size()); });
  // 3 << 20 bytes cannot fit the pipe at once, so write_all has to keep writing while the reader
  // thread drains it; joining afterwards lets the reader take the whole size.
  EXPECT_TRUE(write_all(pipe.write_handle(), data).ok());
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(HandleWrite, ClosedReaderIsAGoneReader) {
  Pipe pipe;
  // std::exchange clears the member so the destructor does not close the read end a second time.
  CloseHandle(std::exchange(pipe.reader, nullptr));
  auto written = write_all(pipe.write_handle(), pattern(100));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, HandleWriteError::Kind::ReaderGone) << written.error().message();
}

TEST(HandleWrite, OtherFailuresAreNotAGoneReader) {
  // Neither 1 << 40 nor 987654 names an open handle, so the failure is an invalid handle rather
  // than a gone reader.
  for (WriteHandle handle : {WriteHandle{1} << 40, WriteHandle{987654}}) {
    auto written = write_all(handle, pattern(4));
    ASSERT_FALSE(written.ok()) << handle;
    EXPECT_EQ(written.error().kind, HandleWriteError::Kind::Failed) << handle;
    EXPECT_EQ(written.error().system.code, ERROR_INVALID_HANDLE) << handle;
  }
}
#else
struct Pipe {
  int fds[2] = {-1, -1};
  // fds[0] is the read end and fds[1] the write end; an entry of -1 is skipped when closing.
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void close_reader() {
    close(fds[0]);
    // Marked closed so the destructor does not close the number again.
    fds[0] = -1;
  }
};

std::vector<std::uint8_t> read_all(int fd, std::size_t size) {
  std::vector<std::uint8_t> got(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = read(fd, got.data() + have, size - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  got.resize(have);
  return got;
}

// sigpending reports signals pending for this thread or the process.
bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(HandleWrite, WritesMoreThanAPipeHoldsWhileTheReaderDrains) {
  Pipe pipe;
  const auto data = pattern(3 << 20);
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = read_all(pipe.fds[0], data.size()); });
  EXPECT_TRUE(write_all(static_cast<WriteHandle>(pipe.fds[1]), data).ok());
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(HandleWrite, WaitsOnAFullNonBlockingPipeInsteadOfFailing) {
  Pipe pipe;
  // With O_NONBLOCK a full pipe makes write fail with EAGAIN; the test expects write_all to wait
  // for room rather than return that error.
  ASSERT_EQ(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK), 0);
  const auto data = pattern(1 << 20);
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = read_all(pipe.fds[0], data.size()); });
  EXPECT_TRUE(write_all(static_cast<WriteHandle>(pipe.fds[1]), data).ok());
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
  // The mask is read before the write so the check below shows write_all leaves SIGPIPE blocked or
  // unblocked as it found it.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  Pipe pipe;
  pipe.close_reader();
  auto written = write_all(static_cast<WriteHandle>(pipe.fds[1]), pattern(100));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, HandleWriteError::Kind::ReaderGone);
  EXPECT_EQ(written.error().system.code, EPIPE);
  // A SIGPIPE left pending would be delivered once unblocked, so none may remain.
  EXPECT_FALSE(sigpipe_pending());

  // The thread's mask is as it was.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  // Restores the disposition this test replaced.
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(HandleWrite, LeavesASigpipePendingFromBeforeAlone) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  // SIGPIPE is blocked and raised at this thread, so one is pending before any write.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());

  Pipe pipe;
  pipe.close_reader();
  EXPECT_FALSE(write_all(static_cast<WriteHandle>(pipe.fds[1]), pattern(10)).ok());
  // The signal raised earlier survives the failed write; write_all is expected to leave a SIGPIPE
  // it did not cause.
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(write_all(static_cast<WriteHandle>(pipe.fds[1]), {}).ok());  // nothing to write

  const timespec no_wait{0, 0};
  // A zero timeout takes the pending signal at once, so restoring the old mask cannot deliver it
  // and end the process.
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Every failure but a gone reader is told apart from it, with its code.
TEST(HandleWrite, OtherFailuresAreNotAGoneReader) {
  // /dev/full fails writes with ENOSPC; /dev/null opened read-only fails them with EBADF, the same
  // code as a closed descriptor.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(read_only, 0);
  const std::pair<WriteHandle, int> cases[] = {
      {WriteHandle{1} << 40, EBADF}, {WriteHandle{987654}, EBADF},  // not open
      {static_cast<WriteHandle>(full), ENOSPC},
      {static_cast<WriteHandle>(read_only), EBADF},
  };
  for (auto [handle, code] : cases) {
    auto written = write_all(handle, pattern(4));
    ASSERT_FALSE(written.ok()) << handle;
    EXPECT_EQ(written.error().kind, HandleWriteError::Kind::Failed) << handle;
    EXPECT_EQ(written.error().system.code, code) << handle;
  }
  // The message is the "write failed: " prefix followed by the system error's own text.
  EXPECT_EQ(write_all(static_cast<WriteHandle>(full), pattern(4)).error().message(),
            "write failed: " + SysError{ENOSPC}.message());
  close(full);
  close(read_only);
}

// A signal that interrupts a write blocked on a full pipe asks whether to go
// on: yes resumes it, no stops it.
TEST(HandleWrite, AnInterruptedWriteAsksWhetherToGoOn) {
  struct sigaction previous {};
  struct sigaction quiet {};
  // An empty handler is enough: the signal only needs to break the blocked write, not do anything.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART: the write returns
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);
  // Signals are aimed at this thread, the one that blocks inside write_all.
  const pthread_t writer = pthread_self();
  for (bool go_on : {true, false}) {
    Pipe pipe;
    const auto data = pattern(1 << 20);  // more than the pipe holds
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    // Signals every 20 ms until the callback has been asked or the write ended; when going on it
    // then drains the pipe so the resumed write can finish.
    std::thread poker([&] {
      while (!done.load() && asked.load() == 0) {
        pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (go_on) read_all(pipe.fds[0], data.size());
    });
    auto written = write_all(static_cast<WriteHandle>(pipe.fds[1]), data, [&] {
      asked.fetch_add(1);
      return go_on;
    });
    done.store(true);
    poker.join();
    // At least one callback proves a signal reached the write while it was blocked.
    EXPECT_GE(asked.load(), 1);
    if (go_on) {
      EXPECT_TRUE(written.ok());
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().kind, HandleWriteError::Kind::Interrupted);
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

#endif

}  // namespace
}  // namespace quillon::platform
