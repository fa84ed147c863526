/*
 * Loads shared libraries with dlopen and looks up their symbols with dlsym.
 */
#include <dlfcn.h>

#include "platform/library.h"

namespace quillon::platform {

Result<SharedLibrary, std::string> SharedLibrary::load(const char* name) {
  // RTLD_NOW makes unresolved symbols fail here rather than at their first call.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    return Failure{std::string(text != nullptr ? text : name)};
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::find(const char* symbol) const { return dlsym(handle_, symbol); }

}  // namespace quillon::platform
