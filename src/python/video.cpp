// VideoSendPipeline: argument copies, lock release and result tuples around
// the send pipeline of src/video.
#include "python/video.h"

#include <memory>
#include <vector>

#include "python/scratch.h"
#include "python/transport.h"
#include "python/types.h"
#include "video/pipeline.h"

namespace quillon::py {

namespace {

using video::VideoSendPipeline;
using PipelineRecord = std::shared_ptr<VideoSendPipeline>;

// Reference to the shared pointer inside self; the send members copy it before letting the lock
// go.
PipelineRecord& record(PyObject* self) { return record_of<PipelineRecord>(self); }

PyObject* bool_of(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// Steals `item` into slot `index`; false (with the error set) for nullptr.
bool put(PyObject* tuple, Py_ssize_t index, PyObject* item) {
  if (item == nullptr) return false;
  PyTuple_SetItem(tuple, index, item);
  return true;
}

// The braced list is evaluated before the call, so every item already exists and must be consumed
// here: with {a, nullptr, c}, a is placed, the null fails, c is released, and dropping the tuple
// frees a. A failed PyTuple_New releases every item.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  bool ok = static_cast<bool>(tuple);
  for (PyObject* item : items) {
    // Every item is consumed, also after a failure.
    if (!ok || !put(tuple.get(), i++, item)) {
      ok = false;
      Py_XDECREF(item);
    }
  }
  return ok ? tuple.release() : nullptr;
}

// Drops this instance's share of the pipeline; a send running with the lock released holds its own
// copy, so the pipeline lives on until that send returns.
void pipeline_dealloc(PyObject* self) {
  GilHeldMark held(true);
  record(self).~PipelineRecord();
  free_instance(self);
}

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // parse_tuple with no kinds admits no arguments, so any positional or keyword argument is
    // refused.
    if (!parse_tuple<>({"VideoSendPipeline", {}}, args, kwargs)) return nullptr;
    return allocate<PipelineRecord>(type, std::make_shared<VideoSendPipeline>());
  });
}

// --- registry --------------------------------------------------------------

PyObject* pipeline_configure_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"codec", "media_ssrc", "payload_type", "rtx_payload_type",
                                            "rtx_ssrc", "rid"};
  // All six arguments are converted before anything is configured, rtx_payload_type accepting
  // None; the call runs with the interpreter lock held.
  return call_with<arg::Str, arg::U32, arg::U16, arg::Optional<arg::U16>, arg::U32, arg::Str>(
      {"VideoSendPipeline.configure_stream", kParams}, args, nargs, kwnames,
      [&](std::string codec, std::uint32_t media_ssrc, std::uint16_t payload_type,
          std::optional<std::uint16_t> rtx_payload_type, std::uint32_t rtx_ssrc, std::string rid) {
        return none_or_raise(record(self)->configure_stream(
            {std::move(codec), media_ssrc, payload_type, rtx_payload_type, rtx_ssrc, std::move(rid)}));
      });
}

PyObject* pipeline_retain_streams(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrcs"};
  // Every item is converted before retain_streams runs, so one item arg::U32 refuses raises and
  // leaves the registry as it was. Duplicates and order pass through unchanged; an empty sequence
  // passes an empty list.
  return call_with<arg::Sequence>(
      {"VideoSendPipeline.retain_streams", kParams}, args, nargs, kwnames, [&](PyObject* sequence) -> PyObject* {
        // The items are converted here, so their errors carry no note.
        PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
        if (!iterator) return nullptr;
        std::vector<std::uint32_t> kept;
        while (PyRef item = next_item(iterator.get())) {
          auto ssrc = arg::U32::convert(item.get());
          if (!ssrc) return nullptr;
          kept.push_back(*ssrc);
        }
        // The loop also ends on an iteration error, told apart by the pending exception.
        if (PyErr_Occurred() != nullptr) return nullptr;
        return none_or_raise(record(self)->retain_streams(kept));
      });
}

// As a METH_NOARGS member, the second parameter is always null and unused.
PyObject* pipeline_clear(PyObject* self, PyObject*) {
  return guarded([&] { return none_or_raise(record(self)->clear()); });
}

PyObject* pipeline_has_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc"};
  return call_with<arg::U32>({"VideoSendPipeline.has_stream", kParams}, args, nargs, kwnames,
                             [&](std::uint32_t media_ssrc) -> PyObject* {
                               auto found = record(self)->has_stream(media_ssrc);
                               // has_stream's error becomes a Python exception; otherwise its bool
                               // becomes True or False.
                               return found ? bool_of(*found) : raise(found.error());
                             });
}

