// What every binding needs: owned references, interpreter-lock guards, the
// error table and the call guard. Contract of the helpers returning PyObject*
// or bool: on failure a Python exception is set and nullptr/false returned.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "core/result.h"

namespace quillon::py {

// An owned (strong) reference.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Whether this thread holds the interpreter lock, as far as this module's
// own entry points and guards know. The stable ABI of 3.10 has no exact
// question for it; where unsure the answer is "no", which only delays a
// release.
class GilHeldMark {
 public:
  explicit GilHeldMark(bool held) : previous_(std::exchange(current_, held)) {}
  ~GilHeldMark() { current_ = previous_; }
  GilHeldMark(const GilHeldMark&) = delete;
  GilHeldMark& operator=(const GilHeldMark&) = delete;
  static bool current() { return current_; }

 private:
  static thread_local bool current_;
  bool previous_;
};

// Releases the interpreter lock for its scope; it is taken back on every
// exit, unwinding included.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  GilHeldMark mark_{false};
};

// Takes the interpreter lock on a thread that may not hold it.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
  GilHeldMark mark_{true};
};

// GilAcquire for a native thread that takes the lock again and again: its
// interpreter thread state is made on the first hold and kept, where
// PyGILState_Ensure alone would make and destroy one for every hold.
class RepeatGilAcquire {
 public:
  RepeatGilAcquire();
  ~RepeatGilAcquire();
  RepeatGilAcquire(const RepeatGilAcquire&) = delete;
  RepeatGilAcquire& operator=(const RepeatGilAcquire&) = delete;

 private:
  PyGILState_STATE state_{};
  bool first_;
  GilHeldMark mark_{true};
};

// Destroys the thread state RepeatGilAcquire kept on the calling thread,
// taking the lock to do so; nothing when none is kept. For a thread's last
// moments, while the interpreter is not finalising.
void drop_kept_thread_state();

// Runs `work` with the interpreter lock released.
template <class F>
auto without_gil(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

// Drops a reference now when the lock is held, otherwise queues it for the
// next time a thread of this module holds the lock.
void release_reference(PyObject* object);
// Carries out queued releases; call with the lock held.
void drain_deferred_releases();

// The exception class for internal faults, created on first use.
PyObject* native_fault_type();

// Sets the exception that `error` maps to. Always returns nullptr.
std::nullptr_t raise(const Error& error);
std::nullptr_t raise_fault(std::string_view message);

// Attaches "while processing '<name>'" to the pending exception where the
// interpreter supports notes.
void add_argument_note(const char* name);

// The `__name__` of an object's type, for messages.
std::string type_name(PyObject* object);
// Sets TypeError "'<type>' object is not an instance of '<expected>'".
std::nullptr_t raise_not_instance(PyObject* object, const char* expected);

// Entry guard of every member: carries out queued releases first, and turns
// a C++ exception escaping the member into NativeFault.
template <class F>
PyObject* guarded(F&& body) noexcept {
  GilHeldMark held(true);
  drain_deferred_releases();
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& failure) {
    return raise_fault(failure.what());
  } catch (...) {
    return raise_fault("unknown native failure");
  }
}

// Result builders.
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// The Python form of a Status: None, or the mapped exception.
inline PyObject* none_or_raise(const Status& status) {
  return status ? none() : raise(status.error());
}

}  // namespace quillon::py
