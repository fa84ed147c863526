// One class template serves every depacketizer: the constructor takes no
// arguments, push_packet converts its four arguments, runs the codec's
// depacketizer and copies a finished frame into a new bytes object.
#include "python/depacketizers.h"

#include <cstring>
#include <vector>

#include "python/scratch.h"
#include "python/types.h"
#include "video/av1.h"
#include "video/h264.h"
#include "video/h265.h"
#include "video/vp8.h"
#include "video/vp9.h"

namespace quillon::py {

namespace {

using video::Payload;

// Every name a class shows, spelled out in full: the type shape
// keeps pointers to them for the life of the process.
struct ClassNames {
  const char* name;
  const char* qualified_name;  // "builtins.<class>"
  const char* doc;        // "<class>()\n--\n\n"
  const char* push_name;  // "<class>.push_packet", for argument errors
};

template <class Format, const ClassNames& names>
struct DepacketizerType {
  using Record = video::Depacketizer<Format>;

  // Takes no arguments: with no parameters in the signature, parse_tuple reports any positional or
  // keyword argument as surplus or unknown, raising TypeError before a default-constructed record
  // is allocated.
  static PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      if (!parse_tuple<>({names.name, {}}, args, kwargs)) return nullptr;
      return allocate<Record>(type, Record());
    });
  }

  // The record's destructor runs in place before free_instance releases the memory that holds it.
  static void dealloc(PyObject* self) {
    record_of<Record>(self).~Record();
    free_instance(self);
  }

  // Returns None while push reports no finished frame yet, raises the converted error on failure,
  // and otherwise returns a bytes copy of the frame; sequence must fit 0..65535 and timestamp 32
  // bits.
  static PyObject* push_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kParams[] = {"payload", "marker", "sequence", "timestamp"};
    return call_with<arg::Bytes, arg::Bool, arg::U16, arg::U32>(
        {names.push_name, kParams}, args, nargs, kwnames,
        [self](Payload payload, bool marker, std::uint16_t sequence, std::uint32_t timestamp) -> PyObject* {
          auto frame = record_of<Record>(self).push(payload, marker, sequence, timestamp);
          if (!frame) return raise(video::to_error(frame.error()));
          if (!*frame) return none();
          // The copy is built before frame_taken() is called, since until then the frame is still
          // read through the record's push result.
          PyObject* copy = PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*frame)->data()),
                                                     static_cast<Py_ssize_t>((*frame)->size()));
          record_of<Record>(self).frame_taken();
          return copy;
        });
  }

  // Each instantiation of the template has its own method, slot and spec tables, so the five
  // classes share code but not type data.
  static inline PyMethodDef methods[] = {
      fast_method("push_packet", push_packet, "push_packet($self, payload, marker, sequence, timestamp)\n--\n\n"),
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(create)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(names.doc)},
      {0, nullptr},
  };

  // PyType_FromSpec reads the name and doc through these pointers, which is why the ClassNames
  // objects must live for the whole process.
  static inline PyType_Spec type_shape = {names.qualified_name, sizeof(Instance<Record>), 0, Py_TPFLAGS_DEFAULT, slots};

  // Each call builds a new heap type from the same spec.
  static PyObject* make_type() { return PyType_FromSpec(&type_shape); }
};

// Pairs a class's name with its own make_type, so the module can register it under that name.
template <class Format, const ClassNames& names>
constexpr DepacketizerClass entry{names.name, DepacketizerType<Format, names>::make_type};

constexpr ClassNames kH264{"H264Depacketizer", "builtins.H264Depacketizer", "H264Depacketizer()\n--\n\n",
                           "H264Depacketizer.push_packet"};
constexpr ClassNames kH265{"H265Depacketizer", "builtins.H265Depacketizer", "H265Depacketizer()\n--\n\n",
                           "H265Depacketizer.push_packet"};
constexpr ClassNames kVp8{"VP8Depacketizer", "builtins.VP8Depacketizer", "VP8Depacketizer()\n--\n\n",
                          "VP8Depacketizer.push_packet"};
constexpr ClassNames kVp9{"VP9Depacketizer", "builtins.VP9Depacketizer", "VP9Depacketizer()\n--\n\n",
                          "VP9Depacketizer.push_packet"};

constexpr ClassNames kAV1{"AV1Depacketizer", "builtins.AV1Depacketizer", "AV1Depacketizer()\n--\n\n",
                          "AV1Depacketizer.push_packet"};

// The order here is the registration order that depacketizer_classes() reports.
const DepacketizerClass kClasses[] = {
    entry<video::H264Format, kH264>,
    entry<video::H265Format, kH265>,
    entry<video::Vp8Format, kVp8>,
    entry<video::Vp9Format, kVp9>,
    entry<video::Av1Format, kAV1>,
};

// A bytes argument whose object is kept too, to be handed back unchanged.
struct BytesObject {
  // object is borrowed from the call; data views that object's bytes.
  struct type {
    PyObject* object;
    Payload data;
  };
  static std::optional<type> convert(PyObject* object) {
    auto data = arg::Bytes::convert(object);
    if (!data) return std::nullopt;
    return type{object, *data};
  }
};

struct StretchScratch {
  std::vector<Payload> kept;
  std::size_t retained_bytes() const { return kept.capacity() * sizeof(Payload); }
};

PyObject* strip_h264_filler_nalus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"frame"};
  return call_with<BytesObject>(
      {"strip_h264_filler_nalus", kParams}, args, nargs, kwnames, [](BytesObject::type frame) -> PyObject* {
        // kept is cleared first because the leased scratch may still hold spans from an earlier
        // call.
        ScratchLease<StretchScratch> scratch;
        std::vector<Payload>& kept = scratch->kept;
        kept.clear();
        // When the scan returns false, the argument itself is returned with a new reference and
        // nothing is copied.
        if (!video::h264_stretches_without_filler(frame.data, kept)) return Py_NewRef(frame.object);
        // The result's size is the sum of the kept stretches: stretches of 10 and 30 bytes give a
        // 40-byte bytes object.
        std::size_t size = 0;
        for (Payload stretch : kept) size += stretch.size();
        // A null source makes an uninitialised buffer of that size, which the loop below fills.
        PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (result == nullptr) return nullptr;
        char* out = PyBytes_AsString(result);
        // Stretches are written back to back in the order the scan kept them.
        for (Payload stretch : kept) {
          std::memcpy(out, stretch.data(), stretch.size());
          out += stretch.size();
        }
        return result;
      });
}

// Kept at namespace scope because strip_h264_filler_function hands out a pointer to it.
PyMethodDef kStripFiller =
    fast_method("strip_h264_filler_nalus", strip_h264_filler_nalus, "strip_h264_filler_nalus(frame)\n--\n\n");

}  // namespace

std::span<const DepacketizerClass> depacketizer_classes() { return kClasses; }

PyMethodDef* strip_h264_filler_function() { return &kStripFiller; }

}  // namespace quillon::py
