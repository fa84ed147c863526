// The transport's background threads against a real peer socket on
// 127.0.0.1. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include "loopback_peer.h"
#include "printers.h"
#include "wine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/wait.h"
#include "transport/discovery.h"
#include "transport/udp.h"

namespace quillon::transport {
namespace {

using namespace std::chrono_literals;
// Builds a datagram of `size` bytes filled with `fill`, then overwrites its first bytes with
// `prefix`; the prefix must be no longer than size.
Datagram with_prefix(std::initializer_list<std::uint8_t> prefix, std::size_t size, std::uint8_t fill = 0) {
  Datagram d(size, fill);
  std::copy(prefix.begin(), prefix.end(), d.begin());
  return d;
}

// Records every delivery and the listeners it was given; each listener call
// "returns" unless its callback is in `failing`. Optionally runs a hook on
// the dispatcher thread.
class Recorder final : public DeliveryTarget {
 public:
  // One deliver call as seen: the kind, copies of the datagrams, the listener calls snapshotted
  // for it, each datagram's arrival time and when the delivery ran.
  struct Delivery {
    std::uint8_t kind;
    std::vector<Datagram> datagrams;
    std::vector<ListenerSnapshot::Call> calls;
    std::vector<platform::Nanos> arrivals;
    platform::Nanos delivered_at;
  };

