// The record behind one UDP media transport: its socket, its counters and
// flags, its listeners, and the slots of the background threads that share
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foreign_ref.h"
#include "core/guarded.h"
#include "core/result.h"
#include "platform/readiness.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/counters.h"
#include "transport/ping.h"
#include "transport/receive.h"

namespace quillon::transport {

using platform::SocketHandle;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kDefaultBufferSize = 4 * 1024 * 1024;
inline constexpr const char* kClosedMessage = "UDP transport is closed";
inline constexpr const char* kPartialMessage = "Socket sent a partial datagram";
inline constexpr const char* kHostNulMessage = "host name must not contain null character";

// The socket buffer size a constructor argument asks for: None is 4 MiB, and
// the system takes at most INT_MAX.
int effective_buffer_size(std::optional<std::uint64_t> requested);

// Sends one datagram on a bare socket handle, retrying a would-block every
// 1 ms for up to 50 ms. No closed check and no counters: for the ping thread
// and the video send path, which only hold the handle.
Status send_datagram(SocketHandle socket, Bytes datagram);

// Writes a background thread's failure to standard error; the thread then
// ends, and nobody else hears of it.
void report_thread_failure(const char* thread, const Status& status);

struct SendTotals {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SendTotals&) const = default;
};

// Sends `datagrams` in order in as few system calls as the platform allows,
// adding each datagram the system takes to `totals` as it goes. While
// `segmentation` is set, runs of equal-sized datagrams go as one segmented
// send. A refused one is sent again datagram by datagram: a path MTU below
// the datagrams makes the kernel refuse the whole run as too long, where the
// same datagrams sent one by one go out fragmented. When that works,
// `segmentation` is cleared for good. A would-block is retried every 1 ms
// for up to 50 ms per datagram. Stops at the first failure, the system's
// error or the partial-datagram text; with `closed` given, also once that
// flag is set.
Status send_run(SocketHandle socket, std::span<const Bytes> datagrams, bool& segmentation, SendTotals& totals,
                const std::atomic<bool>* closed = nullptr);

struct Listener {
  std::uint64_t id = 0;
  // Shared with the deliveries under way, so that removing a listener never
  // pulls its callback from under a call.
  std::shared_ptr<ForeignRef> callback;
  std::uint8_t kinds = 0;  // UDP_KIND_RTP | UDP_KIND_RTCP
  bool batch = false;
  bool arrival_times = false;  // a batch listener also given the arrival times
};

class UdpTransportState;

// The listeners of one delivery, in registration order: their callbacks,
// held alive for the delivery, and how each is called.
struct ListenerSnapshot {
  struct Call {
    void* callback;  // the listener's ForeignRef object
    bool batch;
    bool arrival_times;
  };
  std::vector<std::shared_ptr<ForeignRef>> keep;
  std::vector<Call> calls;

  bool empty() const { return calls.empty(); }
  void clear() {
    calls.clear();
    keep.clear();
  }
};

// Calls the listeners; the embedding runtime implements it. The core picks
// the listeners of each delivery and counts the calls.
class DeliveryTarget {
 public:
  // Counts each call as it ends, in callbacks_called or callback_errors.
  class Outcome {
   public:
    explicit Outcome(Counters& counters) : counters_(counters) {}
    void returned() { counters_.add(Counter::callbacks_called); }
    // A call that failed, or a failure before the calls (building their argument).
    void failed() { counters_.add(Counter::callback_errors); }

   private:
    Counters& counters_;
  };

  virtual ~DeliveryTarget() = default;
  // One delivery of one kind's datagrams. Takes the listeners with
  // state.snapshot_listeners(kind, ...) at a moment its runtime allows,
  // calls each in order, a per-datagram listener once per datagram and a
  // batch listener once with all of them (and their arrival times, from
  // datagrams.arrival, when it asked for them), reports each call's end to
  // `outcome`, and clears the snapshot when its runtime allows. Called on
  // the dispatcher thread, RTP before RTCP; a failure ends the dispatcher.
  virtual Status deliver(UdpTransportState& state, std::uint8_t kind, const DatagramRefs& datagrams,
                         ListenerSnapshot& snapshot, Outcome& outcome) = 0;
  // Called on the dispatcher thread as it ends, after its last delivery.
  virtual void dispatcher_ending() {}
};

