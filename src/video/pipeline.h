// The sending side of the video path: the outgoing streams of one media
// connection keyed by media SSRC, their numbering and retransmission
// history, and the frame and retransmission sends.
//
// Two locks: the send lock, held for a whole send including its pacing, so
// that the sends of one pipeline never interleave on the wire; and the state
// lock, taken after it and held only while packets are built. Sealing takes
// the crypto state's lock per packet, never together with the state lock.
// The send log has a lock of its own, taken last and only to copy records.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "platform/socket.h"
#include "transport/crypto.h"
#include "video/pacing.h"
#include "video/rtp.h"
#include "video/send_log.h"

namespace quillon::video {

inline constexpr std::size_t kRtxHistoryCapacity = 16384;

inline constexpr const char* kPipelineLockPoisoned = "Video send pipeline lock poisoned";
inline constexpr const char* kSendLockPoisoned = "Video send lock poisoned";

// A sent packet kept for retransmission: its payload as the packetizer made
// it (no header extension), timestamp, sequence number and marker.
struct RtxHistoryEntry {
  std::vector<std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  bool marker = false;
};

// The last 16384 packets of a stream by sequence number, oldest evicted
// first: a ring of entries and an index by sequence number. Entries keep
// their buffers, so a full history records without allocating.
class RtxHistory {
 public:
  void record(std::span<const std::uint8_t> payload, std::uint32_t timestamp, std::uint16_t sequence,
              bool marker);
  const RtxHistoryEntry* find(std::uint16_t sequence) const;
  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  // Empties the history and gives its memory back.
  void clear();

 private:
  std::vector<RtxHistoryEntry> ring_;
  std::size_t oldest_ = 0;  // where the next record goes once the ring is full
  // Ring position by sequence number; valid where that entry carries it.
  std::vector<std::uint16_t> slot_of_;
};

struct VideoStream {
  VideoCodec codec = VideoCodec::H264;
  RtpStreamState rtp;
  std::uint8_t configured_payload_type = 0;
  std::string rid;
  std::optional<std::uint8_t> rtx_payload_type;
  std::uint32_t rtx_ssrc = 0;
  std::uint16_t rtx_sequence = 0;  // last used on the RTX stream
  RtxHistory rtx_history;

  bool rtx_enabled() const { return rtx_payload_type.has_value() && rtx_ssrc != 0; }
};

struct VideoSendState {
  std::unordered_map<std::uint32_t, VideoStream> streams;
  std::uint16_t transport_sequence = 0;  // last written into a packet
};

struct StreamConfig {
  std::string codec;
  std::uint32_t media_ssrc = 0;
  std::uint16_t payload_type = 0;
  std::optional<std::uint16_t> rtx_payload_type;
  std::uint32_t rtx_ssrc = 0;
  std::string rid;
};

struct FrameRequest {
  std::uint32_t media_ssrc = 0;
  std::span<const std::uint8_t> frame;
  std::optional<std::span<const std::uint8_t>> metadata_frame;  // VP9 header source
  double frame_time_ms = 0.0;
  std::string_view media_stream_type;
  std::uint64_t burst_size = 0;
  double burst_interval = 0.0;
};

struct FrameSent {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint16_t transport_sequence = 0;  // after the frame
  std::uint32_t timestamp = 0;           // carried by the frame's packets
  std::optional<std::uint16_t> last_sequence;
  bool operator==(const FrameSent&) const = default;
};

struct RtxSent {
  bool sent = false;
  std::uint32_t rtx_ssrc = 0;
  std::uint16_t rtx_sequence = 0;
  std::uint16_t transport_sequence = 0;
  bool operator==(const RtxSent&) const = default;
};

struct NackAnswered {
  std::uint64_t packets = 0;
  std::uint32_t media_ssrc = 0;
  std::uint32_t rtx_ssrc = 0;
  std::uint16_t rtx_sequence = 0;
  std::uint16_t transport_sequence = 0;
  bool operator==(const NackAnswered&) const = default;
};

// Where a send's packets go: sealed by `crypto`, sent on `socket`.
struct SendTarget {
  transport::TransportCryptoState& crypto;
  platform::SocketHandle socket;
};

class VideoSendPipeline {
 public:
  // No streams; a random transport sequence.
  VideoSendPipeline();
  VideoSendPipeline(const VideoSendPipeline&) = delete;
  VideoSendPipeline& operator=(const VideoSendPipeline&) = delete;

  // Registry. An unusable state lock is a RuntimeError here.
  Status configure_stream(const StreamConfig& config);
  Status retain_streams(std::span<const std::uint32_t> media_ssrcs);
  Status clear();
  Result<bool> has_stream(std::uint32_t media_ssrc);
  // The timestamp the stream's next frame carries.
  Result<std::uint32_t> current_timestamp(std::uint32_t media_ssrc);

  // Sends. Unusable locks are ValueErrors here. Numbering, transport
  // sequence and history change before the first packet leaves and stay
  // changed when sealing or sending fails.
  Result<FrameSent> send_video_frame(SendTarget target, const FrameRequest& request);
  Result<RtxSent> send_video_rtx_packet(SendTarget target, std::uint32_t media_ssrc, std::uint16_t sequence,
                                        std::string_view media_stream_type);
  Result<NackAnswered> send_video_rtx_for_nack(SendTarget target, std::span<const std::uint8_t> nack,
                                               std::string_view media_stream_type, std::uint64_t burst_size,
                                               double burst_interval);

  // Every packet sent since the last call (media and RTX, in wire order),
  // at most the log's capacity: older ones are dropped and counted.
  // clear() forgets what was not taken. Never waits for a send to finish.
  std::vector<SentPacket> take_send_log();
  std::uint64_t send_log_dropped() { return log_.dropped(); }

  // For tests and benchmarks.
  Result<std::uint16_t> transport_sequence();
  Result<std::size_t> rtx_history_size(std::uint32_t media_ssrc);
  void poison_state_lock_for_testing();
  void poison_send_lock_for_testing();

 private:
  // What the send lock guards: buffers every send reuses.
  struct SendBuffers {
    SendList list;
    std::vector<std::uint16_t> requested;  // sequence numbers a NACK names, each once
    std::bitset<65536> named;              // those in `requested`; clear between calls
    bool segmentation = true;  // until a socket refuses segmented sends
  };

  Result<Locked<VideoSendState>> lock_state_for_send();

  Guarded<SendBuffers> send_{kSendLockPoisoned};
  Guarded<VideoSendState> state_{kPipelineLockPoisoned};
  SendLog log_;
};

}  // namespace quillon::video
