/*
 * Routes RTP packets to per-stream VideoStream objects and gathers what they produce. Streams sit
 * in a vector in registration order, and add_stream refuses any SSRC already used as media or RTX
 * by another entry. push matches packets by media SSRC, then by RTX SSRC; push_sealed first opens
 * a batch of datagrams. poll walks the streams in order and appends their frames, NACK numbers and
 * RTCP into one ReceiveOutput, whose entries index shared arrays by offset and size.
 */
#include "receive/pipeline.h"

#include <algorithm>
#include <string>

#include "receive/feedback.h"

namespace quillon::receive {

// All arrays are cleared together, because FrameOut and FeedbackOut offsets only mean something
// against the arrays they were appended to.
void ReceiveOutput::clear() {
  frames.clear();
  frame_bytes.clear();
  feedback.clear();
  nacked.clear();
  rtcp_bytes.clear();
}

VideoReceivePipeline::Entry* VideoReceivePipeline::find_media(std::uint32_t media_ssrc) {
  for (Entry& entry : streams_) {
    if (entry.config.media_ssrc == media_ssrc) return &entry;
  }
  return nullptr;
}

const VideoReceivePipeline::Entry* VideoReceivePipeline::find_media(std::uint32_t media_ssrc) const {
  for (const Entry& entry : streams_) {
    if (entry.config.media_ssrc == media_ssrc) return &entry;
  }
  return nullptr;
}

const VideoStream* VideoReceivePipeline::stream(std::uint32_t media_ssrc) const {
  const Entry* entry = find_media(media_ssrc);
  return entry ? entry->stream.get() : nullptr;
}

Status VideoReceivePipeline::add_stream(const StreamConfig& config) {
  if (config.capacity < kMinCapacity || config.capacity > kMaxCapacity) {
    return Error::value("capacity must be in range 16..=16384");
  }
  if (config.rtx_ssrc && *config.rtx_ssrc == config.media_ssrc) {
    return Error::value("rtx_ssrc must differ from media_ssrc");
  }
  if (config.rtx_payload_type && *config.rtx_payload_type > 127) {
    return Error::value("rtx_payload_type must be in range 0..=127");
  }
  // Each existing entry's media and RTX SSRC are checked against both SSRCs of the new config; for
  // example, a new media SSRC equal to an existing RTX SSRC is refused.
  for (const Entry& entry : streams_) {
    auto taken = [&](std::uint32_t ssrc) {
      return ssrc == entry.config.media_ssrc || (entry.config.rtx_ssrc && ssrc == *entry.config.rtx_ssrc);
    };
    if (taken(config.media_ssrc) || (config.rtx_ssrc && taken(*config.rtx_ssrc))) {
      return Error::value("SSRC " + std::to_string(taken(config.media_ssrc) ? config.media_ssrc : *config.rtx_ssrc) +
                          " is already registered");
    }
  }
  streams_.push_back({config, std::make_unique<VideoStream>(config.codec, config.capacity, config.rtt_ms)});
  return {};
}

Status VideoReceivePipeline::remove_stream(std::uint32_t media_ssrc) {
  auto found = std::find_if(streams_.begin(), streams_.end(),
                            [&](const Entry& entry) { return entry.config.media_ssrc == media_ssrc; });
  if (found == streams_.end()) return Error::value("no stream with SSRC " + std::to_string(media_ssrc));
  // Erasing the entry destroys its VideoStream, so a pointer that stream() returned for it is no
  // longer valid.
  streams_.erase(found);
  return {};
}

Status VideoReceivePipeline::set_rtt_ms(std::uint32_t media_ssrc, std::optional<double> rtt_ms) {
  Entry* entry = find_media(media_ssrc);
  if (!entry) return Error::value("no stream with SSRC " + std::to_string(media_ssrc));
  entry->stream->buffer().set_rtt_ms(rtt_ms);
  return {};
}

Status VideoReceivePipeline::reset_stream(std::uint32_t media_ssrc) {
  Entry* entry = find_media(media_ssrc);
  if (!entry) return Error::value("no stream with SSRC " + std::to_string(media_ssrc));
  entry->stream->buffer().reset();
  return {};
}

bool VideoReceivePipeline::push(const RtpInput& packet, double now) {
  // add_stream keeps every registered SSRC distinct, so at most one entry can match a packet.
  for (Entry& entry : streams_) {
    if (packet.ssrc == entry.config.media_ssrc) {
      entry.stream->push(packet.sequence, packet.timestamp, packet.marker, packet.payload, now);
      return true;
    }
    if (entry.config.rtx_ssrc && packet.ssrc == *entry.config.rtx_ssrc) {
      // An RTX packet with another payload type leaves the loop and is counted as foreign, like a
      // packet from an unknown SSRC.
      if (entry.config.rtx_payload_type && packet.payload_type != *entry.config.rtx_payload_type) break;
      entry.stream->push_rtx(packet.timestamp, packet.marker, packet.payload, now);
      return true;
    }
  }
  ++foreign_packets_;
  return false;
}

Result<std::size_t> VideoReceivePipeline::push_sealed(transport::TransportCryptoState& crypto,
                                                      std::span<const std::span<const std::uint8_t>> datagrams,
                                                      std::span<const double> arrivals) {
  if (arrivals.size() != datagrams.size()) {
    return Error::value("arrivals must have one time per datagram");
  }
  batch_.clear();
  // Each datagram is tagged with its index, so an opened packet can be matched to its arrival time
  // afterwards.
  for (std::size_t i = 0; i < datagrams.size(); ++i) batch_.add(i, datagrams[i]);
  Status opened = crypto.open_rtp_batch(batch_, opened_);
  if (!opened) return opened.error();
  for (const transport::OpenedRtp& packet : opened_) {
    push({packet.header.ssrc, packet.header.payload_type, packet.header.sequence, packet.header.timestamp,
          packet.header.marker, packet.payload},
         arrivals[packet.index]);
  }
  // Datagrams that did not open are the ones absent from opened_; for example, 10 sent with 7
  // opened returns 3.
  const std::size_t dropped = datagrams.size() - opened_.size();
  opened_.clear();
  return dropped;
}

namespace {

class OutputSink final : public FrameSink {
 public:
  OutputSink(ReceiveOutput& out, std::uint32_t media_ssrc) : out_(out), media_ssrc_(media_ssrc) {}

