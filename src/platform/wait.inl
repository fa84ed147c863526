// sleep_until as both platforms spell it; included by wait_posix.cpp and
// wait_win.cpp after their pause_hint.
namespace quillon::platform {

void sleep_until(Nanos deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    const Nanos remaining = deadline - monotonic_now();
    if (remaining <= 0ns) return;
    if (remaining > 1ms) {
      sleep_for(remaining - 1ms);
    } else if (remaining > 250us) {
      yield_now();
    } else {
      pause_hint();
    }
  }
}

}  // namespace quillon::platform