  // Takes the transport's listener snapshot for this kind and copies the datagrams out. It then
  // reports one outcome per listener call: one for a batch listener and one per datagram
  // otherwise, marked failed for the `failing` callback. The delivered count is raised only after
  // the delivery is stored, and the hook runs last, on the dispatcher thread.
  Status deliver(UdpTransportState& state, std::uint8_t kind, const DatagramRefs& datagrams,
                 ListenerSnapshot& snapshot, Outcome& outcome) override {
    // A failed snapshot is handed back to the dispatcher unchanged, and nothing is recorded.
    if (auto taken = state.snapshot_listeners(kind, snapshot); !taken) return taken;
    Delivery delivery{kind, {}, snapshot.calls, {}, platform::monotonic_now()};
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      delivery.datagrams.emplace_back(datagrams[i].begin(), datagrams[i].end());
      delivery.arrivals.push_back(datagrams.arrival(i));
    }
    for (const auto& call : snapshot.calls) {
      // A batch listener is called once per delivery; every other listener is called once per
      // datagram.
      for (std::size_t i = 0; i < (call.batch ? 1 : datagrams.size()); ++i) {
        if (call.callback == failing) {
          outcome.failed();
        } else {
          outcome.returned();
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back(std::move(delivery));
    }
    // Counting only after the delivery is stored under the lock means that once delivered() shows
    // a count, deliveries() already holds the matching entry.
    delivered_.fetch_add(datagrams.size());
    if (on_delivery) on_delivery(state);
    return {};
  }

  // Returns a copy taken under the lock, so it can be read while the dispatcher keeps appending.
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::size_t delivered() const { return delivered_.load(); }

  // Runs on the dispatcher thread after each delivery; tests use it to close transports from
  // inside a delivery.
  std::function<void(UdpTransportState&)> on_delivery;
  // Compared against each call's callback pointer; tests set it to a Tag's address, which is the
  // pointer ref() registers.
  void* failing = nullptr;

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::atomic<std::size_t> delivered_{0};
};

// A callback as the core sees one: an opaque object and how to let it go;
// here a tag whose releases are counted.
struct Tag {
  // How many times the core has let the reference go.
  std::atomic<int> released{0};
  ForeignRef ref() {
    // Wraps this Tag's address with a release function that increments `released`, so the Tag must
    // outlive every copy of the reference.
    return ForeignRef(this, [](void* self) { ++static_cast<Tag*>(self)->released; });
  }
};

// Polls `done` every millisecond until it holds or `limit` passes. The final check lets a
// condition met right at the deadline still count.
template <class Predicate>
bool eventually(Predicate done, platform::Nanos limit = 5s) {
  const auto until = platform::monotonic_now() + limit;
  while (platform::monotonic_now() < until) {
    if (done()) return true;
    platform::sleep_for(1ms);
  }
  return done();
}

struct Fixture {
  // Shared with the transport, which keeps the recorder as its delivery target.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<UdpTransportState> transport;
  LoopbackPeer peer;
  explicit Fixture(std::optional<std::uint64_t> buffer_size = std::nullopt)
      : transport(*UdpTransportState::open(buffer_size, std::nullopt, recorder)) {
    peer.pair_with(*transport);
  }
  // Every test ends with a close, which must succeed even when the test has already closed.
  ~Fixture() { EXPECT_TRUE(transport->close()); }
  std::uint64_t count(Counter c) const { return transport->counters().get(c); }
};

TEST(ReaderThread, SortsOneTurnIntoRtpThenRtcpDeliveries) {
  Fixture f;
  // A second byte of 0xC8 is sorted as RTCP and 0x60 as RTP; the datagram starting 0x00 is counted
  // as invalid.
  const Datagram rtcp = with_prefix({0x80, 0xC8}, 28, 1);
  const Datagram rtp1 = with_prefix({0x80, 0x60}, 12, 2);
  const Datagram junk = with_prefix({0x00}, 20, 3);
  const Datagram rtp2 = with_prefix({0x80, 0x60}, 40, 4);
  for (const auto* d : {&rtcp, &rtp1, &junk, &rtp2}) f.peer.send(*d);
  platform::sleep_for(20ms);  // all four wait in the socket: one turn takes them
  // The threads start only now, so all four datagrams are already waiting and one reader turn
  // takes them together.
  ASSERT_TRUE(f.transport->ensure_threads());
  // The reader counts a batch as queued only after handing it over, so the
  // dispatcher may finish it first.
  ASSERT_TRUE(eventually([&] {
    return f.count(Counter::dispatch_batches_dispatched) == 1 && f.count(Counter::dispatch_batches_queued) == 1;
  }));

  const auto deliveries = f.recorder->deliveries();
  // The turn yields two deliveries, RTP first and then RTCP, each keeping arrival order within its
  // kind. The junk datagram is counted but not delivered.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].kind, UDP_KIND_RTP);
  EXPECT_EQ(deliveries[0].datagrams, (std::vector<Datagram>{rtp1, rtp2}));
  EXPECT_EQ(deliveries[1].kind, UDP_KIND_RTCP);
  EXPECT_EQ(deliveries[1].datagrams, (std::vector<Datagram>{rtcp}));
  EXPECT_EQ(f.count(Counter::packets_received), 4u);
  EXPECT_EQ(f.count(Counter::rtp_packets_received), 2u);
  EXPECT_EQ(f.count(Counter::rtcp_packets_received), 1u);
  EXPECT_EQ(f.count(Counter::invalid_packets_received), 1u);
  // Only the three deliverable datagrams are queued for dispatch.
  EXPECT_EQ(f.count(Counter::dispatch_packets_queued), 3u);
  EXPECT_EQ(f.count(Counter::dispatch_packets_dispatched), 3u);
}

TEST(ReaderThread, CountersAgreeAfterAFloodWithReceiveErrors) {
  Fixture f(212992);  // Debian's default limit: the flood must not depend on a larger one
  ASSERT_TRUE(f.transport->ensure_threads());
  // Every datagram is counted once as sorted or as a receive error.
  auto seen = [&] {
    return f.count(Counter::rtp_packets_received) + f.count(Counter::rtcp_packets_received) +
           f.count(Counter::control_packets_received) + f.count(Counter::invalid_packets_received);
  };
  std::size_t expected = 0;
  for (int i = 0; i < 3000; ++i) {
    // Five kinds in turn, 600 of each across 3000 sends: RTP, RTCP, a control datagram, a 0 to 7
    // byte datagram that counts as invalid, and an RTP datagram too large to receive.
    switch (i % 5) {
      case 0: f.peer.send(with_prefix({0x80, 0x60}, 1200)); break;
      case 1: f.peer.send(with_prefix({0x80, 0xC9}, 32)); break;
      case 2: f.peer.send(with_prefix({0x37, 0x13, 0x0D, 0xF0}, 8)); break;
      case 3: f.peer.send(Datagram(static_cast<std::size_t>(i % 8), 0x11)); break;
      case 4: f.peer.send(with_prefix({0x80, 0x60}, 3000)); break;  // over 2048 bytes
    }
    ++expected;
    // Stay within the socket buffer: wait for the reader to catch up.
    if (i % 50 == 49) {
      // Every 50 sends, the loop waits until at most 50 are unseen, which keeps few datagrams
      // waiting in the socket so the exact counts below can hold.
      ASSERT_TRUE(eventually([&] { return seen() + 50 >= expected; }));
    }
  }
  // The 600 datagrams of 3000 bytes are receive errors: they count as invalid but not in
  // packets_received.
  const std::uint64_t oversized = 600;
  // Until the last datagram, oversized, has been read too: a batch can be
  // counted before it arrives.
  ASSERT_TRUE(eventually([&] {
    // The 1200 dispatched are the RTP and RTCP datagrams; control and invalid ones are never
    // queued.
    return seen() == expected && f.count(Counter::packets_received) + oversized == expected &&
           f.count(Counter::dispatch_packets_dispatched) == 1200 && f.count(Counter::dispatch_packets_queued) == 1200;
  }));
  const std::uint64_t receive_errors = oversized;
  // Every datagram is either received or a receive error, and every received one is sorted into
  // exactly one kind: 2400 + 600 = 3000.
  EXPECT_EQ(f.count(Counter::packets_received) + receive_errors,
            f.count(Counter::rtp_packets_received) + f.count(Counter::rtcp_packets_received) +
                f.count(Counter::control_packets_received) + f.count(Counter::invalid_packets_received));
  EXPECT_EQ(f.count(Counter::rtp_packets_received), 600u);
  EXPECT_EQ(f.count(Counter::rtcp_packets_received), 600u);
  EXPECT_EQ(f.count(Counter::control_packets_received), 600u);
  EXPECT_EQ(f.count(Counter::invalid_packets_received), 600u + oversized);
  EXPECT_EQ(f.count(Counter::dispatch_packets_queued), 1200u);
  EXPECT_EQ(f.recorder->delivered(), 1200u);
  // At least one batch was pending in the dispatch queue at some point.
  EXPECT_GE(f.count(Counter::dispatch_queue_max_pending), 1u);
}

TEST(ReaderThread, SegmentedSendsArriveAsTheirSingleDatagramsInOrder) {
  // A transport sending equal-sized runs lets the kernel segment them, and
  // on loopback the receiver may get them merged again: each must still
  // come out on its own.
  Fixture f;
  // A second transport, not the peer, so that the sends go through send_all.
  auto sender = *UdpTransportState::open(std::nullopt, std::nullopt, nullptr);
  // The two transports connect to each other's local ports.
  ASSERT_TRUE(sender->connect("127.0.0.1", *platform::local_port(f.transport->socket())));
  ASSERT_TRUE(f.transport->connect("127.0.0.1", *platform::local_port(sender->socket())));
  ASSERT_TRUE(f.transport->ensure_threads());
  std::vector<Datagram> sent;
  // The third byte numbers each datagram (modulo 256), so any reordering or merge shows in the
  // comparison.
  for (int i = 0; i < 300; ++i) sent.push_back(with_prefix({0x80, 0x60, static_cast<std::uint8_t>(i)}, 1200, 7));
  sent.push_back(with_prefix({0x80, 0x60, 0xEE}, 500));    // shorter last of a run
  sent.push_back(with_prefix({0x80, 0x60, 0xFF}, 3000));   // too long to receive
  sent.push_back(with_prefix({0x80, 0x60, 0xAB}, 1200));
  std::vector<Bytes> views(sent.begin(), sent.end());
  ASSERT_TRUE(sender->send_all(views));
  // Every datagram except the 3000-byte one is to be delivered.
  ASSERT_TRUE(eventually([&] { return f.recorder->delivered() == sent.size() - 1; }));
  std::vector<Datagram> received;
  for (const auto& delivery : f.recorder->deliveries()) {
    received.insert(received.end(), delivery.datagrams.begin(), delivery.datagrams.end());
  }
  // Drops the oversized datagram, second from the end, from the expected list; it is the one
  // invalid packet counted below.
  sent.erase(sent.end() - 2);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(f.count(Counter::invalid_packets_received), 1u);
  ASSERT_TRUE(sender->close());
}

// Arrival times come with the datagrams to the delivery, RTP and RTCP
// alike: after each was sent, before it was delivered, in receive order.
TEST(ReaderThread, DatagramsCarryTheirArrivalTimesToTheDelivery) {
  Fixture f;
  ASSERT_TRUE(f.transport->ensure_threads());
  std::vector<platform::Nanos> sent_at;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // Taken before the send, so the matching arrival can be no earlier.
    sent_at.push_back(platform::monotonic_now());
    // Datagrams 2 and 5 are RTCP and the rest RTP; the third byte carries the number 0 to 5.
    f.peer.send(with_prefix({0x80, static_cast<std::uint8_t>(i % 3 == 2 ? 0xC8 : 0x60), i}, 40));
    platform::sleep_for(3ms);
  }
  ASSERT_TRUE(eventually([&] { return f.recorder->delivered() == 6; }));
  // Keyed by the number in byte 2, so sorting restores send order across the separate RTP and RTCP
  // deliveries.
  std::vector<std::pair<std::uint8_t, platform::Nanos>> arrivals;  // by the datagram's number
  for (const auto& delivery : f.recorder->deliveries()) {
    for (std::size_t i = 0; i < delivery.datagrams.size(); ++i) {
      EXPECT_LE(delivery.arrivals[i], delivery.delivered_at);
      arrivals.emplace_back(delivery.datagrams[i][2], delivery.arrivals[i]);
    }
  }
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_EQ(arrivals.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Each arrival comes after its own send and no earlier than the previous datagram's, since
    // they were sent 3 ms apart in order.
    EXPECT_GE(arrivals[i].second, sent_at[i]);
    if (i > 0) {
      EXPECT_GE(arrivals[i].second, arrivals[i - 1].second);
    }
  }
}

TEST(ReaderThread, PortUnreachableResetIsCountedAndReadingGoesOn) {
  // Wine 8 drops the ICMP answer where Windows reports WSAECONNRESET.
  if (running_under_wine()) GTEST_SKIP() << "Wine reports no port-unreachable error on UDP";
  Fixture f;
  ASSERT_TRUE(f.transport->ensure_threads());
  // Point the transport at a port nobody listens on: the ICMP answer comes
  // back as a receive error.
  LoopbackPeer gone;
  const auto port = *platform::local_port(gone.socket());
  // Closing the socket leaves the port with nobody listening.
  platform::close_socket(gone.socket());
  LoopbackPeer& peer = f.peer;
  ASSERT_TRUE(f.transport->connect("127.0.0.1", port));
  ASSERT_TRUE(f.transport->send(Datagram{1, 2, 3}));
  // The reset counts as one invalid packet, and the reader keeps running.
  ASSERT_TRUE(eventually([&] { return f.count(Counter::invalid_packets_received) == 1; }));
  // Pairing the fixture's peer again points the transport back at a live port; a delivery then
  // shows that reading went on.
  peer.pair_with(*f.transport);
  peer.send(with_prefix({0x80, 0x60}, 12));
  ASSERT_TRUE(eventually([&] { return f.recorder->delivered() == 1; }));
}

#if defined(__linux__)
// The ids of this process's threads that the system names `name`.
std::set<std::string> threads_named(const std::string& name) {
  std::set<std::string> found;
  // Each entry under /proc/self/task is one thread, named by its id, and its comm file holds the
  // thread name, which Linux limits to 15 characters.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) found.insert(task.path().filename().string());
  }
  return found;
}

// How often the thread has been switched out so far, for any reason: every
// sleep or wait that ended, and every preemption.
std::uint64_t context_switches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::uint64_t total = 0;
  for (std::string line; std::getline(status, line);) {
    for (const std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // Adds up the voluntary and involuntary switch counts from the thread's status file.
      if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(key.size()));
    }
  }
  return total;
}

