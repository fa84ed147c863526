// Writing whole buffers to an operating-system handle that the Python side
// passes as an integer: a file descriptor on POSIX, a HANDLE on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/error.h"

namespace quillon::platform {

using WriteHandle = std::uint64_t;

struct HandleWriteError {
  enum class Kind {
    ReaderGone,   // the reading end is closed: EPIPE; ERROR_BROKEN_PIPE, ERROR_NO_DATA
    Interrupted,  // `resume` said to stop; part of the data may be written
    Failed,       // any other failure of the system's write
  };
  Kind kind = Kind::Failed;
  SysError system;

  // "<the system's write call> failed: <its text>".
  std::string message() const;
};

// Asked when a write was interrupted by a signal or wrote only part of what
// it was given (a signal arrived after some bytes went); false stops the
// writing. Empty: the writing goes on.
using ResumeWrite = std::function<bool()>;

// Writes all of `data` with synchronous writes of at most 2^32 − 1 bytes
// each; fails at the first write that fails or writes nothing. A pipe whose
// reading end is gone fails the write and never signals the process
// (SIGPIPE), whatever the application does with that signal.
Result<void, HandleWriteError> write_all(WriteHandle handle, std::span<const std::uint8_t> data,
                                         const ResumeWrite& resume = {});

}  // namespace quillon::platform
