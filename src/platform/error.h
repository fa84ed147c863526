// System error codes as the platform reports them (errno values on POSIX,
// Winsock/Win32 codes on Windows), with the few meanings the transport needs.
#pragma once

#include <string>

namespace quillon::platform {

struct SysError {
  int code = 0;

  // A datagram longer than the room given for it: EMSGSIZE, WSAEMSGSIZE (10040).
  static SysError message_too_long();

  bool would_block() const;    // EAGAIN/EWOULDBLOCK, WSAEWOULDBLOCK (10035)
  bool timed_out() const;      // ETIMEDOUT, WSAETIMEDOUT (10060)
  bool shut_down() const;      // ESHUTDOWN, WSAESHUTDOWN (10058)
  bool not_connected() const;  // ENOTCONN, WSAENOTCONN (10057)
  // The kernel or path cannot take a segmented send; plain sends still work.
  bool segmentation_refused() const;

  // The system's text for the code, then " (os error N)".
  std::string message() const;

  bool operator==(const SysError&) const = default;
};

// The error of the last failed call on this thread (errno, or
// WSAGetLastError/GetLastError on Windows).
SysError last_socket_error();
SysError last_system_error();

}  // namespace quillon::platform
