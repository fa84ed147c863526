#include "receive/video_stream.h"

#include <algorithm>
#include <cmath>

#include "receive/keyframe.h"

namespace quillon::receive {

using video::VideoCodec;

VideoStream::AnyDepacketizer VideoStream::make_depacketizer(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return video::Depacketizer<video::H264Format>();
    case VideoCodec::H265:
      return video::Depacketizer<video::H265Format>();
    case VideoCodec::VP8:
      return video::Depacketizer<video::Vp8Format>();
    case VideoCodec::VP9:
      return video::Depacketizer<video::Vp9Format>();
    case VideoCodec::AV1:
      break;
  }
  return video::Depacketizer<video::Av1Format>();
}

VideoStream::VideoStream(VideoCodec codec, std::size_t capacity, std::optional<double> rtt_ms)
    : codec_(codec), buffer_(capacity, 90000), depacketizer_(make_depacketizer(codec)) {
  buffer_.set_rtt_ms(rtt_ms);
}

void VideoStream::push(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                       std::span<const std::uint8_t> payload, double now, bool retransmitted) {
  buffer_.push(sequence, timestamp, marker, payload, now, retransmitted);
}

void VideoStream::push_rtx(std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
                           double now) {
  if (payload.size() < 2) {
    ++counters_.rtx_errors;
    return;
  }
  const auto sequence = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  buffer_.push(sequence, timestamp, marker, payload.subspan(2), now, true);
}

void VideoStream::frames(double now, FrameSink& sink) {
  released_.clear();
  buffer_.release(now, released_);
  for (ReleasedPacket& packet : released_) {
    if (packet.lost_before != 0) lose(now);
    if (frame_timestamp_ && packet.timestamp != *frame_timestamp_) {
      lose(now);  // the frame under way never ended: it is gone
      frame_timestamp_.reset();
    }
    if (!frame_timestamp_) {
      frame_timestamp_ = packet.timestamp;
      damaged_ = false;
    }
    if (packet.payload.empty()) continue;  // padding only
    std::optional<video::FrameView> frame;
    std::visit(
        [&](auto& depacketizer) {
          auto pushed = depacketizer.push(packet.payload, packet.marker, packet.sequence, packet.timestamp);
          if (!pushed) {
            ++counters_.payload_errors;
            damaged_ = true;
            lose(now);
            return;
          }
          frame = *pushed;
          if (!frame) return;
          if (auto key = judge(*frame, now)) {
            sink.frame(packet.timestamp, *frame, *key, counters_.frames_dropped - dropped_at_last_frame_);
            dropped_at_last_frame_ = counters_.frames_dropped;
          }
          depacketizer.frame_taken();
        },
        depacketizer_);
    if (!frame && packet.marker) lose(now);  // the frame ended without coming out whole
    if (frame || packet.marker) {
      // A frame ended here: what comes next starts clean.
      frame_timestamp_.reset();
      gap_ = false;
    }
  }
  released_.clear();
}

bool VideoStream::pli(double now) {
  if (!wanted_since_ || now < pli_due()) return false;
  pli_at_ = now;
  awaiting_ = true;
  ++counters_.plis_sent;
  return true;
}

std::optional<double> VideoStream::next_deadline() const {
  std::optional<double> deadline = buffer_.next_deadline();
  if (wanted_since_) {
    const double due = pli_due();
    deadline = deadline ? std::min(*deadline, due) : due;
  }
  return deadline;
}

double VideoStream::rtt_s() const {
  const std::optional<double> rtt = buffer_.rtt_ms();
  return (!rtt || std::isnan(*rtt) ? kDefaultRttMs : *rtt) / 1000.0;
}

double VideoStream::pli_due() const {
  const double wanted = *wanted_since_;
  if (!pli_at_) return wanted;
  // Never twice within a round trip; while one is unanswered, wait for its
  // key frame as long as a lost packet of it could still be repaired.
  const double wait = rtt_s() + (awaiting_ ? buffer_.hold() : 0.0);
  return std::max(wanted, *pli_at_ + wait);
}

void VideoStream::lose(double now) {
  gap_ = true;
  decodable_ = false;
  if (!wanted_since_) wanted_since_ = now;
}

std::optional<bool> VideoStream::judge(std::span<const std::uint8_t> frame, double now) {
  const VideoCodec codec = codec_;
  const bool h26x = codec == VideoCodec::H264 || codec == VideoCodec::H265;
  if (h26x && !first_vcl_type(codec, frame)) {
    // No picture (parameter sets on their own, say): harmless to the decoder
    // and perhaps needed by the next key frame.
    if (damaged_ || (gap_ && !starts_cleanly(codec, frame, true))) {
      ++counters_.frames_dropped;
      return std::nullopt;
    }
    parameter_sets_seen_ = parameter_sets_seen_ || carries_parameter_sets(codec, frame);
    ++counters_.frames_handed_out;
    return false;
  }
  const bool key = is_key_frame(codec, frame);
  bool usable;
  if (damaged_) {
    usable = false;
  } else if (gap_) {
    usable = key && starts_cleanly(codec, frame, parameter_sets_seen_);
  } else {
    usable = key || decodable_;
  }
  if (usable && !key && skip_rasl_) {
    const std::optional<int> first = first_vcl_type(codec, frame);
    if (first && is_h265_rasl(*first)) {
      // Refers to pictures before the CRA it follows; nothing after the
      // leading pictures refers to it, so the chain stays whole.
      ++counters_.frames_dropped;
      return std::nullopt;
    }
    skip_rasl_ = false;
  }
  if (!usable) {
    ++counters_.frames_dropped;
    decodable_ = false;
    if (!wanted_since_) wanted_since_ = now;
    return std::nullopt;
  }
  if (key) {
    if (codec == VideoCodec::H265 && !decodable_) {
      // Resuming at a CRA or BLA: its leading pictures that refer to what
      // came before it (RASL) cannot be decoded.
      const std::optional<int> first = first_vcl_type(codec, frame);
      skip_rasl_ = first && !is_h265_idr(*first);
    }
    decodable_ = true;
    wanted_since_.reset();
    awaiting_ = false;
    ++counters_.key_frames;
  }
  if (!parameter_sets_seen_ && carries_parameter_sets(codec, frame)) parameter_sets_seen_ = true;
  ++counters_.frames_handed_out;
  return key;
}

}  // namespace quillon::receive
