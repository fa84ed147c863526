// VP9 over RTP (RFC 9628): the payload descriptor with its scalability
// structure, the reader of the uncompressed frame header that tells key
// frames and their size, the packetizer and the depacketizer push step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

// Layer indices: |TID|U| SID |D|, then TL0PICIDX in non-flexible mode.
struct Vp9LayerIndices {
  std::uint8_t temporal_id = 0;  // 3 bits
  bool switching_up = false;     // U
  std::uint8_t spatial_id = 0;   // 3 bits
  bool inter_layer_dependent = false;  // D
  std::uint8_t tl0_pic_index = 0;      // written in non-flexible mode only

  bool operator==(const Vp9LayerIndices&) const = default;
};

// Scalability structure: | N_S |Y|G|-|-|-|, the layer sizes when Y, the
// picture groups when G.
struct Vp9ScalabilityStructure {
  struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Size&) const = default;
  };
  // |  TID  |U| R |-|-|, then R P_DIFF bytes.
  struct PictureGroup {
    std::uint8_t temporal_id = 0;  // 3 bits
    bool switching_up = false;
    std::vector<std::uint8_t> reference_diffs;  // 0 to 3

    bool operator==(const PictureGroup&) const = default;
  };

  std::uint8_t spatial_layers = 1;  // N_S + 1, 1 to 8
  std::vector<Size> sizes;          // Y: one per spatial layer; empty when Y is clear
  std::optional<std::vector<PictureGroup>> picture_groups;  // G: N_G entries

  bool operator==(const Vp9ScalabilityStructure&) const = default;
};

// The descriptor: |I|P|L|F|B|E|V|Z| and the parts those flags announce.
// Reserved bits are dropped on parsing and written as 0.
struct Vp9Descriptor {
  std::optional<std::uint16_t> picture_id;  // I: 7 or 15 bits
  bool long_picture_id = false;             // M
  bool inter_picture = false;               // P
  bool flexible = false;                    // F
  bool begins_frame = false;                // B
  bool ends_frame = false;                  // E
  bool not_upper_reference = false;         // Z
  std::optional<Vp9LayerIndices> layers;    // L
  // F and P: the P_DIFF values in order; the N bit is written on all but
  // the last, so such a descriptor needs at least one.
  std::vector<std::uint8_t> reference_diffs;
  std::optional<Vp9ScalabilityStructure> scalability;  // V

  // InvalidPayload when a part that the flags announce does not fit
  // `payload`; a payload holding only the descriptor is valid.
  static MediaResult<Vp9Descriptor> parse(std::span<const std::uint8_t> payload);
  std::size_t size() const;
  // `out` holds at least size() bytes.
  void write_to(std::span<std::uint8_t> out) const;

  bool operator==(const Vp9Descriptor&) const = default;
};

// What the packetizer learns from the start of a VP9 frame header.
struct Vp9FrameInfo {
  enum class Kind : std::uint8_t { Unknown, Inter, Key };
  Kind kind = Kind::Unknown;
  std::uint16_t width = 0;  // of a key frame
  std::uint16_t height = 0;

  bool operator==(const Vp9FrameInfo&) const = default;
};

// Reads the uncompressed header as far as the frame size. A source too short
// for a field that decides the result, a wrong sync code or a size of 65536
// gives Unknown; nothing outside `header` is read.
Vp9FrameInfo read_vp9_frame_info(std::span<const std::uint8_t> header);

// One spatial layer, non-flexible, no picture id: a one-byte descriptor, and
// on the first packet of a key frame of known size the scalability structure
// with that size. `header_source` is read for the frame type and size.
MediaResult<std::vector<OutgoingRtpPacket>> packetize_vp9(RtpStreamState& stream,
                                                          std::span<const std::uint8_t> frame,
                                                          std::span<const std::uint8_t> header_source,
                                                          double frame_time_ms);

// The push step of VP9Depacketizer (see video/assembler.h): the whole
// descriptor is checked before the packet is accepted; a frame ends at the
// marker or at E, so every spatial layer frame is returned on its own.
class Vp9Format {
 public:
  struct Packet {
    std::size_t descriptor_size = 0;
    bool begins_frame = false;
    bool ends_frame = false;
  };
  MediaResult<Packet> inspect(Payload payload) const;
  bool ends_frame(const Packet& packet, bool marker) const { return marker || packet.ends_frame; }
  MediaStatus append(FrameWriter& out, const Packet& packet, Payload payload, bool marker);
  void reset() {}
};

using Vp9Depacketizer = Depacketizer<Vp9Format>;

}  // namespace quillon::video
