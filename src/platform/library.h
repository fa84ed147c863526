// A shared library loaded while the program runs, for code that needs a
// library only on some paths (desktop capture on X11), so that the module
// loads on machines that do not have it.
#pragma once

#include <string>

#include "core/result.h"

namespace quillon::platform {

class SharedLibrary {
 public:
  // The library `name`, found as the system's loader finds libraries; the
  // loader's text when it cannot be loaded. It stays loaded for the life of
  // the process: the addresses handed out must stay valid.
  static Result<SharedLibrary, std::string> load(const char* name);

  // The address of the function or variable `symbol`, or nullptr.
  void* find(const char* symbol) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace quillon::platform