class UdpTransportState : public std::enable_shared_from_this<UdpTransportState> {
 public:
  // Opens, binds and configures the socket; no thread starts here. Without a
  // delivery target, received datagrams are counted and dropped.
  static Result<std::shared_ptr<UdpTransportState>> open(std::optional<std::uint64_t> buffer_size,
                                                         std::optional<std::int32_t> tos,
                                                         std::shared_ptr<DeliveryTarget> delivery);

  UdpTransportState(const UdpTransportState&) = delete;
  UdpTransportState& operator=(const UdpTransportState&) = delete;
  ~UdpTransportState();

  Status connect(const std::string& address, std::uint16_t port);

  // One datagram, counted in packets_sent and octets_sent when fully sent.
  Status send(Bytes datagram);

  // Sends in order, batching system calls where the platform can. Stops at
  // the first failure; the datagrams before it stay sent and counted.
  Result<SendTotals> send_all(std::span<const Bytes> datagrams);

  // Starts the reader and dispatcher unless they run. A thread that cannot
  // start leaves them stopped, unreported, for the next call to try again.
  Status ensure_threads();

  // Registers a listener (starting the threads first) and returns its id.
  // `arrival_times` applies to batch listeners only.
  Result<std::uint64_t> add_listener(ForeignRef callback, bool rtp, bool rtcp, bool batch,
                                     bool arrival_times = false);
  // Removes every listener with `id`. Their callbacks are let go after the
  // list is unlocked, so a release that runs code cannot deadlock on it.
  Status remove_listener(std::uint64_t id);
  Result<Locked<std::vector<Listener>>> lock_listeners() { return listeners_.lock(); }

  // Fills `snapshot` with the listeners that want `kind`, in registration
  // order. A change made meanwhile takes effect from the next snapshot.
  Status snapshot_listeners(std::uint8_t kind, ListenerSnapshot& snapshot);

  // Starts the keepalive ping (and the threads, so replies are read) unless
  // one runs; a running ping keeps its timings.
  Status start_ping(const PingTimings& timings);
  Status stop_ping();
  // None, 0 and 0 while no ping runs.
  Result<PingReadings> ping_readings();

  // Stops the ping, the reader and the dispatcher and joins them, except the
  // calling thread; called on any transport's dispatcher thread (from a
  // listener), it lets the dispatcher go unjoined. Idempotent; the socket
  // stays open until the record goes.
  Status close();

  SocketHandle socket() const { return socket_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

 private:
  UdpTransportState(SocketHandle socket, std::shared_ptr<DeliveryTarget> delivery)
      : socket_(socket), delivery_(std::move(delivery)) {}

  // A background thread and how to tell it to end. Each reader and
  // dispatcher has its own, so close() stops exactly the pair whose handles
  // it takes, even while another thread starts a new pair.
  struct Worker {
    platform::Thread thread;
    std::function<void()> stop;
  };

  Status start_threads();
  // Stops the worker in `slot`; waits for it to end when `may_wait` and it
  // is not the calling thread, else lets it go.
  Status stop_worker_in(Guarded<Worker>& slot, bool may_wait);
  Status drop_sender();
  Status store_worker(Guarded<Worker>& slot, Worker worker);

  void read_loop(const std::atomic<bool>& keep_running, platform::ReadWaiter& waiter);
  Status read_turn(Inbox& inbox, PacketBatch& batch, platform::ReadWaiter& waiter);
  Status sort_batch(PacketBatch& batch);
  // Until the socket is readable (then announced) or the reader is stopped.
  void wait_readable(platform::ReadWaiter& waiter);
  void announce_batch();
  Status queue_batch(PacketBatch& batch);
  Status dispatch_loop(DispatchQueue::ReceiveEnd& queue);
  Status deliver_kind(std::uint8_t kind, const DatagramRefs& datagrams, ListenerSnapshot& snapshot);

  const SocketHandle socket_;
  const std::shared_ptr<DeliveryTarget> delivery_;
  std::atomic<std::uint64_t> next_listener_id_{1};
  Guarded<std::vector<Listener>> listeners_{"UDP transport listeners poisoned"};
  Guarded<Worker> reader_thread_{"UDP reader handle poisoned"};
  Guarded<Worker> dispatcher_thread_{"UDP dispatcher handle poisoned"};
  Guarded<DispatchQueue::Sender> dispatch_sender_{"UDP dispatcher sender poisoned"};
  Guarded<std::optional<PingHandle>> ping_{"UDP ping poisoned"};
  Counters counters_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> segmentation_{true};  // cleared once the kernel refuses it
};

}  // namespace quillon::transport
