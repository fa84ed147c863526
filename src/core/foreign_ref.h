// An owned reference to an object of the embedding runtime (a Python
// callback, say) that the core keeps without knowing what it is. The owner
// supplies how to let go of it; the core only decides when.
#pragma once

#include <utility>

namespace quillon {

class ForeignRef {
 public:
  using Release = void (*)(void* object);

  ForeignRef() = default;
  ForeignRef(void* object, Release release) : object_(object), release_(release) {}
  ForeignRef(ForeignRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), release_(other.release_) {}
  ForeignRef& operator=(ForeignRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }
  ForeignRef(const ForeignRef&) = delete;
  ForeignRef& operator=(const ForeignRef&) = delete;
  ~ForeignRef() { reset(); }

  void* get() const { return object_; }
  void reset() {
    if (object_ != nullptr) release_(std::exchange(object_, nullptr));
  }

 private:
  void* object_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace quillon
