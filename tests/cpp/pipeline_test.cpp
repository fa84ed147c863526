// The send pipeline from the registry to the wire: real H.264 packetizing,
// sealing with the shared crypto state, loopback sockets, and opening the
// packets again as a receiver would.
#include "video/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "printers.h"
#include "transport/crypto.h"
#include "video/header_extension.h"
#include "video/nack.h"
#include "wine.h"

namespace quillon::video {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::uint32_t kRtxSsrc = 0x55667788;
// 32 bytes, the key length AES-256-GCM takes; the same key serves both sealing and opening.
const ByteVector kKey(32, 0x42);

// An Annex B frame of units, each its header byte then `size - 1` filler bytes.
ByteVector h264_frame(std::initializer_list<std::pair<std::uint8_t, std::size_t>> units) {
  ByteVector frame;
  // A running filler counter shared by all units, so units of equal size still differ in content;
  // as a uint8_t it wraps from 255 back to 0.
  std::uint8_t fill = 1;
  for (auto [header, size] : units) {
    // A four-byte Annex B start code goes before each unit. The `size` given covers the header
    // byte, so a unit of size 20 takes 24 bytes of the frame.
    for (std::uint8_t byte : {0, 0, 0, 1}) frame.push_back(byte);
    frame.push_back(header);
    // OR-ing in 0x10 makes every filler byte nonzero, even after `fill` wraps to 0, so no 00 00 01
    // run can appear inside a unit.
    for (std::size_t i = 1; i < size; ++i) frame.push_back(fill++ | 0x10);  // never a start code
  }
  return frame;
}

// A connected sender and its receiver on 127.0.0.1.
class Wire {
 public:
  Wire() {
    EXPECT_TRUE(platform::init_socket_layer());  // Winsock's start-up, once per process
    // Both sockets live until the destructor closes them.
    sender_ = *platform::open_udp_socket();
    receiver_ = *platform::open_udp_socket();
    for (auto socket : {sender_, receiver_}) {
      EXPECT_TRUE(platform::bind_any_ipv4(socket));
      // Non-blocking, so `receive_on` returns at once when nothing is queued and `drain` can poll
      // with short sleeps. The result of the receive-buffer call is discarded. It asks for 8 MiB
      // (8 << 20) so that long bursts can queue.
      EXPECT_TRUE(platform::set_nonblocking(socket));
      (void)platform::set_receive_buffer(socket, 8 << 20);
    }
    // The receiver was bound to any port, so its actual port is read back and paired with the
    // loopback address.
    auto address = platform::resolve("127.0.0.1", *platform::local_port(receiver_));
    // Connecting the sender lets the pipeline send on it without giving an address; every datagram
    // goes to `receiver_`.
    EXPECT_TRUE(platform::connect_socket(sender_, (*address)[0]));
  }
  ~Wire() {
    platform::close_socket(sender_);
    platform::close_socket(receiver_);
  }
  // Not copyable, because the destructor closes both handles and a copy would close them a second
  // time.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  platform::SocketHandle sender() const { return sender_; }
  platform::SocketHandle receiver() const { return receiver_; }

  // Every datagram that arrives within `quiet` of the previous one.
  std::vector<ByteVector> drain(platform::Nanos quiet = 100ms) {
    std::vector<ByteVector> got;
    std::uint8_t buffer[4096];
    // The deadline is pushed forward at each arrival, so the call returns only after `quiet`
    // passes with nothing arriving. A steady stream keeps it reading for as long as datagrams
    // come.
    auto until = platform::monotonic_now() + quiet;
    while (platform::monotonic_now() < until) {
      if (auto size = platform::receive_on(receiver_, buffer)) {
        got.emplace_back(buffer, buffer + *size);
        until = platform::monotonic_now() + quiet;
      } else {
        // Nothing was queued: wait 100 µs before polling again instead of spinning.
        std::this_thread::sleep_for(100us);
      }
    }
    return got;
  }

