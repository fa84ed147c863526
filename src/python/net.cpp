// NativeUDPTransport: argument conversion and lock handling around the
// transport record.
#include "python/net.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/duration.h"
#include "python/scratch.h"
#include "python/types.h"
#include "transport/discovery.h"
#include "transport/udp.h"

namespace quillon::py {

namespace {

using transport::UdpTransportState;
using TransportRecord = std::shared_ptr<UdpTransportState>;

// What a NativeUDPTransport instance holds.
struct TransportInstance {
  TransportRecord state;
  // Set, with the interpreter lock held, once close() returned: from then on
  // the listeners' callbacks count as this object's own references for the
  // cycle collector. Before, running threads share them, and a collector
  // clearing them would silently stop delivery.
  bool collectable = false;
};

UdpTransportState& state_of(PyObject* self) { return *record_of<TransportInstance>(self).state; }

// Every transport ever opened, so the exit hook can stop their threads.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<UdpTransportState>> g_live;

void remember(const TransportRecord& state) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  std::erase_if(g_live, [](const auto& weak) { return weak.expired(); });
  g_live.push_back(state);
}

// Runs at interpreter exit, before finalisation: closes every transport so
// that no dispatcher is left to call into a dying interpreter.
PyObject* close_all_transports(PyObject*, PyObject*) {
  return guarded([] {
    // From here on no thread of ours takes the interpreter lock, which is
    // unsafe once the interpreter starts finalising.
    mark_interpreter_exiting();
    std::vector<TransportRecord> live;
    {
      std::lock_guard<std::mutex> lock(g_live_mutex);
      for (const auto& weak : g_live) {
        if (auto state = weak.lock()) live.push_back(std::move(state));
      }
      g_live.clear();
    }
    without_gil([&] {
      for (auto& state : live) transport::report_thread_failure("quillon exit", state->close());
      live.clear();
    });
    return none();
  });
}

PyMethodDef kExitHook = {"_close_all_transports", close_all_transports, METH_NOARGS, nullptr};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // PyErr_Fetch: the 3.10 stable ABI has nothing newer
#endif
// Prints the pending exception of a failing listener. SystemExit is shown
// like any other failure: printing it the standard way would end the process
// from the dispatcher thread.
void print_listener_failure() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(0);
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* shown = traceback != nullptr ? traceback : Py_None;
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  PyObject* result = hook != nullptr ? PyObject_CallFunctionObjArgs(hook, type, value, shown, nullptr) : nullptr;
  if (result == nullptr) {
    PyErr_Clear();
    PyErr_Display(type, value, shown);
  }
  Py_XDECREF(result);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Listener calls on the dispatcher thread: one interpreter-lock hold per
// delivery, the arguments built once, the calls.
//
// A listener may let the lock go (a sleep, a write); if the interpreter is
// finalising by then, it ends this thread by unwinding it. The references
// made here are therefore plain pointers, dropped by hand on the normal path
// and left alone by the unwind, which must not touch the interpreter.
class PythonDelivery final : public transport::DeliveryTarget {
 public:
  Status deliver(UdpTransportState& state, std::uint8_t kind, const transport::DatagramRefs& datagrams,
                 transport::ListenerSnapshot& snapshot, Outcome& outcome) override {
    RepeatGilAcquire gil;
    if (!gil) return {};  // the interpreter is ending: nobody to deliver to
    Arguments built;
    Status taken;
    abandon_on_thread_exit(
        [&] {
          drain_deferred_releases();
          // Taken and dropped with the lock held, so that the cycle collector,
          // which holds it too, sees a steady snapshot (see transport_traverse).
          taken = state.snapshot_listeners(kind, snapshot);
          if (taken && !snapshot.empty()) call_all(snapshot.calls, datagrams, outcome, built);
          Py_XDECREF(std::exchange(built.packets, nullptr));
          Py_XDECREF(std::exchange(built.arrivals, nullptr));
          snapshot.clear();
          drop_kept_back_references();
        },
        [&] {
          gil.abandon();
          built = {};
        });
    return taken;
  }

  void dispatcher_ending() override { drop_kept_thread_state(); }

 private:
  using Call = transport::ListenerSnapshot::Call;

  // The batch listeners' arguments, built once per delivery: the datagrams,
  // and their arrival times for those that asked.
  struct Arguments {
    PyObject* packets = nullptr;
    PyObject* arrivals = nullptr;
  };

