// pcm16_add, pcm16_mul, pcm16_mix and pcm16_time_stretch: argument conversion around the PCM
// kernels. The result bytes object is allocated first and written in place.
#include "python/pcm.h"

#include <optional>
#include <vector>

#include "audio/pcm.h"
#include "audio/stretch.h"
#include "python/runtime.h"
#include "python/types.h"

namespace quillon::py {

namespace {

using audio::Fragment;
using audio::Output;

template <class Fill>
PyObject* filled_bytes(std::size_t size, Fill&& fill) {
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (result == nullptr) return nullptr;
  std::forward<Fill>(fill)(Output(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result)), size));
  return result;
}

PyObject* pcm16_add(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"left", "right"};
  return call_with<arg::Bytes, arg::Bytes>(
      {"pcm16_add", kParams}, args, nargs, kwnames, [](Fragment left, Fragment right) -> PyObject* {
        auto size = audio::add_size(left, right);
        if (!size) return raise(size.error());
        return filled_bytes(*size, [&](Output out) { audio::add(left, right, out); });
      });
}

PyObject* pcm16_mul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"data", "factor"};
  return call_with<arg::Bytes, arg::Float>(
      {"pcm16_mul", kParams}, args, nargs, kwnames, [](Fragment data, double factor) -> PyObject* {
        auto size = audio::mul_size(data);
        if (!size) return raise(size.error());
        return filled_bytes(*size, [&](Output out) { audio::mul(data, factor, out); });
      });
}

std::optional<Fragment> view_of(PyObject* item) {
  if (PyBytes_Check(item)) {
    return Fragment(reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(item)),
                    static_cast<std::size_t>(PyBytes_Size(item)));
  }
  if (PyByteArray_Check(item)) {
    return Fragment(reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(item)),
                    static_cast<std::size_t>(PyByteArray_Size(item)));
  }
  return std::nullopt;
}

// Items other than bytes and bytearray are copied by the generic conversion,
// which runs Python code that may change the list or a bytearray in it. So
// every item is held from the start, and the bytes and bytearray views are
// taken only once all conversions are done.
PyObject* mix_items(PyObject* list) {
  const Py_ssize_t count = PyList_Size(list);
  if (count < 0) return nullptr;
  std::vector<PyRef> items;
  items.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) items.push_back(PyRef::borrow(PyList_GetItem(list, i)));

  std::vector<std::optional<std::vector<std::uint8_t>>> copies;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].get();
    if (PyBytes_Check(item) || PyByteArray_Check(item)) continue;
    // Conversion errors pass on as they are: the item is not an argument.
    auto copy = arg::ByteSequence::convert(item);
    if (!copy) return nullptr;
    copies.resize(items.size());
    copies[i] = std::move(*copy);
  }

  std::vector<Fragment> chunks;
  chunks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto view = view_of(items[i].get())) {
      chunks.push_back(*view);
    } else if (i < copies.size() && copies[i]) {
      chunks.push_back(*copies[i]);
    } else {
      return raise_fault("pcm16_mix: a chunk changed its type during the call");
    }
  }
  auto size = audio::mix_size(chunks);
  if (!size) return raise(size.error());
  return filled_bytes(*size, [&](Output out) { audio::mix(chunks, out); });
}

PyObject* pcm16_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"chunks"};
  return call_with<arg::List>({"pcm16_mix", kParams}, args, nargs, kwnames, mix_items);
}

// The search is the long part (up to a few milliseconds at high rates): it
// runs without the interpreter lock on the immutable bytes.
PyObject* pcm16_time_stretch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"data", "sample_rate", "change"};
  return call_with<arg::Bytes, arg::U32, arg::I32>(
      {"pcm16_time_stretch", kParams}, args, nargs, kwnames,
      [](Fragment data, std::uint32_t sample_rate, std::int32_t change) -> PyObject* {
        auto plan = without_gil([&] { return audio::plan_time_stretch(data, sample_rate, change); });
        if (!plan) return raise(plan.error());
        PyRef pcm = PyRef::steal(filled_bytes(plan->output_size,
                               [&](Output out) { audio::time_stretch(data, sample_rate, change, *plan, out); }));
        if (pcm.get() == nullptr) return nullptr;
        PyRef similarity = PyRef::steal(PyFloat_FromDouble(plan->similarity));
        if (similarity.get() == nullptr) return nullptr;
        return PyTuple_Pack(2, pcm.get(), similarity.get());
      });
}

PyMethodDef kFunctions[] = {
    fast_method("pcm16_add", pcm16_add, "pcm16_add(left, right)\n--\n\n"),
    fast_method("pcm16_mul", pcm16_mul, "pcm16_mul(data, factor)\n--\n\n"),
    fast_method("pcm16_mix", pcm16_mix, "pcm16_mix(chunks)\n--\n\n"),
    fast_method("pcm16_time_stretch", pcm16_time_stretch, "pcm16_time_stretch(data, sample_rate, change)\n--\n\n"),
};

}  // namespace

std::span<PyMethodDef> pcm_functions() { return kFunctions; }

}  // namespace quillon::py
