// A test-only module that exposes each argument conversion and runtime
// helper of the binding layer on its own, so the Python tests can reach the
// kinds that no member of _quillon uses yet.
#include <Python.h>

#include <stdexcept>

#include "platform/thread.h"
#include "python/types.h"

namespace quillon::py {
namespace {

// The single parameter name shared by every one-argument probe and by release_on_native_thread, so
// a keyword call passes it as value=.
constexpr const char* kValue[] = {"value"};

// Forwards to call_with with one converter Kind, giving it the probe's own name alongside the
// parameter names; build receives the converted value, and its result is returned unchanged.
template <class Kind, class Build>
PyObject* echo(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Build build) {
  return call_with<Kind>({name, kValue}, args, nargs, kwnames, build);
}

// Defines a vector-call function whose name is also stringized as its Python-visible name, so the
// table below registers each probe under that same string.
#define PROBE(NAME, KIND, BUILD)                                                               \
  PyObject* NAME(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
    return echo<KIND>(#NAME, args, nargs, kwnames, BUILD);                                     \
  }

// Copies the converted span into a new bytes object, casting its size to the Py_ssize_t that
// PyBytes_FromStringAndSize takes.
PROBE(bytes_arg, arg::Bytes, [](std::span<const std::uint8_t> v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
})
PROBE(str_arg, arg::Str, [](const std::string& v) {
  // Builds the string from data and size rather than from a C string, so an embedded NUL in the
  // converted text survives the echo.
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
})
PROBE(bool_arg, arg::Bool, [](bool v) { return PyBool_FromLong(v); })
PROBE(float_arg, arg::Float, [](double v) { return PyFloat_FromDouble(v); })
PROBE(u64_arg, arg::U64, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); })
PROBE(u32_arg, arg::U32, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); })
PROBE(u16_arg, arg::U16, [](std::uint16_t v) { return PyLong_FromLong(v); })
PROBE(i32_arg, arg::I32, [](std::int32_t v) { return PyLong_FromLong(v); })
PROBE(optional_u32_arg, arg::Optional<arg::U32>, [](std::optional<std::uint32_t> v) {
  // An absent value comes back as None and a present one as an int, so a test can tell the two
  // apart.
  return v ? PyLong_FromUnsignedLong(*v) : none();
})
PROBE(object_arg, arg::Object, [](PyObject* v) { return Py_NewRef(v); })
PROBE(iterable_arg, arg::Iterable, [](const PyRef& iterator) { return PySequence_List(iterator.get()); })
PROBE(list_arg, arg::List, [](PyObject* v) { return PyLong_FromSsize_t(PyList_Size(v)); })
PROBE(sequence_arg, arg::Sequence, [](PyObject* v) { return PyLong_FromSsize_t(PySequence_Size(v)); })

// Echoes three parameters, for the binding messages.
PyObject* three(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"a", "b", "c"};
  // Packing a, b and c into a tuple returns them in the order call_with resolved, whether they
  // were passed by position or by keyword.
  return call_with<arg::Object, arg::Object, arg::Object>(
      {"three", kNames}, args, nargs, kwnames,
      [](PyObject* a, PyObject* b, PyObject* c) { return PyTuple_Pack(3, a, b, c); });
}

// Converts the four arguments of a depacketizer's push_packet and does
// nothing: the floor of such a call, for bench/depacketize_bench.py.
PyObject* four_args(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"payload", "marker", "sequence", "timestamp"};
  // Every converter runs and the lambda discards the results, so the call costs only conversion
  // and dispatch.
  return call_with<arg::Bytes, arg::Bool, arg::U16, arg::U32>(
      {"four_args", kNames}, args, nargs, kwnames,
      [](std::span<const std::uint8_t>, bool, std::uint16_t, std::uint32_t) { return none(); });
}

// A C++ exception escaping a member.
PyObject* throw_inside(PyObject*, PyObject*) {
  // The explicit return type lets a lambda that only throws still have the PyObject* result that
  // guarded's callers return.
  return guarded([]() -> PyObject* { throw std::runtime_error("probe failure"); });
}

// An internal fault reported as a value.
PyObject* fault_value(PyObject*, PyObject*) {
  // The error value goes to raise inside guarded, the path a member takes when it reports a fault
  // instead of throwing.
  return guarded([] { return raise(Error::fault("probe fault")); });
}

// Hands a new reference to a native thread that drops it without the lock.
PyObject* release_on_native_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return call_with<arg::Object>({"release_on_native_thread", kValue}, args, nargs, kwnames,
                                [](PyObject* value) {
                                  // Takes a reference of its own before the lock is released, so
                                  // the object stays alive for the thread whatever the caller does
                                  // with its borrowed reference.
                                  PyObject* owned = Py_NewRef(value);
                                  // The thread is started and joined while this thread has
                                  // released the lock through without_gil.
                                  without_gil([&] {
                                    auto thread = platform::Thread::start(
                                        "quillon-probe", [owned] { release_reference(owned); });
                                    // When the thread did start, joining here means the reference
                                    // has been dropped before the call returns to Python.
                                    if (thread) thread->join();
                                  });
                                  return none();
                                });
}

// The fast_method entries match the vector-call signature PROBE defines, while the no_args_method
// entries take no arguments; the all-null entry ends the table.
PyMethodDef kFunctions[] = {
    fast_method("bytes_arg", bytes_arg, nullptr),
    fast_method("str_arg", str_arg, nullptr),
    fast_method("bool_arg", bool_arg, nullptr),
    fast_method("float_arg", float_arg, nullptr),
    fast_method("u64_arg", u64_arg, nullptr),
    fast_method("u32_arg", u32_arg, nullptr),
    fast_method("u16_arg", u16_arg, nullptr),
    fast_method("i32_arg", i32_arg, nullptr),
    fast_method("optional_u32_arg", optional_u32_arg, nullptr),
    fast_method("object_arg", object_arg, nullptr),
    fast_method("iterable_arg", iterable_arg, nullptr),
    fast_method("list_arg", list_arg, nullptr),
    fast_method("sequence_arg", sequence_arg, nullptr),
    fast_method("three", three, nullptr),
    fast_method("four_args", four_args, nullptr),
    fast_method("release_on_native_thread", release_on_native_thread, nullptr),
    no_args_method("throw_inside", throw_inside, nullptr),
    no_args_method("fault_value", fault_value, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// A size of 0 and null slots, traverse, clear and free: the module keeps no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quillon_probe", nullptr, 0, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quillon::py

// The init function's name must be PyInit_ followed by the module name _quillon_probe, hence the
// double underscore.
PyMODINIT_FUNC PyInit__quillon_probe() { return PyModule_Create(&quillon::py::kModule); }
