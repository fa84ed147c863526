// Heap types whose instances hold one native record.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "python/args.h"
#include "python/runtime.h"

namespace quillon::py {

template <class Record>
struct Instance {
  PyObject_HEAD
  Record record;
};

template <class Record>
Record& record_of(PyObject* self) {
  return reinterpret_cast<Instance<Record>*>(self)->record;
}

// A new instance of `type` holding `record`.
template <class Record>
PyObject* allocate(PyTypeObject* type, Record record) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&record_of<Record>(self)) Record(std::move(record));
  return self;
}

// Frees the instance memory and drops the instance's reference to its heap
// type; the record must already be destroyed. Then drops what the record's
// destructor kept back.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_memory(self);
  Py_DECREF(type);
  drop_kept_back_references();
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The PyMethodDef entry of a METH_FASTCALL | METH_KEYWORDS member.
inline PyMethodDef fast_method(const char* name, FastMethod method, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef no_args_method(const char* name, PyCFunction method, const char* doc) {
  return {name, method, METH_NOARGS, doc};
}

// Binds and converts the arguments of a fast call, then runs `body` on the
// converted values inside the entry guard.
template <class... Kinds, class Body>
PyObject* call_with(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    auto parsed = parse_fastcall<Kinds...>(signature, args, nargs, kwnames);
    if (!parsed) return nullptr;
    return std::apply(std::forward<Body>(body), std::move(*parsed));
  });
}

}  // namespace quillon::py
