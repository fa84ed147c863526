// TransportCrypto: argument copies, lock release and result building around
// the shared crypto state.
#include "python/transport.h"

#include <cstring>
#include <vector>

#include "python/scratch.h"
#include "python/types.h"

namespace quillon::py {

namespace {

using transport::Bytes;
using transport::TransportCryptoState;
using CryptoRecord = std::shared_ptr<TransportCryptoState>;

// Dereferences the shared pointer stored in self's record; the crypto members call it inside
// without_gil, reaching the state through self.
TransportCryptoState& state_of(PyObject* self) { return *record_of<CryptoRecord>(self); }

// Leased per thread by decrypt_rtp_packets. Only the batch's capacity counts toward the lease
// limit of 1 << 20 bytes, so opened and elements never decide whether the set is replaced.
struct RtpScratch {
  transport::RtpBatch batch;
  std::vector<transport::OpenedRtp> opened;
  std::vector<transport::ExtensionElement> elements;
  std::size_t retained_bytes() const { return batch.capacity_bytes(); }
};

// Leased by decrypt_rtcp_packets. Both capacities count, so a 600000-byte packet copy plus 600000
// bytes of plaintext capacity passes 1 MiB and the set is replaced when the lease ends.
struct RtcpScratch {
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> plaintext;
  std::size_t retained_bytes() const { return packet.capacity() + plaintext.capacity(); }
};

// Copies the span into a new bytes object; on allocation failure it returns nullptr with the error
// set, which put reports as false.
PyObject* bytes_of(Bytes data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

PyObject* bool_of(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// Consecutive packets of a stream share the SSRC, and those of one frame
// the timestamp: one int object serves each run of equal values.
class RepeatedInt {
 public:
  // Builds an int only when none is cached or the value changed, and hands out a new reference
  // each time. For timestamps 1000, 1000, 2000 it builds two objects and returns three references;
  // the first call always builds, even for 0, because last_ starts empty.
  PyObject* get(std::uint32_t value) {
    if (!last_ || value != value_) {
      last_ = PyRef::steal(PyLong_FromUnsignedLong(value));
      if (!last_) return nullptr;
      value_ = value;
    }
    return Py_NewRef(last_.get());
  }

 private:
  PyRef last_;
  std::uint32_t value_ = 0;
};

// Steals `item` into slot `index`; false (with the error set) for nullptr.
// Used in && chains, so that nothing more is built after a failure.
bool put(PyObject* tuple, Py_ssize_t index, PyObject* item) {
  if (item == nullptr) return false;
  // Slots of a fresh PyTuple_New tuple are empty, so nothing is released here; the item now
  // belongs to the tuple and goes with it if the caller drops the tuple.
  PyTuple_SetItem(tuple, index, item);
  return true;
}

void crypto_dealloc(PyObject* self) {
  GilHeldMark held(true);
  // No thread of this module holds Python references inside the state:
  // dropping it here needs no lock release.
  record_of<CryptoRecord>(self).~CryptoRecord();
  free_instance(self);
}

// Takes mode as str and key as bytes, by position or keyword. An error from
// TransportCryptoState::create is raised as is; on success the state moves into the new instance's
// record.
PyObject* crypto_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"mode", "key"};
    auto parsed = parse_tuple<arg::Str, arg::Bytes>({"TransportCrypto", kParams}, args, kwargs);
    if (!parsed) return nullptr;
    auto [mode, key] = *parsed;
    auto state = TransportCryptoState::create(mode, key);
    if (!state) return raise(state.error());
    return allocate<CryptoRecord>(type, std::move(*state));
  });
}

// Shared body of both encrypt members. The result is allocated at its final size, e.g. 12 + 100 +
// kSealOverhead bytes for a 12-byte header and 100-byte payload; the header goes in under the lock
// and seal_payload writes from header.size() on.
PyObject* seal(PyObject* self, const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  return call_with<arg::Bytes, arg::Bytes>(
      signature, args, nargs, kwnames, [&](Bytes header, Bytes payload) -> PyObject* {
        // Sealed from the payload straight into the result: no other thread
        // can see the new object while the lock is let go, and the payload,
        // an immutable bytes the caller holds, cannot change meanwhile.
        const std::size_t size = header.size() + payload.size() + transport::kSealOverhead;
        // A bytes object made from nullptr has uninitialized contents and may only be written
        // while this is its sole reference, which holds until it is returned.
        PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!result) return nullptr;
        auto* packet = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result.get()));
        if (!header.empty()) std::memcpy(packet, header.data(), header.size());
        auto sealed = without_gil([&] {
          return state_of(self).seal_payload(transport::MutableBytes(packet, size), header.size(), payload);
        });
        if (!sealed) return raise(sealed.error());
        return result.release();
      });
}