 private:
  platform::SocketHandle sender_{};
  platform::SocketHandle receiver_{};
};

// One received packet after opening: its RTP header, the parsed extension block, the raw block
// bytes (kept so tests can check their length) and the media payload.
struct Opened {
  transport::RtpHeader header;
  HeaderExtension block;
  ByteVector block_bytes;
  ByteVector payload;
};

// Opens sealed packets as the receiving side does; every one must open.
std::vector<Opened> open_all(transport::TransportCryptoState& crypto, const std::vector<ByteVector>& datagrams) {
  transport::RtpBatch batch;
  // Each datagram is added under its index in `datagrams`.
  for (std::size_t i = 0; i < datagrams.size(); ++i) EXPECT_TRUE(batch.add(i, datagrams[i]));
  std::vector<transport::OpenedRtp> opened;
  // The whole batch is opened in one call on the same crypto state that sealed it.
  EXPECT_TRUE(crypto.open_rtp_batch(batch, opened));
  EXPECT_EQ(opened.size(), datagrams.size());
  std::vector<Opened> out;
  for (const auto& packet : opened) {
    // `block` starts default-constructed and is filled only if the raw bytes parse.
    Opened o{packet.header, {}, ByteVector(packet.extension_body.begin(), packet.extension_body.end()),
             ByteVector(packet.payload.begin(), packet.payload.end())};
    auto block = HeaderExtension::parse(o.block_bytes);
    EXPECT_TRUE(block);
    if (block) o.block = *block;
    out.push_back(std::move(o));
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One crypto state serves two roles. `target()` hands it to the pipeline to seal, and
    // `open_all` uses it to open what arrives.
    crypto_ = *transport::TransportCryptoState::create(transport::kAes256GcmMode, kKey);
    // The default stream is kSsrc with payload type 96, and RTX on payload type 97 under kRtxSsrc.
    // It has no rid and uses H264.
    configure(kSsrc, 96, 97, kRtxSsrc);
  }

  void configure(std::uint32_t ssrc, std::uint16_t payload_type, std::optional<std::uint16_t> rtx_payload_type,
                 std::uint32_t rtx_ssrc, std::string rid = "", std::string codec = "H264") {
    // A fatal assertion here only returns from this helper. The calling test keeps running, and
    // the failure is still recorded.
    ASSERT_TRUE(pipeline_.configure_stream({codec, ssrc, payload_type, rtx_payload_type, rtx_ssrc, rid}));
  }

  Result<FrameSent> send(const ByteVector& frame, std::string_view type = "video", std::uint64_t burst_size = 0,
                         double burst_interval = 0.0, std::uint32_t ssrc = kSsrc) {
    // The 33.3 is the frame duration in milliseconds: each frame advances the stream's timestamp
    // by 33.3 × 90 = 2997 ticks. The burst interval is in seconds (0.005 is 5 ms).
    return pipeline_.send_video_frame(target(), {ssrc, frame, std::nullopt, 33.3, type, burst_size, burst_interval});
  }

  // Every send seals with the fixture's crypto state and writes to the wire's connected sender.
  SendTarget target() { return {*crypto_, wire_.sender()}; }

  // A frame of `count` full packets, sent and opened as they arrived.
  std::vector<Opened> send_full_packets(std::size_t count, FrameSent& sent) {
    // One IDR unit: the header byte plus count × 1198 filler bytes. That splits into `count` FU-A
    // fragments of 1198 bytes, and with the two FU bytes each payload is 1200. For count 8 the
    // unit is 9585 bytes.
    auto result = send(h264_frame({{0x65, count * 1198 + 1}}));
    EXPECT_TRUE(result);
    // `sent` is left untouched if the send failed.
    if (result) sent = *result;
    auto originals = open_all(*crypto_, wire_.drain());
    EXPECT_EQ(originals.size(), count);
    return originals;
  }

  std::shared_ptr<transport::TransportCryptoState> crypto_;
  VideoSendPipeline pipeline_;
  Wire wire_;
};

// --- registry ------------------------------------------------------------------

TEST_F(PipelineTest, CodecNamesAreMatchedInUpperCase) {
  // All six spellings, of five codecs in mixed case, must be accepted. The same SSRC 1 is simply
  // reconfigured each time.
  for (const char* name : {"h264", "H264", "vp9", "Av1", "h265", "vP8"}) configure(1, 96, std::nullopt, 0, "", name);
  EXPECT_EQ(pipeline_.configure_stream({"avc", 2, 96, {}, 0, ""}).error(),
            Error::value("Unsupported video codec: avc"));
  // The refused configuration created no stream.
  EXPECT_FALSE(*pipeline_.has_stream(2));
}

TEST_F(PipelineTest, PayloadTypesAboveSevenBitsAreRefusedAndChangeNothing) {
  // Snapshot of kSsrc's numbering, to show that the refused calls below leave it alone.
  const auto before = *pipeline_.current_timestamp(kSsrc);
  // 127 is the highest value accepted for both payload types. This goes to a separate SSRC 3.
  EXPECT_TRUE(pipeline_.configure_stream({"H264", 3, 127, 127, 9, ""}));
  EXPECT_EQ(pipeline_.configure_stream({"H264", kSsrc, 128, {}, 0, ""}).error(),
            Error::value("payload_type must be in range 0..=127"));
  EXPECT_EQ(pipeline_.configure_stream({"H264", kSsrc, 50, 128, 0, ""}).error(),
            Error::value("rtx_payload_type must be in range 0..=127"));
  // Both refusals named kSsrc, yet its timestamp is unchanged, so a refused configuration does not
  // touch an existing stream.
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), before);
}

TEST_F(PipelineTest, ReconfiguringKeepsNumberingUnlessCodecOrPayloadTypeChange) {
  const auto first = *pipeline_.current_timestamp(kSsrc);
  // Only the rid changes here, and the stream keeps its running timestamp.
  configure(kSsrc, 96, 97, kRtxSsrc, "r1");
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), first);
  // New random numbering: two fresh draws both equal to `first` would be a
  // one in 2^64 coincidence.
  configure(kSsrc, 100, 97, kRtxSsrc);
  const auto second = *pipeline_.current_timestamp(kSsrc);
  configure(kSsrc, 100, 97, kRtxSsrc, "", "VP8");
  // This fails only if both the payload-type change and the codec change left the timestamp at
  // `first`. A single unlucky draw cannot fail the test.
  EXPECT_FALSE(second == first && *pipeline_.current_timestamp(kSsrc) == first);
}

