// DesktopFrameSource: argument conversion, lock release and result building
// around the capture engine's frame source.
#include "python/capture.h"

#include <functional>
#include <memory>
#include <string>

#include "capture/source.h"
#include "platform/handle.h"
#include "python/types.h"

namespace quillon::py {

namespace {

using capture::FrameSource;
using SourceRecord = std::unique_ptr<FrameSource>;

FrameSource& source_of(PyObject* self) { return *record_of<SourceRecord>(self); }

// A busy frame source lock is waited for without the interpreter lock: its
// holder may be streaming into a pipe that a Python thread drains.
void wait_without_gil(const std::function<void()>& wait) { without_gil(wait); }

template <std::size_t N>
PyObject* dict_of(const std::array<const char*, N>& names, const std::array<capture::StatValue, N>& values) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyRef value = PyRef::steal(std::visit(
        [](auto v) -> PyObject* {
          if constexpr (std::is_same_v<decltype(v), double>) {
            return PyFloat_FromDouble(v);
          } else {
            return to_python(v);
          }
        },
        values[i]));
    if (!value || PyDict_SetItemString(dict.get(), names[i], value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"output_index", "fps"};
    auto parsed = parse_tuple<arg::U32, arg::U32>({"DesktopFrameSource", kParams}, args, kwargs);
    if (!parsed) return nullptr;
    auto [output_index, fps] = *parsed;
    // Opening talks to the display server, which may not answer for long;
    // the object is not yet visible to any other thread.
    auto source = without_gil([&] { return FrameSource::open(output_index, fps); });
    if (!source) return raise(source.error());
    return allocate<SourceRecord>(type, std::move(*source));
  });
}

void source_dealloc(PyObject* self) {
  GilHeldMark held(true);
  record_of<SourceRecord>(self).~SourceRecord();
  free_instance(self);
}

PyObject* bytes_of(std::span<const std::uint8_t> frame) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.data()), static_cast<Py_ssize_t>(frame.size()));
}

// The size is required and ignored: a read returns one whole frame.
PyObject* source_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_size"};
  return call_with<arg::U64>(
      {"DesktopFrameSource.read", kParams}, args, nargs, kwnames, [&](std::uint64_t) -> PyObject* {
        Status produced = without_gil([&] { return source_of(self).produce(); });
        if (!produced) return raise(produced.error());
        // Whatever frame is current now: another thread may have made a newer one.
        auto copied = source_of(self).copy_frame(bytes_of, wait_without_gil);
        if (!copied) return raise(copied.error());
        return *copied;
      });
}

// Whether the calling thread, which holds the interpreter lock, is the one
// that runs signal handlers.
bool on_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return value == PyThread_get_thread_ident();
}

// Runs the signal handlers on the main thread, as os.write does while it
// waits: taken between frames and when a write is interrupted. A handler
// that raises stops the stream and its exception stays set for the call to
// return.
class SignalCheck {
 public:
  explicit SignalCheck(bool main_thread) : main_thread_(main_thread) {}
  bool operator()() {
    if (!main_thread_ || raised_) return !raised_;
    GilAcquire held;
    if (held && PyErr_CheckSignals() != 0) raised_ = true;
    return !raised_;
  }
  bool raised() const { return raised_; }

 private:
  bool main_thread_;
  bool raised_ = false;
};

// A reader that has gone ends the stream normally; every other failure of
// the write is an OSError.
Result<capture::WriteEnd> write_frame(std::uint64_t handle, std::span<const std::uint8_t> frame,
                                      SignalCheck& signals) {
  using Kind = platform::HandleWriteError::Kind;
  auto written = platform::write_all(handle, frame, std::ref(signals));
  if (written) return capture::WriteEnd::Whole;
  switch (written.error().kind) {
    case Kind::ReaderGone: return capture::WriteEnd::ReaderGone;
    case Kind::Interrupted: return capture::WriteEnd::Stopped;
    case Kind::Failed: break;
  }
  return Error::os(written.error().message());
}

