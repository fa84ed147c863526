// Wire pieces and hand-over structures of the receive side.
#include <gtest/gtest.h>

#include "printers.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "loopback_peer.h"
#include "transport/discovery.h"
#include "transport/ping.h"
#include "transport/receive.h"
#include "transport/udp.h"

namespace quillon::transport {
namespace {

using Datagram = std::vector<std::uint8_t>;

// Builds a zero-filled datagram of `size` bytes that starts with `prefix`, so each case spells out
// only the bytes that decide its result. `size` must be at least the prefix length, because the
// copy writes over existing bytes and never grows the vector.
Datagram with_prefix(std::initializer_list<std::uint8_t> prefix, std::size_t size) {
  Datagram d(size, 0);
  std::copy(prefix.begin(), prefix.end(), d.begin());
  return d;
}

// Each case pairs leading bytes and a total size with the class classify() must return. The name
// is streamed into a failed expectation, so one loop reports every failing case by name.
TEST(Classify, SortsByTheFirstMatchingRule) {
  struct Case {
    const char* name;
    Datagram datagram;
    DatagramClass expected;
  };
  // In the discovery rows, 74 bytes with 0x46 and 84 bytes with 0x50 are accepted, while 0x46 on
  // 75 bytes, 0x45 on 73 bytes, or a type byte of 3 are refused. The rows that count as rtp sit
  // just outside the second-byte span 0xC2 to 0xDF that gives Rtcp here.
  const Case cases[] = {
      {"rtp", with_prefix({0x80, 0x60}, 12), DatagramClass::Rtp},
      {"rtp with marker", with_prefix({0x80, 0xE0}, 12), DatagramClass::Rtp},
      {"rtcp sender report", with_prefix({0x80, 0xC8}, 28), DatagramClass::Rtcp},
      {"lowest rtcp type", with_prefix({0x81, 0xC2}, 8), DatagramClass::Rtcp},
      {"highest rtcp type", with_prefix({0x80, 0xDF}, 8), DatagramClass::Rtcp},
      {"192 counts as rtp", with_prefix({0x80, 0xC0}, 8), DatagramClass::Rtp},
      {"193 counts as rtp", with_prefix({0x80, 0xC1}, 8), DatagramClass::Rtp},
      {"224 counts as rtp", with_prefix({0x80, 0xE0}, 8), DatagramClass::Rtp},
      {"seven bytes", with_prefix({0x80, 0x60}, 7), DatagramClass::Invalid},
      {"empty", {}, DatagramClass::Invalid},
      {"version 0", with_prefix({0x00, 0x60}, 12), DatagramClass::Invalid},
      {"version 3", with_prefix({0xC0, 0x60}, 12), DatagramClass::Invalid},
      {"ping reply", with_prefix({0x37, 0x13, 0x0D, 0xF0}, 8), DatagramClass::Control},
      {"discovery response", with_prefix({0x00, 0x02, 0x00, 0x46}, 74), DatagramClass::Control},
      {"discovery request", with_prefix({0x00, 0x01, 0x00, 0x46}, 74), DatagramClass::Control},
      {"longer discovery", with_prefix({0x00, 0x02, 0x00, 0x50}, 84), DatagramClass::Control},
      {"length field off", with_prefix({0x00, 0x02, 0x00, 0x46}, 75), DatagramClass::Invalid},
      {"discovery type 3", with_prefix({0x00, 0x03, 0x00, 0x46}, 74), DatagramClass::Invalid},
      {"short discovery", with_prefix({0x00, 0x02, 0x00, 0x45}, 73), DatagramClass::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.datagram), c.expected) << c.name;
}

// Checks the exact 74-byte request encoding, and that a filled response comes back unchanged from
// write() then parse().
TEST(DiscoveryPacket, RequestBytesAndRoundTrip) {
  DiscoveryPacket request;
  request.ssrc = 1;
  const auto bytes = request.write();
  // The ssrc 1 lands in the last of four big-endian bytes. Everything after it is zero because
  // address and port keep their defaults, and the leading 0x00 0x01 shows a default packet is
  // written as a request.
  Datagram expected = {0x00, 0x01, 0x00, 0x46, 0x00, 0x00, 0x00, 0x01};
  expected.resize(74, 0);
  EXPECT_EQ(Datagram(bytes.begin(), bytes.end()), expected);

  DiscoveryPacket response;
  response.type = DiscoveryPacket::kResponse;
  response.ssrc = 0xDEADBEEF;
  const std::string ip = "203.0.113.7";
  // Only the first eleven bytes of the fixed array are set. The rest stay zero, which is what lets
  // address_text() return exactly this text.
  std::copy(ip.begin(), ip.end(), response.address.begin());
  response.port = 50000;
  const auto written = response.write();
  // Port 50000 is 0xC350, so these two bytes show the port is written big-endian at offsets 72 and
  // 73.
  EXPECT_EQ(written[72], 0xC3);
  EXPECT_EQ(written[73], 0x50);
  auto parsed = DiscoveryPacket::parse(written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, response);
  const auto text = parsed->address_text();
  EXPECT_EQ(std::string(text.begin(), text.end()), ip);
}

// An all-zero address gives empty text, and a 64-byte address with no zero byte gives all 64
// bytes, so the text needs no terminator.
TEST(DiscoveryPacket, AddressTextStopsAtFirstZeroOrTakesAll) {
  DiscoveryPacket packet;
  EXPECT_EQ(packet.address_text().size(), 0u);
  packet.address.fill('9');
  EXPECT_EQ(packet.address_text().size(), 64u);
}

// parse() accepts only exactly 74 bytes; one byte short or one byte extra both give an empty
// result.
TEST(DiscoveryPacket, ParseNeedsExactlySeventyFourBytes) {
  const auto bytes = DiscoveryPacket{}.write();
  EXPECT_TRUE(DiscoveryPacket::parse(bytes));
  EXPECT_FALSE(DiscoveryPacket::parse(std::span(bytes).first(73)));
  Datagram longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_FALSE(DiscoveryPacket::parse(longer));
}

// Valid cases cover one- to four-byte sequences. Invalid ones cover bytes that cannot start a
// sequence, truncation, an overlong form, an encoded surrogate, a value above U+10FFFF and a lone
// continuation byte.
TEST(Utf8, AcceptsTextAndRefusesMalformedSequences) {
  struct Case {
    Datagram bytes;
    bool valid;
  };
  const Case cases[] = {
      {{'1', '.', '2'}, true},
      {{0xC3, 0xA9}, true},                    // é
      {{0xE2, 0x82, 0xAC}, true},              // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},        // U+1F600
      {{0xFF, 0xFE}, false},
      {{0xC3}, false},                         // cut short
      {{0xE2, 0x82}, false},
      {{0xC0, 0xAF}, false},                   // overlong '/'
      {{0xED, 0xA0, 0x80}, false},             // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},       // past U+10FFFF
      {{0x80}, false},                         // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
}

// The packet is eight bytes: a fixed four-byte prefix, then the sequence least significant byte
// first, so 0x01020304 appears as 04 03 02 01.
TEST(Ping, PacketAndReplyRecognition) {
  const auto packet = ping_packet(0x01020304);
  EXPECT_EQ(Datagram(packet.begin(), packet.end()), (Datagram{0x37, 0x13, 0xFE, 0xCA, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_TRUE(is_ping_reply(with_prefix({0x37, 0x13, 0x0D, 0xF0}, 8)));
  // A reply is recognized by its four-byte prefix and at least eight bytes. Longer replies still
  // count; a seven-byte one and one carrying the request prefix do not.
  EXPECT_TRUE(is_ping_reply(with_prefix({0x37, 0x13, 0x0D, 0xF0}, 20)));
  EXPECT_FALSE(is_ping_reply(with_prefix({0x37, 0x13, 0x0D, 0xF0}, 7)));
  EXPECT_FALSE(is_ping_reply(with_prefix({0x37, 0x13, 0xFE, 0xCA}, 8)));
}

TEST(PingState, MatchesOnlyTheOutstandingSequence) {
  PingState state;
  auto reply = with_prefix({0x37, 0x13, 0x0D, 0xF0, 1}, 8);
  // Nothing outstanding: consumed, no round trip.
  EXPECT_TRUE(*state.take_reply(reply));
  EXPECT_FALSE(state.readings()->rtt_ms);
  // take_reply() refuses a datagram that is not reply-shaped, so only ping replies are taken.
  EXPECT_FALSE(*state.take_reply(with_prefix({0x80, 0x60}, 12)));
}

// Zero, negative and NaN inputs all come out as the 1ms floor, while 1.5 seconds becomes exactly
// 1500ms.
TEST(Duration, FromSecondsRaisesSmallValuesAndRefusesHugeOnes) {
  using namespace std::chrono_literals;
  EXPECT_EQ(*duration_from_seconds(1.5), 1500ms);
  EXPECT_EQ(*duration_from_seconds(0.0), 1ms);
  EXPECT_EQ(*duration_from_seconds(-3.0), 1ms);
  EXPECT_EQ(*duration_from_seconds(std::nan("")), 1ms);
  EXPECT_GT(*duration_from_seconds(1e15), platform::Nanos(0));
  const Error huge = Error::fault("cannot convert float seconds to Duration: value is either too big or NaN");
  // 18446744073709551616.0 is 2^64. It and infinity are refused with one fault error rather than
  // raised or clamped like the small inputs.
  EXPECT_EQ(duration_from_seconds(18446744073709551616.0).error(), huge);
  EXPECT_EQ(duration_from_seconds(std::numeric_limits<double>::infinity()).error(), huge);
}

// Builds a batch of one-byte datagrams, each owned by its own shared vector and listed as RTP by
// its index. Tests can then tell batches apart by datagrams[i][0].
PacketBatch batch_of(std::initializer_list<std::uint8_t> first_bytes) {
  PacketBatch batch;
  for (auto b : first_bytes) {
    auto datagram = std::make_shared<const Datagram>(Datagram{b});
    // The span views the vector the shared_ptr owns, so the batch keeps those bytes alive. Arrival
    // time is left at zero.
    batch.datagrams.push(*datagram, datagram, platform::Nanos{});
    batch.rtp.push_back(static_cast<std::uint32_t>(batch.datagrams.size() - 1));
  }
  return batch;
}

// Batches pushed before the sender is dropped still arrive in push order. pop() returns empty only
// once the queue is both disconnected and drained.
TEST(DispatchQueue, DeliversInOrderUntilTheSenderIsGone) {
  auto [sender, receiver] = DispatchQueue::open();
  auto first = batch_of({1, 2});
  auto second = batch_of({3});
  ASSERT_TRUE(sender->push(first));
  ASSERT_TRUE(sender->push(second));
  // Dropping the only sender handle disconnects the queue; the two queued batches must survive
  // that.
  sender.reset();
  auto a = receiver->pop();
  auto b = receiver->pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->datagrams[1][0], 2);
  EXPECT_EQ(b->datagrams[0][0], 3);
  EXPECT_FALSE(receiver->pop());  // disconnected and drained
}

// The queue stays connected while any copy of the sender lives, so dropping the original does not
// end delivery.
TEST(DispatchQueue, CopiesOfTheSenderKeepItConnected) {
  auto [sender, receiver] = DispatchQueue::open();
  auto copy = sender;
  sender.reset();
  auto batch = batch_of({7});
  ASSERT_TRUE(copy->push(batch));
  EXPECT_TRUE(receiver->pop());
}

// Without a receiver, push() reports failure and leaves the batch as it was, so the caller still
// holds its datagrams.
TEST(DispatchQueue, PushFailsOnceTheReceiverIsGoneAndKeepsTheBatch) {
  auto [sender, receiver] = DispatchQueue::open();
  receiver.reset();
  auto batch = batch_of({9});
  EXPECT_FALSE(sender->push(batch));
  EXPECT_EQ(batch.datagrams.size(), 1u);
}

// recycle() returns a consumed batch to the sending side. take_spare() hands it back cleared but
// with its storage kept, as the unchanged rtp capacity shows.
TEST(DispatchQueue, RecycledBatchesComeBackEmptyWithTheirCapacity) {
  auto [sender, receiver] = DispatchQueue::open();
  auto batch = batch_of({1, 2, 3});
  ASSERT_TRUE(sender->push(batch));
  auto popped = receiver->pop();
  const auto capacity = popped->rtp.capacity();
  receiver->recycle(std::move(*popped));
  auto spare = sender->take_spare();
  EXPECT_EQ(spare.datagrams.size(), 0u);
  EXPECT_EQ(spare.rtp.size(), 0u);
  EXPECT_EQ(spare.rtp.capacity(), capacity);
}

// An announcement wakes the dispatcher before the batch exists: whatever it
// was doing when the batch or the stop came (waiting awake for it, or asleep
// again after giving up), it must neither miss the batch nor outlive stop().
TEST(DispatchQueue, AnAnnouncedWaitEndsWithTheBatchOrTheStop) {
  using namespace std::chrono_literals;
  // Runs once with no pause and once with 5ms between announce() and push(), so the consumer meets
  // the batch at different points of its wait.
  for (const auto pause : {0ms, 5ms}) {
    SCOPED_TRACE(pause.count());
    auto [sender, receiver] = DispatchQueue::open();
    std::atomic<int> count{0};
    // The consumer pops until pop() returns empty, recording each batch's first byte. It bumps
    // count so the main thread can follow arrivals without touching the vector.
    auto popped = std::async(std::launch::async, [&receiver, &count] {
      std::vector<int> got;
      while (auto batch = receiver->pop()) {
        got.push_back(batch->datagrams[0][0]);
        count.fetch_add(1);
      }
      return got;
    });
    // A missed wake-up would leave the batch queued for good.
    auto arrived = [&count](int n) {
      // Polls count every 1ms for up to 10s, so a lost batch fails the assertion instead of
      // hanging the test.
      for (auto deadline = std::chrono::steady_clock::now() + 10s; count.load() < n;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    for (const std::uint8_t first : {4, 5}) {
      auto batch = batch_of({first});
      sender->announce();
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(sender->push(batch));
      // Batch 4 is the first pushed and batch 5 the second, so first - 3 is the count expected
      // after each push.
      ASSERT_TRUE(arrived(first - 3));
    }
    sender->announce();  // nothing follows this one
    std::this_thread::sleep_for(pause);
    // stop() must end the consumer's wait even though the last announcement brought no batch. The
    // 10s wait_for below turns a hang into a failure.
    receiver->stop();
    ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(popped.get(), (std::vector<int>{4, 5}));
  }
}

// create(64, 2) gives 64-byte blocks and keeps at most 2 idle blocks.
TEST(BlockPool, HandsOutTheLatestReturnedBlockAndKeepsAtMostItsLimit) {
  auto pool = BlockPool::create(64, 2);
  auto a = pool->take();
  auto b = pool->take();
  auto c = pool->take();
  // Returns go a, c, then b: a and c fill both idle slots, so the next take() must return c, the
  // most recently returned block.
  const std::uint8_t* latest = c.get();
  a.reset();
  c.reset();
  b.reset();  // over the limit: freed
  EXPECT_EQ(pool->idle(), 2u);
  EXPECT_EQ(pool->take().get(), latest);
}

// A taken block stays writable after the last pool handle is dropped, and is released later
// through its own reset().
TEST(BlockPool, ABlockOutlivesThePoolHandle) {
  auto pool = BlockPool::create(64, 2);
  auto block = pool->take();
  pool.reset();
  block.get()[63] = 1;  // still ours: the sanitizer build would see a freed block
  block.reset();
}

// Writes a numbered pattern into `buffer` at `at` and returns it.
Datagram numbered_at(Datagram& buffer, std::size_t at, std::size_t size, std::size_t i) {
  // Byte k of datagram i is (i * 31 + k) cut to eight bits; for example, datagram 2 starts at 62.
  // Neighbouring datagrams therefore differ, and a shifted or swapped read shows up.
  for (std::size_t k = 0; k < size; ++k) buffer[at + k] = static_cast<std::uint8_t>(i * 31 + k);
  return Datagram(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                  buffer.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// compact_if_sparse() gets the buffer size. 600 used bytes in a 65536-byte buffer are copied out,
// while 600 bytes in 2400 (a quarter) or in 600 stay views of the buffer.
TEST(DatagramList, SparseListsCopyTheirDatagramsOutAndLetTheBuffersGo) {
  struct Case {
    const char* name;
    std::size_t buffer;
    std::size_t datagram;
    bool copied;
  };
  const Case cases[] = {
      {"three small datagrams in a large buffer", 65536, 200, true},
      {"a quarter of the buffer filled", 2400, 200, false},
      {"a full buffer", 600, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<Datagram>(c.buffer);
    std::vector<Datagram> expected;
    DatagramList list;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto d = numbered_at(*buffer, i * c.datagram, c.datagram, i);
      expected.push_back(d);
      // Three entries share one buffer, yet the uncopied cases expect use_count 2, so the list
      // counts as a single extra owner.
      list.push(std::span(*buffer).subspan(i * c.datagram, c.datagram), buffer, platform::Nanos(i));
    }
    list.push({}, nullptr, platform::Nanos(3));  // a shut-down read
    expected.emplace_back();
    // After a copy, the list must hold no reference to the buffer (use_count back to 1), and the
    // empty entry from the shut-down read must stay empty.
    list.compact_if_sparse(c.buffer);
    EXPECT_EQ(buffer.use_count(), c.copied ? 1 : 2);
    std::fill(buffer->begin(), buffer->end(), 0xEE);  // the buffer's next use
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Datagram seen(list[i].begin(), list[i].end());
      if (c.copied) {
        EXPECT_EQ(seen, expected[i]);
      } else if (!seen.empty()) {
        EXPECT_EQ(seen[0], 0xEE);  // still a view of the buffer
      }
    }
  }
}

// The pattern of datagram `i`, sized `size`.
Datagram numbered(std::size_t i, std::size_t size) {
  Datagram d(size);
  // Same pattern as numbered_at but in a fresh vector, so sent and expected bytes need no shared
  // buffer.
  for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k);
  return d;
}

// The bool is passed to Inbox as its last argument: true allows merged runs (offload), false reads
// one datagram per buffer.
class InboxTest : public testing::TestWithParam<bool> {};

TEST_P(InboxTest, DatagramsStayIntactWhileListsHoldThemAcrossLaterReceives) {
  // Lists kept across many receives must still read what arrived, whether
  // the kernel merged runs (offload) or not, with runs of unequal sizes.
  LoopbackPeer receiver;
  LoopbackPeer sender;
  auto address = platform::resolve("127.0.0.1", receiver.port());
  ASSERT_TRUE(platform::connect_socket(sender.socket(), (*address)[0]));
  Inbox inbox(receiver.socket(), kMaxDatagram, kBatchSize, GetParam());

  std::vector<Datagram> sent;
  std::vector<DatagramList> lists(1);
  std::size_t received = 0;
  // Twelve rounds of 42 datagrams send 504 in all. The equal-size run grows by 50 bytes a round,
  // from 900 in round 0 to 1450 in round 11.
  for (std::size_t round = 0; round < 12; ++round) {
    // Runs of 40 equal sizes, then a short one, then a tiny one: 42 per round.
    std::vector<Datagram> burst;
    for (std::size_t k = 0; k < 40; ++k) burst.push_back(numbered(sent.size() + k, 900 + round * 50));
    burst.push_back(numbered(sent.size() + 40, 300));
    burst.push_back(numbered(sent.size() + 41, 8));
    std::vector<std::span<const std::uint8_t>> views(burst.begin(), burst.end());
    std::vector<std::size_t> sent_bytes(views.size());
    // send_batch_on() may take fewer datagrams than offered, so each pass resumes at the first
    // unsent one until the burst is out.
    for (std::size_t done = 0; done < views.size();) {
      auto took = platform::send_batch_on(sender.socket(), std::span(views).subspan(done),
                                          std::span(sent_bytes).subspan(done), true);
      ASSERT_TRUE(took);
      done += *took;
    }
    sent.insert(sent.end(), burst.begin(), burst.end());

    const auto until = platform::monotonic_now() + std::chrono::seconds(5);
    while (received < sent.size() && platform::monotonic_now() < until) {
      // A list never grows past kBatchSize; a fresh one starts instead, and every full list is
      // kept, so its views must survive all later receives.
      if (lists.back().size() == kBatchSize) lists.emplace_back();
      if (auto got = inbox.next(lists.back())) {
        ++received;
      } else {
        // would_block only means nothing is ready yet, so the loop retries until the 5s deadline;
        // any other error fails the test.
        ASSERT_TRUE(got.error().would_block()) << got.error().message();
      }
    }
    // Each round is read in full before the next burst is sent, so later receives happen while
    // earlier lists are still held.
    ASSERT_EQ(received, sent.size());
  }
  std::vector<Datagram> read;
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) read.emplace_back(list[i].begin(), list[i].end());
  }
  // Reading the lists in order must give back every sent datagram, byte for byte, in send order.
  EXPECT_EQ(read, sent);
}

// Where the kernel stamps arrivals (Linux), a datagram that waited in the
// socket keeps the time it came, not the time it was read; elsewhere the
// clock is read right after the receive. Either way arrivals follow the
// receive order and never lie after the receive.
TEST_P(InboxTest, ArrivalTimesAreWhenDatagramsCameNotWhenTheyWereRead) {
#if defined(__linux__)
  constexpr bool kKernelStamps = true;
#else
  constexpr bool kKernelStamps = false;
#endif
  using namespace std::chrono_literals;
  LoopbackPeer receiver;
  LoopbackPeer sender;
  auto address = platform::resolve("127.0.0.1", receiver.port());
  ASSERT_TRUE(platform::connect_socket(sender.socket(), (*address)[0]));
  Inbox inbox(receiver.socket(), kMaxDatagram, kBatchSize, GetParam());

  // Datagram 0 goes out after start and 30ms pass before second_sent. Datagrams 1 to 3 follow, and
  // 5ms pass before any read, so all four wait in the socket.
  const auto start = platform::monotonic_now();
  sender.send(numbered(0, 200));
  platform::sleep_for(30ms);
  const auto second_sent = platform::monotonic_now();
  for (std::size_t i = 1; i < 4; ++i) sender.send(numbered(i, 200));
  platform::sleep_for(5ms);

  DatagramList list;
  const auto until = platform::monotonic_now() + 5s;
  while (list.size() < 4 && platform::monotonic_now() < until) {
    auto got = inbox.next(list);
    if (!got) {
      ASSERT_TRUE(got.error().would_block()) << got.error().message();
    }
  }
  const auto read = platform::monotonic_now();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    // Arrivals must not decrease in receive order, the first must not precede start, and none may
    // come after the read finished.
    EXPECT_GE(list.arrival(i), i == 0 ? start : list.arrival(i - 1));
    EXPECT_LE(list.arrival(i), read);
  }
  if (kKernelStamps) {
    EXPECT_LT(list.arrival(0), second_sent);
    EXPECT_GE(list.arrival(1), second_sent);
    // 29ms allows 1ms of slack under the 30ms sleep between datagram 0 and datagram 1.
    EXPECT_GE(list.arrival(1) - list.arrival(0), 29ms);
  } else {
    // Without kernel stamps the clock is read at receive time, which is after all four sends.
    EXPECT_GE(list.arrival(0), second_sent);
  }
}

// Runs every InboxTest with offload on and off, naming the runs Offload and OneDatagramPerBuffer.
INSTANTIATE_TEST_SUITE_P(Offload, InboxTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "OneDatagramPerBuffer"; });

}  // namespace
}  // namespace quillon::transport
