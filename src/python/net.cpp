// NativeUDPTransport: argument conversion and lock handling around the
// transport record.
#include "python/net.h"

#include <memory>
#include <vector>

#include "python/types.h"
#include "transport/udp.h"

namespace quillon::py {

namespace {

using transport::UdpTransportState;
using TransportRecord = std::shared_ptr<UdpTransportState>;

UdpTransportState& state_of(PyObject* self) { return *record_of<TransportRecord>(self); }

PyObject* transport_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"buffer_size", "tos"};
    auto parsed = parse_tuple<arg::Optional<arg::U64>, arg::Optional<arg::I32>>(
        {"NativeUDPTransport", kParams}, args, kwargs);
    if (!parsed) return nullptr;
    auto [buffer_size, tos] = *parsed;
    auto state = UdpTransportState::open(buffer_size, tos);
    if (!state) return raise(state.error());
    return allocate<TransportRecord>(type, std::move(*state));
  });
}

void transport_dealloc(PyObject* self) {
  GilHeldMark held(true);
  TransportRecord state = std::move(record_of<TransportRecord>(self));
  record_of<TransportRecord>(self).~TransportRecord();
  // The last reference runs the close sequence, which joins threads that
  // may be waiting for the interpreter lock.
  without_gil([&] { state.reset(); });
  free_instance(self);
}

PyObject* transport_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr const char* kParams[] = {"address", "port"};
  return call_with<arg::Str, arg::U16>(
      {"NativeUDPTransport.connect", kParams}, args, nargs, kwnames,
      [&](const std::string& address, std::uint16_t port) {
        return none_or_raise(without_gil([&] { return state_of(self).connect(address, port); }));
      });
}

PyObject* transport_send_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packet"};
  return call_with<arg::Bytes>(
      {"NativeUDPTransport.send_packet", kParams}, args, nargs, kwnames,
      [&](std::span<const std::uint8_t> packet) {
        // Reused per thread: the copy is what lets the lock go during the send.
        thread_local std::vector<std::uint8_t> copy;
        copy.assign(packet.begin(), packet.end());
        return none_or_raise(without_gil([&] { return state_of(self).send(copy); }));
      });
}

// The datagrams of one send_packets call, copied back to back.
struct DatagramCopies {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::vector<transport::Bytes> views;

  void clear() {
    bytes.clear();
    ends.clear();
  }
  void append(std::span<const std::uint8_t> datagram) {
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    ends.push_back(bytes.size());
  }
  // Views are built last: appending may move the bytes.
  std::span<const transport::Bytes> finish() {
    views.clear();
    std::size_t start = 0;
    for (std::size_t end : ends) {
      views.emplace_back(bytes.data() + start, end - start);
      start = end;
    }
    return views;
  }
};

// Copies every item of `packets`, which must all be bytes. The iteration's
// own errors pass through; no argument note is added, since the member walks
// the argument itself.
bool copy_datagrams(PyObject* packets, DatagramCopies& copies) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(packets));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto datagram = arg::Bytes::convert(item.get());
    if (!datagram) return false;
    copies.append(*datagram);
  }
  return PyErr_Occurred() == nullptr;
}

PyObject* transport_send_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packets"};
  return call_with<arg::Object>(
      {"NativeUDPTransport.send_packets", kParams}, args, nargs, kwnames,
      [&](PyObject* packets) -> PyObject* {
        thread_local DatagramCopies copies;
        copies.clear();
        if (!copy_datagrams(packets, copies)) return nullptr;
        auto datagrams = copies.finish();
        auto sent = without_gil([&] { return state_of(self).send_all(datagrams); });
        if (!sent) return raise(sent.error());
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(sent->datagrams),
                             static_cast<unsigned long long>(sent->bytes));
      });
}

PyObject* transport_fileno(PyObject* self, PyObject*) {
  return guarded([&] { return to_python(state_of(self).socket()); });
}

PyObject* transport_close(PyObject* self, PyObject*) {
  return guarded([&] { return none_or_raise(without_gil([&] { return state_of(self).close(); })); });
}

PyObject* transport_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto values = state_of(self).counters().read_all();
    PyRef stats = PyRef::steal(PyDict_New());
    if (!stats) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyRef value = PyRef::steal(to_python(values[i]));
      const std::string key(transport::kCounterNames[i]);
      if (!value || PyDict_SetItemString(stats.get(), key.c_str(), value.get()) != 0) return nullptr;
    }
    return stats.release();
  });
}

PyMethodDef kMethods[] = {
    no_args_method("fileno", transport_fileno, "fileno($self)\n--\n\n"),
    fast_method("connect", transport_connect, "connect($self, address, port)\n--\n\n"),
    fast_method("send_packet", transport_send_packet, "send_packet($self, packet)\n--\n\n"),
    fast_method("send_packets", transport_send_packets, "send_packets($self, packets)\n--\n\n"),
    no_args_method("stats", transport_stats, "stats($self)\n--\n\n"),
    no_args_method("close", transport_close, "close($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(transport_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(transport_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("NativeUDPTransport(buffer_size, tos)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.NativeUDPTransport", sizeof(Instance<TransportRecord>), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* make_udp_transport_type() { return PyType_FromSpec(&kSpec); }

}  // namespace quillon::py
