/*
 * Keeps the per-SSRC video streams and one transport-wide sequence number behind a state lock, and
 * runs the frame and retransmission sends behind a second, send lock. Each send takes the send
 * lock, then the state lock only while it numbers packets, builds each packet into the reused
 * SendList with its header extension block and, for frames, records payloads in the stream's RTX
 * history. The state lock is released before send_paced seals and transmits the list. RtxHistory
 * is a ring of up to kRtxHistoryCapacity entries, looked up by RTP sequence number from the
 * retransmission paths. A poisoned state lock is a RuntimeError in registry calls and a ValueError
 * in sends.
 */
#include "video/pipeline.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "core/random.h"
#include "platform/random.h"
#include "video/header_extension.h"
#include "video/nack.h"
#include "video/packetize.h"

namespace quillon::video {

namespace {

// Substituted by extension_text when the request's stream type or the stream's rid yields no bytes
// below 0x80, so neither text element is written empty.
constexpr std::string_view kDefaultStreamType = "video";
constexpr std::string_view kDefaultStreamId = "100";

Error unknown_stream(std::uint32_t media_ssrc) {
  return Error::value("Unknown video stream SSRC: " + std::to_string(media_ssrc));
}

// A header or block failure inside a send reads as the exception it stands
// for: "ValueError: RTP header must be at least 12 bytes".
Error in_send(const Error& error) { return Error::value("ValueError: " + error.message); }

// The texts a send writes into every block, cut and defaulted once per call.
class BlockTexts {
 public:
  // The views point into this object's own arrays, which extension_text fills during member
  // initialization; screen_ is set only for the exact text "screen", checked before any cutting.
  BlockTexts(std::string_view media_stream_type, std::string_view rid)
      : stream_type_(extension_text(media_stream_type, kDefaultStreamType, type_storage_)),
        stream_id_(extension_text(rid, kDefaultStreamId, id_storage_)),
        screen_(media_stream_type == "screen") {}
  // Copies are refused because a copy's views would still point into the original's storage
  // arrays.
  BlockTexts(const BlockTexts&) = delete;
  BlockTexts& operator=(const BlockTexts&) = delete;

  // The absolute send time stays 0 here: the send loop writes it as the
  // packet's burst leaves.
  HeaderExtension block(std::uint16_t transport_sequence, bool rtx) const {
    return {transport_sequence, 0, screen_, stream_type_, stream_id_, rtx};
  }

