// AV1 over RTP: the sender reads the OBUs of a temporal unit, plans how they
// spread over packets of about equal size and writes each packet from its
// plan entry; the receiver rebuilds the OBUs with their size fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

namespace av1 {

using Bytes = std::span<const std::uint8_t>;

// LEB128: 7 value bits a byte, least significant group first, bit 7 set on
// every byte but the last; at most 10 bytes and 64 value bits.
inline constexpr std::size_t kMaxLeb128Size = 10;

struct Leb128 {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes it took

  bool operator==(const Leb128&) const = default;
};

// Nothing when the input ends inside the number or the number is wider than
// 64 bits.
std::optional<Leb128> read_leb128(Bytes bytes);
// Bytes of the shortest encoding.
std::size_t leb128_size(std::uint64_t value);
// Writes the shortest encoding at `out`, which has room for kMaxLeb128Size
// bytes; returns the bytes written.
std::size_t write_leb128(std::uint64_t value, std::uint8_t* out);

// OBU header byte:
//   7: forbidden  6-3: obu_type  2: obu_extension_flag  1: obu_has_size_field  0: reserved
inline constexpr std::uint8_t kObuExtensionFlag = 0b0000'0100;
inline constexpr std::uint8_t kObuHasSizeField = 0b0000'0010;

enum ObuType : std::uint8_t {
  kObuSequenceHeader = 1,
  kObuTemporalDelimiter = 2,
  kObuTileList = 8,
  kObuPadding = 15,
};

constexpr std::uint8_t obu_type(std::uint8_t header) { return (header >> 3) & 0x0F; }

// One OBU the sender keeps. Its element form (what travels) is the header
// byte without obu_has_size_field, the extension byte when present, then the
// payload; `payload` borrows from the frame.
struct Obu {
  std::uint8_t header = 0;
  bool has_extension = false;
  std::uint8_t extension = 0;
  Bytes payload;

  std::uint8_t type() const { return obu_type(header); }
  std::size_t element_size() const { return 1 + (has_extension ? 1 : 0) + payload.size(); }
};

// The OBUs of a temporal unit in the low-overhead format, without temporal
// delimiters, tile lists and padding. EmptyFrame when nothing is left,
// InvalidPayload for a truncated header or size.
MediaResult<std::vector<Obu>> read_obus(Bytes frame);

// The first byte of every payload:
//   7: Z first element continues an OBU   6: Y last element continues
//   5-4: W element count (0: any, each with a length)   3: N new sequence   2-0: zero
struct AggregationHeader {
  bool z = false;
  bool y = false;
  std::uint8_t w = 0;  // 0..3
  bool n = false;

  bool operator==(const AggregationHeader&) const = default;

  static AggregationHeader parse(std::uint8_t byte);
  std::uint8_t write() const;
};

// One packet of a plan: `count` elements starting `offset` bytes into the
// element of OBU `first_obu`, the last `last_size` bytes long; `size` is the
// payload without its aggregation header.
struct PlanEntry {
  std::size_t first_obu = 0;
  std::size_t offset = 0;
  std::size_t count = 0;
  std::size_t last_size = 0;
  std::size_t size = 0;

  bool operator==(const PlanEntry&) const = default;
};

// The packets for OBUs of the given element sizes (each at least 1) in
// payloads of at most `max_payload_size` bytes, filling each packet in turn.
// PayloadTooLarge below 3 bytes, EmptyFrame without elements.
MediaResult<std::vector<PlanEntry>> plan_greedy(std::span<const std::size_t> element_sizes,
                                                std::uint64_t max_payload_size);
// plan_greedy, then, when the packets come out of uneven size, planned again
// with a smaller limit that spreads the bytes evenly over as many packets.
MediaResult<std::vector<PlanEntry>> plan_packets(std::span<const std::size_t> element_sizes,
                                                 std::uint64_t max_payload_size);

// Writes packet `index` of a plan for `obus` into `out` (replacing what was
// there). InvalidPayload unless it comes out exactly 1 + entry.size long.
MediaStatus write_packet(std::span<const Obu> obus, const PlanEntry& entry, std::size_t index,
                         std::vector<std::uint8_t>& out);

}  // namespace av1

// The AV1 packetizer: reads, plans, writes and numbers the packets of one
// temporal unit.
MediaResult<std::vector<OutgoingRtpPacket>> packetize_av1(RtpStreamState& stream, std::span<const std::uint8_t> frame,
                                                          double frame_time_ms);

// The AV1 push step run by Depacketizer<Av1Format>. Whole OBUs go straight
// into the frame; an OBU split over packets waits in the pending fragment.
class Av1Format {
 public:
  struct Packet {
    av1::AggregationHeader header;
  };

  MediaResult<Packet> inspect(Payload payload) const;
  bool ends_frame(const Packet&, bool marker) const { return marker; }
  MediaStatus append(FrameWriter& out, const Packet& packet, Payload payload, bool marker);
  void reset() { empty_buffer(pending_); }

  std::size_t pending_size() const { return pending_.size(); }
  std::size_t pending_capacity() const { return pending_.capacity(); }

 private:
  std::vector<std::uint8_t> pending_;
};

using Av1Depacketizer = Depacketizer<Av1Format>;

}  // namespace quillon::video
