#if defined(_WIN32)

#include "platform/win32.h"

#include <algorithm>

#include "platform/clock.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace quillon::platform {

Nanos monotonic_now() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<std::int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Split so that counter * 1e9 cannot overflow.
  const std::int64_t seconds = now.QuadPart / frequency;
  const std::int64_t rest = now.QuadPart % frequency;
  return Nanos(seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency);
}

namespace {

// One high-resolution waitable timer per thread (Windows 10 1803 and later),
// made on the thread's first sleep and closed when the thread ends: the
// transport's threads sleep 1 ms at a time, a thousand times a second.
class SleepTimer {
 public:
  SleepTimer()
      : handle_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS)) {}
  ~SleepTimer() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  SleepTimer(const SleepTimer&) = delete;
  SleepTimer& operator=(const SleepTimer&) = delete;

  bool wait(std::int64_t nanos) {
    if (handle_ == nullptr) return false;
    LARGE_INTEGER due;
    // Negative means relative, in 100 ns units.
    due.QuadPart = -(nanos / 100 + (nanos % 100 != 0 ? 1 : 0));
    return SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE) &&
           WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void sleep_for(Nanos duration) {
  const std::int64_t nanos = duration.count();
  if (nanos <= 0) return;

  thread_local SleepTimer timer;
  if (timer.wait(nanos)) return;

  // Without the timer, Sleep() follows the system tick (often 15.6 ms).
  const std::int64_t millis = nanos / 1'000'000 + (nanos % 1'000'000 != 0 ? 1 : 0);
  // INFINITE would never return.
  Sleep(static_cast<DWORD>(std::min<std::int64_t>(millis, INFINITE - 1)));
}

void yield_now() { SwitchToThread(); }

}  // namespace quillon::platform

#endif  // _WIN32
