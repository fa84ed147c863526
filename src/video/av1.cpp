/*
 * Packetizes AV1 temporal units into RTP payloads and reassembles them on receipt. On send,
 * read_obus splits a frame into OBUs, leaving out temporal delimiters, tile lists and padding.
 * plan_packets lays their element sizes out over packets with plan_greedy, and may retry with a
 * smaller limit to even out packet sizes. write_packet then emits each planned packet behind a
 * one-byte aggregation header. On receive, Av1Format::inspect reads that header, and append walks
 * the elements, keeping an OBU split across packets in pending_ until its last piece arrives and
 * writing whole OBUs into the frame with rebuilt size fields.
 */
#include "video/av1.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillon::video {

namespace av1 {

namespace {

// Each LEB128 byte carries seven value bits, lowest group first; the top bit says another byte
// follows.
constexpr std::uint8_t kLeb128More = 0x80;
constexpr std::uint8_t kLeb128Bits = 0x7F;

// Aggregation header bits as write_packet sets them: Z when the first element continues an OBU
// begun in an earlier packet, Y when the last element continues in the next one, W the element
// count when it is 1 to 3, and N on the first packet of a frame that opens with a sequence header.
constexpr std::uint8_t kZ = 0b1000'0000;
constexpr std::uint8_t kY = 0b0100'0000;
constexpr std::uint8_t kWShift = 4;
constexpr std::uint8_t kWMask = 0b0011'0000;
constexpr std::uint8_t kN = 0b0000'1000;

// Aggregation header W: an element count of 1 to 3 is written there and
// leaves the last element without a length field.
constexpr std::size_t kMaxCountedElements = 3;

// read_obus leaves OBUs of these types out of the packetized frame.
bool dropped_by_payload_format(std::uint8_t type) {
  return type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding;
}

// Bytes that a fragment's length field can take, reserved before the
// fragment's own size is known: 1 plus every j >= 1 with 2^(7j) + j <= room.
std::size_t fragment_length_reserve(std::size_t room) {
  // Example: room 200 gives 2, since 2^7 + 1 = 129 fits and 2^14 + 2 does not; room 100 gives 1.
  std::size_t reserve = 1;
  for (unsigned j = 1; j < kMaxLeb128Size && (std::uint64_t{1} << (7 * j)) + j <= room; ++j) ++reserve;
  return reserve;
}

// Appends `length` bytes of an OBU's element form, starting `from` bytes in.
void append_element(std::vector<std::uint8_t>& out, const Obu& obu, std::size_t from, std::size_t length) {
  // The element form is the OBU header with its has-size bit cleared, then the extension byte if
  // present, then the payload; `from` indexes that sequence, so from 1 on an OBU with an extension
  // starts at the extension byte.
  const std::array<std::uint8_t, 2> head = {static_cast<std::uint8_t>(obu.header & ~kObuHasSizeField),
                                            obu.extension};
  const std::size_t head_size = obu.has_extension ? 2 : 1;
  while (length > 0 && from < head_size) {
    out.push_back(head[from++]);
    --length;
  }
  if (length == 0) return;  // the range ended inside the header bytes
  // `from` is past the header bytes here, so it is rebased onto the payload.
  const std::uint8_t* start = obu.payload.data() + (from - head_size);
  out.insert(out.end(), start, start + length);
}

void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, kMaxLeb128Size> bytes{};
  // The value is encoded into a scratch array, and only the bytes write_leb128 reports are
  // appended.
  out.insert(out.end(), bytes.begin(), bytes.begin() + write_leb128(value, bytes.data()));
}

}  // namespace