TEST(ReaderThread, IdleReaderIsNotWokenUntilADatagramComes) {
  const std::string reader_name = "quillon-udp-tra";  // as Linux cuts it
  // Threads with this name that already exist, from earlier tests, are excluded so the new
  // reader's id can be found.
  const auto earlier = threads_named(reader_name);
  Fixture f;
  ASSERT_TRUE(f.transport->ensure_threads());
  std::string tid;
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : threads_named(reader_name)) {
      if (!earlier.contains(id)) tid = id;
    }
    return !tid.empty();
  }));
  platform::sleep_for(50ms);  // past its first turns
  const auto before = context_switches(tid);
  platform::sleep_for(1s);
  // A reader that polls on a timer is switched out hundreds of times here.
  EXPECT_LE(context_switches(tid) - before, 5u);

  // The same count shows the thread waking for traffic.
  const auto quiet = context_switches(tid);
  f.peer.send(with_prefix({0x80, 0x60}, 12));
  ASSERT_TRUE(eventually([&] { return f.recorder->delivered() == 1; }));
  // Waking to read the datagram adds at least one switch.
  EXPECT_GT(context_switches(tid), quiet);
}
#endif

TEST(DispatcherThread, CloseDuringAStartLeavesNoThreadHoldingTheTransport) {
  // The close lands at a different point of the start in each round; the
  // start takes some tens of microseconds.
  for (int round = 0; round < 400; ++round) {
    // A fresh transport each round. The weak pointer shows whether anything still owns it once the
    // test's own reference is gone.
    auto transport = *UdpTransportState::open(std::nullopt, std::nullopt, std::make_shared<Recorder>());
    std::weak_ptr<UdpTransportState> watch = transport;
    std::atomic<bool> go{false};
    // The starter spins on `go`, so its ensure_threads begins close to the moment this thread
    // starts spinning toward its close.
    std::thread starter([&] {
      while (!go) {
      }
      ASSERT_TRUE(transport->ensure_threads());
    });
    go = true;
    // Between 0 and 1980 pause hints, varying by round, shift where in the start the close lands.
    for (int spin = 0; spin < (round % 100) * 20; ++spin) platform::pause_hint();
    ASSERT_TRUE(transport->close());
    starter.join();
    // A start that came after the close runs its pair until the next close.
    if (transport->running()) {
      ASSERT_TRUE(transport->close());
    }
    transport.reset();
    // With the test's reference reset, expiry shows that no thread still holds the transport.
    ASSERT_TRUE(eventually([&] { return watch.expired(); })) << "round " << round << ": a thread still holds it";
  }
}

