// VideoReceivePipeline: argument conversion, lock release and result tuples
// around the receive pipeline of src/receive. Times cross as integer
// microseconds and become float seconds inside, as the Python receiver
// counts them.
#include "python/receive.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <memory>
#include <vector>

#include "core/guarded.h"
#include "python/transport.h"
#include "python/types.h"
#include "receive/pipeline.h"

namespace quillon::py {

namespace {

using receive::ReceiveOutput;
using receive::VideoReceivePipeline;

// Each instance owns one pipeline, wrapped in a Guarded lock and a shared_ptr (the Record below),
// so every method reaches it through the same lock.
struct ReceiveState {
  VideoReceivePipeline pipeline;
};
constexpr const char* kLockPoisoned = "VideoReceivePipeline lock poisoned";
using Record = std::shared_ptr<Guarded<ReceiveState>>;

// Returns a reference to the Record stored inside the Python object; the methods copy it into a
// local so their call holds its own reference for as long as it runs, including while the
// interpreter lock is let go.
Record& record(PyObject* self) { return record_of<Record>(self); }

// Converts integer microseconds to seconds, e.g. 1500000 becomes 1.5; values above 2^53 lose their
// lowest digits in the double.
double seconds_of(std::uint64_t us) { return static_cast<double>(us) / 1e6; }

// Steals `item` into slot `index` of a tuple; false (error set) for nullptr.
bool put(PyObject* tuple, Py_ssize_t index, PyObject* item) {
  // A nullptr here comes from a failed constructor such as PyTuple_New or
  // PyBytes_FromStringAndSize, which has already set the Python error, so the caller only needs to
  // return nullptr.
  if (item == nullptr) return false;
  // The return value is ignored: the tuples here are always freshly made and indexed in range, and
  // PyTuple_SetItem takes over the reference in any case.
  PyTuple_SetItem(tuple, index, item);
  return true;
}

// Returns a new reference to Py_True or Py_False.
PyObject* bool_of(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// (frames, feedback): frames as (media_ssrc, timestamp, data, key,
// dropped_before), feedback as (media_ssrc, nacked sequence numbers, pli,
// unsealed RTCP).
PyObject* result_of(const ReceiveOutput& out) {
  // The tuple is sized up front and filled slot by slot; on an early return PyRef drops it, and
  // slots still empty are null, which tuple deallocation accepts.
  PyRef frames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(out.frames.size())));
  if (!frames) return nullptr;
  for (std::size_t i = 0; i < out.frames.size(); ++i) {
    const receive::FrameOut& frame = out.frames[i];
    // The frame's bytes are a view into the output buffer, copied into a new bytes object below
    // before the output goes away.
    const auto data = out.data(frame);
    PyRef entry = PyRef::steal(PyTuple_New(5));
    // The chain stops at the first failed put; the entry is released into frames only after all
    // five of its slots are set, so on failure it is freed by its own PyRef.
    if (!entry || !put(entry.get(), 0, to_python(frame.media_ssrc)) ||
        !put(entry.get(), 1, to_python(frame.timestamp)) ||
        !put(entry.get(), 2,
             PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                       static_cast<Py_ssize_t>(data.size()))) ||
        !put(entry.get(), 3, bool_of(frame.key)) || !put(entry.get(), 4, to_python(frame.dropped_before)) ||
        !put(frames.get(), static_cast<Py_ssize_t>(i), entry.release())) {
      return nullptr;
    }
  }
  // Feedback is built in the same way as frames, with one extra level for the tuple of sequence
  // numbers.
  PyRef feedback = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(out.feedback.size())));
  if (!feedback) return nullptr;
  for (std::size_t i = 0; i < out.feedback.size(); ++i) {
    const receive::FeedbackOut& entry = out.feedback[i];
    const auto nacks = out.nacks(entry);
    PyRef numbers = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(nacks.size())));
    if (!numbers) return nullptr;
    for (std::size_t k = 0; k < nacks.size(); ++k) {
      if (!put(numbers.get(), static_cast<Py_ssize_t>(k), PyLong_FromLong(nacks[k]))) return nullptr;
    }
    const auto rtcp = out.rtcp(entry);
    PyRef tuple = PyRef::steal(PyTuple_New(4));
    // numbers.release() hands the inner tuple to slot 1; if a later put fails, the outer tuple
    // owns it and frees it.
    if (!tuple || !put(tuple.get(), 0, to_python(entry.media_ssrc)) || !put(tuple.get(), 1, numbers.release()) ||
        !put(tuple.get(), 2, bool_of(entry.pli)) ||
        !put(tuple.get(), 3,
             PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rtcp.data()),
                                       static_cast<Py_ssize_t>(rtcp.size()))) ||
        !put(feedback.get(), static_cast<Py_ssize_t>(i), tuple.release())) {
      return nullptr;
    }
  }
  PyRef result = PyRef::steal(PyTuple_New(2));
  if (!result || !put(result.get(), 0, frames.release()) || !put(result.get(), 1, feedback.release())) {
    return nullptr;
  }
  return result.release();
}

