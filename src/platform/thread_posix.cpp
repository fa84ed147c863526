/*
 * pthread version of Thread. start puts the name and body in a heap packet that the new thread
 * takes over and frees. The handle owns a Native holding the pthread_t until join or detach
 * deletes it and clears the handle. Moving, move-assigning over a running handle, and destruction
 * all detach, so no thread is left unjoined and undetached.
 */
#include <pthread.h>
#include <sched.h>

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/thread.h"

namespace quillon::platform {

struct Thread::Native {
  pthread_t id{};
};

namespace {

struct StartPacket {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* raw) {
  // Adopting the packet at once frees it on every exit path, exceptions included.
  std::unique_ptr<StartPacket> packet(static_cast<StartPacket*>(raw));
  set_current_thread_name(packet->name);
  // A failure ends this thread only; whoever joins it does not see it.
  try {
    packet->body();
#if defined(__GLIBC__)
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit unwinding the thread: not a failure to report
#endif
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", packet->name.c_str(), failure.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' failed\n", packet->name.c_str());
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : native_(std::exchange(other.native_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread this handle held is detached before the handle is taken over, so it is not lost
    // unjoined.
    detach();
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

Thread::~Thread() { detach(); }

Result<Thread, SysError> Thread::start(const std::string& name, std::function<void()> body) {
  auto packet = std::make_unique<StartPacket>(StartPacket{name, std::move(body)});
  auto native = std::make_unique<Native>();
  // pthread_create returns its error number instead of setting errno. On failure both unique_ptrs
  // free their objects.
  const int rc = pthread_create(&native->id, nullptr, run_thread, packet.get());
  if (rc != 0) return Failure{SysError{rc}};
  // Ownership passes only after success, so the thread never sees a freed packet.
  packet.release();  // now owned by the new thread
  return Thread(native.release());
}

bool Thread::is_current() const {
  return native_ != nullptr && pthread_equal(native_->id, pthread_self()) != 0;
}

void Thread::join() {
  if (native_ == nullptr) return;
  pthread_join(native_->id, nullptr);
  // Clearing native_ makes joinable false, and a second join or detach does nothing.
  delete std::exchange(native_, nullptr);
}

void Thread::detach() {
  if (native_ == nullptr) return;
  pthread_detach(native_->id);
  delete std::exchange(native_, nullptr);
}

void yield_processor() { sched_yield(); }

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
  // Linux keeps at most 15 bytes plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  (void)name;
#endif
}

}  // namespace quillon::platform