TEST(Listeners, SnapshotKeepsRegistrationOrderAndFiltersByKind) {
  auto transport = *UdpTransportState::open(std::nullopt, std::nullopt, nullptr);
  Tag rtp, rtcp_batch, both, neither;
  // The three flags are RTP, RTCP and batch, as the snapshots below show.
  ASSERT_TRUE(transport->add_listener(rtp.ref(), true, false, false));
  ASSERT_TRUE(transport->add_listener(rtcp_batch.ref(), false, true, true));
  ASSERT_TRUE(transport->add_listener(both.ref(), true, true, false));
  // A listener for neither kind appears in no snapshot.
  ASSERT_TRUE(transport->add_listener(neither.ref(), false, false, false));
  ListenerSnapshot snapshot;
  auto callbacks = [&] {
    std::vector<std::pair<void*, bool>> seen;
    for (const auto& call : snapshot.calls) seen.emplace_back(call.callback, call.batch);
    return seen;
  };
  auto arrival_times = [&] {
    std::vector<bool> seen;
    for (const auto& call : snapshot.calls) seen.push_back(call.arrival_times);
    return seen;
  };
  // Each snapshot lists only the listeners for its kind, in the order they were added, each with
  // its batch flag.
  ASSERT_TRUE(transport->snapshot_listeners(UDP_KIND_RTP, snapshot));
  EXPECT_EQ(callbacks(), (std::vector<std::pair<void*, bool>>{{&rtp, false}, {&both, false}}));
  ASSERT_TRUE(transport->snapshot_listeners(UDP_KIND_RTCP, snapshot));
  EXPECT_EQ(callbacks(), (std::vector<std::pair<void*, bool>>{{&rtcp_batch, true}, {&both, false}}));
  // No listener here asked for arrival times.
  EXPECT_EQ(arrival_times(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(transport->close());
}

TEST(Listeners, OnlyBatchListenersAreGivenArrivalTimes) {
  auto transport = *UdpTransportState::open(std::nullopt, std::nullopt, nullptr);
  Tag batch, single;
  // The last argument asks for arrival times; both listeners ask, but only the batch listener is
  // given them.
  ASSERT_TRUE(transport->add_listener(batch.ref(), true, false, true, true));
  ASSERT_TRUE(transport->add_listener(single.ref(), true, false, false, true));
  ListenerSnapshot snapshot;
  ASSERT_TRUE(transport->snapshot_listeners(UDP_KIND_RTP, snapshot));
  ASSERT_EQ(snapshot.calls.size(), 2u);
  EXPECT_TRUE(snapshot.calls[0].arrival_times);
  EXPECT_FALSE(snapshot.calls[1].arrival_times);
  EXPECT_TRUE(transport->close());
}

TEST(Listeners, RemovedListenerIsLetGoOnlyOnceNoSnapshotHoldsIt) {
  auto transport = *UdpTransportState::open(std::nullopt, std::nullopt, nullptr);
  Tag tag;
  const auto id = *transport->add_listener(tag.ref(), true, false, false);
  ListenerSnapshot snapshot;
  ASSERT_TRUE(transport->snapshot_listeners(UDP_KIND_RTP, snapshot));
  // Removal returns before release: the snapshot still holds the reference, so it is let go only
  // when the snapshot is cleared.
  ASSERT_TRUE(transport->remove_listener(id));
  EXPECT_EQ(tag.released.load(), 0) << "a delivery under way still calls it";
  // Clearing the last holder releases it exactly once.
  snapshot.clear();
  EXPECT_EQ(tag.released.load(), 1);
  EXPECT_TRUE(transport->close());
}

TEST(Listeners, EveryCallIsCountedAsItEnds) {
  Fixture f;
  Tag ok, failing, batch;
  // The recorder reports every call to `failing` as an error.
  f.recorder->failing = &failing;
  ASSERT_TRUE(f.transport->add_listener(ok.ref(), true, false, false));
  ASSERT_TRUE(f.transport->add_listener(failing.ref(), true, false, false));
  ASSERT_TRUE(f.transport->add_listener(batch.ref(), true, false, true));
  f.peer.send(with_prefix({0x80, 0x60}, 12));
  f.peer.send(with_prefix({0x80, 0x60}, 12));
  ASSERT_TRUE(eventually([&] { return f.count(Counter::dispatch_packets_dispatched) == 2; }));
  const auto batches = f.count(Counter::dispatch_batches_dispatched);
  // `ok` and `failing` are called once per datagram and `batch` once per batch. callbacks_called
  // counts only calls that returned, so `failing`'s two calls go to callback_errors instead.
  EXPECT_EQ(f.count(Counter::callbacks_called), 2 + batches);  // `ok` per datagram, `batch` per batch
  EXPECT_EQ(f.count(Counter::callback_errors), 2u);
}

TEST(DispatcherThread, CloseFromInsideADeliveryReturnsWithoutWaitingForItself) {
  Fixture f;
  std::atomic<bool> closed_inside{false};
  // The hook closes the transport from the dispatcher thread itself, so close must not wait for
  // the very thread it runs on.
  f.recorder->on_delivery = [&](UdpTransportState& state) {
    EXPECT_TRUE(state.close());
    closed_inside = true;
  };
  ASSERT_TRUE(f.transport->ensure_threads());
  f.peer.send(with_prefix({0x80, 0x60}, 12));
  ASSERT_TRUE(eventually([&] { return closed_inside.load(); }));
  // After the inner close, the transport reports itself closed with no threads running.
  EXPECT_TRUE(f.transport->closed());
  EXPECT_FALSE(f.transport->running());
}

TEST(DispatcherThread, DeliveriesClosingEachOthersTransportAtOnceReturn) {
  Fixture a, b;
  // Not std::barrier: in the Windows build (mingw's libstdc++ 12) it at
  // times leaves one waiter asleep after the other has gone through.
  std::atomic<int> inside{0};
  std::atomic<int> returned{0};
  // Each hook waits until both deliveries are inside their hooks, then closes the other transport.
  // Each close therefore finds the other's dispatcher busy inside a delivery, and both must still
  // return.
  auto closing = [&](Fixture& other) {
    return [&](UdpTransportState&) {
      ++inside;
      while (inside.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(other.transport->close());
      ++returned;
    };
  };
  a.recorder->on_delivery = closing(b);
  b.recorder->on_delivery = closing(a);
  ASSERT_TRUE(a.transport->ensure_threads());
  ASSERT_TRUE(b.transport->ensure_threads());
  a.peer.send(with_prefix({0x80, 0x60}, 12));
  b.peer.send(with_prefix({0x80, 0x60}, 12));
  ASSERT_TRUE(eventually([&] { return returned.load() == 2; })) << "the two closes wait for each other";
}

TEST(DispatcherThread, NothingIsDeliveredAfterCloseReturns) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    ASSERT_TRUE(f.transport->ensure_threads());
    std::atomic<bool> stop{false};
    // Floods the transport from the peer's socket through send_datagram until stopped.
    std::thread flood([&] {
      const auto packet = with_prefix({0x80, 0x60}, 200);
      while (!stop) (void)send_datagram(f.peer.socket(), packet);
    });
    // Across rounds, the flood's head start varies from 2 to 6 ms.
    platform::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ASSERT_TRUE(f.transport->close());
    // Read right after close returns; no delivery may follow, even while datagrams keep arriving.
    const auto delivered = f.recorder->delivered();
    platform::sleep_for(5ms);
    stop = true;
    flood.join();
    EXPECT_EQ(f.recorder->delivered(), delivered);
  }
}

TEST(DispatcherThread, ThreadsStartedAfterCloseDiscardEverything) {
  Fixture f;
  // Closing first, then starting: the new threads run, but the transport stays closed.
  ASSERT_TRUE(f.transport->close());
  ASSERT_TRUE(f.transport->ensure_threads());
  EXPECT_TRUE(f.transport->running());
  f.peer.send(with_prefix({0x80, 0x60}, 12));
  // The new reader takes the datagram from the socket and drops it.
  std::uint8_t buffer[64];
  // An empty socket, reporting would-block, shows that the reader has drained the datagram.
  ASSERT_TRUE(eventually([&] {
    auto left = platform::receive_on(f.transport->socket(), buffer);
    return !left && left.error().would_block();
  }));
  // Leaves time for any delivery that would have followed the read.
  platform::sleep_for(20ms);
  EXPECT_EQ(f.recorder->delivered(), 0u);
  EXPECT_EQ(f.count(Counter::packets_received), 0u);
}

TEST(DispatcherThread, CloseStopsThePairItTakesWhileAnotherThreadRestartsThem) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    ASSERT_TRUE(f.transport->ensure_threads());
    std::atomic<bool> stop{false};
    // Restarts in a tight loop while the main thread closes, so the close meets a pair that is
    // being started.
    std::thread restarter([&] {
      while (!stop) ASSERT_TRUE(f.transport->ensure_threads());
    });
    ASSERT_TRUE(f.transport->close());  // must return: no pair is left waiting for a flag
    stop = true;
    restarter.join();
  }
}