TEST_F(PipelineTest, RetainAndClearRemoveStreams) {
  configure(2, 96, std::nullopt, 0);
  configure(3, 96, std::nullopt, 0);
  // 999 was never configured; naming it in the keep list is not an error.
  const std::uint32_t keep[] = {3, 999};
  ASSERT_TRUE(pipeline_.retain_streams(keep));
  EXPECT_FALSE(*pipeline_.has_stream(kSsrc));
  EXPECT_FALSE(*pipeline_.has_stream(2));
  EXPECT_TRUE(*pipeline_.has_stream(3));
  const auto sequence = *pipeline_.transport_sequence();
  // An empty keep list removes every stream.
  ASSERT_TRUE(pipeline_.retain_streams({}));
  EXPECT_FALSE(*pipeline_.has_stream(3));
  EXPECT_EQ(*pipeline_.transport_sequence(), sequence);  // only clear draws anew
  // A removed stream is reported as unknown, not as empty.
  EXPECT_EQ(pipeline_.current_timestamp(3).error(), Error::value("Unknown video stream SSRC: 3"));
  // clear draws a new transport sequence each time: eight equal draws would
  // be a one in 2^112 coincidence.
  bool changed = false;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pipeline_.clear());
    changed = changed || *pipeline_.transport_sequence() != sequence;
  }
  EXPECT_TRUE(changed);
}

TEST_F(PipelineTest, PoisonedLocksAreRuntimeErrorsInTheRegistryAndValueErrorsInSends) {
  const ByteVector frame = h264_frame({{0x65, 100}});
  // A separate pipeline, so that poisoning its state lock leaves the fixture's pipeline usable.
  VideoSendPipeline other;
  other.poison_state_lock_for_testing();
  EXPECT_EQ(other.has_stream(1).error(), Error::runtime("Video send pipeline lock poisoned"));
  EXPECT_EQ(other.configure_stream({"H264", 1, 96, {}, 0, ""}).error(),
            Error::runtime("Video send pipeline lock poisoned"));
  // The same poisoned state lock gives a runtime error from the registry calls above but a value
  // error from a send.
  EXPECT_EQ(other.send_video_frame(target(), {1, frame, {}, 0, "video", 0, 0}).error(),
            Error::value("Video send pipeline lock poisoned"));
  // Poisons only the send lock of the fixture's pipeline. Frame sends and single RTX sends both
  // report it.
  pipeline_.poison_send_lock_for_testing();
  EXPECT_EQ(send(frame).error(), Error::value("Video send lock poisoned"));
  EXPECT_EQ(pipeline_.send_video_rtx_packet(target(), kSsrc, 1, "video").error(),
            Error::value("Video send lock poisoned"));
  EXPECT_TRUE(*pipeline_.has_stream(kSsrc));  // the registry does not take the send lock
}

// --- frames --------------------------------------------------------------------

TEST_F(PipelineTest, FrameGoesOutAsExtendedSealedPacketsInOrder) {
  const auto timestamp = *pipeline_.current_timestamp(kSsrc);
  const auto transport_before = *pipeline_.transport_sequence();
  // A 20-byte SPS fits in one packet. The 3000-byte IDR leaves 2999 bytes after its header, split
  // 1198 + 1198 + 603, for 4 packets in all.
  const ByteVector frame = h264_frame({{0x67, 20}, {0x65, 3000}});
  auto sent = send(frame);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto packets = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(sent->packets, 4u);

  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Opened& p = packets[i];
    EXPECT_TRUE(p.header.extension);
    EXPECT_EQ(p.header.extension_profile, kOneByteProfile);
    // Every packet carries a 44-byte extension body under the one-byte profile.
    EXPECT_EQ(p.block_bytes.size(), 44u);
    EXPECT_EQ(p.header.payload_type, 96);
    EXPECT_EQ(p.header.ssrc, kSsrc);
    EXPECT_EQ(p.header.timestamp, timestamp);
    // The marker is set only on the last packet of the frame.
    EXPECT_EQ(p.header.marker, i == 3);
    // RTP sequence numbers run on from the first packet, and the cast keeps the wrap at 65535.
    EXPECT_EQ(p.header.sequence, static_cast<std::uint16_t>(packets[0].header.sequence + i));
    // `transport_sequence()` reports the last number used, so the frame's first packet takes the
    // next one.
    EXPECT_EQ(p.block.transport_sequence, static_cast<std::uint16_t>(transport_before + 1 + i));
    EXPECT_EQ(p.block.stream_type, "video");
    // With an empty rid, the block's stream id reads "100".
    EXPECT_EQ(p.block.stream_id, "100");
    EXPECT_FALSE(p.block.screen);
    EXPECT_FALSE(p.block.rtx);
    // Each packet counts 16 header bytes (the 12-byte RTP header and the 4-byte extension header),
    // the 44-byte block, its payload, and 20 bytes more. The sum must equal the frame's reported
    // byte count.
    bytes += 16 + 44 + p.payload.size() + 20;
  }
  // The SPS whole, then the IDR in FU-A fragments of at most 1200 bytes.
  EXPECT_EQ(packets[0].payload, ByteVector(frame.begin() + 4, frame.begin() + 24));
  EXPECT_EQ(packets[1].payload.size(), 1200u);
  EXPECT_EQ(packets[1].payload[1], 0x85);  // FU header: start, type 5
  // The fields are the packet count, the byte total, the last transport sequence, the frame's
  // timestamp and the last RTP sequence.
  EXPECT_EQ(*sent, (FrameSent{4, bytes, static_cast<std::uint16_t>(transport_before + 4), timestamp,
                              packets[3].header.sequence}));
  // 33.3 ms at 90 kHz.
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), timestamp + 2997);
}

