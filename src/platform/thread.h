// Named native threads. A thread that is neither joined nor detached is
// detached when its handle goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "core/result.h"

namespace quillon::platform {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `body` on a new thread named `name` (cut to 15 bytes on Linux,
  // whose limit that is).
  static Result<Thread, SysError> start(const std::string& name, std::function<void()> body);

  bool joinable() const { return native_ != nullptr; }
  // True when called from the thread this handle runs.
  bool is_current() const;
  void join();
  void detach();

 private:
  struct Native;
  explicit Thread(Native* native) : native_(native) {}
  Native* native_ = nullptr;
};

// Names the calling thread.
void set_current_thread_name(const std::string& name);

// Offers the rest of the calling thread's time slice to another thread ready
// on the same processor; returns at once when there is none.
void yield_processor();

}  // namespace quillon::platform