TEST(Ping, SendsNumberedPingsAndMeasuresMatchingReplies) {
  Fixture f;
  ASSERT_TRUE(f.transport->start_ping({1ms, 20ms, 1s}));
  for (std::uint8_t expected = 1; expected <= 3; ++expected) {
    auto ping = f.peer.receive();
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->size(), 8u);
    // Each ping is 8 bytes: a fixed 4-byte prefix, then four bytes whose first counts up from 1.
    EXPECT_EQ(Datagram(ping->begin(), ping->begin() + 4), (Datagram{0x37, 0x13, 0xFE, 0xCA}));
    EXPECT_EQ((*ping)[4], expected);
    if (expected == 2) {
      platform::sleep_for(5ms);
      // The reply echoes the ping's last four bytes behind a different fixed prefix, the same one
      // the flood test sends as control.
      Datagram reply = {0x37, 0x13, 0x0D, 0xF0, (*ping)[4], (*ping)[5], (*ping)[6], (*ping)[7]};
      f.peer.send(reply);
      ASSERT_TRUE(eventually([&] { return f.transport->ping_readings()->rtt_ms.has_value(); }));
      // The reply was held back 5 ms, so the measured round trip is at least that long.
      EXPECT_GE(*f.transport->ping_readings()->rtt_ms, 5.0);
    }
  }
  // The reply counts as control, and pings do not count as sent packets.
  EXPECT_EQ(f.count(Counter::control_packets_received), 1u);
  EXPECT_EQ(f.count(Counter::packets_sent), 0u);
  ASSERT_TRUE(f.transport->stop_ping());
  const auto readings = *f.transport->ping_readings();
  // Stopping clears the round-trip reading.
  EXPECT_FALSE(readings.rtt_ms);
  EXPECT_EQ(readings.timeouts, 0u);
}