std::optional<Leb128> read_leb128(Bytes bytes) {
  std::uint64_t value = 0;
  // Reading stops at kMaxLeb128Size bytes or the end of `bytes`; reaching either without a byte
  // whose continuation bit is clear yields nullopt.
  for (std::size_t i = 0; i < kMaxLeb128Size && i < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[i];
    // The last permitted byte may hold only its lowest bit, so values past 64 bits are rejected.
    if (i == kMaxLeb128Size - 1 && (byte & 0b1111'1110) != 0) return std::nullopt;  // past 64 bits
    value |= static_cast<std::uint64_t>(byte & kLeb128Bits) << (7 * i);
    // Example: 0x96 0x01 gives 0x16 + (1 << 7) = 150 in 2 bytes. Padded encodings such as 0x80
    // 0x00 are accepted as 0 in 2 bytes.
    if ((byte & kLeb128More) == 0) return Leb128{value, i + 1};
  }
  return std::nullopt;
}

// One byte per started group of 7 bits, and 0 still takes one: 127 needs 1 byte, while 128 and 150
// need 2. This is the count write_leb128 returns.
std::size_t leb128_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >>= 7) ++size;
  return size;
}

// `out` must have room for leb128_size(value) bytes; 150 is written as 0x96 0x01.
std::size_t write_leb128(std::uint64_t value, std::uint8_t* out) {
  std::size_t size = 0;
  while (value > kLeb128Bits) {
    out[size++] = static_cast<std::uint8_t>((value & kLeb128Bits) | kLeb128More);
    value >>= 7;
  }
  out[size++] = static_cast<std::uint8_t>(value);
  return size;
}

// Each OBU's payload is a span into `frame`, so the result is valid only while the frame's bytes
// are.
MediaResult<std::vector<Obu>> read_obus(Bytes frame) {
  if (frame.empty()) return MediaError::EmptyFrame;
  std::vector<Obu> obus;
  std::size_t at = 0;
  while (at < frame.size()) {
    Obu obu;
    obu.header = frame[at++];
    obu.has_extension = (obu.header & kObuExtensionFlag) != 0;
    if (obu.has_extension) {
      if (at == frame.size()) return MediaError::InvalidPayload;
      obu.extension = frame[at++];
    }
    // Without a size field the OBU runs to the end of the frame.
    std::size_t size = frame.size() - at;
    if ((obu.header & kObuHasSizeField) != 0) {
      const auto field = read_leb128(frame.subspan(at));
      if (!field) return MediaError::InvalidPayload;
      at += field->size;
      // The size is compared as 64 bits before narrowing, so a huge size field cannot wrap past
      // the frame's end.
      if (field->value > frame.size() - at) return MediaError::InvalidPayload;
      size = static_cast<std::size_t>(field->value);
    }
    obu.payload = frame.subspan(at, size);
    at += size;
    if (!dropped_by_payload_format(obu.type())) obus.push_back(obu);
  }
  // A frame holding only left-out OBU types counts as empty, like a frame of no bytes.
  if (obus.empty()) return MediaError::EmptyFrame;
  return obus;
}

AggregationHeader AggregationHeader::parse(std::uint8_t byte) {
  return {(byte & kZ) != 0, (byte & kY) != 0, static_cast<std::uint8_t>((byte & kWMask) >> kWShift),
          (byte & kN) != 0};
}

std::uint8_t AggregationHeader::write() const {
  return static_cast<std::uint8_t>((z ? kZ : 0) | (y ? kY : 0) | ((w << kWShift) & kWMask) | (n ? kN : 0));
}

