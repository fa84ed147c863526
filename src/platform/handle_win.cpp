#if defined(_WIN32)

#include "platform/win32.h"

#include <algorithm>
#include <cstdint>

#include "platform/handle.h"

namespace quillon::platform {

Result<void, SysError> write_all(WriteHandle handle, std::span<const std::uint8_t> data) {
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  while (!data.empty()) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), count, &written, nullptr)) {
      return SysError{static_cast<int>(GetLastError())};
    }
    if (written == 0) return SysError{ERROR_WRITE_FAULT};
    data = data.subspan(written);
  }
  return {};
}

}  // namespace quillon::platform

#endif  // _WIN32
