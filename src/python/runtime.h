// What every binding needs: owned references, interpreter-lock guards, the
// error table and the call guard. Contract of the helpers returning PyObject*
// or bool: on failure a Python exception is set and nullptr/false returned.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstddef>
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
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop(); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  void drop();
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

// Exit. Once the interpreter finalises, a thread other than the main one
// that takes the interpreter lock is ended by it with pthread_exit, an
// unwind (glibc's forced unwind) that must pass through our frames: none of
// them is noexcept, every catch-all lets it through, and the destructors it
// runs leave the interpreter alone, since the thread no longer holds the
// lock.
//
// Marks the interpreter as ending; called by the exit hook. From then on
// native threads no longer take the lock (GilAcquire converts to false).
void mark_interpreter_exiting();
bool interpreter_exiting();
// Whether the interpreter is unwinding the calling thread to end it: then
// references are left alone rather than dropped without the lock. Set where
// the unwind passes one of our frames that knows it.
inline constinit thread_local bool t_unwound_by_interpreter = false;
inline bool thread_unwound_by_interpreter() { return t_unwound_by_interpreter; }
inline void mark_unwound_by_interpreter() { t_unwound_by_interpreter = true; }
// Takes the lock back on a thread that let it go with PyEval_SaveThread.
void restore_thread(PyThreadState* saved);

// Freeing an object can run Python code (__del__, weakref callbacks) that
// lets the lock go, and there an ending interpreter ends the thread by
// unwinding it. That unwind must not start inside one of our destructors,
// which are noexcept: so where a reference is the last one, the drops that
// run in destructors keep it back on the thread, and the entry points drop
// what was kept back on their way out, outside any destructor.
void keep_back_last_reference(PyObject* object);
// How many references this thread keeps back: a plain counter, so that the
// check on every way out stays cheap.
inline constinit thread_local std::size_t t_kept_back_count = 0;
void drop_kept_back_references_now();
// Drops the references kept back on this thread; call with the lock held,
// never from a destructor.
inline void drop_kept_back_references() {
  if (t_kept_back_count != 0) drop_kept_back_references_now();
}
// Drops one reference, with the lock held, as a destructor may.
inline void drop_in_destructor(PyObject* object) {
  if (Py_REFCNT(object) == 1) {
    keep_back_last_reference(object);
  } else {
    Py_DECREF(object);
  }
}

inline void PyRef::drop() {
  if (object_ != nullptr && !thread_unwound_by_interpreter()) drop_in_destructor(object_);
}

// Runs `body`; when the interpreter ends this thread by unwinding it (glibc's
// forced unwind), runs `abandon` first and lets the unwind go on. Frames that
// hold interpreter resources use it to leave them be: the thread no longer
// holds the lock.
template <class Body, class Abandon>
decltype(auto) abandon_on_thread_exit(Body&& body, Abandon&& abandon);

// Releases the interpreter lock for its scope; it is taken back on every
// exit, unwinding included. The destructor may be where the interpreter
// ends the thread, hence noexcept(false).
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { restore_thread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  GilHeldMark mark_{false};
};

// Takes the interpreter lock on a thread that may not hold it, unless the
// interpreter is exiting: then it does nothing and converts to false.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
  PyGILState_STATE state_{};
  GilHeldMark mark_;
};

// GilAcquire for a native thread that takes the lock again and again: its
// interpreter thread state is made on the first hold and kept, where
// PyGILState_Ensure alone would make and destroy one for every hold.
// Converts to false, holding nothing, once the interpreter is exiting.
class RepeatGilAcquire {
 public:
  RepeatGilAcquire();
  ~RepeatGilAcquire();
  RepeatGilAcquire(const RepeatGilAcquire&) = delete;
  RepeatGilAcquire& operator=(const RepeatGilAcquire&) = delete;
  explicit operator bool() const { return held_; }
  // The interpreter ended this thread while it held the lock through this
  // object: the lock is gone already, so the destructor leaves it be.
  void abandon();

 private:
  bool held_;
  PyGILState_STATE state_{};
  bool first_ = false;
  GilHeldMark mark_;
};

// Destroys the thread state RepeatGilAcquire kept on the calling thread,
// taking the lock to do so; nothing when none is kept or the interpreter is
// exiting. For a thread's last moments.
void drop_kept_thread_state();

// Runs `work` with the interpreter lock released.
template <class F>
auto without_gil(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

// Drops a reference now when the lock is held, otherwise queues it and asks
// the interpreter to carry it out on its main thread soon (or it happens the
// next time a thread of this module holds the lock, if sooner).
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

// Entry guard of every member: carries out queued releases first and drops
// the references kept back last, and turns a C++ exception escaping the
// member into NativeFault. Not noexcept: the interpreter's own unwinding of
// an ending thread must pass through.
template <class F>
PyObject* guarded(F&& body) {
  GilHeldMark held(true);
  drain_deferred_releases();
  PyObject* result = nullptr;
  try {
    result = std::forward<F>(body)();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& failure) {
    result = raise_fault(failure.what());
  } catch (...) {
    result = raise_fault("unknown native failure");
  }
  drop_kept_back_references();
  return result;
}

template <class Body, class Abandon>
decltype(auto) abandon_on_thread_exit(Body&& body, Abandon&& abandon) {
#if defined(__GLIBCXX__)
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    std::forward<Abandon>(abandon)();
    throw;
  }
#else
  (void)abandon;  // elsewhere the interpreter ends threads without unwinding them
  return std::forward<Body>(body)();
#endif
}

// PyIter_Next, at a safe point: references kept back so far go first, and
// when the interpreter ends the thread inside the iteration (a generator
// that sleeps), the frames the unwind passes leave their references be.
inline PyRef next_item(PyObject* iterator) {
  drop_kept_back_references();
  return PyRef::steal(abandon_on_thread_exit([&] { return PyIter_Next(iterator); }, mark_unwound_by_interpreter));
}

// Result builders.
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// The Python form of a Status: None, or the mapped exception.
inline PyObject* none_or_raise(const Status& status) {
  return status ? none() : raise(status.error());
}

}  // namespace quillon::py
