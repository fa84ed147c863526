// Readable GoogleTest output for the core's value types.
#pragma once

#include <ostream>

#include "core/result.h"
#include "video/send_log.h"

namespace quillon {

inline void PrintTo(const Error& error, std::ostream* out) {
  static const char* const kKinds[] = {"Os", "Value", "Runtime", "Fault"};
  *out << kKinds[static_cast<int>(error.kind)] << "(\"" << error.message << "\")";
}

namespace video {

inline void PrintTo(const SentPacket& sent, std::ostream* out) {
  *out << "{#" << sent.transport_sequence << ", " << sent.size << " B, " << sent.send_time_us << " us}";
}

}  // namespace video

}  // namespace quillon