// Batches up to this many packets are handled without letting the
// interpreter lock go when the pipeline's lock is free: letting it go and
// taking it back costs more than their work.
constexpr std::size_t kShortBatch = 16;

// Runs `work(pipeline, out)` under the pipeline's lock; the result tuple of
// the output it left, or the mapped error. Long work, or a lock held by
// another thread, runs with the interpreter lock let go. Waiting for the
// pipeline's lock never happens with the interpreter lock held, and nothing
// under the pipeline's lock takes the interpreter lock.
template <class Work>
PyObject* run_and_collect(PyObject* self, bool long_work, Work&& work) {
  // The local copy keeps the shared state alive for the whole call, including the part run without
  // the interpreter lock.
  Record shared = record(self);
  // The work fills this local output under the pipeline's lock; it is turned into Python objects
  // only after the lock is let go and the interpreter lock is held again.
  ReceiveOutput out;
  std::optional<Status> status;
  // Short work only tries the lock. An empty try_lock result means another thread holds it, which
  // leaves status empty so the call falls through to the waiting path below. A poisoned lock
  // becomes the error status.
  if (!long_work) {
    if (auto locked = shared->try_lock()) {
      status = *locked ? work((**locked)->pipeline, out) : Status(locked->error());
    }
  }
  // This is reached for long work, or when try_lock found the lock busy; the wait for the lock
  // happens only here, with the interpreter lock let go.
  if (!status) {
    status = without_gil([&]() -> Status {
      auto locked = shared->lock();
      if (!locked) return locked.error();
      return work((*locked)->pipeline, out);
    });
  }
  // On error the partial output is discarded and no tuple is built.
  if (!*status) return raise(status->error());
  return result_of(out);
}

// Demands exactly one arrival per packet: three packets with two times raise ValueError before any
// packet reaches the pipeline. Each item goes through the U64 conversion, whose errors pass on
// unchanged.
std::optional<std::vector<std::uint64_t>> times_of(PyObject* sequence, Py_ssize_t expected) {
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) return std::nullopt;
  if (length != expected) {
    PyErr_SetString(PyExc_ValueError, "arrivals_us must have one time per packet");
    return std::nullopt;
  }
  std::vector<std::uint64_t> times;
  times.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(sequence, i));
    if (!item) return std::nullopt;
    auto value = arg::U64::convert(item.get());
    if (!value) return std::nullopt;
    times.push_back(*value);
  }
  return times;
}

void receive_dealloc(PyObject* self) {
  GilHeldMark held(true);
  // The Record lives in the instance's own storage, so it is destroyed explicitly before
  // free_instance releases the memory; dropping that reference destroys the pipeline once no
  // running call still holds a copy.
  record(self).~Record();
  free_instance(self);
}

PyObject* receive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The empty parameter list makes the constructor reject any argument.
    if (!parse_tuple<>({"VideoReceivePipeline", {}}, args, kwargs)) return nullptr;
    // Each instance gets its own pipeline and lock.
    return allocate<Record>(type, std::make_shared<Guarded<ReceiveState>>(kLockPoisoned));
  });
}