// A signal handler that raises ends the call with its exception; the frame
// being written then may be cut short.
PyObject* source_write_to_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"handle"};
  return call_with<arg::U64>(
      {"DesktopFrameSource.write_to_handle", kParams}, args, nargs, kwnames, [&](std::uint64_t handle) -> PyObject* {
        SignalCheck signals(on_main_thread());
        auto streamed = without_gil([&] {
          return source_of(self).stream(
              [&](std::span<const std::uint8_t> frame) { return write_frame(handle, frame, signals); },
              std::ref(signals));
        });
        if (signals.raised()) return nullptr;
        if (!streamed) return raise(streamed.error());
        return dict_of(capture::kPipeStatNames, capture::stat_values(*streamed));
      });
}

PyObject* source_set_pixel_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"pixel_format"};
  return call_with<arg::Str>(
      {"DesktopFrameSource.set_pixel_format", kParams}, args, nargs, kwnames,
      [&](const std::string& name) { return none_or_raise(source_of(self).set_pixel_format(name, wait_without_gil)); });
}

PyObject* source_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto stats = source_of(self).stats();
    if (!stats) return raise(stats.error());
    return dict_of(capture::kCaptureStatNames, capture::stat_values(*stats));
  });
}

PyObject* source_pipe_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto stats = source_of(self).pipe_stats();
    if (!stats) return raise(stats.error());
    return dict_of(capture::kPipeStatNames, capture::stat_values(*stats));
  });
}

PyObject* source_close(PyObject* self, PyObject*) {
  return guarded([&] { return none_or_raise(source_of(self).close()); });
}

template <class Read>
PyObject* attribute(PyObject* self, Read read) {
  return guarded([&]() -> PyObject* {
    auto attributes = source_of(self).attributes(wait_without_gil);
    if (!attributes) return raise(attributes.error());
    return read(*attributes);
  });
}

PyObject* source_width(PyObject* self, void*) {
  return attribute(self, [](const capture::SourceAttributes& a) { return to_python(a.width); });
}

PyObject* source_height(PyObject* self, void*) {
  return attribute(self, [](const capture::SourceAttributes& a) { return to_python(a.height); });
}

PyObject* source_frame_size(PyObject* self, void*) {
  return attribute(self, [](const capture::SourceAttributes& a) { return to_python(a.frame_size); });
}

PyObject* source_pixel_format(PyObject* self, void*) {
  return attribute(self, [](const capture::SourceAttributes& a) {
    const std::string_view name = capture::format_name(a.pixel_format);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

PyMethodDef kMethods[] = {
    fast_method("set_pixel_format", source_set_pixel_format, "set_pixel_format($self, pixel_format)\n--\n\n"),
    fast_method("read", source_read, "read($self, _size)\n--\n\n"),
    fast_method("write_to_handle", source_write_to_handle, "write_to_handle($self, handle)\n--\n\n"),
    no_args_method("pipe_stats", source_pipe_stats, "pipe_stats($self)\n--\n\n"),
    no_args_method("stats", source_stats, "stats($self)\n--\n\n"),
    no_args_method("close", source_close, "close($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// preferred_read_size shares frame_size's getter.
PyGetSetDef kProperties[] = {
    {"width", source_width, nullptr, nullptr, nullptr},
    {"height", source_height, nullptr, nullptr, nullptr},
    {"frame_size", source_frame_size, nullptr, nullptr, nullptr},
    {"pixel_format", source_pixel_format, nullptr, nullptr, nullptr},
    {"preferred_read_size", source_frame_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(source_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(source_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {Py_tp_doc, const_cast<char*>("DesktopFrameSource(output_index, fps)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kTypeShape = {"builtins.DesktopFrameSource", sizeof(Instance<SourceRecord>), 0, Py_TPFLAGS_DEFAULT,
                          kSlots};

}  // namespace

PyObject* make_desktop_frame_source_type() { return PyType_FromSpec(&kTypeShape); }

}  // namespace quillon::py