TEST_F(PipelineTest, StreamTypeAndRidTextsFollowTheAsciiRules) {
  // A 20-character rid, of which only the first 16 characters reach the block's stream id.
  configure(kSsrc, 96, 97, kRtxSsrc, "abcdefghijklmnopqrst");
  ASSERT_TRUE(send(h264_frame({{0x65, 10}}), "screen"));
  // A type text that is not ASCII is sent as "video" and does not set the screen flag.
  ASSERT_TRUE(send(h264_frame({{0x65, 10}}), "\xC3\xA9"));
  const auto packets = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0].block.screen);
  EXPECT_EQ(packets[0].block.stream_type, "screen");
  EXPECT_EQ(packets[0].block.stream_id, "abcdefghijklmnop");
  EXPECT_FALSE(packets[1].block.screen);
  EXPECT_EQ(packets[1].block.stream_type, "video");
}

TEST_F(PipelineTest, TransportSequenceRunsAcrossStreams) {
  // A second stream, on payload type 98 with no RTX.
  configure(2, 98, std::nullopt, 0, "", "H264");
  // Two 10-byte units give two single-unit packets, so `a` ends two numbers past the start.
  auto a = send(h264_frame({{0x65, 10}, {0x41, 10}}));
  auto b = send(h264_frame({{0x65, 10}}), "video", 0, 0, 2);
  ASSERT_TRUE(a && b);
  // One transport counter is shared by all SSRCs, so stream 2's single packet takes the next
  // number after stream kSsrc's last.
  EXPECT_EQ(b->transport_sequence, static_cast<std::uint16_t>(a->transport_sequence + 1));
  const auto packets = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].header.ssrc, 2u);
  EXPECT_EQ(packets[2].block.transport_sequence, b->transport_sequence);
}

TEST_F(PipelineTest, FailuresBeforeSendingChangeNothingAfterPacketizingKeepTheNumbering) {
  EXPECT_EQ(send(h264_frame({{0x65, 10}}), "video", 0, 0, 404).error(),
            Error::value("Unknown video stream SSRC: 404"));
  const auto timestamp = *pipeline_.current_timestamp(kSsrc);
  // An empty frame is refused before packetizing, so the timestamp does not move.
  EXPECT_EQ(send({}).error(), Error::value("Media frame is empty"));
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), timestamp);

  // An invalid socket: numbering, transport sequence and history moved on.
  const auto transport_before = *pipeline_.transport_sequence();
  // ~0 >> 1 is not an open socket, so the send fails at the system call after the frame was
  // packetized and numbered. The 10 ms duration moves the timestamp by 900 ticks.
  auto failed = pipeline_.send_video_frame({*crypto_, ~std::uint64_t{0} >> 1}, {kSsrc, h264_frame({{0x65, 10}}),
                                                                               {}, 10, "video", 0, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Os);
  EXPECT_EQ(*pipeline_.transport_sequence(), static_cast<std::uint16_t>(transport_before + 1));
  // The one packet was recorded for RTX before the send failed.
  EXPECT_EQ(*pipeline_.rtx_history_size(kSsrc), 1u);
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), timestamp + 900);
  auto next = send(h264_frame({{0x65, 10}}));
  ASSERT_TRUE(next);
  // The next frame continues after the failed frame's number; nothing is reused.
  EXPECT_EQ(next->transport_sequence, static_cast<std::uint16_t>(transport_before + 2));
}

TEST_F(PipelineTest, SealingFailureIsTheCryptoStatesError) {
  // With the crypto lock poisoned, sealing fails and the pipeline passes that error on unchanged.
  crypto_->poison_lock_for_testing();
  EXPECT_EQ(send(h264_frame({{0x65, 10}})).error(), Error::runtime("Transport crypto lock poisoned"));
  // The packet is already in the RTX history, so recording happens before sealing.
  EXPECT_EQ(*pipeline_.rtx_history_size(kSsrc), 1u);
}

// Bursts of 4 at 5 ms: packets 0-3 at once, 4-7 after 5 ms, 8-9 after 10 ms.
TEST_F(PipelineTest, PacedBurstsLeaveNoEarlierThanTheirDeadlines) {
  const ByteVector frame = h264_frame({{0x65, 10 * 1198 + 1}});  // ten FU-A packets
  std::vector<platform::Nanos> arrivals;
  platform::Nanos start{};
  // The receiver starts before the send, so datagrams are read while the paced send is still
  // running.
  std::thread receiver([&] {
    std::uint8_t buffer[2048];
    // Caps the wait at 2 s, in case fewer than ten packets arrive.
    const auto give_up = platform::monotonic_now() + 2s;
    while (arrivals.size() < 10 && platform::monotonic_now() < give_up) {
      // Busy polling: arrival times to the microsecond.
      if (platform::receive_on(wire_.receiver(), buffer)) arrivals.push_back(platform::monotonic_now());
    }
  });
  // Taken just before the send call, so each arrival is measured from no later than the frame's
  // first packet.
  start = platform::monotonic_now();
  auto sent = send(frame, "video", 4, 0.005);
  // Joining also makes the thread's writes to `arrivals` visible here.
  receiver.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(arrivals.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    // Packet i belongs to burst i / 4. For example, i = 5 gives 5 ms and i = 9 gives 10 ms.
    const auto due = platform::Nanos((i / 4) * 5'000'000);
    // Only a lower bound is checked, since the scheduler can always delay a packet.
    EXPECT_GE(arrivals[i] - start, due) << i;
  }
}

