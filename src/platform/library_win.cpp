/*
 * Loads shared libraries with LoadLibraryA and finds exported symbols with GetProcAddress.
 */
#if defined(_WIN32)

#include "platform/win32.h"

#include <cstdint>

#include "platform/error.h"
#include "platform/library.h"

namespace quillon::platform {

Result<SharedLibrary, std::string> SharedLibrary::load(const char* name) {
  HMODULE module = LoadLibraryA(name);
  // The failure text names the library, then the system's message for the load error.
  if (module == nullptr) return Failure{std::string(name) + ": " + last_system_error().message()};
  return SharedLibrary(reinterpret_cast<void*>(module));
}

void* SharedLibrary::find(const char* symbol) const {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  // FARPROC is a function pointer; passing it through an integer turns it into a data pointer.
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace quillon::platform

#endif  // _WIN32
