/*
 * Reads and writes the VP9 payload descriptor and its scalability structure, reads the key-frame
 * size from a VP9 frame header, and cuts frames into packets. ByteCursor drives descriptor parsing
 * and BitReader the header parse; both give 0 past the end and stay failed, so callers check once.
 * packetize_vp9 classifies the frame with read_vp9_frame_info. It builds a first descriptor with
 * B, plus the scalability structure on key frames, and a plain one for later packets. Vp9Format
 * gives the depacketizer its per-packet check and append.
 */
#include "video/vp9.h"

#include <algorithm>

namespace quillon::video {

namespace {

//  |I|P|L|F|B|E|V|Z|
constexpr std::uint8_t kHasPictureId = 0x80;
constexpr std::uint8_t kInterPicture = 0x40;
constexpr std::uint8_t kHasLayers = 0x20;
constexpr std::uint8_t kFlexible = 0x10;
constexpr std::uint8_t kBeginsFrame = 0x08;
constexpr std::uint8_t kEndsFrame = 0x04;
constexpr std::uint8_t kHasScalability = 0x02;
constexpr std::uint8_t kNotUpperReference = 0x01;
//  |M| PictureID (7 or 15 bits)
constexpr std::uint8_t kLongPictureId = 0x80;
//  |TID|U| SID |D|
constexpr std::uint8_t kSwitchingUp = 0x10;
constexpr std::uint8_t kInterLayerDependent = 0x01;
//  | P_DIFF      |N|
constexpr std::uint8_t kMoreDiffs = 0x01;
//  | N_S |Y|G|-|-|-|
constexpr std::uint8_t kHasSizes = 0x10;
constexpr std::uint8_t kHasGroups = 0x08;
//  |  TID  |U| R |-|-|
constexpr std::uint8_t kGroupSwitchingUp = 0x10;

// Bytes taken from the front of a payload; a read past its end fails, and
// the failure sticks so that it is checked once.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t next() {
    if (at_ >= bytes_.size()) {
      failed_ = true;
      return 0;
    }
    return bytes_[at_++];
  }
  std::uint16_t next_u16() { return static_cast<std::uint16_t>((next() << 8) | next()); }
  bool ok() const { return !failed_; }
  std::size_t position() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Keeps the low 8 bits, so shifted int expressions fit byte fields.
std::uint8_t u8(unsigned value) { return static_cast<std::uint8_t>(value); }

// Reads from where the descriptor's earlier fields stop. N_S holds layers minus one, so 2 in the
// top three bits means 3 layers, and with Y each layer takes 4 bytes. Loops stop once the cursor
// fails; the caller's final ok() then rejects the descriptor.
Vp9ScalabilityStructure parse_scalability(ByteCursor& in) {
  Vp9ScalabilityStructure ss;
  const std::uint8_t head = in.next();
  ss.spatial_layers = u8((head >> 5) + 1);
  if (head & kHasSizes) {
    for (unsigned layer = 0; layer < ss.spatial_layers && in.ok(); ++layer) {
      const std::uint16_t width = in.next_u16();
      const std::uint16_t height = in.next_u16();
      ss.sizes.push_back({width, height});
    }
  }
  if (head & kHasGroups) {
    auto& groups = ss.picture_groups.emplace();
    const unsigned count = in.next();
    for (unsigned g = 0; g < count && in.ok(); ++g) {
      const std::uint8_t entry = in.next();
      Vp9ScalabilityStructure::PictureGroup group;
      group.temporal_id = u8(entry >> 5);
      group.switching_up = (entry & kGroupSwitchingUp) != 0;
      // R is a 2-bit count, so a group lists 0 to 3 reference diffs of one byte each.
      const unsigned references = (entry >> 2) & 0x03;
      for (unsigned r = 0; r < references; ++r) group.reference_diffs.push_back(in.next());
      groups.push_back(std::move(group));
    }
  }
  return ss;
}

// Counts what write_scalability writes: one head byte, 4 per size, and with groups a count byte
// plus 1 + R per group. One sized layer and one group of one diff is 1 + 4 + 1 + 2 = 8.
std::size_t scalability_size(const Vp9ScalabilityStructure& ss) {
  std::size_t size = 1 + 4 * ss.sizes.size();
  if (ss.picture_groups) {
    size += 1;
    for (const auto& group : *ss.picture_groups) size += 1 + group.reference_diffs.size();
  }
  return size;
}

std::size_t write_scalability(const Vp9ScalabilityStructure& ss, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  out[at++] = u8(((ss.spatial_layers - 1) & 0x07) << 5 | (ss.sizes.empty() ? 0 : kHasSizes) |
                 (ss.picture_groups ? kHasGroups : 0));
  for (const auto& size : ss.sizes) {
    out[at++] = u8(size.width >> 8);
    out[at++] = u8(size.width);
    out[at++] = u8(size.height >> 8);
    out[at++] = u8(size.height);
  }
  if (ss.picture_groups) {
    // The group count is a single byte; only its low 8 bits are written.
    out[at++] = u8(ss.picture_groups->size());
    for (const auto& group : *ss.picture_groups) {
      out[at++] = u8((group.temporal_id & 0x07) << 5 | (group.switching_up ? kGroupSwitchingUp : 0) |
                     (group.reference_diffs.size() & 0x03) << 2);
      for (std::uint8_t diff : group.reference_diffs) out[at++] = diff;
    }
  }
  return at;
}

// The parser proper, written into `d`; kept apart so that the depacketizer's
// check, which needs only the size, B and E, builds no result around it.
inline bool read_descriptor(std::span<const std::uint8_t> payload, Vp9Descriptor& d) {
  // Each read past the end yields 0 and the single ok() at the end decides, so a truncated
  // descriptor is rejected wherever it stops.
  ByteCursor in(payload);
  const std::uint8_t flags = in.next();
  // An empty payload fails here, before any field is set.
  if (!in.ok()) return false;
  d.inter_picture = (flags & kInterPicture) != 0;
  d.flexible = (flags & kFlexible) != 0;
  d.begins_frame = (flags & kBeginsFrame) != 0;
  d.ends_frame = (flags & kEndsFrame) != 0;
  d.not_upper_reference = (flags & kNotUpperReference) != 0;
  if (flags & kHasPictureId) {
    const std::uint8_t high = in.next();
    d.long_picture_id = (high & kLongPictureId) != 0;
    // With M the id is 15 bits over two bytes, otherwise 7 bits in one.
    d.picture_id = d.long_picture_id ? static_cast<std::uint16_t>((high & 0x7F) << 8 | in.next()) : high & 0x7F;
  }
  if (flags & kHasLayers) {
    const std::uint8_t indices = in.next();
    auto& layers = d.layers.emplace();
    layers.temporal_id = u8(indices >> 5);
    layers.switching_up = (indices & kSwitchingUp) != 0;
    layers.spatial_id = (indices >> 1) & 0x07;
    layers.inter_layer_dependent = (indices & kInterLayerDependent) != 0;
    // TL0PICIDX follows only outside flexible mode, which is why size() counts the layer part as 1
    // or 2 bytes.
    if (!d.flexible) layers.tl0_pic_index = in.next();
  }
  // Each P_DIFF byte holds the diff above its N bit, and N set means another byte follows: 0x03
  // then 0x04 give diffs 1 and 2.
  if (d.flexible && d.inter_picture) {
    std::uint8_t diff = kMoreDiffs;
    while ((diff & kMoreDiffs) && in.ok()) {
      diff = in.next();
      d.reference_diffs.push_back(u8(diff >> 1));
    }
  }
  if (flags & kHasScalability) d.scalability = parse_scalability(in);
  return in.ok();
}

}  // namespace