  void frame(std::uint32_t timestamp, std::span<const std::uint8_t> data, bool key,
             std::uint64_t dropped_before) override {
    // The offset is the array's size before the append, so frames of 100 and 40 bytes get offsets
    // 0 and 100.
    out_.frames.push_back({media_ssrc_, timestamp, key, dropped_before, out_.frame_bytes.size(), data.size()});
    out_.frame_bytes.insert(out_.frame_bytes.end(), data.begin(), data.end());
  }

 private:
  ReceiveOutput& out_;
  std::uint32_t media_ssrc_;
};

}  // namespace

void VideoReceivePipeline::poll(double now, ReceiveOutput& out) {
  for (Entry& entry : streams_) {
    OutputSink sink(out, entry.config.media_ssrc);
    entry.stream->frames(now, sink);
    // nacks appends to the shared array; this stream's numbers are the part added after
    // nack_offset.
    const std::size_t nack_offset = out.nacked.size();
    entry.stream->nacks(now, out.nacked);
    const std::size_t nack_count = out.nacked.size() - nack_offset;
    const bool pli = entry.stream->pli(now);
    // A stream with nothing to NACK and no PLI due writes no RTCP and adds no feedback entry.
    if (nack_count == 0 && !pli) continue;
    const std::size_t rtcp_offset = out.rtcp_bytes.size();
    // The NACK and PLI go out as one compound packet, placed after earlier streams' bytes; its
    // size is how much rtcp_bytes grew.
    write_feedback(entry.config.sender_ssrc, entry.config.media_ssrc,
                   std::span<const std::uint16_t>(out.nacked).subspan(nack_offset, nack_count), pli, out.rtcp_bytes);
    out.feedback.push_back({entry.config.media_ssrc, nack_offset, nack_count, pli, rtcp_offset,
                            out.rtcp_bytes.size() - rtcp_offset});
  }
}

std::optional<double> VideoReceivePipeline::next_deadline() const {
  std::optional<double> earliest;
  for (const Entry& entry : streams_) {
    std::optional<double> deadline = entry.stream->next_deadline();
    // Streams with no deadline are skipped; if no stream has one, the result is empty.
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

}  // namespace quillon::receive
