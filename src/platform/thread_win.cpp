/*
 * Win32 version of Thread. start hands the new thread a heap packet that it frees, and the handle
 * owns a Native holding the thread HANDLE and id. join waits for the thread and closes the HANDLE;
 * detach only closes it, and the thread keeps running. Moving, move-assigning over a running
 * handle, and destruction detach. Thread names go through SetThreadDescription, found at run time,
 * after conversion from UTF-8 to UTF-16.
 */
#if defined(_WIN32)

#include "platform/win32.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/thread.h"

namespace quillon::platform {

struct Thread::Native {
  HANDLE handle = nullptr;
  DWORD id = 0;
};

namespace {

struct StartPacket {
  std::string name;
  std::function<void()> body;
};

DWORD WINAPI run_thread(LPVOID raw) {
  std::unique_ptr<StartPacket> packet(static_cast<StartPacket*>(raw));
  set_current_thread_name(packet->name);
  // A failure ends this thread only; whoever joins it does not see it.
  try {
    packet->body();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", packet->name.c_str(), failure.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' failed\n", packet->name.c_str());
  }
  return 0;
}

// Two calls: the first measures the UTF-16 length, the second fills a string of that size. Empty
// input or a failed measure gives an empty name.
std::wstring to_utf16(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : native_(std::exchange(other.native_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

Thread::~Thread() { detach(); }

Result<Thread, SysError> Thread::start(const std::string& name, std::function<void()> body) {
  auto packet = std::make_unique<StartPacket>(StartPacket{name, std::move(body)});
  auto native = std::make_unique<Native>();
  native->handle = CreateThread(nullptr, 0, run_thread, packet.get(), 0, &native->id);
  // CreateThread reports failure through GetLastError; the unique_ptrs free the packet and Native.
  if (native->handle == nullptr) return Failure{last_system_error()};
  packet.release();  // now owned by the new thread
  return Thread(native.release());
}

bool Thread::is_current() const {
  // The id is compared because the same thread can be reached through different HANDLE values.
  return native_ != nullptr && native_->id == GetCurrentThreadId();
}

void Thread::join() {
  if (native_ == nullptr) return;
  // The wait has no timeout: join blocks until the body returns.
  WaitForSingleObject(native_->handle, INFINITE);
  CloseHandle(native_->handle);
  delete std::exchange(native_, nullptr);
}

void Thread::detach() {
  if (native_ == nullptr) return;
  // Closing the HANDLE does not end the thread; it only drops this handle's hold on it.
  CloseHandle(native_->handle);
  delete std::exchange(native_, nullptr);
}

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on and is missing from
  // older headers, so it is looked up at run time.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The lookup runs once, under the static's thread-safe initialization. When the function is
  // missing, every later call returns here without naming the thread.
  static const SetDescription set_description = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    // Through void(*)() so that the compiler accepts the function type change.
    return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  }();
  if (set_description == nullptr) return;
  set_description(GetCurrentThread(), to_utf16(name).c_str());
}

// SwitchToThread returns at once when no other thread is ready to run.
void yield_processor() { SwitchToThread(); }

}  // namespace quillon::platform

#endif  // _WIN32