TEST(Ping, UnansweredPingsTimeOutAndUnsendableOnesAreErrors) {
  Fixture f;
  ASSERT_TRUE(f.transport->start_ping({1ms, 10ms, 5ms}));
  // Nothing answers, so with the short third setting each ping times out.
  ASSERT_TRUE(eventually([&] { return f.transport->ping_readings()->timeouts >= 3; }));
  EXPECT_EQ(f.transport->ping_readings()->send_errors, 0u);

  // An unconnected transport cannot send, so its pings count as send errors and none of them times
  // out.
  auto unconnected = *UdpTransportState::open(std::nullopt, std::nullopt, std::make_shared<Recorder>());
  ASSERT_TRUE(unconnected->start_ping({1ms, 10ms, 5ms}));
  ASSERT_TRUE(eventually([&] { return unconnected->ping_readings()->send_errors >= 2; }));
  EXPECT_EQ(unconnected->ping_readings()->timeouts, 0u);
  ASSERT_TRUE(unconnected->close());
}

TEST(Ping, SecondStartKeepsTheFirstRun) {
  Fixture f;
  ASSERT_TRUE(f.transport->start_ping({1ms, 10ms, 1s}));
  // The second start succeeds but leaves the first run's settings in place.
  ASSERT_TRUE(f.transport->start_ping({1s, 1s, 1s}));
  ASSERT_TRUE(f.peer.receive());
  // Under the first run's 10 ms interval a second ping comes well within 500 ms, which the second
  // run's 1 s settings would not give.
  ASSERT_TRUE(f.peer.receive(500ms));  // still every 10 ms
}

