// A value behind a mutex that remembers when a holder unwound with the lock
// held: the value may then be half-updated, so every later lock attempt fails
// with the name of the lock instead of trusting it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace quillon {

template <class T>
class Guarded;

template <class T>
class Locked {
 public:
  Locked(Locked&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Locked& operator=(Locked&&) = delete;
  ~Locked() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
    owner_->mutex_.unlock();
  }

  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

 private:
  friend class Guarded<T>;
  explicit Locked(Guarded<T>* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

  Guarded<T>* owner_;
  int uncaught_;
};

template <class T>
class Guarded {
 public:
  // `poison_text` is the fault message used once the lock is poisoned.
  explicit Guarded(const char* poison_text, T value = T{})
      : poison_text_(poison_text), value_(std::move(value)) {}

  Result<Locked<T>> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return Error::fault(poison_text_);
    }
    return Locked<T>(this);
  }

  // lock() without waiting: nothing when another holder has the lock.
  std::optional<Result<Locked<T>>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mutex_.unlock();
      return Result<Locked<T>>(Error::fault(poison_text_));
    }
    return Result<Locked<T>>(Locked<T>(this));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class Locked<T>;
  const char* poison_text_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quillon