  static void call_all(std::span<const Call> listeners, const transport::DatagramRefs& datagrams,
                       Outcome& outcome, Arguments& built) {
    const bool any_batch = std::any_of(listeners.begin(), listeners.end(), [](const Call& c) { return c.batch; });
    const bool any_arrivals =
        std::any_of(listeners.begin(), listeners.end(), [](const Call& c) { return c.arrival_times; });
    if (any_batch) {
      built.packets = build_tuple(datagrams);
      if (built.packets != nullptr && any_arrivals) built.arrivals = build_arrivals(datagrams);
      if (built.packets == nullptr || (any_arrivals && built.arrivals == nullptr)) {
        outcome.failed();
        print_listener_failure();
      }
    }
    auto call = [&](PyObject* callback, PyObject* argument, PyObject* second = nullptr) {
      PyObject* result = argument == nullptr ? nullptr
                         : second != nullptr ? PyObject_CallFunctionObjArgs(callback, argument, second, nullptr)
                                             : PyObject_CallFunctionObjArgs(callback, argument, nullptr);
      if (result != nullptr) {
        Py_DECREF(result);
        outcome.returned();
      } else {
        outcome.failed();
        print_listener_failure();
      }
    };
    for (const Call& listener : listeners) {
      auto* callback = static_cast<PyObject*>(listener.callback);
      if (listener.arrival_times) {
        if (built.arrivals != nullptr) call(callback, built.packets, built.arrivals);
        continue;
      }
      if (listener.batch) {
        if (built.packets != nullptr) call(callback, built.packets);
        continue;
      }
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        PyObject* packet = to_bytes(datagrams[i]);
        call(callback, packet);
        Py_XDECREF(packet);
      }
    }
  }

  static PyObject* to_bytes(std::span<const std::uint8_t> datagram) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(datagram.data()),
                                     static_cast<Py_ssize_t>(datagram.size()));
  }
  static PyObject* build_tuple(const transport::DatagramRefs& datagrams) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(datagrams.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      PyObject* packet = to_bytes(datagrams[i]);
      if (packet == nullptr) return nullptr;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), packet);
    }
    return tuple.release();
  }
  // Microseconds on the monotonic clock, as int(time.monotonic() * 1e6).
  static PyObject* build_arrivals(const transport::DatagramRefs& datagrams) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(datagrams.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      PyObject* arrival = PyLong_FromLongLong(datagrams.arrival(i).count() / 1000);
      if (arrival == nullptr) return nullptr;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), arrival);
    }
    return tuple.release();
  }
};

// The seconds arguments of discover_ip and start_ping.
std::optional<platform::Nanos> duration_or_raise(double seconds) {
  auto duration = duration_from_seconds(seconds);
  if (!duration) return raise(duration.error()), std::nullopt;
  return *duration;
}

ForeignRef callback_ref(PyObject* callback) {
  return ForeignRef(Py_NewRef(callback), [](void* object) { release_reference(static_cast<PyObject*>(object)); });
}

PyObject* transport_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"buffer_size", "tos"};
    auto parsed = parse_tuple<arg::Optional<arg::U64>, arg::Optional<arg::I32>>(
        {"NativeUDPTransport", kParams}, args, kwargs);
    if (!parsed) return nullptr;
    auto [buffer_size, tos] = *parsed;
    auto state = UdpTransportState::open(buffer_size, tos, std::make_shared<PythonDelivery>());
    if (!state) return raise(state.error());
    remember(*state);
    return allocate<TransportInstance>(type, TransportInstance{std::move(*state)});
  });
}

// The lock stays held: while a reader or dispatcher runs it holds the record
// too, so the reference dropped here is the last only once they are done,
// and the close sequence then waits for nobody who needs the lock. Callbacks
// are released right away.
void transport_dealloc(PyObject* self) {
  GilHeldMark held(true);
  PyObject_GC_UnTrack(self);
  record_of<TransportInstance>(self).~TransportInstance();
  free_instance(self);
}

// The cycle collector's view: the listeners' callbacks, once closed, except
// one that a delivery under way shares, which stays reachable from it. The
// list and the deliveries' snapshots change only with the interpreter lock
// held, which the collector holds throughout, so every pass sees the same.
int transport_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& instance = record_of<TransportInstance>(self);
  if (!instance.collectable) return 0;
  auto listeners = instance.state->lock_listeners();
  if (!listeners) return 0;  // a poisoned list is left alone, consistently
  for (const auto& listener : **listeners) {
    if (listener.callback.use_count() == 1) Py_VISIT(static_cast<PyObject*>(listener.callback->get()));
  }
  return 0;
}

int transport_clear(PyObject* self) {
  GilHeldMark held(true);
  if (!record_of<TransportInstance>(self).collectable) return 0;
  {
    std::vector<transport::Listener> dropped;
    {
      auto listeners = state_of(self).lock_listeners();
      if (!listeners) return 0;
      dropped.swap(**listeners);
    }
  }  // the callbacks go here, outside the list's lock
  drop_kept_back_references();
  return 0;
}