PyObject* crypto_encrypt_rtp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"header", "payload"};
  return seal(self, {"TransportCrypto.encrypt_rtp", kParams}, args, nargs, kwnames);
}

PyObject* crypto_encrypt_rtcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"header", "payload"};
  return seal(self, {"TransportCrypto.encrypt_rtcp", kParams}, args, nargs, kwnames);
}

PyObject* extension_elements_of(const std::vector<transport::ExtensionElement>& elements) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(elements.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    PyRef pair = PyRef::steal(PyTuple_New(2));
    // Short-circuiting keeps pair.release() from running unless both pair slots are set; on any
    // failure pair and tuple are dropped, freeing whatever was already placed. An empty element
    // list gives an empty tuple.
    if (!pair || !put(pair.get(), 0, PyLong_FromLong(elements[i].id)) ||
        !put(pair.get(), 1, bytes_of(elements[i].data)) ||
        !put(tuple.get(), static_cast<Py_ssize_t>(i), pair.release())) {
      return nullptr;
    }
  }
  return tuple.release();
}

// (index, payload type, marker, padding, sequence, timestamp, SSRC,
//  extension flag, extension body, extension elements, payload)
struct RtpTupleBuilder {
  std::vector<transport::ExtensionElement>& elements;
  // Kept for the whole result, so runs of equal timestamps or SSRCs across the packets of one call
  // share int objects.
  RepeatedInt timestamps;
  RepeatedInt ssrcs;
};

PyObject* rtp_tuple_of(const transport::OpenedRtp& packet, RtpTupleBuilder& builder) {
  std::vector<transport::ExtensionElement>& elements = builder.elements;
  const transport::RtpHeader& header = packet.header;
  // Without the extension flag the profile passed is 0. The elements become slot 9 before the next
  // packet reuses the same vector.
  transport::parse_extension_elements(header.extension ? header.extension_profile : 0,
                                      packet.extension_body, elements);
  PyRef tuple = PyRef::steal(PyTuple_New(11));
  if (!tuple) return nullptr;
  PyObject* t = tuple.get();
  const bool built = put(t, 0, PyLong_FromSize_t(packet.index)) &&
                     put(t, 1, PyLong_FromLong(header.payload_type)) &&
                     put(t, 2, bool_of(header.marker)) && put(t, 3, bool_of(header.padding)) &&
                     put(t, 4, PyLong_FromLong(header.sequence)) &&
                     put(t, 5, builder.timestamps.get(header.timestamp)) &&
                     put(t, 6, builder.ssrcs.get(header.ssrc)) &&
                     put(t, 7, bool_of(header.extension)) && put(t, 8, bytes_of(packet.extension_body)) &&
                     put(t, 9, extension_elements_of(elements)) && put(t, 10, bytes_of(packet.payload));
  return built ? tuple.release() : nullptr;
}

// Reads any iterable, converts each item to bytes and numbers it by position, then opens the batch
// with the lock released. Returns (dropped, packets), dropped being inputs minus opened: ten
// inputs with eight opened give 2 and eight tuples, each with its input index in slot 0.
PyObject* crypto_decrypt_rtp_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packets"};
  return call_with<arg::Iterable>(
      {"TransportCrypto.decrypt_rtp_packets", kParams}, args, nargs, kwnames,
      [&](const PyRef& iterator) -> PyObject* {
        ScratchLease<RtpScratch> scratch;
        transport::RtpBatch& batch = scratch->batch;
        // The lease may hand back this thread's batch from an earlier call, so it is emptied
        // first.
        batch.clear();
        std::size_t count = 0;
        // Items are converted one by one, without an argument note: the
        // member walks the iterable itself.
        while (PyRef item = next_item(iterator.get())) {
          auto packet = arg::Bytes::convert(item.get());
          // A non-bytes item ends the call with the conversion's error; nothing is opened.
          if (!packet) return nullptr;
          batch.add(count++, *packet);
        }
        // The loop also ends on an iteration error; only that case leaves an exception pending.
        if (PyErr_Occurred() != nullptr) return nullptr;

        std::vector<transport::OpenedRtp>& opened = scratch->opened;
        auto status = without_gil([&] { return state_of(self).open_rtp_batch(batch, opened); });
        if (!status) return raise(status.error());

        PyRef packets = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(opened.size())));
        if (!packets) return nullptr;
        RtpTupleBuilder builder{scratch->elements, {}, {}};
        for (std::size_t i = 0; i < opened.size(); ++i) {
          if (!put(packets.get(), static_cast<Py_ssize_t>(i), rtp_tuple_of(opened[i], builder))) {
            return nullptr;
          }
        }
        PyRef result = PyRef::steal(PyTuple_New(2));
        if (!result || !put(result.get(), 0, PyLong_FromSize_t(count - opened.size())) ||
            !put(result.get(), 1, packets.release())) {
          return nullptr;
        }
        return result.release();
      });
}