TEST(Discovery, AnswersFromTheMatchingResponseOnly) {
  Fixture f;
  std::thread server([&] {
    auto request = f.peer.receive();
    ASSERT_TRUE(request);
    auto parsed = DiscoveryPacket::parse(*request);
    ASSERT_TRUE(parsed);
    DiscoveryPacket response = *parsed;
    // The response keeps the request's SSRC and sets the type, the address text and the port.
    response.type = DiscoveryPacket::kResponse;
    const std::string ip = "198.51.100.23";
    std::copy(ip.begin(), ip.end(), response.address.begin());
    response.port = 40000;
    auto other_ssrc = response;
    other_ssrc.ssrc ^= 1;
    auto as_request = response;
    as_request.type = DiscoveryPacket::kRequest;
    const auto good = response.write();
    const auto wrong_ssrc = other_ssrc.write();
    const auto wrong_type = as_request.write();
    f.peer.send(Datagram(wrong_ssrc.begin(), wrong_ssrc.end()));
    f.peer.send(Datagram(wrong_type.begin(), wrong_type.end()));
    // Decoys come before the real answer: a wrong SSRC, a wrong type, one byte short and an RTP
    // datagram. discover_ip must skip all of them.
    f.peer.send(Datagram(good.begin(), good.end() - 1));
    f.peer.send(with_prefix({0x80, 0x60}, 100));
    f.peer.send(Datagram(good.begin(), good.end()));
  });
  auto found = discover_ip(*f.transport, 0x11223344, 2s);
  server.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DiscoveredAddress{"198.51.100.23", 40000}));
  // None of these datagrams, the RTP one included, counts as received by the transport.
  EXPECT_EQ(f.count(Counter::packets_received), 0u);
}