PyObject* transport_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr const char* kParams[] = {"address", "port"};
  return call_with<arg::HostName, arg::U16>(
      {"NativeUDPTransport.connect", kParams}, args, nargs, kwnames,
      [&](const std::string& address, std::uint16_t port) {
        return none_or_raise(without_gil([&] { return state_of(self).connect(address, port); }));
      });
}

struct PacketCopy {
  std::vector<std::uint8_t> bytes;
  std::size_t retained_bytes() const { return bytes.capacity(); }
};

PyObject* transport_send_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packet"};
  return call_with<arg::Bytes>(
      {"NativeUDPTransport.send_packet", kParams}, args, nargs, kwnames,
      [&](std::span<const std::uint8_t> packet) {
        // The copy is what lets the lock go during the send.
        ScratchLease<PacketCopy> copy;
        copy->bytes.assign(packet.begin(), packet.end());
        return none_or_raise(without_gil([&] { return state_of(self).send(copy->bytes); }));
      });
}

// The datagrams of one send_packets call, copied back to back.
struct DatagramCopies {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::vector<transport::Bytes> views;

  std::size_t retained_bytes() const {
    return bytes.capacity() + ends.capacity() * sizeof(std::size_t) + views.capacity() * sizeof(transport::Bytes);
  }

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
  while (PyRef item = next_item(iterator.get())) {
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
        // Iterating may run Python code that sends too: a nested call gets
        // its own copies.
        ScratchLease<DatagramCopies> copies;
        copies->clear();
        if (!copy_datagrams(packets, *copies)) return nullptr;
        auto datagrams = copies->finish();
        auto sent = without_gil([&] { return state_of(self).send_all(datagrams); });
        if (!sent) return raise(sent.error());
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(sent->datagrams),
                             static_cast<unsigned long long>(sent->bytes));
      });
}

PyObject* add_listener_of_kind(const char* function, bool batch, bool arrival_times, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"callback", "rtp", "rtcp"};
  return call_with<arg::Object, arg::Bool, arg::Bool>(
      {function, kParams}, args, nargs, kwnames, [&](PyObject* callback, bool rtp, bool rtcp) -> PyObject* {
        auto id = state_of(self).add_listener(callback_ref(callback), rtp, rtcp, batch, arrival_times);
        return id ? to_python(*id) : raise(id.error());
      });
}

PyObject* transport_add_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_listener_of_kind("NativeUDPTransport.add_listener", false, false, self, args, nargs, kwnames);
}

// add_batch_listener(callback, rtp, rtcp, *, arrival_times=False): the
// keyword-only option is taken out of the call here, and the rest bound as
// for add_listener.
PyObject* transport_add_batch_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static constexpr const char* kFunction = "NativeUDPTransport.add_batch_listener";
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  Py_ssize_t option = -1;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* name = PyTuple_GetItem(kwnames, i);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "arrival_times") == 0) option = i;
  }
  if (option < 0) return add_listener_of_kind(kFunction, true, false, self, args, nargs, kwnames);
  return guarded([&]() -> PyObject* {
    auto arrival_times = arg::Bool::convert(args[nargs + option]);
    if (!arrival_times) {
      add_argument_note("arrival_times");
      return nullptr;
    }
    std::vector<PyObject*> rest(args, args + nargs);
    PyRef names;
    if (keywords > 1) {
      names = PyRef::steal(PyTuple_New(keywords - 1));
      if (!names) return nullptr;
      Py_ssize_t at = 0;
      for (Py_ssize_t i = 0; i < keywords; ++i) {
        if (i == option) continue;
        rest.push_back(args[nargs + i]);
        PyTuple_SetItem(names.get(), at++, Py_NewRef(PyTuple_GetItem(kwnames, i)));
      }
    }
    return add_listener_of_kind(kFunction, true, *arrival_times, self, rest.data(), nargs, names.get());
  });
}

PyObject* transport_remove_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr const char* kParams[] = {"id"};
  return call_with<arg::U64>({"NativeUDPTransport.remove_listener", kParams}, args, nargs, kwnames,
                             [&](std::uint64_t id) { return none_or_raise(state_of(self).remove_listener(id)); });
}