ByteVector nack_body(std::uint32_t ssrc, std::vector<NackEntry> entries) {
  NackFeedback feedback{ssrc, std::move(entries)};
  // The buffer is sized by the feedback itself before being written into.
  ByteVector body(feedback.size());
  feedback.write_to(body);
  return body;
}

// Monotonic nanoseconds truncated to microseconds, in the same units as the log's send times.
std::int64_t now_us() { return platform::monotonic_now().count() / 1000; }

// Frame, single RTX and NACK answers alike: each packet logged once, in wire
// order, with its transport sequence number and its sealed size, at a time
// inside the call that sent it.
TEST_F(PipelineTest, SendLogHoldsEveryPacketAsItLeft) {
  // The log starts empty.
  EXPECT_TRUE(pipeline_.take_send_log().empty());
  const std::int64_t before = now_us();
  auto frame = send(h264_frame({{0x67, 20}, {0x65, 3000}}));
  const std::int64_t after_frame = now_us();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(pipeline_.send_video_rtx_packet(target(), kSsrc, *frame->last_sequence, "video"));
  const std::uint16_t last = *frame->last_sequence;
  // PID last − 2 with bitmask bit 0 asks for last − 2 and last − 1: two packets.
  const auto nack = nack_body(kSsrc, {{static_cast<std::uint16_t>(last - 2), 0x0001}});
  // Burst size 1 at 0.001 s puts each of the two RTX packets in its own burst.
  ASSERT_EQ(pipeline_.send_video_rtx_for_nack(target(), nack, "video", 1, 0.001)->packets, 2u);
  const std::int64_t after = now_us();
  const auto datagrams = wire_.drain();
  const auto opened = open_all(*crypto_, datagrams);
  // Four frame packets, one single RTX and two NACK answers.
  ASSERT_EQ(opened.size(), 7u);

  const auto log = pipeline_.take_send_log();
  ASSERT_EQ(log.size(), 7u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].transport_sequence, opened[i].block.transport_sequence);
    EXPECT_EQ(log[i].size, datagrams[i].size());
    // Send times never go backwards, and the first is no earlier than `before`.
    EXPECT_GE(log[i].send_time_us, i == 0 ? before : log[i - 1].send_time_us);
    // The four frame packets are logged within the frame call. The RTX packets are logged before
    // `after`.
    EXPECT_LE(log[i].send_time_us, i < 4 ? after_frame : after);
  }
  // Paced at 1 ms: the NACK's second packet left a burst later.
  EXPECT_GE(log[6].send_time_us - log[5].send_time_us, 900);
  // Taking the log empties it.
  EXPECT_TRUE(pipeline_.take_send_log().empty());

  // What the system never took is not logged; clear() forgets the rest.
  ASSERT_FALSE(pipeline_.send_video_frame({*crypto_, ~std::uint64_t{0} >> 1},
                                          {kSsrc, h264_frame({{0x65, 10}}), {}, 10, "video", 0, 0}));
  // The invalid-socket send was packetized but never accepted by the system, so nothing was
  // logged.
  EXPECT_TRUE(pipeline_.take_send_log().empty());
  ASSERT_TRUE(send(h264_frame({{0x65, 10}})));
  // clear() drops the entry for the frame just sent, and it is not counted as dropped.
  ASSERT_TRUE(pipeline_.clear());
  EXPECT_TRUE(pipeline_.take_send_log().empty());
  EXPECT_EQ(pipeline_.send_log_dropped(), 0u);
  // Reads the datagram of the frame sent above.
  wire_.drain(20ms);
}

// A delay-based estimator at the far end reads the absolute send times: in
// a paced frame they must step with the bursts, as the wire saw them, not
// all carry the moment the frame was cut into packets.
TEST_F(PipelineTest, AbsoluteSendTimesFollowThePacing) {
  constexpr std::size_t kPackets = 8;
  constexpr std::int64_t kIntervalUs = 2000;
  // Burst size 1 at 2 ms: every packet is its own burst, 2 ms after the one before.
  auto sent = send(h264_frame({{0x65, kPackets * 1198 + 1}}), "video", 1, kIntervalUs / 1e6);
  ASSERT_TRUE(sent);
  const auto opened = open_all(*crypto_, wire_.drain());
  const auto log = pipeline_.take_send_log();
  ASSERT_EQ(opened.size(), kPackets);
  ASSERT_EQ(log.size(), kPackets);
  // 6.18 fixed point seconds modulo 64 (2^24 units), in microseconds.
  auto since_first = [&](std::size_t k) {
    // Masking to 24 bits keeps the difference right across the 64-second wrap.
    const std::uint32_t units = (opened[k].block.abs_send_time - opened[0].block.abs_send_time) & 0xFFFFFF;
    // The field has 18 fractional bits, so one second is 262144 units. For example, 524 units is
    // 524 × 10^6 / 262144 ≈ 1998 µs.
    return static_cast<std::int64_t>(units * 1e6 / 262144.0);
  };
  // Stamped before sealing, logged after the send call returned: only a
  // thread switched out in between separates the two.
  const std::int64_t slack = running_under_wine() ? 10'000 : 1'500;
  for (std::size_t k = 1; k < kPackets; ++k) {
    SCOPED_TRACE(k);
    // One unit is about 3.8 µs. Quantizing each stamp and truncating in the conversion can lose a
    // few microseconds, and 8 µs absorbs that.
    EXPECT_GE(since_first(k), static_cast<std::int64_t>(k) * kIntervalUs - 8);  // never before its deadline
    EXPECT_NEAR(since_first(k), log[k].send_time_us - log[0].send_time_us, slack);
  }
}