// Runs `change(pipeline)` under the lock; None or the mapped error.
template <class Change>
PyObject* change_registry(PyObject* self, Change&& change) {
  // Unlike run_and_collect, registry changes always let the interpreter lock go and wait for the
  // pipeline's lock, with no try_lock fast path.
  Record shared = record(self);
  auto status = without_gil([&]() -> Status {
    auto locked = shared->lock();
    if (!locked) return locked.error();
    return change((*locked)->pipeline);
  });
  // Success gives None; a failing Status is raised as its mapped Python error.
  return none_or_raise(status);
}

PyObject* receive_add_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc", "codec", "rtx_ssrc", "rtx_payload_type", "sender_ssrc",
                                            "rtt_ms", "capacity"};
  return call_with<arg::U32, arg::Str, arg::Optional<arg::U32>, arg::Optional<arg::U16>, arg::U32,
                   arg::Optional<arg::Float>, arg::U64>(
      {"VideoReceivePipeline.add_stream", kParams}, args, nargs, kwnames,
      [&](std::uint32_t media_ssrc, const std::string& codec, std::optional<std::uint32_t> rtx_ssrc,
          std::optional<std::uint16_t> rtx_payload_type, std::uint32_t sender_ssrc, std::optional<double> rtt_ms,
          std::uint64_t capacity) -> PyObject* {
        // Codec names outside the accepted set raise ValueError before the pipeline is touched.
        auto parsed = video::parse_codec(codec);
        if (!parsed) return raise(Error::value("unknown codec '" + codec + "': one of H264, H265, VP8, VP9, AV1"));
        // The U16 conversion accepts up to 65535, but an RTP payload type has seven bits, so 128
        // and above are rejected here rather than truncated by the cast below.
        if (rtx_payload_type && *rtx_payload_type > 127) {
          return raise(Error::value("rtx_payload_type must be in range 0..=127"));
        }
        receive::StreamConfig config;
        config.media_ssrc = media_ssrc;
        config.rtx_ssrc = rtx_ssrc;
        // When rtx_payload_type is None the field keeps its default from StreamConfig.
        if (rtx_payload_type) config.rtx_payload_type = static_cast<std::uint8_t>(*rtx_payload_type);
        config.codec = *parsed;
        config.sender_ssrc = sender_ssrc;
        // Any capacity above kMaxCapacity reaches add_stream as kMaxCapacity + 1: with a limit L,
        // both L+1 and 2^64-1 arrive as L+1, so the value stays over the limit without passing on
        // the caller's arbitrary 64-bit number.
        config.capacity = capacity > receive::kMaxCapacity ? receive::kMaxCapacity + 1 : capacity;
        config.rtt_ms = rtt_ms;
        // config is captured by reference; the lambda runs synchronously inside change_registry,
        // so it is still alive.
        return change_registry(self, [&](VideoReceivePipeline& pipeline) { return pipeline.add_stream(config); });
      });
}

// Removes the stream with this SSRC under the lock; the pipeline's error for an unknown SSRC is
// raised as mapped.
PyObject* receive_remove_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc"};
  return call_with<arg::U32>({"VideoReceivePipeline.remove_stream", kParams}, args, nargs, kwnames,
                             [&](std::uint32_t media_ssrc) {
                               return change_registry(self, [&](VideoReceivePipeline& pipeline) {
                                 return pipeline.remove_stream(media_ssrc);
                               });
                             });
}

// Resets the stream with this SSRC through the pipeline, under the same lock and error mapping as
// remove_stream.
PyObject* receive_reset_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc"};
  return call_with<arg::U32>({"VideoReceivePipeline.reset_stream", kParams}, args, nargs, kwnames,
                             [&](std::uint32_t media_ssrc) {
                               return change_registry(self, [&](VideoReceivePipeline& pipeline) {
                                 return pipeline.reset_stream(media_ssrc);
                               });
                             });
}

// rtt_ms accepts None, which is passed on as an empty optional.
PyObject* receive_set_rtt_ms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc", "rtt_ms"};
  return call_with<arg::U32, arg::Optional<arg::Float>>(
      {"VideoReceivePipeline.set_rtt_ms", kParams}, args, nargs, kwnames,
      [&](std::uint32_t media_ssrc, std::optional<double> rtt_ms) {
        return change_registry(
            self, [&](VideoReceivePipeline& pipeline) { return pipeline.set_rtt_ms(media_ssrc, rtt_ms); });
      });
}

