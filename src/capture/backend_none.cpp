// No duplication backend on this platform (yet): opening a desktop output
// fails. The platform backends replace this file.
#include "capture/backend.h"

namespace quillon::capture {

BackendResult<std::unique_ptr<DuplicationBackend>> open_platform_backend(std::uint32_t) {
  return BackendError("DesktopFrameSource is not available on this platform");
}

}  // namespace quillon::capture