TEST_F(PipelineTest, BurstIntervalsTooLongToWaitForAreRefusedBeforeAnyNumbering) {
  // 2999 bytes after the header: three 1198-byte FU-A fragments or fewer, so three packets.
  const ByteVector frame = h264_frame({{0x65, 3000}});  // three packets
  const auto timestamp = *pipeline_.current_timestamp(kSsrc);
  const auto transport = *pipeline_.transport_sequence();
  // With burst size 1, the three packets need two waits of this length. Each interval is refused
  // as too long.
  for (double interval : {std::numeric_limits<double>::infinity(), 1e300, 3e9}) {
    EXPECT_EQ(send(frame, "video", 1, interval).error(), Error::value(kBurstIntervalTooLarge)) << interval;
  }
  EXPECT_EQ(*pipeline_.current_timestamp(kSsrc), timestamp);
  EXPECT_EQ(*pipeline_.transport_sequence(), transport);
  // Not even the RTX history took an entry.
  EXPECT_EQ(*pipeline_.rtx_history_size(kSsrc), 0u);
  EXPECT_TRUE(wire_.drain(20ms).empty());
  // Any interval with the frame in one burst waits for nothing, so nothing is refused.
  std::uint16_t expected = transport;
  // Both values are doubles so the pairs share one type in the braced list. Burst sizes of 3 and 8
  // cover all three packets.
  for (auto [burst_size, interval] : {std::pair{3.0, 3e9}, {3.0, 1e10}, {8.0, 1e12}, {3.0, 1e300},
                                      {3.0, std::numeric_limits<double>::infinity()}}) {
    auto sent = send(frame, "video", static_cast<std::uint64_t>(burst_size), interval);
    ASSERT_TRUE(sent) << interval;
    // Each accepted frame uses three transport numbers.
    expected = static_cast<std::uint16_t>(expected + 3);
    EXPECT_EQ(sent->transport_sequence, expected);
  }
  // Five accepted frames of three packets each.
  EXPECT_EQ(wire_.drain(20ms).size(), 15u);
}

// --- retransmission ------------------------------------------------------------

TEST_F(PipelineTest, RtxPacketCarriesTheOriginalSequenceTimestampAndMarker) {
  ASSERT_TRUE(send(h264_frame({{0x65, 3000}})));
  const auto originals = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(originals.size(), 3u);
  const Opened& last = originals[2];

  // The same original can be resent repeatedly, and each resend takes fresh RTX and transport
  // numbers.
  auto first = pipeline_.send_video_rtx_packet(target(), kSsrc, last.header.sequence, "video");
  auto second = pipeline_.send_video_rtx_packet(target(), kSsrc, last.header.sequence, "video");
  ASSERT_TRUE(first && second);
  // The fields are: sent, the RTX SSRC, the RTX sequence (starting at 1 on a fresh stream), and
  // the transport sequence continuing after the frame's last.
  EXPECT_EQ(*first, (RtxSent{true, kRtxSsrc, 1, static_cast<std::uint16_t>(last.block.transport_sequence + 1)}));
  EXPECT_EQ(*second, (RtxSent{true, kRtxSsrc, 2, static_cast<std::uint16_t>(last.block.transport_sequence + 2)}));
  const auto rtx = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(rtx.size(), 2u);
  const Opened& p = rtx[0];
  EXPECT_EQ(p.header.ssrc, kRtxSsrc);
  EXPECT_EQ(p.header.payload_type, 97);
  EXPECT_EQ(p.header.sequence, 1);
  // The RTX packet keeps the original's timestamp and marker, under its own SSRC, payload type and
  // sequence.
  EXPECT_EQ(p.header.timestamp, last.header.timestamp);
  EXPECT_TRUE(p.header.marker);
  EXPECT_TRUE(p.block.rtx);
  // The RTX payload is the original sequence number, big-endian in two bytes, followed by the
  // original payload.
  ByteVector expected = {static_cast<std::uint8_t>(last.header.sequence >> 8),
                         static_cast<std::uint8_t>(last.header.sequence)};
  expected.insert(expected.end(), last.payload.begin(), last.payload.end());
  EXPECT_EQ(p.payload, expected);
}