MediaResult<Vp9Descriptor> Vp9Descriptor::parse(std::span<const std::uint8_t> payload) {
  Vp9Descriptor d;
  if (!read_descriptor(payload, d)) return MediaError::InvalidPayload;
  return d;
}

// Mirrors the layout read_descriptor walks, so for a parsed descriptor it is the offset of the
// frame data.
std::size_t Vp9Descriptor::size() const {
  std::size_t size = 1;
  if (picture_id) size += long_picture_id ? 2 : 1;
  if (layers) size += flexible ? 1 : 2;
  if (flexible && inter_picture) size += reference_diffs.size();
  if (scalability) size += scalability_size(*scalability);
  return size;
}

void Vp9Descriptor::write_to(std::span<std::uint8_t> out) const {
  out[0] = u8((picture_id ? kHasPictureId : 0) | (inter_picture ? kInterPicture : 0) |
              (layers ? kHasLayers : 0) | (flexible ? kFlexible : 0) | (begins_frame ? kBeginsFrame : 0) |
              (ends_frame ? kEndsFrame : 0) | (scalability ? kHasScalability : 0) |
              (not_upper_reference ? kNotUpperReference : 0));
  std::size_t at = 1;
  if (picture_id) {
    if (long_picture_id) {
      out[at++] = u8(kLongPictureId | ((*picture_id >> 8) & 0x7F));
      out[at++] = u8(*picture_id);
    } else {
      out[at++] = u8(*picture_id & 0x7F);
    }
  }
  if (layers) {
    out[at++] = u8((layers->temporal_id & 0x07) << 5 | (layers->switching_up ? kSwitchingUp : 0) |
                   (layers->spatial_id & 0x07) << 1 | (layers->inter_layer_dependent ? kInterLayerDependent : 0));
    if (!flexible) out[at++] = layers->tl0_pic_index;
  }
  if (flexible && inter_picture) {
    for (std::size_t i = 0; i < reference_diffs.size(); ++i) {
      const bool more = i + 1 < reference_diffs.size();
      out[at++] = u8(reference_diffs[i] << 1 | (more ? kMoreDiffs : 0));
    }
  }
  // The structure goes after the earlier fields; `out` must hold size() bytes.
  if (scalability) write_scalability(*scalability, out.subspan(at));
}