// One opened packet of a DecryptedRtpPacket tuple; the tuple is kept so the
// payload view stays valid while the interpreter lock is let go.
struct PacketRef {
  // Holds the tuple whose item 10 backs the payload span in input.
  PyRef tuple;
  receive::RtpInput input;
};

// Reads only items 1, 2, 4, 5, 6 and 10 of a tuple of at least eleven; the others are ignored.
// Conversion errors pass on as they are.
std::optional<PacketRef> packet_of(PyRef item) {
  if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) < 11) {
    PyErr_SetString(PyExc_TypeError, "packets must be decrypt_rtp_packets tuples");
    return std::nullopt;
  }
  PyObject* t = item.get();
  auto payload_type = arg::U16::convert(PyTuple_GetItem(t, 1));
  if (!payload_type) return std::nullopt;
  // PyObject_IsTrue returns -1 when the truth test raises, which ends the conversion with that
  // error.
  const int marker = PyObject_IsTrue(PyTuple_GetItem(t, 2));
  if (marker < 0) return std::nullopt;
  auto sequence = arg::U16::convert(PyTuple_GetItem(t, 4));
  if (!sequence) return std::nullopt;
  auto timestamp = arg::U32::convert(PyTuple_GetItem(t, 5));
  if (!timestamp) return std::nullopt;
  auto ssrc = arg::U32::convert(PyTuple_GetItem(t, 6));
  if (!ssrc) return std::nullopt;
  auto payload = arg::Bytes::convert(PyTuple_GetItem(t, 10));
  if (!payload) return std::nullopt;
  // Only the low seven bits of the payload type are kept, e.g. 224 (0xE0) becomes 96; the top bit
  // is dropped.
  receive::RtpInput input{*ssrc, static_cast<std::uint8_t>(*payload_type & 0x7F), *sequence, *timestamp,
                          marker != 0, *payload};
  // The tuple moves into the PacketRef with the view taken from it, so the payload stays owned
  // while the pipeline reads it.
  return PacketRef{std::move(item), input};
}

PyObject* receive_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packets", "arrivals_us"};
  return call_with<arg::Sequence, arg::Sequence>(
      {"VideoReceivePipeline.push", kParams}, args, nargs, kwnames,
      [&](PyObject* packets, PyObject* arrivals) -> PyObject* {
        const Py_ssize_t count = PySequence_Size(packets);
        if (count < 0) return nullptr;
        std::vector<PacketRef> refs;
        refs.reserve(static_cast<std::size_t>(count));
        // Every packet is converted before any is pushed, so one malformed tuple raises without
        // changing the pipeline.
        for (Py_ssize_t i = 0; i < count; ++i) {
          PyRef item = PyRef::steal(PySequence_GetItem(packets, i));
          if (!item) return nullptr;
          auto packet = packet_of(std::move(item));
          if (!packet) return nullptr;
          refs.push_back(std::move(*packet));
        }
        auto times = times_of(arrivals, count);
        if (!times) return nullptr;
        // Each packet is pushed with its own arrival, then one poll runs at the latest arrival:
        // arrivals 1000, 3000, 2000 µs poll at 0.003 s. An empty batch pushes and polls nothing
        // and returns two empty tuples.
        auto push_and_poll = [&](VideoReceivePipeline& pipeline, ReceiveOutput& out) -> Status {
          std::uint64_t latest = 0;
          for (std::size_t i = 0; i < refs.size(); ++i) {
            pipeline.push(refs[i].input, seconds_of((*times)[i]));
            latest = std::max(latest, (*times)[i]);
          }
          if (!refs.empty()) pipeline.poll(seconds_of(latest), out);
          return {};
        };
        // Up to sixteen packets try the fast path with the interpreter lock held; seventeen or
        // more always let it go.
        return run_and_collect(self, refs.size() > kShortBatch, push_and_poll);
      });
}