TEST_F(PipelineTest, RtxPacketForAnUnknownSequenceOrWithRtxOffSendsNothing) {
  auto sent = send(h264_frame({{0x65, 10}}));
  ASSERT_TRUE(sent);
  // 100 numbers past the only packet sent, so it was never in the history.
  const std::uint16_t missing = static_cast<std::uint16_t>(*sent->last_sequence + 100);
  EXPECT_EQ(*pipeline_.send_video_rtx_packet(target(), kSsrc, missing, "video"),
            (RtxSent{false, 0, 0, sent->transport_sequence}));
  configure(kSsrc, 96, 97, 0);  // RTX off: history emptied
  EXPECT_EQ(*pipeline_.rtx_history_size(kSsrc), 0u);
  EXPECT_FALSE(pipeline_.send_video_rtx_packet(target(), kSsrc, *sent->last_sequence, "video")->sent);
  // An unknown SSRC is an error, not a silent miss.
  EXPECT_EQ(pipeline_.send_video_rtx_packet(target(), 404, 1, "video").error(),
            Error::value("Unknown video stream SSRC: 404"));
  // Back on: the RTX numbering starts again at 1.
  configure(kSsrc, 96, 97, kRtxSsrc);
  auto again = send(h264_frame({{0x65, 10}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(pipeline_.send_video_rtx_packet(target(), kSsrc, *again->last_sequence, "video")->rtx_sequence, 1);
  // Reads the one RTX datagram sent above.
  wire_.drain(20ms);
}

TEST_F(PipelineTest, NackResendsPidAndBitmaskPacketsSkippingUnknownOnes) {
  // Eight packets; the NACK asks for the 1st, 2nd and 4th and one never sent.
  FrameSent sent;
  const auto originals = send_full_packets(8, sent);
  ASSERT_EQ(originals.size(), 8u);
  const std::uint16_t first = originals[0].header.sequence;
  // Bitmask 0x0005 sets bits 0 and 2, for first + 1 and first + 3. Together with the PID, that is
  // packets 0, 1 and 3. first + 1000 was never sent and is skipped.
  const auto body = nack_body(kSsrc, {{first, 0x0005}, {static_cast<std::uint16_t>(first + 1000), 0}});
  auto answered = pipeline_.send_video_rtx_for_nack(target(), body, "video", 0, 0);
  ASSERT_TRUE(answered);
  // The fields are: packets resent, the media SSRC, the RTX SSRC, the last RTX sequence, and the
  // last transport sequence.
  EXPECT_EQ(*answered, (NackAnswered{3, kSsrc, kRtxSsrc, 3, static_cast<std::uint16_t>(sent.transport_sequence + 3)}));
  const auto rtx = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(rtx.size(), 3u);
  const std::size_t expected[] = {0, 1, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const Opened& original = originals[expected[i]];
    // The RTX sequences run 1, 2, 3 in the order the packets were named.
    EXPECT_EQ(rtx[i].header.sequence, i + 1);
    EXPECT_EQ((rtx[i].payload[0] << 8 | rtx[i].payload[1]), original.header.sequence);
    EXPECT_EQ(ByteVector(rtx[i].payload.begin() + 2, rtx[i].payload.end()), original.payload);
  }
}

// NACKs come from the network: however often a body names a packet, one
// call resends it once, in the order of its first mention.
TEST_F(PipelineTest, NackNamingPacketsManyTimesResendsEachOnce) {
  FrameSent sent;
  const auto originals = send_full_packets(17, sent);
  ASSERT_EQ(originals.size(), 17u);
  const std::uint16_t first = originals[0].header.sequence;
  // first + 2 is named first, so it leads the answer.
  std::vector<NackEntry> entries = {{static_cast<std::uint16_t>(first + 2), 0}};
  // Each copy names first through first + 16, that is, all 17 packets again.
  entries.insert(entries.end(), 16000, NackEntry{first, 0xFFFF});
  auto answered = pipeline_.send_video_rtx_for_nack(target(), nack_body(kSsrc, entries), "video", 0, 0);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (NackAnswered{17, kSsrc, kRtxSsrc, 17, static_cast<std::uint16_t>(sent.transport_sequence + 17)}));
  const auto rtx = open_all(*crypto_, wire_.drain());
  ASSERT_EQ(rtx.size(), 17u);
  // first + 2 comes first, then the others in the order of the first full-mask entry: 0, 1, 3 …
  // 16.
  std::vector<std::size_t> order = {2, 0, 1};
  for (std::size_t i = 3; i < 17; ++i) order.push_back(i);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ((rtx[i].payload[0] << 8 | rtx[i].payload[1]), originals[order[i]].header.sequence) << i;
  }
  // The next call may ask for the same packets again.
  EXPECT_EQ(pipeline_.send_video_rtx_for_nack(target(), nack_body(kSsrc, {{first, 0}, {first, 0}}), "video", 0, 0)
                ->packets,
            1u);
  EXPECT_EQ(wire_.drain(20ms).size(), 1u);
}

TEST_F(PipelineTest, ShortOrUnknownNacksAreNotErrors) {
  const auto transport = *pipeline_.transport_sequence();
  // Seven bytes, too short to be read as a NACK.
  const ByteVector seven = {0x11, 0x22, 0x33, 0x44, 0, 1, 0};
  EXPECT_EQ(*pipeline_.send_video_rtx_for_nack(target(), seven, "video", 0, 0),
            (NackAnswered{0, 0, 0, 0, transport}));
  EXPECT_EQ(*pipeline_.send_video_rtx_for_nack(target(), nack_body(404, {{1, 0}}), "video", 0, 0),
            (NackAnswered{0, 404, 0, 0, transport}));
  EXPECT_EQ(*pipeline_.send_video_rtx_for_nack(target(), nack_body(kSsrc, {{1, 0xFFFF}}), "video", 0, 0),
            (NackAnswered{0, kSsrc, 0, 0, transport}));
}

TEST_F(PipelineTest, NackWithTooLongASpanIsRefusedBeforeNumbering) {
  auto sent = send(h264_frame({{0x65, 3000}}));
  ASSERT_TRUE(sent);
  wire_.drain(20ms);
  // PID last − 2 with bitmask 0x3 names the frame's three packets.
  const auto body = nack_body(kSsrc, {{static_cast<std::uint16_t>(*sent->last_sequence - 2), 0x3}});
  // Three single-packet bursts 3e9 s apart would have to wait too long, so the call is refused.
  EXPECT_EQ(pipeline_.send_video_rtx_for_nack(target(), body, "video", 1, 3e9).error(),
            Error::value(kBurstIntervalTooLarge));
  // The refused call used no transport numbers.
  EXPECT_EQ(*pipeline_.transport_sequence(), sent->transport_sequence);
  auto answered = pipeline_.send_video_rtx_for_nack(target(), body, "video", 0, 0);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->rtx_sequence, 3);  // the refused call took no RTX numbers
  wire_.drain(20ms);
}

