// The receive pipeline of a call: registered video streams (media SSRC, RTX
// SSRC and payload type, codec), fed opened RTP packets or sealed datagrams
// with their arrival times, each packet sorted by SSRC to its stream. A poll
// at a time collects, per stream in registration order, the frames to hand
// out, the sequence numbers to NACK and whether a PLI is due.
//
// Not thread-safe: one caller at a time (the binding holds a lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "receive/video_stream.h"
#include "transport/crypto.h"
#include "video/rtp.h"

namespace quillon::receive {

struct StreamConfig {
  std::uint32_t media_ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;
  // When set, a packet on the RTX SSRC with another payload type is left alone.
  std::optional<std::uint8_t> rtx_payload_type;
  video::VideoCodec codec = video::VideoCodec::H264;
  std::uint32_t sender_ssrc = 0;  // this side's RTCP SSRC, in the feedback it writes
  std::size_t capacity = 1024;
  std::optional<double> rtt_ms;
};

// An opened RTP packet; the payload is viewed, not owned.
struct RtpInput {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::span<const std::uint8_t> payload;
};

struct FrameOut {
  std::uint32_t media_ssrc = 0;
  std::uint32_t timestamp = 0;
  bool key = false;
  std::uint64_t dropped_before = 0;  // frames rebuilt but not handed out since the last one
  std::size_t offset = 0;            // into ReceiveOutput::frame_bytes
  std::size_t size = 0;
};

struct FeedbackOut {
  std::uint32_t media_ssrc = 0;
  std::size_t nack_offset = 0;  // into ReceiveOutput::nacked
  std::size_t nack_count = 0;
  bool pli = false;
  // The NACK and PLI as one unsealed compound RTCP packet, into
  // ReceiveOutput::rtcp_bytes.
  std::size_t rtcp_offset = 0;
  std::size_t rtcp_size = 0;
};

// What one poll hands out; reused from poll to poll.
struct ReceiveOutput {
  std::vector<FrameOut> frames;
  std::vector<std::uint8_t> frame_bytes;
  std::vector<FeedbackOut> feedback;
  std::vector<std::uint16_t> nacked;
  std::vector<std::uint8_t> rtcp_bytes;

  void clear();
  std::span<const std::uint8_t> data(const FrameOut& frame) const {
    return std::span<const std::uint8_t>(frame_bytes).subspan(frame.offset, frame.size);
  }
  std::span<const std::uint16_t> nacks(const FeedbackOut& entry) const {
    return std::span<const std::uint16_t>(nacked).subspan(entry.nack_offset, entry.nack_count);
  }
  std::span<const std::uint8_t> rtcp(const FeedbackOut& entry) const {
    return std::span<const std::uint8_t>(rtcp_bytes).subspan(entry.rtcp_offset, entry.rtcp_size);
  }
};

class VideoReceivePipeline {
 public:
  // ValueError for an SSRC already registered (as media or RTX) or a
  // capacity outside 16..16384.
  Status add_stream(const StreamConfig& config);
  // ValueError when no stream has this media SSRC.
  Status remove_stream(std::uint32_t media_ssrc);
  Status set_rtt_ms(std::uint32_t media_ssrc, std::optional<double> rtt_ms);
  // Forgets a stream's numbering (its sender restarted), as ReorderBuffer.reset.
  Status reset_stream(std::uint32_t media_ssrc);

  // Sorts one packet to its stream; false when no stream takes it.
  bool push(const RtpInput& packet, double now);
  // Opens sealed datagrams (one lock for all) and pushes the authentic ones,
  // datagram i at arrivals[i]. Returns how many did not open.
  Result<std::size_t> push_sealed(transport::TransportCryptoState& crypto,
                                  std::span<const std::span<const std::uint8_t>> datagrams,
                                  std::span<const double> arrivals);

  // Appends what is due at `now` to `out` (not cleared here).
  void poll(double now, ReceiveOutput& out);
  std::optional<double> next_deadline() const;

  const VideoStream* stream(std::uint32_t media_ssrc) const;
  std::size_t stream_count() const { return streams_.size(); }
  std::uint64_t foreign_packets() const { return foreign_packets_; }

 private:
  struct Entry {
    StreamConfig config;
    std::unique_ptr<VideoStream> stream;
  };
  Entry* find_media(std::uint32_t media_ssrc);
  const Entry* find_media(std::uint32_t media_ssrc) const;

  std::vector<Entry> streams_;
  std::uint64_t foreign_packets_ = 0;
  transport::RtpBatch batch_;
  std::vector<transport::OpenedRtp> opened_;
  std::vector<double> batch_arrivals_;
};

}  // namespace quillon::receive