MediaResult<std::vector<PlanEntry>> plan_greedy(std::span<const std::size_t> element_sizes,
                                                std::uint64_t max_payload_size) {
  // Below 3 bytes a packet cannot hold the header, a length byte and one data byte.
  if (max_payload_size < 3) return MediaError::PayloadTooLarge;
  if (element_sizes.empty()) return MediaError::EmptyFrame;
  // Room after the aggregation header; beyond what memory can hold it bounds
  // nothing.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_payload_size - 1, SIZE_MAX / 2));
  // Starts with one open packet; `room` tracks what is left of its limit after the aggregation
  // header.
  std::vector<PlanEntry> plan(1);
  std::size_t total = 0;
  for (std::size_t size : element_sizes) total += size;
  plan.reserve(total / limit + element_sizes.size() + 1);
  std::size_t room = limit;
  for (std::size_t i = 0; i < element_sizes.size(); ++i) {
    const std::size_t size = element_sizes[i];
    PlanEntry* packet = &plan.back();
    // Once another element follows it, the last one needs its length field;
    // from the fourth element on every element already has one.
    std::size_t prefix = (packet->count > 0 && packet->count <= kMaxCountedElements)
                             ? leb128_size(packet->last_size)
                             : 0;
    // This is the least the packet must still hold to take a piece of the element: the earlier
    // element's length field plus one data byte, and one byte more for the element's own length
    // once it is the fourth or later.
    const std::size_t need = prefix + (packet->count < kMaxCountedElements ? 1 : 2);
    if (room < need) {
      // The packet is too full, so the element opens a fresh one, where no earlier element needs a
      // length field.
      packet = &plan.emplace_back(PlanEntry{i, 0, 0, 0, 0});
      room = limit;
      prefix = 0;
    }
    packet->size += prefix;
    packet->count += 1;
    room -= prefix;
    const bool counted = packet->count <= kMaxCountedElements;
    // Elements one to three pay no length of their own here, because W counts them and each gets
    // its length as a prefix when a later element arrives; from the fourth on, each element pays
    // its own.
    const std::size_t cost = size + (counted ? 0 : leb128_size(size));
    if (cost <= room) {
      packet->last_size = size;
      packet->size += cost;
      room -= cost;
      continue;
    }
    // The OBU is split: what fits stays here, whole packets follow, then the
    // rest opens the next packet.
    if (!counted) room = room < 2 ? 0 : room - fragment_length_reserve(room);
    // At least one byte is always left over, so the split goes on in a later packet; for an
    // uncounted element, the length reserve has already come out of room. If nothing fits, the
    // element is taken back out of this packet, prefix included.
    std::size_t sent = std::min(room, size - 1);
    if (sent == 0) {
      packet->count -= 1;
      packet->size -= prefix;
    } else {
      packet->size += sent + (counted ? 0 : leb128_size(sent));
      packet->last_size = sent;
    }
    // Example: sizes {10, 2500} with max 1200 give limit 1199. The 10 fits, and the second element
    // pays a 1-byte prefix; 1188 of its bytes fill packet one to 1199. One whole 1199-byte packet
    // follows from offset 1188. The last 113 bytes open packet three, leaving room 1086.
    while (sent + limit < size) {
      plan.push_back(PlanEntry{i, sent, 1, limit, limit});
      sent += limit;
    }
    plan.push_back(PlanEntry{i, sent, 1, size - sent, size - sent});
    // Later elements share this last packet after the fragment.
    room = limit - (size - sent);
  }
  return plan;
}

MediaResult<std::vector<PlanEntry>> plan_packets(std::span<const std::size_t> element_sizes,
                                                 std::uint64_t max_payload_size) {
  auto plan = plan_greedy(element_sizes, max_payload_size);
  // A one-packet plan has nothing to balance.
  if (!plan || plan->size() < 2) return plan;
  const std::uint64_t count = plan->size();
  std::uint64_t waste = 0;
  for (const PlanEntry& entry : *plan) {
    if (entry.size < max_payload_size - 1) waste += max_payload_size - 1 - entry.size;
  }
  // Waste is the unused room summed over all packets; about 10 bytes or less per packet keeps the
  // plan as it is.
  if (waste <= 10 * count) return plan;
  const std::uint64_t shrink = waste / count;
  if (shrink < 2 || shrink >= max_payload_size) return plan;
  // Continuing the {10, 2500} example: waste 1086 over 3 packets gives shrink 362 and a retry at
  // max 839, which yields packets of 838, 838 and 835 bytes.
  const std::uint64_t balanced_limit = max_payload_size - shrink + 1;
  if (balanced_limit < 3) return plan;
  auto balanced = plan_greedy(element_sizes, balanced_limit);
  if (!balanced) return balanced;
  // The smaller limit is kept only when it needs no extra packets.
  return balanced->size() == plan->size() ? std::move(balanced) : std::move(plan);
}