// --- history -------------------------------------------------------------------

TEST(RtxHistoryTest, KeepsTheLast16384PacketsAcrossTheSequenceWrap) {
  RtxHistory history;
  const ByteVector payload = {1, 2, 3};
  // Starting at 60000, the 16394 records cross the wrap from 65535 to 0.
  const std::uint16_t start = 60000;
  const std::size_t total = kRtxHistoryCapacity + 10;
  for (std::size_t i = 0; i < total; ++i) {
    // The RTP timestamp records the index, so entries can be identified below; the marker
    // alternates.
    history.record(payload, static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(start + i), i % 2 == 0);
    ASSERT_LE(history.size(), kRtxHistoryCapacity);
  }
  EXPECT_EQ(history.size(), kRtxHistoryCapacity);
  // The ten oldest were pushed out once capacity was reached.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(history.find(static_cast<std::uint16_t>(start + i)), nullptr);
  const RtxHistoryEntry* oldest_kept = history.find(static_cast<std::uint16_t>(start + 10));
  ASSERT_NE(oldest_kept, nullptr);
  // Timestamp 10 shows that the entry found is the eleventh recorded.
  EXPECT_EQ(oldest_kept->timestamp, 10u);
  const RtxHistoryEntry* newest = history.find(static_cast<std::uint16_t>(start + total - 1));
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->payload, payload);
  EXPECT_EQ(history.find(static_cast<std::uint16_t>(start + total)), nullptr);  // never sent
  history.clear();
  EXPECT_EQ(history.size(), 0u);
  // After clear(), even the newest entry is gone.
  EXPECT_EQ(history.find(static_cast<std::uint16_t>(start + total - 1)), nullptr);
}

TEST_F(PipelineTest, HistoryOfAStreamStopsAt16384Packets) {
  // The unit leaves 20 × 1198 bytes after its header: 20 FU-A packets.
  const ByteVector frame = h264_frame({{0x65, 20 * 1198 + 1}});  // 20 packets
  std::optional<std::uint16_t> first;
  std::optional<std::uint16_t> last;
  // Keeps sending until the size call succeeds and reports a full history, and the first frame's
  // sequence is known.
  while (!pipeline_.rtx_history_size(kSsrc) || *pipeline_.rtx_history_size(kSsrc) < kRtxHistoryCapacity ||
         !first) {
    auto sent = send(frame);
    ASSERT_TRUE(sent);
    // The first frame's first packet: its last sequence minus 19.
    if (!first) first = static_cast<std::uint16_t>(*sent->last_sequence - 19);
    last = sent->last_sequence;
    wire_.drain(0ms);
  }
  // One more frame of 20 packets while full: the size stays at capacity, and the oldest entries
  // make room.
  ASSERT_TRUE(send(frame));
  EXPECT_EQ(*pipeline_.rtx_history_size(kSsrc), kRtxHistoryCapacity);
  // The first frame's first packet has been evicted.
  EXPECT_FALSE(pipeline_.send_video_rtx_packet(target(), kSsrc, *first, "video")->sent);
  EXPECT_TRUE(pipeline_.send_video_rtx_packet(target(), kSsrc, *last, "video")->sent);
}

// --- concurrency ---------------------------------------------------------------

// Run under ThreadSanitizer by scripts/test.sh.
class PipelineThreads : public PipelineTest {};

// Sends from two threads never interleave: each frame's packets arrive as
// one run with consecutive transport sequence numbers.
TEST_F(PipelineThreads, ConcurrentSendsDoNotInterleave) {
  // A second stream, with no RTX.
  configure(2, 98, std::nullopt, 0);
  const ByteVector frame = h264_frame({{0x65, 7 * 1198 + 1}});  // 7 packets
  auto worker = [&](std::uint32_t ssrc) {
    // A failed assertion returns only from this lambda; the thread ends early.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(frame, "video", 2, 0.0002, ssrc));
  };
  // Read while they send: the socket's buffer may hold less than 280 packets.
  std::vector<ByteVector> datagrams;
  // Collects until 500 ms pass with no arrival, which is past the end of both senders.
  std::thread collector([&] { datagrams = wire_.drain(500ms); });
  std::thread a(worker, kSsrc);
  std::thread b(worker, 2u);
  // The registry stays usable during paced sends.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(*pipeline_.has_stream(kSsrc));
    std::this_thread::sleep_for(100us);
  }
  a.join();
  b.join();
  collector.join();
  const auto packets = open_all(*crypto_, datagrams);
  ASSERT_EQ(packets.size(), 280u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // i / 7 * 7 is the first packet of the seven-packet run holding i. For example, i = 10 gives
    // 7, so every run has a single SSRC.
    EXPECT_EQ(packets[i].header.ssrc, packets[i / 7 * 7].header.ssrc) << i;
    if (i > 0) {
      // Transport numbers climb by one through all 280 packets, so no frame's numbering was split
      // by the other thread.
      EXPECT_EQ(packets[i].block.transport_sequence,
                static_cast<std::uint16_t>(packets[i - 1].block.transport_sequence + 1));
    }
  }
}

}  // namespace
}  // namespace quillon::video
