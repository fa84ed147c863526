/*
 * Checks the platform layer piece by piece: how system error codes are printed and classified, how
 * a socket handle is classified on Linux, and thread start, join, naming and exception handling.
 * It also covers the Windows random source without ProcessPrng, sleeps, and the readiness waiter
 * over a loopback UDP pair. The error constants are chosen per system, so the same assertions run
 * on Windows and elsewhere. The readiness test runs each wait on a second thread and reads a
 * shared atomic to see whether, and why, the wait ended.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/random.h"
#include "platform/readiness.h"
#include "platform/socket.h"
#include "platform/thread.h"

#if defined(__linux__)
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include "platform/win32.h"
#endif

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;

// The codes each system reports for these conditions.
#if defined(_WIN32)
constexpr int kRefused = WSAECONNREFUSED, kWouldBlock = WSAEWOULDBLOCK, kTimedOut = WSAETIMEDOUT,
              kShutDown = WSAESHUTDOWN, kNotConnected = WSAENOTCONN;
#else
constexpr int kRefused = ECONNREFUSED, kWouldBlock = EAGAIN, kTimedOut = ETIMEDOUT, kShutDown = ESHUTDOWN,
              kNotConnected = ENOTCONN;
#endif

// The message is the system's text followed by " (os error N)". On Windows only the suffix is
// checked, along with the absence of line breaks and of a generic unknown-error text.
TEST(SysError, MessageIsSystemTextWithCode) {
  const std::string suffix = " (os error " + std::to_string(kRefused) + ")";
#if defined(_WIN32)
  // The wording is the system's own and differs between versions.
  const std::string message = SysError{kRefused}.message();
  ASSERT_GT(message.size(), suffix.size());
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  EXPECT_EQ(message.find("Unknown error"), std::string::npos) << message;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
#else
  EXPECT_EQ(SysError{kRefused}.message(), "Connection refused" + suffix);
#endif
}

// Each predicate is true for its own code. The two negative checks show that a code is not also
// matched by another predicate.
TEST(SysError, ClassifiesTheCodesTheTransportActsOn) {
  EXPECT_TRUE(SysError{kWouldBlock}.would_block());
  EXPECT_TRUE(SysError{kTimedOut}.timed_out());
  EXPECT_TRUE(SysError{kShutDown}.shut_down());
  EXPECT_TRUE(SysError{kNotConnected}.not_connected());
  EXPECT_FALSE(SysError{kRefused}.would_block());
  EXPECT_FALSE(SysError{kWouldBlock}.timed_out());
}

#if defined(__linux__)
// A UDP socket is udp. An ICMP ping socket and Unix datagram and seqpacket pairs are datagram, and
// a Unix stream socket is other. A pipe end gives ENOTSOCK, and handles with bits set above 32
// give EBADF instead of being truncated to the open socket.
TEST(SocketKind, TellsUdpFromOtherDatagramSocketsAndRefusesWhatCannotBeADescriptor) {
  const SocketHandle udp = *open_udp_socket();
  EXPECT_EQ(*socket_kind(udp), SocketKind::udp);
  // Cut to 32 bits these would name the socket above.
  for (SocketHandle beyond : {udp + (SocketHandle{1} << 32), udp | (SocketHandle{1} << 63)}) {
    EXPECT_EQ(socket_kind(beyond).error(), SysError{EBADF});
  }
  close_socket(udp);
  // Creating this socket can fail where ping sockets are not permitted, and the check is then
  // skipped.
  const int icmp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);  // where ping sockets are allowed
  if (icmp >= 0) {
    EXPECT_EQ(*socket_kind(static_cast<SocketHandle>(icmp)), SocketKind::datagram);
    ::close(icmp);
  }
  struct Pair {
    int type;
    SocketKind kind;
  };
  for (Pair pair : {Pair{SOCK_DGRAM, SocketKind::datagram}, Pair{SOCK_SEQPACKET, SocketKind::datagram},
                    Pair{SOCK_STREAM, SocketKind::other}}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, pair.type, 0, ends), 0);
    EXPECT_EQ(*socket_kind(static_cast<SocketHandle>(ends[0])), pair.kind) << pair.type;
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(socket_kind(static_cast<SocketHandle>(pipe_ends[0])).error(), SysError{ENOTSOCK});
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}
#endif

// joinable stays true until join and is false after it, and the body's write to ran is visible
// once join returns.
TEST(Thread, RunsBodyAndJoins) {
  std::atomic<int> ran{0};
  auto thread = Thread::start("quillon-test", [&] { ran = 1; });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(ran.load(), 1);
}

// The body spins until go is set because self is assigned only after start returns, and reading it
// sooner would dereference null. is_current must be true inside the body and false from the test
// thread.
TEST(Thread, KnowsWhetherItIsTheCallingThread) {
  std::atomic<bool> inside{false};
  Thread* self = nullptr;
  std::atomic<bool> go{false};
  auto thread = Thread::start("quillon-test", [&] {
    while (!go) yield_now();
    inside = self->is_current();
  });
  ASSERT_TRUE(thread);
  self = &*thread;
  go = true;
  EXPECT_FALSE(thread->is_current());
  thread->join();
  EXPECT_TRUE(inside.load());
}

#if defined(__linux__)
// Linux keeps at most 15 bytes of a thread name plus the terminator, so the 21-byte name is cut
// instead of refused.
TEST(Thread, LinuxNameIsCutToFifteenBytes) {
  std::string seen;
  auto thread = Thread::start("quillon-udp-transport", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen, "quillon-udp-tra");
}
#endif

#if defined(_WIN32)
// The name goes in as UTF-8, with é as two bytes, and must come back whole as UTF-16, without the
// 15-byte cut seen on Linux.
TEST(Thread, WindowsNameIsTheWholeNameInUtf16) {
  // Looked up as the code under test does: Windows 10 1607 and later.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  if (found == nullptr) GTEST_SKIP() << "no thread descriptions on this system";
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(found));
  std::wstring seen;
  auto thread = Thread::start("quillon-udp-transport-\xC3\xA9", [&] {
    PWSTR description = nullptr;
    // GetThreadDescription allocates the returned string, which LocalFree then releases.
    if (SUCCEEDED(get_description(GetCurrentThread(), &description))) {
      seen = description;
      LocalFree(description);
    }
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen, L"quillon-udp-transport-\u00E9");
}
#endif

// An exception thrown by the body does not reach the test: join returns normally and the
// exception's text appears on stderr.
TEST(Thread, EscapingExceptionEndsOnlyThatThread) {
  testing::internal::CaptureStderr();
  auto thread = Thread::start("quillon-test", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

#if defined(_WIN32)
// Windows before 10 and Wine 8 lack ProcessPrng: the bytes must then come
// from CNG, not from the clock-based fallback (which system_random's false
// would select).
TEST(SystemRandom, WithoutProcessPrngCngServes) {
  // The test is skipped where ProcessPrng is present, since the CNG path is then not taken. Two
  // 300-byte draws must each succeed and must differ.
  HMODULE library = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library != nullptr && GetProcAddress(library, "ProcessPrng") != nullptr) {
    GTEST_SKIP() << "ProcessPrng serves on this system";
  }
  std::array<std::uint8_t, 300> first{};
  std::array<std::uint8_t, 300> second{};
  ASSERT_TRUE(system_random(first));
  ASSERT_TRUE(system_random(second));
  EXPECT_NE(first, second);
}
#endif

// Only the lower bound is asserted, because a loaded machine can stretch a sleep without limit.
TEST(Clock, SleepLastsAtLeastItsDuration) {
  const auto start = monotonic_now();
  sleep_for(2ms);
  const auto elapsed = monotonic_now() - start;
  EXPECT_GE(elapsed, 2ms);
}

// Two loopback sockets, the second connected to the first.
struct SocketPair {
  // The member initialisers open both sockets before the constructor body runs. The body binds the
  // receiver to a system-chosen port, makes it non-blocking, and connects the sender to that port
  // on 127.0.0.1.
  SocketHandle receiver = *open_udp_socket();
  SocketHandle sender = *open_udp_socket();
  SocketPair() {
    EXPECT_TRUE(bind_any_ipv4(receiver));
    EXPECT_TRUE(set_nonblocking(receiver));
    auto address = resolve("127.0.0.1", *local_port(receiver));
    EXPECT_TRUE(connect_socket(sender, (*address)[0]));
  }
  ~SocketPair() {
    close_socket(receiver);
    close_socket(sender);
  }
  void send_one() {
    const std::uint8_t byte = 7;
    EXPECT_TRUE(send_on(sender, {&byte, 1}));
  }
};

// woke holds -1 while no wait has ended, -2 when wait returned an error, and otherwise the Woke
// value the wait returned.
TEST(ReadWaiter, WaitEndsWhenADatagramArrivesAndWhenStopped) {
  SocketPair pair;
  auto waiter = ReadWaiter::open(pair.receiver);
  ASSERT_TRUE(waiter);
  std::atomic<int> woke{-1};
  auto wait_in_thread = [&] {
    return Thread::start("quillon-test", [&] {
      auto got = (*waiter)->wait();
      woke = got ? static_cast<int>(*got) : -2;
    });
  };

  // Nothing waits on the socket: the wait lasts until the datagram comes.
  auto first = wait_in_thread();
  ASSERT_TRUE(first);
  // The 20 ms pause gives the thread time to enter its wait, so a wrongful early wake would show
  // as woke changing before anything is sent.
  sleep_for(20ms);
  EXPECT_EQ(woke.load(), -1) << "woke with nothing to read";
  pair.send_one();
  first->join();
  EXPECT_EQ(woke.load(), static_cast<int>(ReadWaiter::Woke::readable));
  // Level-triggered: the datagram still waits, so does the readiness.
  ASSERT_EQ(*(*waiter)->wait(), ReadWaiter::Woke::readable);
  std::uint8_t buffer[8];
  ASSERT_TRUE(receive_on(pair.receiver, buffer));

  woke = -1;
  auto second = wait_in_thread();
  ASSERT_TRUE(second);
  sleep_for(20ms);
  EXPECT_EQ(woke.load(), -1);
  (*waiter)->stop();
  second->join();
  EXPECT_EQ(woke.load(), static_cast<int>(ReadWaiter::Woke::stopped));
  // For good, and ahead of a datagram that waits.
  pair.send_one();
  (*waiter)->stop();
  // After stop, wait keeps returning stopped, even with a datagram pending and after a second stop
  // call.
  EXPECT_EQ(*(*waiter)->wait(), ReadWaiter::Woke::stopped);
  EXPECT_EQ(*(*waiter)->wait(), ReadWaiter::Woke::stopped);
}

}  // namespace
}  // namespace quillon::platform
