#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/random.h"
#include "platform/thread.h"

#if defined(__linux__)
#include <pthread.h>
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

TEST(SysError, ClassifiesTheCodesTheTransportActsOn) {
  EXPECT_TRUE(SysError{kWouldBlock}.would_block());
  EXPECT_TRUE(SysError{kTimedOut}.timed_out());
  EXPECT_TRUE(SysError{kShutDown}.shut_down());
  EXPECT_TRUE(SysError{kNotConnected}.not_connected());
  EXPECT_FALSE(SysError{kRefused}.would_block());
  EXPECT_FALSE(SysError{kWouldBlock}.timed_out());
}

TEST(Thread, RunsBodyAndJoins) {
  std::atomic<int> ran{0};
  auto thread = Thread::start("quillon-test", [&] { ran = 1; });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(ran.load(), 1);
}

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
TEST(Thread, WindowsNameIsTheWholeNameInUtf16) {
  // Looked up as the code under test does: Windows 10 1607 and later.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  if (found == nullptr) GTEST_SKIP() << "no thread descriptions on this system";
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(found));
  std::wstring seen;
  auto thread = Thread::start("quillon-udp-transport-\xC3\xA9", [&] {
    PWSTR description = nullptr;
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

TEST(Clock, SleepLastsAtLeastItsDuration) {
  const auto start = monotonic_now();
  sleep_for(2ms);
  const auto elapsed = monotonic_now() - start;
  EXPECT_GE(elapsed, 2ms);
}

}  // namespace
}  // namespace quillon::platform
