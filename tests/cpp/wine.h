// Whether a Windows test program runs under Wine, which lacks a few of
// Windows' behaviours (each test that skips for one names it).
#pragma once

#if defined(_WIN32)
#include "platform/win32.h"
#endif

inline bool running_under_wine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}