PyObject* transport_discover_ip(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr const char* kParams[] = {"ssrc", "timeout"};
  return call_with<arg::U32, arg::Float>(
      {"NativeUDPTransport.discover_ip", kParams}, args, nargs, kwnames,
      [&](std::uint32_t ssrc, double timeout) -> PyObject* {
        if (state_of(self).closed()) return raise(Error::os(transport::kClosedMessage));
        auto duration = duration_or_raise(timeout);
        if (!duration) return nullptr;
        auto found = without_gil([&] { return transport::discover_ip(state_of(self), ssrc, *duration); });
        if (!found) return raise(found.error());
        return Py_BuildValue("(s#i)", found->address.data(), static_cast<Py_ssize_t>(found->address.size()),
                             static_cast<int>(found->port));
      });
}

PyObject* transport_start_ping(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"initial_delay", "interval", "timeout"};
  return call_with<arg::Float, arg::Float, arg::Float>(
      {"NativeUDPTransport.start_ping", kParams}, args, nargs, kwnames,
      [&](double initial_delay, double interval, double timeout) -> PyObject* {
        transport::PingTimings timings{};
        for (auto [seconds, duration] : {std::pair{initial_delay, &timings.initial_delay},
                                         std::pair{interval, &timings.interval},
                                         std::pair{timeout, &timings.timeout}}) {
          auto converted = duration_or_raise(seconds);
          if (!converted) return nullptr;
          *duration = *converted;
        }
        return none_or_raise(state_of(self).start_ping(timings));
      });
}

// Waits for the ping thread with the interpreter lock held: that thread
// never takes it.
PyObject* transport_stop_ping(PyObject* self, PyObject*) {
  return guarded([&] { return none_or_raise(state_of(self).stop_ping()); });
}

template <class Read>
PyObject* ping_reading(PyObject* self, Read read) {
  return guarded([&]() -> PyObject* {
    auto readings = state_of(self).ping_readings();
    if (!readings) return raise(readings.error());
    return read(*readings);
  });
}

PyObject* transport_ping_rtt_ms(PyObject* self, void*) {
  return ping_reading(self, [](const transport::PingReadings& r) {
    return r.rtt_ms ? PyFloat_FromDouble(*r.rtt_ms) : none();
  });
}

PyObject* transport_ping_timeouts(PyObject* self, void*) {
  return ping_reading(self, [](const transport::PingReadings& r) { return to_python(r.timeouts); });
}

PyObject* transport_ping_send_errors(PyObject* self, void*) {
  return ping_reading(self, [](const transport::PingReadings& r) { return to_python(r.send_errors); });
}

PyObject* transport_fileno(PyObject* self, PyObject*) {
  return guarded([&] { return to_python(state_of(self).socket()); });
}

PyObject* transport_close(PyObject* self, PyObject*) {
  return guarded([&] {
    auto closed = without_gil([&] { return state_of(self).close(); });
    if (closed) record_of<TransportInstance>(self).collectable = true;
    return none_or_raise(closed);
  });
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
    fast_method("discover_ip", transport_discover_ip, "discover_ip($self, ssrc, timeout)\n--\n\n"),
    fast_method("add_listener", transport_add_listener, "add_listener($self, callback, rtp, rtcp)\n--\n\n"),
    fast_method("add_batch_listener", transport_add_batch_listener,
                "add_batch_listener($self, callback, rtp, rtcp, *, arrival_times=False)\n--\n\n"),
    fast_method("remove_listener", transport_remove_listener, "remove_listener($self, id)\n--\n\n"),
    fast_method("send_packet", transport_send_packet, "send_packet($self, packet)\n--\n\n"),
    fast_method("send_packets", transport_send_packets, "send_packets($self, packets)\n--\n\n"),
    fast_method("start_ping", transport_start_ping,
                "start_ping($self, initial_delay, interval, timeout)\n--\n\n"),
    no_args_method("stop_ping", transport_stop_ping, "stop_ping($self)\n--\n\n"),
    no_args_method("stats", transport_stats, "stats($self)\n--\n\n"),
    no_args_method("close", transport_close, "close($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProperties[] = {
    {"ping_rtt_ms", transport_ping_rtt_ms, nullptr, nullptr, nullptr},
    {"ping_timeouts", transport_ping_timeouts, nullptr, nullptr, nullptr},
    {"ping_send_errors", transport_ping_send_errors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(transport_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(transport_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(transport_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(transport_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {Py_tp_doc, const_cast<char*>("NativeUDPTransport(buffer_size, tos)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kTypeShape = {"builtins.NativeUDPTransport", sizeof(Instance<TransportInstance>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

PyObject* make_udp_transport_type() {
  // Registered once per process, at the first import.
  static bool hooked = false;
  if (!hooked) {
    PyRef hook = PyRef::steal(PyCFunction_New(&kExitHook, nullptr));
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!hook || !atexit) return nullptr;
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return nullptr;
    hooked = true;
  }
  return PyType_FromSpec(&kTypeShape);
}

}  // namespace quillon::py