PyObject* receive_push_sealed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"crypto", "datagrams", "arrivals_us"};
  return call_with<arg::TransportCrypto, arg::Sequence, arg::Sequence>(
      {"VideoReceivePipeline.push_sealed", kParams}, args, nargs, kwnames,
      [&](std::shared_ptr<transport::TransportCryptoState> crypto, PyObject* datagrams,
          PyObject* arrivals) -> PyObject* {
        const Py_ssize_t count = PySequence_Size(datagrams);
        if (count < 0) return nullptr;
        // kept holds a reference to each datagram so its span in views stays valid while the
        // interpreter lock is let go.
        std::vector<PyRef> kept;
        std::vector<std::span<const std::uint8_t>> views;
        kept.reserve(static_cast<std::size_t>(count));
        views.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
          PyRef item = PyRef::steal(PySequence_GetItem(datagrams, i));
          if (!item) return nullptr;
          auto view = arg::Bytes::convert(item.get());
          if (!view) return nullptr;
          views.push_back(*view);
          kept.push_back(std::move(item));
        }
        auto times = times_of(arrivals, count);
        if (!times) return nullptr;
        // Times are converted to seconds here, with the interpreter lock held, so the locked work
        // touches no Python objects.
        std::vector<double> seconds;
        std::uint64_t latest = 0;
        for (std::uint64_t us : *times) {
          seconds.push_back(seconds_of(us));
          latest = std::max(latest, us);
        }
        // Written by the work under the pipeline's lock and read only after run_and_collect
        // returns.
        std::size_t dropped = 0;
        // Opening is long work: the interpreter lock goes.
        auto open_and_poll = [&](VideoReceivePipeline& pipeline, ReceiveOutput& out) -> Status {
          // The pipeline's push_sealed result is stored as the dropped count; its error ends the
          // work with no poll.
          auto opened = pipeline.push_sealed(*crypto, views, seconds);
          if (!opened) return opened.error();
          dropped = *opened;
          if (!views.empty()) pipeline.poll(seconds_of(latest), out);
          return {};
        };
        PyRef result = PyRef::steal(run_and_collect(self, true, open_and_poll));
        if (!result) return nullptr;
        // Reshapes the (frames, feedback) pair into (dropped, frames, feedback).
        PyRef with_dropped = PyRef::steal(PyTuple_New(3));
        if (!with_dropped || !put(with_dropped.get(), 0, to_python(dropped))) return nullptr;
        for (Py_ssize_t i = 0; i < 2; ++i) {
          // PyTuple_GetItem gives a borrowed reference, so Py_NewRef adds one before put gives it
          // to the new tuple.
          if (!put(with_dropped.get(), i + 1, Py_NewRef(PyTuple_GetItem(result.get(), i)))) return nullptr;
        }
        return with_dropped.release();
      });
}

PyObject* receive_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"now_us"};
  return call_with<arg::U64>(
      {"VideoReceivePipeline.poll", kParams}, args, nargs, kwnames, [&](std::uint64_t now_us) -> PyObject* {
        // A poll is short work, so it first tries the lock with the interpreter lock held.
        return run_and_collect(self, false, [&](VideoReceivePipeline& pipeline, ReceiveOutput& out) -> Status {
          pipeline.poll(seconds_of(now_us), out);
          return {};
        });
      });
}

PyObject* receive_next_deadline_us(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Record shared = record(self);
    // The deadline is read under the pipeline's lock with the interpreter lock let go; None means
    // the pipeline has no pending deadline.
    auto deadline = without_gil([&]() -> Result<std::optional<double>> {
      auto locked = shared->lock();
      if (!locked) return locked.error();
      return (*locked)->pipeline.next_deadline();
    });
    if (!deadline) return raise(deadline.error());
    if (!*deadline) return none();
    // Rounded up, so that a poll at that time finds the deadline passed.
    const double us = std::ceil(**deadline * 1e6);
    // A deadline before time zero becomes 0 rather than a negative integer.
    return PyLong_FromDouble(us < 0 ? 0.0 : us);
  });
}

