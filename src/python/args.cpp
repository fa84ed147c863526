/*
 * Binds the arguments of a Python call to a Signature's parameter slots and converts single
 * objects to C++ values. Both binders place positional arguments first, then keywords, then check
 * that every slot is filled. Slots therefore must start as nullptr and hold borrowed references.
 * Every parameter is required and can be given by position or keyword. Each converter in arg
 * either returns a value or sets a Python exception and returns nullopt, and binder errors use the
 * interpreter's wording.
 */
#include "python/args.h"

#include <climits>
#include <string>
#include <vector>

namespace quillon::py {

namespace {

// The interpreter's own wording for calls that do not fit a signature. Each
// sets TypeError and returns false.

bool raise_surplus(const Signature& signature, Py_ssize_t given) {
  // For a two-parameter function f called with three arguments: "f() takes 2 positional arguments
  // but 3 were given".
  const auto takes = signature.parameters.size();
  PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
               signature.function, takes, takes == 1 ? "" : "s", given,
               given == 1 ? "was" : "were");
  return false;
}

bool raise_unknown(const Signature& signature, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function,
               keyword);
  return false;
}

bool raise_doubled(const Signature& signature, std::size_t index) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.function,
               signature.parameters[index]);
  return false;
}

// "missing 2 required positional arguments: 'a' and 'b'" (with an Oxford
// comma from three names on, as the interpreter writes it).
bool raise_missing(const Signature& signature, std::span<PyObject*> slots) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == nullptr) names.push_back(std::string("'") + signature.parameters[i] + "'");
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With 'a' and 'b' missing this gives "'a' and 'b'"; with three names it gives "'a', 'b', and
    // 'c'".
    if (i > 0) list += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) list += "and ";
    list += names[i];
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               signature.function, names.size(), names.size() == 1 ? "" : "s", list.c_str());
  return false;
}

// Index of the parameter called `keyword`, or -1. `keyword` may be any
// object: dict keys need not be strings.
Py_ssize_t parameter_index(const Signature& signature, PyObject* keyword) {
  // A key that is not a string never matches a parameter.
  if (!PyUnicode_Check(keyword)) return -1;
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

bool place_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                   std::span<PyObject*> slots) {
  // Checked before the lookup, so a non-string dict key gets this message rather than "unexpected
  // keyword argument".
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.function);
    return false;
  }
  const Py_ssize_t index = parameter_index(signature, keyword);
  if (index < 0) return raise_unknown(signature, keyword);
  auto& slot = slots[static_cast<std::size_t>(index)];
  // A filled slot means the parameter already came by position or by an earlier keyword.
  if (slot != nullptr) return raise_doubled(signature, static_cast<std::size_t>(index));
  slot = value;
  return true;
}

bool place_positional(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      std::span<PyObject*> slots) {
  // Too many positional arguments are rejected before any slot is written.
  if (static_cast<std::size_t>(nargs) > slots.size()) return raise_surplus(signature, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  return true;
}

bool all_present(const Signature& signature, std::span<PyObject*> slots) {
  for (PyObject* slot : slots) {
    if (slot == nullptr) return raise_missing(signature, slots);
  }
  return true;
}

bool in_long32_range(PyObject* object, long& out) {
  // PyNumber_Index accepts ints and objects with __index__, but not floats.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is a valid value, so only a set exception marks failure.
  if (value == -1 && PyErr_Occurred()) return false;
  // The overflow flag covers values beyond long long; the range test then limits the result to 32
  // bits. For example, 2**40 is rejected here.
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  out = static_cast<long>(value);
  return true;
}

std::nullptr_t raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return nullptr;
}

bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // Only types whose __module__ is exactly "numpy" qualify. A missing attribute is cleared,
  // because this only answers yes or no.
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  const std::string name = type_name(object);
  return name == "bool_" || name == "bool";
}

// collections.abc.Sequence, kept once found. Not a guarded static: the
// import may let the interpreter lock go, and a second thread blocked on the
// guard while holding the lock would stall the first for good. A failed
// lookup leaves its exception set and is retried next time.
PyObject* abc_sequence() {
  // The static holds a strong reference that is never released.
  static PyObject* sequence = nullptr;
  if (sequence != nullptr) return sequence;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyObject* found = PyObject_GetAttrString(module.get(), "Sequence");
  if (found == nullptr) return nullptr;
  // Another thread may have filled it while the import ran.
  if (sequence == nullptr) {
    sequence = found;
  } else {
    Py_DECREF(found);
  }
  return sequence;
}

}  // namespace

bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> slots) {
  if (!place_positional(signature, args, nargs, slots)) return false;
  // kwnames holds only the keyword names; their values follow the positional arguments in args, at
  // nargs + i.
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    if (!place_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], slots)) return false;
  }
  return all_present(signature, slots);
}

bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> slots) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  if (static_cast<std::size_t>(nargs) > slots.size()) return raise_surplus(signature, nargs);
  // PyTuple_GetItem returns borrowed references, which the slots keep as they are.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next also yields borrowed keys and values.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!place_keyword(signature, key, value, slots)) return false;
    }
  }
  return all_present(signature, slots);
}

namespace arg {

std::optional<Bytes::type> Bytes::convert(PyObject* object) {
  // The comma operator raises the TypeError and then yields nullopt. PyBytes_Check also accepts
  // subclasses of bytes.
  if (!PyBytes_Check(object)) return raise_not_instance(object, "bytes"), std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return std::nullopt;
  return type(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

std::optional<Str::type> Str::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str"), std::nullopt;
  Py_ssize_t size = 0;
  // This fails for strings with lone surrogates. The explicit size keeps embedded NULs in the
  // copy.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<HostName::type> HostName::convert(PyObject* object) {
  auto name = Str::convert(object);
  // A NUL passes through std::string but would cut the name short wherever it is read as a C
  // string.
  if (name && name->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_TypeError, "host name must not contain null character");
    return std::nullopt;
  }
  return name;
}

std::optional<Bool::type> Bool::convert(PyObject* object) {
  // Only the two singletons pass; the int 1 and other truthy objects are rejected.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth != 0;
  }
  return raise_not_instance(object, "bool"), std::nullopt;
}

std::optional<Float::type> Float::convert(PyObject* object) {
  // PyFloat_AsDouble also accepts objects with __float__.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<U64::type> U64::convert(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // UINT64_MAX is a valid result, so the sentinel counts as failure only when an exception is set.
  // A negative value sets OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<U32::type> U32::convert(PyObject* object) {
  auto value = U64::convert(object);
  if (!value) return std::nullopt;
  // 2**32 passes U64::convert but is out of range here.
  if (*value > UINT32_MAX) return raise_out_of_range(), std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<U16::type> U16::convert(PyObject* object) {
  long value = 0;
  if (!in_long32_range(object, value)) return std::nullopt;
  // 70000 or -1 passes in_long32_range but is rejected here. 2**40 is already rejected there, with
  // that function's message.
  if (value < 0 || value > UINT16_MAX) return raise_out_of_range(), std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<I32::type> I32::convert(PyObject* object) {
  long value = 0;
  if (!in_long32_range(object, value)) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<Iterable::type> Iterable::convert(PyObject* object) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  // The caller gets an owned reference to the iterator, not the iterable.
  return iterator;
}

std::optional<List::type> List::convert(PyObject* object) {
  if (!PyList_Check(object)) return raise_not_instance(object, "list"), std::nullopt;
  // The list is returned as the borrowed argument; subclasses of list pass.
  return object;
}

std::optional<Sequence::type> Sequence::convert(PyObject* object) {
  // str is a sequence to Python but is rejected, so that text is not taken as a run of items.
  if (PyUnicode_Check(object)) return raise_not_instance(object, "Sequence"), std::nullopt;
  if (PySequence_Check(object)) return object;
  PyObject* abc = abc_sequence();
  if (abc == nullptr) return std::nullopt;
  // Objects without sequence slots still pass if they are registered with
  // collections.abc.Sequence.
  const int registered = PyObject_IsInstance(object, abc);
  if (registered < 0) return std::nullopt;
  if (registered == 0) return raise_not_instance(object, "Sequence"), std::nullopt;
  return object;
}

std::optional<ByteSequence::type> ByteSequence::convert(PyObject* object) {
  if (!Sequence::convert(object)) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  type bytes;
  while (PyRef item = next_item(iterator.get())) {
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) return std::nullopt;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    // Each item must lie in 0..255; 256 or -1 raises OverflowError.
    if (overflow != 0 || value < 0 || value > UINT8_MAX) return raise_out_of_range(), std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  // The loop also ends on a null item when iteration fails, so a set exception separates an error
  // from the normal end.
  if (PyErr_Occurred()) return std::nullopt;
  return bytes;
}

}  // namespace arg

}  // namespace quillon::py
