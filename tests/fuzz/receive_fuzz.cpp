// libFuzzer target for the receive pipeline's packet input: two registered
// video streams (codecs and capacity from the first bytes) fed arbitrary
// packets (media, RTX, other SSRCs; any number, marker, payload) at
// advancing times, with polls, resets and round-trip changes between.
// Whatever arrives, a stream holds at most its capacity, every frame handed
// out is non-empty and a key frame only when its codec says so, a poll asks
// for each number at most once, and the next deadline is a finite time. (It
// may lie in the past while the start is held and the hold has shrunk, as in
// the Python receiver.)
//
// Input: codec byte, codec byte, capacity byte, then records of an opcode
// byte and its fields (see the switch).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "receive/keyframe.h"
#include "receive/pipeline.h"

namespace {

using namespace quillon::receive;
using quillon::video::VideoCodec;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size() - std::min(at_, data_.size()));
    auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

constexpr std::uint32_t kSsrcs[] = {10, 11, 20, 21, 99};  // media, RTX of two streams, a stranger
constexpr std::size_t kCapacities[] = {16, 64, 1024};

void check_output(const VideoReceivePipeline& pipeline, const ReceiveOutput& out) {
  for (const FrameOut& frame : out.frames) {
    check(frame.size > 0);
    const VideoStream* stream = pipeline.stream(frame.media_ssrc);
    check(stream != nullptr);
    if (frame.key) check(is_key_frame(stream->codec(), out.data(frame)));
  }
  for (const FeedbackOut& entry : out.feedback) {
    check(entry.nack_count > 0 || entry.pli);
    const auto rtcp = out.rtcp(entry);
    check(rtcp.size() >= 12 && rtcp.size() % 4 == 0 && rtcp[0] == 0x81);
    std::set<std::uint16_t> seen;
    for (std::uint16_t sequence : out.nacks(entry)) check(seen.insert(sequence).second);
  }
  const auto deadline = pipeline.next_deadline();
  check(!deadline || std::isfinite(*deadline));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span<const std::uint8_t>(data, size));
  VideoReceivePipeline pipeline;
  const std::size_t capacity = kCapacities[in.byte() % 3];
  for (int i = 0; i < 2; ++i) {
    StreamConfig config;
    config.media_ssrc = kSsrcs[2 * i];
    config.rtx_ssrc = kSsrcs[2 * i + 1];
    config.codec = static_cast<VideoCodec>(in.byte() % 5);
    config.capacity = capacity;
    config.rtt_ms = 50.0;
    check(pipeline.add_stream(config).ok());
  }
  double now = 0.0;
  std::uint32_t timestamp = 0;
  ReceiveOutput out;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    now += in.byte() / 1000.0;
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        RtpInput packet;
        packet.ssrc = kSsrcs[in.byte() % 5];
        packet.sequence = in.u16();
        timestamp += in.byte() * 100u;
        packet.timestamp = timestamp;
        packet.marker = (op & 0x80) != 0;
        packet.payload_type = 96;
        packet.payload = in.take(in.byte());
        pipeline.push(packet, now);
        break;
      }
      case 5: {
        out.clear();
        pipeline.poll(now, out);
        check_output(pipeline, out);
        break;
      }
      case 6:
        check(pipeline.reset_stream(kSsrcs[(in.byte() & 1) * 2]).ok());
        break;
      default: {
        const std::uint8_t rtt = in.byte();
        check(pipeline.set_rtt_ms(kSsrcs[(op >> 7) * 2], rtt == 0xFF ? std::nullopt
                                                                     : std::optional<double>(rtt * 4.0))
                  .ok());
        break;
      }
    }
    for (std::uint32_t media : {kSsrcs[0], kSsrcs[2]}) {
      const VideoStream* stream = pipeline.stream(media);
      check(stream->buffer().pending() <= capacity);
      check(stream->buffer().missing() <= capacity);
    }
  }
  out.clear();
  pipeline.poll(now + 10.0, out);
  check_output(pipeline, out);
  return 0;
}