namespace {

// Bits taken most significant first. A read past the end gives 0 and makes
// the reader fail for good, so the caller checks ok() where a result hangs
// on what was read.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // A read that runs out part-way returns 0 but keeps the position it reached, so later reads fail
  // too.
  std::uint32_t read(unsigned bits) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
      if (position_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      const unsigned bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U;
      value = (value << 1) | bit;
      ++position_;
    }
    return value;
  }
  bool flag() { return read(1) != 0; }
  bool ok() const { return !failed_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

constexpr std::uint32_t kFrameSyncCode = 0x498342;
constexpr unsigned kColorSpaceRgb = 7;

}  // namespace

// Walks the start of a VP9 uncompressed header. Frames that show an existing frame, or are not key
// frames, count as inter. A key frame must carry the sync code, after which bit depth and color
// fields are skipped to reach the size. A read past the end or a wrong sync code returns a
// default-constructed info.
Vp9FrameInfo read_vp9_frame_info(std::span<const std::uint8_t> header) {
  using Kind = Vp9FrameInfo::Kind;
  BitReader in(header);
  in.read(2);  // frame_marker
  const unsigned profile_low = in.read(1);
  // Low bit plus twice the high bit: bits 1,0 give profile 1, bits 1,1 give profile 3.
  const unsigned profile = profile_low + 2 * in.read(1);
  if (profile == 3) in.read(1);  // reserved_zero
  const bool show_existing_frame = in.flag();
  if (!in.ok()) return {};
  if (show_existing_frame) return {Kind::Inter};
  const bool non_key = in.flag();
  if (!in.ok()) return {};
  if (non_key) return {Kind::Inter};
  in.read(2);  // show_frame, error_resilient_mode
  if (in.read(24) != kFrameSyncCode) return {};

  const bool odd_profile = profile == 1 || profile == 3;
  if (profile >= 2) in.read(1);  // ten_or_twelve_bit
  const unsigned color_space = in.read(3);
  if (color_space == kColorSpaceRgb) {
    if (odd_profile) in.read(1);  // reserved_zero
  } else {
    in.read(1);                   // color_range
    if (odd_profile) in.read(3);  // subsampling_x, subsampling_y, reserved_zero
  }
  // Sizes are stored minus one: a field of 0xFFFF means 65536, too large for the 16-bit result, so
  // it is refused.
  const std::uint32_t width = in.read(16) + 1;
  const std::uint32_t height = in.read(16) + 1;
  if (!in.ok() || width > 0xFFFF || height > 0xFFFF) return {};
  return {Kind::Key, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

namespace {

// The scalability structure sent with a key frame: one spatial layer of the
// frame's size, one picture group (TID 0, U, one reference one picture back).
Vp9ScalabilityStructure sent_scalability(const Vp9FrameInfo& info) {
  Vp9ScalabilityStructure ss;
  ss.spatial_layers = 1;
  ss.sizes = {{info.width, info.height}};
  // One group: TID 0, U set, one reference diff of 1.
  ss.picture_groups = std::vector<Vp9ScalabilityStructure::PictureGroup>{{0, true, {1}}};
  return ss;
}

}  // namespace

MediaResult<std::vector<OutgoingRtpPacket>> packetize_vp9(RtpStreamState& stream,
                                                          std::span<const std::uint8_t> frame,
                                                          std::span<const std::uint8_t> header_source,
                                                          double frame_time_ms) {
  // The frame kind comes from header_source, not from `frame`.
  const Vp9FrameInfo info = read_vp9_frame_info(header_source);
  if (frame.empty()) return MediaError::EmptyFrame;
  const bool key = info.kind == Vp9FrameInfo::Kind::Key;

  Vp9Descriptor first;
  first.inter_picture = info.kind == Vp9FrameInfo::Kind::Inter;
  first.begins_frame = true;
  // Only key frames carry the scalability structure, so only their first descriptor is longer than
  // one byte.
  if (key) first.scalability = sent_scalability(info);
  // Every packet's chunk leaves room for the first packet's descriptor.
  const std::size_t reserved = first.size();
  // A key frame's first descriptor is 1 + 8 = 9 bytes, so max 1200 gives 1191-byte chunks; later
  // packets carry a 1-byte descriptor and 1192 bytes in all.
  if (stream.max_payload_size <= reserved) return MediaError::PayloadTooLarge;
  const std::size_t chunk = stream.max_payload_size - reserved;

  Vp9Descriptor rest;
  rest.inter_picture = first.inter_picture;

  std::vector<OutgoingRtpPacket> packets;
  packets.reserve((frame.size() + chunk - 1) / chunk);
  for (std::size_t offset = 0; offset < frame.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, frame.size() - offset);
    // The first packet gets B and, on key frames, the scalability structure; later packets share
    // `rest`, which copies only P.
    Vp9Descriptor& descriptor = offset == 0 ? first : rest;
    // E goes on the packet holding the last byte, so a one-packet frame carries both B and E;
    // size() does not depend on E.
    descriptor.ends_frame = offset + length == frame.size();
    const std::size_t head = descriptor.size();
    std::vector<std::uint8_t>& payload = add_packet(packets, stream).payload;
    payload.resize(head + length);
    descriptor.write_to(payload);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), length,
                payload.begin() + static_cast<std::ptrdiff_t>(head));
  }
  finish_frame(packets, stream, frame_time_ms);
  return packets;
}

MediaResult<Vp9Format::Packet> Vp9Format::inspect(Payload payload) const {
  Vp9Descriptor descriptor;
  if (!read_descriptor(payload, descriptor)) return MediaError::InvalidPayload;
  // Only size, B and E are kept from the parsed descriptor.
  return Packet{descriptor.size(), descriptor.begins_frame, descriptor.ends_frame};
}

MediaStatus Vp9Format::append(FrameWriter& out, const Packet& packet, Payload payload, bool) {
  // Until a packet with B begins a frame, packets are reported as missing a start and their data
  // is dropped.
  if (!packet.begins_frame && out.empty()) {
    out.missing_start();
    return {};
  }
  (void)out.append({payload.subspan(packet.descriptor_size)});
  return {};
}

}  // namespace quillon::video
