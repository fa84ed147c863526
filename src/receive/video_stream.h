// One received video stream from decrypted RTP packets to decodable frames:
// the native twin of python/quillon/video.py's VideoReceiver. It reorders
// (ReorderBuffer), unwraps RTX, depacketizes with the codec's depacketizer,
// hands out only frames that decode (after a gap given up or a frame that
// could not be rebuilt, nothing until a key frame that starts cleanly) and
// says when to NACK and when to ask for a key frame.
//
// Not thread-safe; times are float seconds given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "receive/reorder.h"
#include "video/assembler.h"
#include "video/av1.h"
#include "video/h264.h"
#include "video/h265.h"
#include "video/rtp.h"
#include "video/vp8.h"
#include "video/vp9.h"

namespace quillon::receive {

struct StreamCounters {
  std::uint64_t frames_handed_out = 0;
  std::uint64_t frames_dropped = 0;  // rebuilt, then not handed out
  std::uint64_t key_frames = 0;      // handed out
  std::uint64_t payload_errors = 0;  // payloads the depacketizer refused
  std::uint64_t rtx_errors = 0;      // RTX payloads too short to unwrap
  std::uint64_t plis_sent = 0;
};

// Where handed-out frames go. The view is valid only during the call.
class FrameSink {
 public:
  virtual void frame(std::uint32_t timestamp, std::span<const std::uint8_t> data, bool key,
                     std::uint64_t dropped_before) = 0;

 protected:
  ~FrameSink() = default;
};

class VideoStream {
 public:
  VideoStream(video::VideoCodec codec, std::size_t capacity, std::optional<double> rtt_ms);

  video::VideoCodec codec() const { return codec_; }
  ReorderBuffer& buffer() { return buffer_; }
  const ReorderBuffer& buffer() const { return buffer_; }
  const StreamCounters& counters() const { return counters_; }
  bool waiting_for_key_frame() const { return !decodable_; }

  void push(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
            double now, bool retransmitted = false);
  // An RTX payload (RFC 4588): the original sequence number, then the
  // original payload; one shorter than 2 bytes is counted and dropped.
  void push_rtx(std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload, double now);

  // Hands the frames that can be decoded now to `sink`, in order.
  void frames(double now, FrameSink& sink);
  void nacks(double now, std::vector<std::uint16_t>& out) { buffer_.nacks(now, out); }
  // Whether a PLI is due now; counts it as sent.
  bool pli(double now);
  std::optional<double> next_deadline() const;

 private:
  using AnyDepacketizer =
      std::variant<video::Depacketizer<video::H264Format>, video::Depacketizer<video::H265Format>,
                   video::Depacketizer<video::Vp8Format>, video::Depacketizer<video::Vp9Format>,
                   video::Depacketizer<video::Av1Format>>;
  static AnyDepacketizer make_depacketizer(video::VideoCodec codec);

  double rtt_s() const;
  double pli_due() const;
  void lose(double now);
  // Whether a rebuilt frame goes out, and whether it is a key frame.
  std::optional<bool> judge(std::span<const std::uint8_t> frame, double now);

  video::VideoCodec codec_;
  ReorderBuffer buffer_;
  AnyDepacketizer depacketizer_;
  StreamCounters counters_;
  std::vector<ReleasedPacket> released_;
  std::uint64_t dropped_at_last_frame_ = 0;
  bool decodable_ = false;  // the chain since the last key frame is whole
  bool gap_ = true;         // something was lost since the last frame end
  std::optional<std::uint32_t> frame_timestamp_;
  bool damaged_ = false;
  bool parameter_sets_seen_ = false;
  bool skip_rasl_ = false;
  std::optional<double> wanted_since_;
  std::optional<double> pli_at_;
  bool awaiting_ = false;
};

}  // namespace quillon::receive