PyObject* pipeline_current_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc"};
  return call_with<arg::U32>({"VideoSendPipeline.current_timestamp", kParams}, args, nargs, kwnames,
                             [&](std::uint32_t media_ssrc) -> PyObject* {
                               auto timestamp = record(self)->current_timestamp(media_ssrc);
                               return timestamp ? to_python(*timestamp) : raise(timestamp.error());
                             });
}

// --- sends -----------------------------------------------------------------

// The frame and header source of one send, copied so the interpreter lock
// can go while they are packetized.
struct FrameCopy {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> metadata;
  // Both capacities count toward the lease limit, so a 2 MB frame gets the thread's buffers
  // replaced after the call instead of kept.
  std::size_t retained_bytes() const { return frame.capacity() + metadata.capacity(); }
};

// Converts crypto to its shared state, copies frame and any metadata into the thread's lease, then
// sends with the lock released. Returns (packets, bytes, transport sequence, timestamp, last
// sequence), the last being None when the send reports none.
PyObject* pipeline_send_video_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"crypto", "fd", "media_ssrc", "frame", "metadata_frame",
                                            "frame_time_ms", "media_stream_type", "burst_size", "burst_interval"};
  return call_with<arg::TransportCrypto, arg::U64, arg::U32, arg::Bytes, arg::Optional<arg::Bytes>, arg::Float,
                   arg::Str, arg::U64, arg::Float>(
      {"VideoSendPipeline.send_video_frame", kParams}, args, nargs, kwnames,
      [&](std::shared_ptr<transport::TransportCryptoState> crypto, std::uint64_t fd, std::uint32_t media_ssrc,
          std::span<const std::uint8_t> frame, std::optional<std::span<const std::uint8_t>> metadata_frame,
          double frame_time_ms, std::string media_stream_type, std::uint64_t burst_size,
          double burst_interval) -> PyObject* {
        ScratchLease<FrameCopy> copy;
        // The request is built from the copies, not the caller's bytes, which stay untouched while
        // the lock is out.
        copy->frame.assign(frame.begin(), frame.end());
        // metadata_frame stays empty unless the caller passed bytes; None leaves it empty.
        video::FrameRequest request{media_ssrc,         copy->frame, std::nullopt, frame_time_ms,
                                    media_stream_type, burst_size,  burst_interval};
        if (metadata_frame) {
          copy->metadata.assign(metadata_frame->begin(), metadata_frame->end());
          request.metadata_frame = copy->metadata;
        }
        // Without this copy another thread could free the instance, and the pipeline with it,
        // while the send runs.
        PipelineRecord pipeline = record(self);  // shared with the call, as the crypto state is
        // Inside, only the copied pipeline and crypto pointers, the request and fd are used; no
        // Python API runs there.
        auto sent = without_gil([&] { return pipeline->send_video_frame({*crypto, fd}, request); });
        if (!sent) return raise(sent.error());
        // None needs its own reference because tuple_of steals every item.
        PyObject* last = sent->last_sequence ? to_python(*sent->last_sequence) : Py_NewRef(Py_None);
        return tuple_of({to_python(sent->packets), to_python(sent->bytes), to_python(sent->transport_sequence),
                         to_python(sent->timestamp), last});
      });
}

// Same lock handling as send_video_frame, with no buffer to copy; returns (sent, rtx SSRC, rtx
// sequence, transport sequence) from the pipeline's answer.
PyObject* pipeline_send_video_rtx_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr const char* kParams[] = {"crypto", "fd", "media_ssrc", "sequence", "media_stream_type"};
  return call_with<arg::TransportCrypto, arg::U64, arg::U32, arg::U16, arg::Str>(
      {"VideoSendPipeline.send_video_rtx_packet", kParams}, args, nargs, kwnames,
      [&](std::shared_ptr<transport::TransportCryptoState> crypto, std::uint64_t fd, std::uint32_t media_ssrc,
          std::uint16_t sequence, std::string media_stream_type) -> PyObject* {
        PipelineRecord pipeline = record(self);
        auto sent = without_gil(
            [&] { return pipeline->send_video_rtx_packet({*crypto, fd}, media_ssrc, sequence, media_stream_type); });
        if (!sent) return raise(sent.error());
        return tuple_of({bool_of(sent->sent), to_python(sent->rtx_ssrc), to_python(sent->rtx_sequence),
                         to_python(sent->transport_sequence)});
      });
}