MediaStatus write_packet(std::span<const Obu> obus, const PlanEntry& entry, std::size_t index,
                         std::vector<std::uint8_t>& out) {
  out.clear();
  // An entry that does not describe these OBUs writes nothing.
  if (entry.count == 0 || entry.first_obu >= obus.size() || entry.count > obus.size() - entry.first_obu) {
    return MediaError::InvalidPayload;
  }
  const std::size_t last_obu = entry.first_obu + entry.count - 1;
  // An offset applies to the last element only when that element is also the first.
  const std::size_t last_from = entry.count == 1 ? entry.offset : 0;
  const std::size_t last_element = obus[last_obu].element_size();
  if (entry.offset >= obus[entry.first_obu].element_size() || entry.last_size > last_element - last_from) {
    return MediaError::InvalidPayload;
  }
  AggregationHeader header;
  header.z = entry.offset != 0;
  header.y = last_from + entry.last_size < last_element;
  header.w = entry.count <= kMaxCountedElements ? static_cast<std::uint8_t>(entry.count) : 0;
  header.n = index == 0 && obus.front().type() == kObuSequenceHeader;
  out.reserve(1 + entry.size);
  out.push_back(header.write());
  for (std::size_t i = entry.first_obu; i < last_obu; ++i) {
    const std::size_t from = i == entry.first_obu ? entry.offset : 0;
    const std::size_t length = obus[i].element_size() - from;
    append_leb128(out, length);
    append_element(out, obus[i], from, length);
  }
  // With four or more elements W is 0, so the last element needs its own length field too.
  if (header.w == 0) append_leb128(out, entry.last_size);
  append_element(out, obus[last_obu], last_from, entry.last_size);
  // The bytes written must match the size the plan counted, or the packet is refused, with `out`
  // holding what was written.
  if (out.size() != 1 + entry.size) return MediaError::InvalidPayload;
  return {};
}

}  // namespace av1

MediaResult<std::vector<OutgoingRtpPacket>> packetize_av1(RtpStreamState& stream, std::span<const std::uint8_t> frame,
                                                          double frame_time_ms) {
  auto obus = av1::read_obus(frame);
  if (!obus) return obus.error();
  if (stream.max_payload_size < 4) return MediaError::PayloadTooLarge;
  std::vector<std::size_t> sizes(obus->size());
  std::transform(obus->begin(), obus->end(), sizes.begin(), [](const av1::Obu& obu) { return obu.element_size(); });
  auto plan = av1::plan_packets(sizes, stream.max_payload_size);
  if (!plan) return plan.error();

  std::vector<OutgoingRtpPacket> packets;
  packets.reserve(plan->size());
  for (std::size_t k = 0; k < plan->size(); ++k) {
    std::vector<std::uint8_t> payload;
    // A packet that fails to write aborts the whole frame, and no packets are returned.
    if (auto written = av1::write_packet(*obus, (*plan)[k], k, payload); !written) return written.error();
    add_packet(packets, stream).payload = std::move(payload);
  }
  finish_frame(packets, stream, frame_time_ms);
  return packets;
}

MediaResult<Av1Format::Packet> Av1Format::inspect(Payload payload) const {
  // Only the aggregation header byte is read here; append checks the elements.
  if (payload.empty()) return MediaError::InvalidPayload;
  return Packet{av1::AggregationHeader::parse(payload[0])};
}

