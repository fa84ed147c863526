#include "python/runtime.h"

#include <atomic>
#include <mutex>
#include <vector>


namespace quillon::py {

namespace {

std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;
std::atomic<bool> g_has_deferred{false};

PyObject* g_native_fault = nullptr;

constexpr const char* kNativeFaultDoc =
    "Raised when the native code of this module fails.\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that it\n"
    "normally propagates all the way up and ends the interpreter.";

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

thread_local bool GilHeldMark::current_ = false;

namespace {

// The outermost PyGILState_Ensure of this thread, held open while its state
// is kept.
struct KeptThreadState {
  bool kept = false;
  PyGILState_STATE outer{};
};
thread_local KeptThreadState t_kept;

}  // namespace

// --- exit ------------------------------------------------------------------

namespace {

std::atomic<bool> g_exiting{false};

}  // namespace

void mark_interpreter_exiting() { g_exiting.store(true); }
bool interpreter_exiting() { return g_exiting.load(); }

void restore_thread(PyThreadState* saved) {
  abandon_on_thread_exit([&] { PyEval_RestoreThread(saved); }, mark_unwound_by_interpreter);
}

GilAcquire::GilAcquire() : held_(!interpreter_exiting()), mark_(held_) {
  if (held_) state_ = PyGILState_Ensure();
}

GilAcquire::~GilAcquire() {
  if (held_ && !t_unwound_by_interpreter) PyGILState_Release(state_);
}

RepeatGilAcquire::RepeatGilAcquire() : held_(!interpreter_exiting()), mark_(held_) {
  if (!held_) return;
  first_ = !t_kept.kept;
  if (first_) {
    t_kept.outer = PyGILState_Ensure();
    t_kept.kept = true;
  } else {
    state_ = PyGILState_Ensure();
  }
}

RepeatGilAcquire::~RepeatGilAcquire() {
  if (!held_ || t_unwound_by_interpreter) return;
  if (first_) {
    // Lets the lock go and leaves the outer Ensure open, so the state stays.
    PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
}

void RepeatGilAcquire::abandon() {
  held_ = false;
  mark_unwound_by_interpreter();
}

void drop_kept_thread_state() {
  if (!t_kept.kept || interpreter_exiting()) return;
  t_kept.kept = false;
  restore_thread(PyGILState_GetThisThreadState());
  PyGILState_Release(t_kept.outer);  // the last Release destroys the state
}

namespace {

// Set while a drain is scheduled and has not yet run.
std::atomic<bool> g_drain_scheduled{false};

int run_scheduled_drain(void*) {
  g_drain_scheduled.store(false);
  drain_deferred_releases();
  return 0;
}

// Asks the interpreter to drain on its main thread soon, so that a dropped
// listener goes even if no one calls into the module. Not once the
// interpreter is exiting; a full queue of pending calls leaves the releases
// for the next call into the module.
void schedule_drain() {
  if (interpreter_exiting() || g_drain_scheduled.exchange(true)) return;
  if (Py_AddPendingCall(run_scheduled_drain, nullptr) != 0) g_drain_scheduled.store(false);
}

}  // namespace

namespace {

// The last references kept back by destructors on this thread.
thread_local std::vector<PyObject*> t_kept_back;

}  // namespace

void keep_back_last_reference(PyObject* object) {
  t_kept_back.push_back(object);
  t_kept_back_count = t_kept_back.size();
}

void drop_kept_back_references_now() {
  abandon_on_thread_exit(
      [] {
        // One at a time: a finaliser may keep back more, or call in here.
        while (!t_kept_back.empty()) {
          PyObject* object = t_kept_back.back();
          t_kept_back.pop_back();
          t_kept_back_count = t_kept_back.size();
          Py_DECREF(object);
        }
      },
      mark_unwound_by_interpreter);
}

void release_reference(PyObject* object) {
  // An unwinding thread leaves its references be: the process is ending.
  if (object == nullptr || t_unwound_by_interpreter) return;
  if (GilHeldMark::current()) {
    drop_in_destructor(object);  // the callers are destructors
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    g_deferred.push_back(object);
    g_has_deferred.store(true, std::memory_order_release);
  }
  schedule_drain();
}

void drain_deferred_releases() {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    pending.swap(g_deferred);
    g_has_deferred.store(false, std::memory_order_release);
  }
  // Outside the mutex: a release may run a finaliser that queues more.
  for (PyObject* object : pending) Py_DECREF(object);
}

PyObject* native_fault_type() {
  if (g_native_fault == nullptr) {
    g_native_fault = PyErr_NewExceptionWithDoc("_quillon.NativeFault", kNativeFaultDoc,
                                               PyExc_BaseException, nullptr);
    // Failing to build the exception for a fault is the second fault.
    if (g_native_fault == nullptr) Py_FatalError("_quillon: cannot create NativeFault");
  }
  return g_native_fault;
}

std::nullptr_t raise(const Error& error) {
  PyObject* type = nullptr;
  switch (error.kind) {
    case ErrorKind::Os: type = PyExc_OSError; break;
    case ErrorKind::Value: type = PyExc_ValueError; break;
    case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
    case ErrorKind::Fault: type = native_fault_type(); break;
  }
  // OSError(message) with one argument: errno and strerror stay None.
  PyRef message = PyRef::steal(
      PyUnicode_FromStringAndSize(error.message.data(), static_cast<Py_ssize_t>(error.message.size())));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

std::nullptr_t raise_fault(std::string_view message) {
  return raise(Error::fault(std::string(message)));
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // PyErr_Fetch: the 3.10 stable ABI has nothing newer
#endif
void add_argument_note(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
    // Interpreters before 3.11 have no add_note: the exception goes on as it is.
    PyRef added = note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : PyRef();
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return utf8_of(name.get());
}

std::nullptr_t raise_not_instance(PyObject* object, const char* expected) {
  const std::string name = type_name(object);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
  return nullptr;
}

}  // namespace quillon::py