PyObject* receive_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"media_ssrc"};
  return call_with<arg::U32>(
      {"VideoReceivePipeline.stats", kParams}, args, nargs, kwnames, [&](std::uint32_t media_ssrc) -> PyObject* {
        Record shared = record(self);
        // The figures are copied out under the lock into this plain struct, so the dict is built
        // after the lock is let go and no Python object is made while it is held.
        struct Figures {
          receive::StreamCounters counters;
          receive::ReceiveStatistics stats;
          std::uint64_t gaps = 0;
          std::uint64_t packets = 0;
          bool waiting = false;
        };
        auto figures = without_gil([&]() -> Result<Figures> {
          auto locked = shared->lock();
          if (!locked) return locked.error();
          const receive::VideoStream* stream = (*locked)->pipeline.stream(media_ssrc);
          // An SSRC with no stream raises ValueError naming it.
          if (stream == nullptr) return Error::value("no stream with SSRC " + std::to_string(media_ssrc));
          return Figures{stream->counters(), stream->buffer().stats(), stream->buffer().gaps_given_up(),
                         stream->buffer().packets_given_up(), stream->waiting_for_key_frame()};
        });
        if (!figures) return raise(figures.error());
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // set takes ownership of value and fails on nullptr, so a failed constructor stops the
        // chain with its error already set.
        auto set = [&](const char* key, PyObject* value) {
          PyRef owned = PyRef::steal(value);
          return owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
        };
        const Figures& f = *figures;
        const bool ok =
            set("frames_handed_out", to_python(f.counters.frames_handed_out)) &&
            set("frames_dropped", to_python(f.counters.frames_dropped)) &&
            set("key_frames", to_python(f.counters.key_frames)) &&
            set("payload_errors", to_python(f.counters.payload_errors)) &&
            set("rtx_errors", to_python(f.counters.rtx_errors)) && set("plis_sent", to_python(f.counters.plis_sent)) &&
            set("gaps_given_up", to_python(f.gaps)) && set("packets_given_up", to_python(f.packets)) &&
            set("received", to_python(f.stats.received)) && set("recovered", to_python(f.stats.recovered)) &&
            set("duplicated", to_python(f.stats.duplicated)) && set("late", to_python(f.stats.late)) &&
            set("discarded", to_python(f.stats.discarded)) && set("jitter", PyFloat_FromDouble(f.stats.jitter)) &&
            set("waiting_for_key_frame", bool_of(f.waiting));
        // On any failure the partly filled dict is dropped by its PyRef.
        return ok ? dict.release() : nullptr;
      });
}

// The zeroed entry ends the method table.
PyMethodDef kMethods[] = {
    fast_method("add_stream", receive_add_stream,
                "add_stream($self, media_ssrc, codec, rtx_ssrc, rtx_payload_type, sender_ssrc, rtt_ms, "
                "capacity)\n--\n\n"),
    fast_method("remove_stream", receive_remove_stream, "remove_stream($self, media_ssrc)\n--\n\n"),
    fast_method("reset_stream", receive_reset_stream, "reset_stream($self, media_ssrc)\n--\n\n"),
    fast_method("set_rtt_ms", receive_set_rtt_ms, "set_rtt_ms($self, media_ssrc, rtt_ms)\n--\n\n"),
    fast_method("push", receive_push, "push($self, packets, arrivals_us)\n--\n\n"),
    fast_method("push_sealed", receive_push_sealed, "push_sealed($self, crypto, datagrams, arrivals_us)\n--\n\n"),
    fast_method("poll", receive_poll, "poll($self, now_us)\n--\n\n"),
    no_args_method("next_deadline_us", receive_next_deadline_us, "next_deadline_us($self)\n--\n\n"),
    fast_method("stats", receive_stats, "stats($self, media_ssrc)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The type has only new, dealloc, methods and doc slots; the zeroed entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(receive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(receive_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("VideoReceivePipeline()\n--\n\n")},
    {0, nullptr},
};

// The instance size is that of Instance<Record>, the storage that record() reads.
PyType_Spec kTypeShape = {"builtins.VideoReceivePipeline", sizeof(Instance<Record>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// PyType_FromSpec returns a new type object, or nullptr with the error set.
PyObject* make_video_receive_pipeline_type() { return PyType_FromSpec(&kTypeShape); }

}  // namespace quillon::py