 private:
  char type_storage_[kMaxExtensionText];
  char id_storage_[kMaxExtensionText];
  std::string_view stream_type_;
  std::string_view stream_id_;
  bool screen_;
};

// Appends header, block, `prefix` and `payload` as one packet.
Status add_to_send_list(SendList& list, std::span<const std::uint8_t> rtp_header, const HeaderExtension& block,
                        std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload) {
  // Sized once: the same length sets the plaintext room reserved in the list and the length, in
  // 32-bit words, that attach_header_extension writes.
  const std::size_t block_size = block.size();
  // The mark puts the absolute send time at byte 16 + 5 = 21 of the packet, inside the plaintext,
  // so the send loop can stamp it before sealing.
  auto out = list.add(kExtendedHeaderSize, block_size + prefix.size() + payload.size(),
                      WireMark{block.transport_sequence, kExtendedHeaderSize + kAbsSendTimeAt});
  // A failure leaves the packet already appended to the list; every caller returns the error
  // before sending, and the next send clears the list.
  if (auto attached = attach_header_extension(rtp_header, block_size, out.first<kExtendedHeaderSize>()); !attached) {
    return in_send(attached.error());
  }
  // The plaintext starts right after the 16 clear header bytes: block, then the optional prefix,
  // then the payload.
  std::uint8_t* plaintext = out.data() + kExtendedHeaderSize;
  if (auto written = block.write_to({plaintext, block_size}); !written) return in_send(written.error());
  if (!prefix.empty()) std::memcpy(plaintext + block_size, prefix.data(), prefix.size());
  if (!payload.empty()) std::memcpy(plaintext + block_size + prefix.size(), payload.data(), payload.size());
  return {};
}

// The RTX packet for `sequence` (RFC 4588: the original sequence number in
// front of the original payload), appended to `list`; false when the history
// has no such packet.
Result<bool> add_rtx_to_send_list(VideoStream& stream, std::uint16_t& transport_sequence, std::uint16_t sequence,
                                  const BlockTexts& texts, SendList& list) {
  // Nothing is numbered unless the history holds the packet, so a miss leaves both the RTX and the
  // transport sequence numbers untouched.
  if (!stream.rtx_enabled() || stream.rtx_history.empty()) return false;
  const RtxHistoryEntry* entry = stream.rtx_history.find(sequence);
  if (entry == nullptr) return false;
  // Pre-incremented, so rtx_sequence holds the last number used: from 0 the first retransmission
  // carries 1, and the counter wraps at 65536.
  const std::uint16_t rtx_sequence = ++stream.rtx_sequence;
  const HeaderExtension block = texts.block(++transport_sequence, true);
  // The RTX header reuses the original timestamp and marker but carries the RTX payload type, SSRC
  // and sequence number.
  const RtpHeaderBytes header =
      build_rtp_header(*stream.rtx_payload_type, rtx_sequence, entry->timestamp, stream.rtx_ssrc, entry->marker);
  // Big-endian: original sequence 0x1234 becomes the bytes 0x12, 0x34.
  const std::uint8_t original[2] = {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  if (auto added = add_to_send_list(list, header, block, original, entry->payload); !added) return added.error();
  return true;
}

}  // namespace

// --- RtxHistory ----------------------------------------------------------------

void RtxHistory::record(std::span<const std::uint8_t> payload, std::uint32_t timestamp, std::uint16_t sequence,
                        bool marker) {
  // slot_of_ maps every 16-bit sequence number to a ring slot; it is sized on first use, and its
  // stale entries are caught by find's sequence check.
  if (slot_of_.empty()) slot_of_.resize(std::size_t{1} << 16);
  std::size_t slot;
  // The ring grows to kRtxHistoryCapacity, then overwrites its oldest entry: with capacity C,
  // record C + 1 lands in slot 0 and oldest_ moves to 1.
  if (ring_.size() < kRtxHistoryCapacity) {
    slot = ring_.size();
    ring_.emplace_back();
  } else {
    slot = oldest_;
    oldest_ = (oldest_ + 1) % kRtxHistoryCapacity;
  }
  RtxHistoryEntry& entry = ring_[slot];
  entry.payload.assign(payload.begin(), payload.end());  // into the evicted entry's buffer
  entry.timestamp = timestamp;
  entry.sequence = sequence;
  entry.marker = marker;
  // The evicted entry's number keeps pointing at this slot, and find rejects it because the slot
  // now holds another sequence.
  slot_of_[sequence] = static_cast<std::uint16_t>(slot);
}

const RtxHistoryEntry* RtxHistory::find(std::uint16_t sequence) const {
  if (ring_.empty()) return nullptr;
  // Every unrecorded number maps to slot 0, so the sequence comparison is what tells a hit from a
  // miss.
  const std::size_t slot = slot_of_[sequence];
  if (slot >= ring_.size() || ring_[slot].sequence != sequence) return nullptr;
  return &ring_[slot];
}

void RtxHistory::clear() {
  // Both tables are emptied together, so find sees an empty ring and returns before indexing
  // slot_of_.
  ring_ = {};
  slot_of_ = {};
  oldest_ = 0;
}

// --- registry ----------------------------------------------------------------

VideoSendPipeline::VideoSendPipeline()
    : state_(kPipelineLockPoisoned, VideoSendState{{}, random_value<std::uint16_t>()}) {}

// All argument checks run before the state lock is taken, so a rejected config changes nothing.
Status VideoSendPipeline::configure_stream(const StreamConfig& config) {
  const auto codec = parse_codec(config.codec);
  if (!codec) return Error::value("Unsupported video codec: " + config.codec);
  if (config.payload_type > 127) return Error::value("payload_type must be in range 0..=127");
  if (config.rtx_payload_type && *config.rtx_payload_type > 127) {
    return Error::value("rtx_payload_type must be in range 0..=127");
  }
  const auto payload_type = static_cast<std::uint8_t>(config.payload_type);
  std::optional<std::uint8_t> rtx_payload_type;
  if (config.rtx_payload_type) rtx_payload_type = static_cast<std::uint8_t>(*config.rtx_payload_type);

  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  auto& streams = (*state)->streams;
  auto found = streams.find(config.media_ssrc);
  if (found != streams.end() && found->second.codec == *codec &&
      found->second.configured_payload_type == payload_type) {
    // Same codec and payload type: the receiver keeps an unbroken sequence.
    VideoStream& stream = found->second;
    stream.rtx_payload_type = rtx_payload_type;
    stream.rtx_ssrc = config.rtx_ssrc;
    stream.rid = config.rid;
    // Turning RTX off drops the history and restarts the RTX counter at 0; with RTX still on, the
    // history survives even a new rtx_ssrc.
    if (!stream.rtx_enabled()) {
      stream.rtx_history.clear();
      stream.rtx_sequence = 0;
    }
    return {};
  }
  // A new SSRC, or a change of codec or payload type, starts a fresh stream with a random
  // timestamp and sequence, replacing any old one along with its RTX history.
  VideoStream stream;
  stream.codec = *codec;
  stream.rtp.ssrc = config.media_ssrc;
  stream.rtp.timestamp = random_value<std::uint32_t>();
  stream.rtp.sequence = random_value<std::uint16_t>();
  stream.rtp.payload_type = payload_type;
  stream.configured_payload_type = payload_type;
  stream.rid = config.rid;
  stream.rtx_payload_type = rtx_payload_type;
  stream.rtx_ssrc = config.rtx_ssrc;
  streams.insert_or_assign(config.media_ssrc, std::move(stream));
  return {};
}

// An empty list removes every stream; duplicate SSRCs collapse in the set.
Status VideoSendPipeline::retain_streams(std::span<const std::uint32_t> media_ssrcs) {
  const std::unordered_set<std::uint32_t> kept(media_ssrcs.begin(), media_ssrcs.end());
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  std::erase_if((*state)->streams, [&](const auto& entry) { return !kept.contains(entry.first); });
  return {};
}

Status VideoSendPipeline::clear() {
  // The fresh number is drawn before the lock is taken; the send log, held outside the state lock,
  // is cleared as well.
  const auto fresh = random_value<std::uint16_t>();
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  (*state)->streams.clear();
  (*state)->transport_sequence = fresh;
  log_.clear();
  return {};
}

Result<bool> VideoSendPipeline::has_stream(std::uint32_t media_ssrc) {
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  return (*state)->streams.contains(media_ssrc);
}

Result<std::uint32_t> VideoSendPipeline::current_timestamp(std::uint32_t media_ssrc) {
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  auto found = (*state)->streams.find(media_ssrc);
  if (found == (*state)->streams.end()) return unknown_stream(media_ssrc);
  return found->second.rtp.timestamp;
}

// --- sends -------------------------------------------------------------------

Result<Locked<VideoSendState>> VideoSendPipeline::lock_state_for_send() {
  auto state = state_.lock();
  // Sends report a poisoned state lock as ValueError, where the registry calls above report
  // RuntimeError.
  if (!state) return Error::value(kPipelineLockPoisoned);
  return state;
}

Result<FrameSent> VideoSendPipeline::send_video_frame(SendTarget target, const FrameRequest& request) {
  const Pacing pacing = Pacing::from_arguments(request.burst_size, request.burst_interval);
  // Lock order is send lock, then state lock; each send holds the send lock through send_paced, so
  // sends on one pipeline never overlap.
  auto send = send_.lock();
  if (!send) return Error::value(kSendLockPoisoned);
  SendList& list = (*send)->list;
  // The previous call's packets are dropped; the buffer is kept unless it grew past the size
  // SendList::clear keeps.
  list.clear();

  FrameSent result;
  {
    auto state = lock_state_for_send();
    if (!state) return state.error();
    VideoSendState& shared = **state;
    auto found = shared.streams.find(request.media_ssrc);
    if (found == shared.streams.end()) return unknown_stream(request.media_ssrc);
    VideoStream& stream = found->second;
    // The frame's RTP timestamp is the one the stream held before packetize advances it.
    result.timestamp = stream.rtp.timestamp;

    // Packetized on a copy: a pacing refusal leaves the numbering alone.
    RtpStreamState numbering = stream.rtp;
    auto packets = packetize(stream.codec, numbering, request.frame, request.metadata_frame.value_or(request.frame),
                             request.frame_time_ms);
    if (!packets) {
      stream.rtp = numbering;  // the sequence numbers it took stay taken
      return to_error(packets.error());
    }
    if (auto span = pacing.check_span(packets->size()); !span) return span.error();
    stream.rtp = numbering;

    const BlockTexts texts(request.media_stream_type, stream.rid);
    for (const OutgoingRtpPacket& packet : *packets) {
      // Each packet takes the next transport-wide number, shared by all streams and wrapping at
      // 65536; result.transport_sequence ends as the last one taken.
      const HeaderExtension block = texts.block(++shared.transport_sequence, false);
      if (auto added = add_to_send_list(list, packet.header, block, {}, packet.payload); !added) return added.error();
      // Payloads enter the RTX history as they are built, before sealing, so they stay there even
      // if the send below fails.
      if (stream.rtx_enabled()) {
        stream.rtx_history.record(packet.payload, packet.timestamp, packet.sequence, packet.marker);
      }
      result.last_sequence = packet.sequence;
    }
    result.transport_sequence = shared.transport_sequence;
  }

  // The state lock is released here; only the send lock is held while the paced bursts wait.
  auto totals = send_paced(target.crypto, list, target.socket, pacing, (*send)->segmentation, &log_);
  if (!totals) return totals.error();
  // Counts the datagrams send_paced reports as taken by the system, not the packets built.
  result.packets = totals->datagrams;
  result.bytes = totals->bytes;
  return result;
}

Result<RtxSent> VideoSendPipeline::send_video_rtx_packet(SendTarget target, std::uint32_t media_ssrc,
                                                         std::uint16_t sequence, std::string_view media_stream_type) {
  auto send = send_.lock();
  if (!send) return Error::value(kSendLockPoisoned);
  SendList& list = (*send)->list;
  list.clear();

  RtxSent result;
  {
    auto state = lock_state_for_send();
    if (!state) return state.error();
    VideoSendState& shared = **state;
    auto found = shared.streams.find(media_ssrc);
    if (found == shared.streams.end()) return unknown_stream(media_ssrc);
    VideoStream& stream = found->second;
    const BlockTexts texts(media_stream_type, stream.rid);
    auto built = add_rtx_to_send_list(stream, shared.transport_sequence, sequence, texts, list);
    if (!built) return built.error();
    // When the history has no such packet, the result keeps its defaults apart from the current
    // transport sequence, and no send follows.
    if (*built) result = {true, stream.rtx_ssrc, stream.rtx_sequence, shared.transport_sequence};
    result.transport_sequence = shared.transport_sequence;
  }
  if (list.empty()) return result;
  // One retransmission goes without pacing, and its send totals are not reported.
  auto totals = send_paced(target.crypto, list, target.socket, Pacing{}, (*send)->segmentation, &log_);
  if (!totals) return totals.error();
  return result;
}

Result<NackAnswered> VideoSendPipeline::send_video_rtx_for_nack(SendTarget target, std::span<const std::uint8_t> nack,
                                                                std::string_view media_stream_type,
                                                                std::uint64_t burst_size, double burst_interval) {
  const Pacing pacing = Pacing::from_arguments(burst_size, burst_interval);
  auto send = send_.lock();
  if (!send) return Error::value(kSendLockPoisoned);
  SendList& list = (*send)->list;
  std::vector<std::uint16_t>& requested = (*send)->requested;
  std::bitset<65536>& named = (*send)->named;
  list.clear();
  requested.clear();

  NackAnswered result;
  {
    auto state = lock_state_for_send();
    if (!state) return state.error();
    VideoSendState& shared = **state;
    // An unparsable body or an unknown media SSRC builds nothing, and send_paced returns at once
    // on the empty list; media_ssrc is reported whenever the body parses.
    const auto feedback = NackFeedback::parse(nack);
    auto found = feedback ? shared.streams.find(feedback->media_ssrc) : shared.streams.end();
    if (feedback) result.media_ssrc = feedback->media_ssrc;
    if (found != shared.streams.end()) {
      VideoStream& stream = found->second;
      // What the history holds is known before anything is numbered, so a
      // pacing refusal changes nothing. The body comes from the network: a
      // packet it names again is not sent again, so one NACK can ask for at
      // most the whole history once.
      if (stream.rtx_enabled()) {
        for (const NackEntry& entry : feedback->entries) {
          // Order follows the NACK: PID 100 with BLP 0b101 asks for 100, 101 and 103, skipping
          // numbers already named or absent from the history.
          entry.for_each_lost([&](std::uint16_t sequence) {
            if (named[sequence] || stream.rtx_history.find(sequence) == nullptr) return;
            named.set(sequence);
            requested.push_back(sequence);
          });
        }
        // Resetting just the bits set above returns the persistent bitset to all zeros before any
        // return, which the next call's duplicate test relies on.
        for (std::uint16_t sequence : requested) named.reset(sequence);
      }
      if (auto span = pacing.check_span(requested.size()); !span) return span.error();
      const BlockTexts texts(media_stream_type, stream.rid);
      for (std::uint16_t sequence : requested) {
        // Each requested number was found in the history under this same lock, so each call here
        // appends one packet unless building it fails.
        auto built = add_rtx_to_send_list(stream, shared.transport_sequence, sequence, texts, list);
        if (!built) return built.error();
      }
      if (!requested.empty()) {
        result.rtx_ssrc = stream.rtx_ssrc;
        result.rtx_sequence = stream.rtx_sequence;
      }
    }
    // Counts the retransmissions built, not the datagrams the send reports.
    result.packets = list.size();
    result.transport_sequence = shared.transport_sequence;
  }
  auto totals = send_paced(target.crypto, list, target.socket, pacing, (*send)->segmentation, &log_);
  if (!totals) return totals.error();
  return result;
}

// --- send log ----------------------------------------------------------------

std::vector<SentPacket> VideoSendPipeline::take_send_log() {
  std::vector<SentPacket> taken;
  // The vector is whatever log_.take fills in; the log gathers entries from all three send paths.
  log_.take(taken);
  return taken;
}

// --- for tests -----------------------------------------------------------------

Result<std::uint16_t> VideoSendPipeline::transport_sequence() {
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  return (*state)->transport_sequence;
}

Result<std::size_t> VideoSendPipeline::rtx_history_size(std::uint32_t media_ssrc) {
  auto state = state_.lock();
  if (!state) return Error::runtime(kPipelineLockPoisoned);
  auto found = (*state)->streams.find(media_ssrc);
  if (found == (*state)->streams.end()) return unknown_stream(media_ssrc);
  return found->second.rtx_history.size();
}

namespace {

// Takes the lock, lets an exception unwind past the held guard and swallows it; a lock that cannot
// be taken is left as it is.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto locked = guarded.lock();
    if (!locked) return;
    Locked<T> held = std::move(*locked);
    throw std::runtime_error("holder unwinds");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

void VideoSendPipeline::poison_state_lock_for_testing() { poison(state_); }
void VideoSendPipeline::poison_send_lock_for_testing() { poison(send_); }

}  // namespace quillon::video