TEST(Discovery, FailuresAreOsErrors) {
  Fixture f;
  const auto start = platform::monotonic_now();
  // A 1 ms wait times out quickly, well inside the 500 ms bound.
  EXPECT_EQ(discover_ip(*f.transport, 1, 1ms).error(),
            Error::os("Timed out waiting for UDP IP discovery response"));
  EXPECT_LT(platform::monotonic_now() - start, 500ms);

  std::thread server([&] {
    std::optional<DiscoveryPacket> request;
    while (!request || request->ssrc != 2) request = DiscoveryPacket::parse(*f.peer.receive());  // skips the earlier one
    auto response = *request;
    response.type = DiscoveryPacket::kResponse;
    // These two address bytes make the returned IP non-ASCII.
    response.address[0] = 0xFF;
    response.address[1] = 0xFE;
    const auto bytes = response.write();
    f.peer.send(Datagram(bytes.begin(), bytes.end()));
  });
  EXPECT_EQ(discover_ip(*f.transport, 2, 2s).error(), Error::os("UDP IP discovery returned non-ASCII IP"));
  server.join();

  ASSERT_TRUE(f.transport->close());
  // Discovery on a closed transport fails with the closed error.
  EXPECT_EQ(discover_ip(*f.transport, 3, 1s).error(), Error::os("UDP transport is closed"));
}

}  // namespace
}  // namespace quillon::transport
