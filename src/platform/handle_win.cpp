#if defined(_WIN32)

#include "platform/win32.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace quillon::platform {

std::string HandleWriteError::message() const { return "WriteFile failed: " + system.message(); }

// A synchronous WriteFile is not interrupted by console events (their
// handler runs on a thread of its own), so `resume` is never asked here.
Result<void, HandleWriteError> write_all(WriteHandle handle, std::span<const std::uint8_t> data,
                                         const ResumeWrite&) {
  using Kind = HandleWriteError::Kind;
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  while (!data.empty()) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), count, &written, nullptr)) {
      const DWORD error = GetLastError();
      // The pipe's reader has closed it, or is closing it.
      const bool reader_gone = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
      return HandleWriteError{reader_gone ? Kind::ReaderGone : Kind::Failed, SysError{static_cast<int>(error)}};
    }
    if (written == 0) return HandleWriteError{Kind::Failed, SysError{ERROR_WRITE_FAULT}};
    data = data.subspan(written);
  }
  return {};
}

}  // namespace quillon::platform

#endif  // _WIN32