namespace {

// Appends one whole OBU to the frame, its size field rebuilt: present unless
// `sized` is false (the last OBU of the temporal unit).
MediaStatus append_obu(FrameWriter& out, av1::Bytes obu, bool sized) {
  // The element may carry its own size field; if it does, that field must match exactly the bytes
  // after it.
  const std::size_t extension_size = (obu[0] & av1::kObuExtensionFlag) != 0 ? 1 : 0;
  if (obu.size() < 1 + extension_size) return MediaError::InvalidPayload;
  std::size_t at = 1 + extension_size;
  if ((obu[0] & av1::kObuHasSizeField) != 0) {
    const auto field = av1::read_leb128(obu.subspan(at));
    if (!field || field->value != obu.size() - at - field->size) return MediaError::InvalidPayload;
    at += field->size;
  }
  const av1::Bytes extension = obu.subspan(1, extension_size);
  const av1::Bytes payload = obu.subspan(at);
  // Every OBU is stored with a size field except the last of the temporal unit. Example: a sized
  // OBU with 5 payload bytes becomes its header with the size bit set, then the byte 0x05, then
  // the 5 bytes.
  const std::uint8_t header = sized ? static_cast<std::uint8_t>(obu[0] | av1::kObuHasSizeField)
                                    : static_cast<std::uint8_t>(obu[0] & ~av1::kObuHasSizeField);
  std::array<std::uint8_t, av1::kMaxLeb128Size> size_field{};
  const std::size_t size_bytes = sized ? av1::write_leb128(payload.size(), size_field.data()) : 0;
  // A frame past the assembler's cap is dropped; the writer reports it.
  (void)out.append({av1::Bytes(&header, 1), extension, av1::Bytes(size_field.data(), size_bytes), payload});
  return {};
}

}  // namespace

MediaStatus Av1Format::append(FrameWriter& out, const Packet& packet, Payload payload, bool marker) {
  const av1::AggregationHeader& header = packet.header;
  // A packet flagged as continuing an earlier OBU cannot also be the first packet of a frame that
  // opens with a sequence header.
  if (header.z && header.n) return MediaError::InvalidPayload;
  std::size_t at = 1;
  std::size_t index = 0;
  while (at < payload.size()) {
    ++index;
    av1::Bytes element;
    // Element number W runs to the end of the payload with no length field; every other element is
    // length-prefixed.
    if (header.w != 0 && index == header.w) {
      element = payload.subspan(at);
    } else {
      const auto length = av1::read_leb128(payload.subspan(at));
      if (!length) return MediaError::InvalidPayload;
      at += length->size;
      if (length->value > payload.size() - at) return MediaError::InvalidPayload;
      element = payload.subspan(at, static_cast<std::size_t>(length->value));
    }
    at += element.size();
    const bool last = at == payload.size();

    // Only the first element of a Z packet continues the pending fragment; any other element
    // starts a new OBU, and a fragment still left over then is an error.
    if (index > 1 || !header.z) {
      if (!pending_.empty()) return MediaError::InvalidPayload;
    } else if (pending_.empty()) {
      // The start of this OBU went missing with an earlier packet.
      out.missing_start();
      return {};
    }
    // Checked before the fragment grows, so pending_ never holds more than the frame could take.
    if (pending_.size() + element.size() > out.room()) {
      // This OBU alone would outgrow the frame cap: drop the frame as the
      // assembler drops one that grew too large.
      out.missing_start();
      std::vector<std::uint8_t>().swap(pending_);
      return {};
    }
    // The OBU continues in the next packet, so it is held until the element that ends it arrives.
    if (last && header.y) {
      pending_.insert(pending_.end(), element.begin(), element.end());
      continue;
    }
    // A whole OBU in one element skips the pending fragment.
    av1::Bytes obu = element;
    if (!pending_.empty()) {
      pending_.insert(pending_.end(), element.begin(), element.end());
      obu = pending_;
    }
    if (obu.empty()) continue;
    // The last element of the marker packet ends the temporal unit and is written without a size
    // field.
    if (MediaStatus appended = append_obu(out, obu, !(last && marker)); !appended) {
      // A malformed OBU stays pending, so the rest of its frame fails too.
      if (pending_.empty()) pending_.assign(obu.begin(), obu.end());
      return appended;
    }
    empty_buffer(pending_);
    // The frame grew past the cap and was dropped, so the rest of the packet is ignored.
    if (out.dropped()) return {};
  }
  // Example: a packet holding only its header byte, with W of 2, has no elements and is refused.
  if (header.w != 0 && index < header.w) return MediaError::InvalidPayload;
  // A frame cannot end with an OBU still open.
  if (marker && header.y) return MediaError::InvalidPayload;
  return {};
}

}  // namespace quillon::video
