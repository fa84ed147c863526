#if defined(_WIN32)

#include "platform/win32.h"

#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/random.h"

namespace quillon::platform {

namespace {

// BOOL WINAPI ProcessPrng(PBYTE, SIZE_T): exported by bcryptprimitives.dll
// from Windows 10 on, with no import library in older SDKs; looked up once.
using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFunction find_process_prng() {
  HMODULE library = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return nullptr;
  // The library stays loaded for the life of the process.
  return reinterpret_cast<ProcessPrngFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProcessPrng")));
}

}  // namespace

bool system_random(std::span<std::uint8_t> out) {
  static const ProcessPrngFunction process_prng = find_process_prng();
  if (process_prng != nullptr) return process_prng(out.data(), out.size()) != FALSE;
  // Before Windows 10, and under Wine 8: the system-preferred generator of
  // CNG, which takes its count as a ULONG.
  while (!out.empty()) {
    const ULONG count = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), count, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(count);
  }
  return true;
}

std::int64_t unix_time_nanos() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - 116444736000000000) * 100;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace quillon::platform

#endif  // _WIN32
