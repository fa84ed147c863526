// Readable GoogleTest output for the core's value types.
#pragma once

#include <ostream>

#include "core/result.h"

namespace quillon {

inline void PrintTo(const Error& error, std::ostream* out) {
  static const char* const kKinds[] = {"Os", "Value", "Runtime", "Fault"};
  *out << kKinds[static_cast<int>(error.kind)] << "(\"" << error.message << "\")";
}

}  // namespace quillon
