/*
 * Maps the transport's error meanings onto errno values and turns a code into readable text with
 * strerror_r.
 */
#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace quillon::platform {

SysError SysError::message_too_long() { return SysError{EMSGSIZE}; }
bool SysError::would_block() const { return code == EAGAIN || code == EWOULDBLOCK; }
bool SysError::timed_out() const { return code == ETIMEDOUT; }
bool SysError::shut_down() const { return code == ESHUTDOWN; }
bool SysError::not_connected() const { return code == ENOTCONN; }
// Any of these four after a segmented send means segmentation is refused, while plain sends still
// work.
bool SysError::segmentation_refused() const {
  return code == EIO || code == EINVAL || code == ENOPROTOOPT || code == EOPNOTSUPP;
}

std::string SysError::message() const {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(code, buffer, sizeof buffer);
#else
  // The XSI form returns zero on success and fills buffer; any failure gives the fixed text
  // instead.
  const char* text = strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

SysError last_socket_error() { return {errno}; }
SysError last_system_error() { return {errno}; }

}  // namespace quillon::platform
