/*
 * Maps the transport's error meanings onto Winsock codes and turns a code into UTF-8 text from the
 * system's message table.
 */
#if defined(_WIN32)

#include "platform/win32.h"

#include <string>

#include "platform/error.h"

namespace quillon::platform {

SysError SysError::message_too_long() { return SysError{WSAEMSGSIZE}; }
bool SysError::would_block() const { return code == WSAEWOULDBLOCK; }
bool SysError::timed_out() const { return code == WSAETIMEDOUT; }
bool SysError::shut_down() const { return code == WSAESHUTDOWN; }
bool SysError::not_connected() const { return code == WSAENOTCONN; }
bool SysError::segmentation_refused() const { return false; }  // never segments

std::string SysError::message() const {
  wchar_t* wide = nullptr;
  // FormatMessageW allocates the wide text itself, freed with LocalFree below, and returns its
  // length in characters, or zero when the code has no message.
  const DWORD wide_length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  std::string text;
  if (wide_length > 0) {
    // The first call only measures the UTF-8 length; the second writes into a string sized to it.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length),
                                           nullptr, 0, nullptr, nullptr);
    if (length > 0) {
      text.resize(static_cast<std::size_t>(length));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length), text.data(), length,
                          nullptr, nullptr);
    }
  }
  if (wide != nullptr) LocalFree(wide);
  // System messages end in "\r\n".
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  // Also covers a failed lookup or conversion, so the result always has text before the code.
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

SysError last_socket_error() { return {WSAGetLastError()}; }
SysError last_system_error() { return {static_cast<int>(GetLastError())}; }

}  // namespace quillon::platform

#endif  // _WIN32
