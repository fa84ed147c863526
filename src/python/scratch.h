// Per-thread scratch buffers for members that copy their arguments before
// releasing the interpreter lock.
#pragma once

#include <cstddef>
#include <memory>

namespace quillon::py {

// Scratch buffers reused by the calls of one thread. A nested call on the
// same thread (an iterable whose iteration calls back in) gets a fresh set;
// a set grown past kKeptBytes is dropped after use rather than kept.
template <class Scratch>
class ScratchLease {
 public:
  ScratchLease() {
    Slot& shared = slot();
    if (shared.in_use) {
      own_ = std::make_unique<Scratch>();
      scratch_ = own_.get();
    } else {
      shared.in_use = true;
      scratch_ = &shared.scratch;
    }
  }
  ~ScratchLease() {
    if (own_) return;
    Slot& shared = slot();
    if (shared.scratch.retained_bytes() > kKeptBytes) shared.scratch = Scratch{};
    shared.in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Scratch& operator*() { return *scratch_; }
  Scratch* operator->() { return scratch_; }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  struct Slot {
    Scratch scratch;
    bool in_use = false;
  };
  static Slot& slot() {
    thread_local Slot shared;
    return shared;
  }

  std::unique_ptr<Scratch> own_;
  Scratch* scratch_ = nullptr;
};

}  // namespace quillon::py
