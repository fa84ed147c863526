/*
 * Spin-wait hint through YieldProcessor, followed by the shared wait.inl.
 */
#if defined(_WIN32)

#include "platform/win32.h"

#include "platform/wait.h"

namespace quillon::platform {

void pause_hint() { YieldProcessor(); }

}  // namespace quillon::platform

#include "platform/wait.inl"

#endif  // _WIN32
