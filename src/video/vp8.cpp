/*
 * Reads and writes the VP8 payload descriptor, cuts frames into packets that each carry a fixed
 * 4-byte descriptor, and gives the depacketizer its per-packet check and append.
 * Vp8Descriptor::parse and Vp8Format::inspect both go through read_descriptor. packetize_vp8
 * writes descriptors from sent_vp8_descriptor and leaves numbering to add_packet and finish_frame.
 */
#include "video/vp8.h"

#include <algorithm>

namespace quillon::video {

namespace {

//  First byte:     |X|R|N|S|R| PID |
constexpr std::uint8_t kExtended = 0x80;
constexpr std::uint8_t kNonReference = 0x20;
constexpr std::uint8_t kStart = 0x10;
constexpr std::uint8_t kPartitionMask = 0x07;
//  Extension byte: |I|L|T|K| RSV   |
constexpr std::uint8_t kHasPictureId = 0x80;
constexpr std::uint8_t kHasTl0PicIndex = 0x40;
constexpr std::uint8_t kHasTemporalId = 0x20;
constexpr std::uint8_t kHasKeyIndex = 0x10;
//  Picture id:     |M| PictureID (7 or 15 bits)
constexpr std::uint8_t kLongPictureId = 0x80;
//  Last byte:      |TID|Y| KEYIDX  |
constexpr std::uint8_t kLayerSync = 0x20;
constexpr std::uint8_t kKeyIndexMask = 0x1F;

constexpr std::size_t kSentDescriptorSize = 4;

}  // namespace

namespace {

// The parser proper, written into `d`; kept apart so that the depacketizer's
// check, which needs only the size and S, inlines it.
bool read_descriptor(std::span<const std::uint8_t> payload, Vp8Descriptor& d) {
  // Fields land in `d` as they are read, so after a failure it may hold a partial descriptor.
  // Without X the descriptor is the single first byte.
  if (payload.empty()) return false;
  const std::uint8_t first = payload[0];
  d.non_reference = (first & kNonReference) != 0;
  d.start = (first & kStart) != 0;
  d.partition_index = first & kPartitionMask;
  if (!(first & kExtended)) return true;

  d.extended = true;
  if (payload.size() < 2) return false;
  const std::uint8_t flags = payload[1];
  std::size_t at = 2;
  // Each optional field is read only when its flag is set, and `at` tracks the offset: after a
  // long picture id the next field sits at 4, after a short one at 3.
  if (flags & kHasPictureId) {
    if (payload.size() < 3) return false;
    d.long_picture_id = (payload[2] & kLongPictureId) != 0;
    if (d.long_picture_id) {
      if (payload.size() < 4) return false;
      d.picture_id = static_cast<std::uint16_t>(((payload[2] & 0x7F) << 8) | payload[3]);
      at = 4;
    } else {
      d.picture_id = payload[2] & 0x7F;
      at = 3;
    }
  }
  if (flags & kHasTl0PicIndex) {
    if (payload.size() <= at) return false;
    d.tl0_pic_index = payload[at++];
  }
  // T and K share one byte, present when either flag is; Y is taken from it either way, TID and
  // KEYIDX only under their own flag.
  if (flags & (kHasTemporalId | kHasKeyIndex)) {
    if (payload.size() <= at) return false;
    const std::uint8_t layer = payload[at];
    if (flags & kHasTemporalId) d.temporal_id = static_cast<std::uint8_t>(layer >> 6);
    d.layer_sync = (layer & kLayerSync) != 0;
    if (flags & kHasKeyIndex) d.key_index = layer & kKeyIndexMask;
  }
  return true;
}

}  // namespace

MediaResult<Vp8Descriptor> Vp8Descriptor::parse(std::span<const std::uint8_t> payload) {
  Vp8Descriptor d;
  if (!read_descriptor(payload, d)) return MediaError::InvalidPayload;
  return d;
}

// Counts the bytes read_descriptor consumes, so for a parsed descriptor this is where the frame
// data begins.
std::size_t Vp8Descriptor::size() const {
  if (!extended) return 1;
  std::size_t size = 2;
  if (picture_id) size += long_picture_id ? 2 : 1;
  if (tl0_pic_index) size += 1;
  if (temporal_id || key_index) size += 1;
  return size;
}

void Vp8Descriptor::write_to(std::span<std::uint8_t> out) const {
  out[0] = static_cast<std::uint8_t>((extended ? kExtended : 0) | (non_reference ? kNonReference : 0) |
                                     (start ? kStart : 0) | (partition_index & kPartitionMask));
  if (!extended) return;
  // Flags follow which optional fields are present, so reserved bits always go out as 0.
  std::uint8_t flags = 0;
  if (picture_id) flags |= kHasPictureId;
  if (tl0_pic_index) flags |= kHasTl0PicIndex;
  if (temporal_id) flags |= kHasTemporalId;
  if (key_index) flags |= kHasKeyIndex;
  out[1] = flags;
  std::size_t at = 2;
  if (picture_id) {
    if (long_picture_id) {
      out[at++] = static_cast<std::uint8_t>(kLongPictureId | ((*picture_id >> 8) & 0x7F));
      out[at++] = static_cast<std::uint8_t>(*picture_id);
    } else {
      out[at++] = static_cast<std::uint8_t>(*picture_id & 0x7F);
    }
  }
  if (tl0_pic_index) out[at++] = *tl0_pic_index;
  if (temporal_id || key_index) {
    out[at] = static_cast<std::uint8_t>((temporal_id.value_or(0) << 6) | (layer_sync ? kLayerSync : 0) |
                                        (key_index.value_or(0) & kKeyIndexMask));
  }
}

Vp8Descriptor sent_vp8_descriptor(bool start, std::uint16_t picture_id) {
  Vp8Descriptor d;
  d.extended = true;
  d.start = start;
  // Masked to 15 bits with M set, so the id takes two bytes and the descriptor is 1 + 1 + 2 = 4
  // bytes.
  d.picture_id = picture_id & 0x7FFF;
  d.long_picture_id = true;
  return d;
}

MediaResult<std::vector<OutgoingRtpPacket>> packetize_vp8(RtpStreamState& stream,
                                                          std::span<const std::uint8_t> frame,
                                                          double frame_time_ms) {
  if (frame.empty()) return MediaError::EmptyFrame;
  // At least one data byte must fit after the descriptor; both errors return before add_packet, so
  // no sequence number is used.
  if (stream.max_payload_size <= kSentDescriptorSize) return MediaError::PayloadTooLarge;
  // With max 1200, chunks are 1196 bytes, so a 3000-byte frame goes out as 1196, 1196 and 608.
  const std::size_t chunk = stream.max_payload_size - kSentDescriptorSize;
  std::vector<OutgoingRtpPacket> packets;
  packets.reserve((frame.size() + chunk - 1) / chunk);
  for (std::size_t offset = 0; offset < frame.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, frame.size() - offset);
    std::vector<std::uint8_t>& payload = add_packet(packets, stream).payload;
    payload.resize(kSentDescriptorSize + length);
    sent_vp8_descriptor(offset == 0, stream.picture_id).write_to(payload);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), length,
                payload.begin() + kSentDescriptorSize);
  }
  finish_frame(packets, stream, frame_time_ms);
  // Advanced once per finished frame, 32767 wrapping to 0; all of a frame's packets carry the same
  // id.
  stream.picture_id = static_cast<std::uint16_t>((stream.picture_id + 1) & 0x7FFF);
  return packets;
}

MediaResult<Vp8Format::Packet> Vp8Format::inspect(Payload payload) const {
  Vp8Descriptor descriptor;
  if (!read_descriptor(payload, descriptor)) return MediaError::InvalidPayload;
  return Packet{descriptor.size(), descriptor.start};
}

MediaStatus Vp8Format::append(FrameWriter& out, const Packet& packet, Payload payload, bool) {
  // Until a packet with S begins the frame, packets are reported as missing a start and their data
  // is dropped.
  if (!packet.start && out.empty()) {
    out.missing_start();
    return {};
  }
  (void)out.append({payload.subspan(packet.descriptor_size)});
  return {};
}

}  // namespace quillon::video
