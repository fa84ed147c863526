// Writing whole buffers to an operating-system handle that the Python side
// passes as an integer: a file descriptor on POSIX, a HANDLE on Windows.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "platform/error.h"

namespace quillon::platform {

using WriteHandle = std::uint64_t;

// Writes all of `data` with synchronous writes of at most 2^32 − 1 bytes
// each; fails at the first write that fails or writes nothing. A pipe whose
// reading end is gone fails the write and never signals the process
// (SIGPIPE), whatever the application does with that signal.
Result<void, SysError> write_all(WriteHandle handle, std::span<const std::uint8_t> data);

}  // namespace quillon::platform
