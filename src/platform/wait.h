// Waiting for a moment on the monotonic clock with sub-millisecond accuracy,
// for paced sending.
#pragma once

#include "platform/clock.h"

namespace quillon::platform {

// The processor's spin-wait hint (PAUSE on x86, YIELD on Arm).
void pause_hint();

// Returns once the monotonic clock has reached `deadline`. The thread sleeps
// while more than 1 ms remains (waking 1 ms early, as sleeps overshoot),
// yields its time slice while more than 250 us remain, and spins with the
// pause hint for the rest.
void sleep_until(Nanos deadline);

}  // namespace quillon::platform