PyObject* pipeline_send_video_rtx_for_nack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static constexpr const char* kParams[] = {"crypto",     "fd",          "payload",       "media_stream_type",
                                            "burst_size", "burst_interval"};
  return call_with<arg::TransportCrypto, arg::U64, arg::Bytes, arg::Str, arg::U64, arg::Float>(
      {"VideoSendPipeline.send_video_rtx_for_nack", kParams}, args, nargs, kwnames,
      [&](std::shared_ptr<transport::TransportCryptoState> crypto, std::uint64_t fd,
          std::span<const std::uint8_t> payload, std::string media_stream_type, std::uint64_t burst_size,
          double burst_interval) -> PyObject* {
        // The NACK payload is copied into a local vector rather than a lease, and that copy is
        // what the pipeline reads with the lock released; the result is (packets, media SSRC, rtx
        // SSRC, rtx sequence, transport sequence).
        const std::vector<std::uint8_t> nack(payload.begin(), payload.end());
        PipelineRecord pipeline = record(self);
        auto answered = without_gil([&] {
          return pipeline->send_video_rtx_for_nack({*crypto, fd}, nack, media_stream_type, burst_size,
                                                   burst_interval);
        });
        if (!answered) return raise(answered.error());
        return tuple_of({to_python(answered->packets), to_python(answered->media_ssrc),
                         to_python(answered->rtx_ssrc), to_python(answered->rtx_sequence),
                         to_python(answered->transport_sequence)});
      });
}

// --- send log --------------------------------------------------------------

// ((transport_sequence, send_time_us, size), ...), oldest first.
PyObject* pipeline_take_send_log(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The log's lock is held only for a copy, never across a send: no need
    // to let the interpreter lock go.
    const std::vector<video::SentPacket> taken = record(self)->take_send_log();
    // taken is a separate vector, so building the tuple needs no lock of the log.
    PyRef log = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(taken.size())));
    if (!log) return nullptr;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const video::SentPacket& sent = taken[i];
      // send_time_us is signed, hence PyLong_FromLongLong; if any field fails, tuple_of releases
      // the rest and returns nullptr, which put turns into false.
      PyObject* entry = tuple_of({to_python(sent.transport_sequence), PyLong_FromLongLong(sent.send_time_us),
                                  to_python(sent.size)});
      if (!put(log.get(), static_cast<Py_ssize_t>(i), entry)) return nullptr;
    }
    return log.release();
  });
}

PyObject* pipeline_send_log_dropped(PyObject* self, PyObject*) {
  // The count is read with the interpreter lock held.
  return guarded([&] { return to_python(record(self)->send_log_dropped()); });
}

// Ends with the all-null sentinel entry the method table requires.
PyMethodDef kMethods[] = {
    fast_method("configure_stream", pipeline_configure_stream,
                "configure_stream($self, codec, media_ssrc, payload_type, rtx_payload_type, rtx_ssrc, rid)\n--\n\n"),
    fast_method("retain_streams", pipeline_retain_streams, "retain_streams($self, media_ssrcs)\n--\n\n"),
    no_args_method("clear", pipeline_clear, "clear($self)\n--\n\n"),
    fast_method("has_stream", pipeline_has_stream, "has_stream($self, media_ssrc)\n--\n\n"),
    fast_method("current_timestamp", pipeline_current_timestamp, "current_timestamp($self, media_ssrc)\n--\n\n"),
    fast_method("send_video_frame", pipeline_send_video_frame,
                "send_video_frame($self, crypto, fd, media_ssrc, frame, metadata_frame, frame_time_ms, "
                "media_stream_type, burst_size, burst_interval)\n--\n\n"),
    fast_method("send_video_rtx_packet", pipeline_send_video_rtx_packet,
                "send_video_rtx_packet($self, crypto, fd, media_ssrc, sequence, media_stream_type)\n--\n\n"),
    fast_method("send_video_rtx_for_nack", pipeline_send_video_rtx_for_nack,
                "send_video_rtx_for_nack($self, crypto, fd, payload, media_stream_type, burst_size, "
                "burst_interval)\n--\n\n"),
    no_args_method("take_send_log", pipeline_take_send_log, "take_send_log($self)\n--\n\n"),
    no_args_method("send_log_dropped", pipeline_send_log_dropped, "send_log_dropped($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pipeline_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pipeline_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("VideoSendPipeline()\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed; the name sets __module__ to builtins.
PyType_Spec kTypeShape = {"builtins.VideoSendPipeline", sizeof(Instance<PipelineRecord>), 0, Py_TPFLAGS_DEFAULT,
                          kSlots};

}  // namespace

// Each call builds a new heap type from the same spec; nullptr with the error set on failure.
PyObject* make_video_send_pipeline_type() { return PyType_FromSpec(&kTypeShape); }

}  // namespace quillon::py