// (packet type, low 5 bits of the first byte, SSRC, body)
PyObject* rtcp_tuple_of(const transport::RtcpSubpacket& subpacket) {
  PyRef tuple = PyRef::steal(PyTuple_New(4));
  if (!tuple) return nullptr;
  PyObject* t = tuple.get();
  const bool built = put(t, 0, PyLong_FromLong(subpacket.packet_type)) &&
                     put(t, 1, PyLong_FromLong(subpacket.count)) &&
                     put(t, 2, PyLong_FromUnsignedLong(subpacket.ssrc)) && put(t, 3, bytes_of(subpacket.body));
  return built ? tuple.release() : nullptr;
}

// Copies one packet into the leased buffer, opens it with the lock released, passing header_len
// through, and returns one tuple per subpacket in open_rtcp's order. All tuples and bodies are
// built before the lease ends, while the scratch buffers are still in place.
PyObject* crypto_decrypt_rtcp_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr const char* kParams[] = {"packet", "header_len"};
  return call_with<arg::Bytes, arg::U64>(
      {"TransportCrypto.decrypt_rtcp_packets", kParams}, args, nargs, kwnames,
      [&](Bytes packet, std::uint64_t header_len) -> PyObject* {
        ScratchLease<RtcpScratch> scratch;
        scratch->packet.assign(packet.begin(), packet.end());
        auto subpackets = without_gil([&] {
          return state_of(self).open_rtcp(scratch->packet, static_cast<std::size_t>(header_len),
                                          scratch->plaintext);
        });
        if (!subpackets) return raise(subpackets.error());
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(subpackets->size())));
        if (!tuple) return nullptr;
        for (std::size_t i = 0; i < subpackets->size(); ++i) {
          if (!put(tuple.get(), static_cast<Py_ssize_t>(i), rtcp_tuple_of((*subpackets)[i]))) return nullptr;
        }
        return tuple.release();
      });
}

PyMethodDef kMethods[] = {
    fast_method("encrypt_rtp", crypto_encrypt_rtp, "encrypt_rtp($self, header, payload)\n--\n\n"),
    fast_method("encrypt_rtcp", crypto_encrypt_rtcp, "encrypt_rtcp($self, header, payload)\n--\n\n"),
    fast_method("decrypt_rtcp_packets", crypto_decrypt_rtcp_packets,
                "decrypt_rtcp_packets($self, packet, header_len)\n--\n\n"),
    fast_method("decrypt_rtp_packets", crypto_decrypt_rtp_packets,
                "decrypt_rtp_packets($self, packets)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(crypto_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(crypto_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("TransportCrypto(mode, key)\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which convert relies on; the part of
// the name before the last dot becomes __module__.
PyType_Spec kTypeShape = {"builtins.TransportCrypto", sizeof(Instance<CryptoRecord>), 0, Py_TPFLAGS_DEFAULT,
                          kSlots};

}  // namespace

PyObject* make_transport_crypto_type() { return PyType_FromSpec(&kTypeShape); }

namespace arg {

std::optional<TransportCrypto::type> TransportCrypto::convert(PyObject* object) {
  // Every module execution builds its own type from kTypeShape, and none can be
  // subclassed: the deallocation slot identifies them all.
  if (PyType_GetSlot(Py_TYPE(object), Py_tp_dealloc) != reinterpret_cast<void*>(crypto_dealloc)) {
    // The comma operator discards raise_not_instance's result and returns an empty optional with
    // the TypeError set.
    return raise_not_instance(object, "TransportCrypto"), std::nullopt;
  }
  return record_of<CryptoRecord>(object);
}

}  // namespace arg

}  // namespace quillon::py
