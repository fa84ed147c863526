#include "transport/udp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace quillon::transport {

namespace {

using namespace std::chrono_literals;

// Set on every dispatcher thread: a listener closing any transport must not
// wait for a dispatcher, which may be waiting for this one in turn.
thread_local bool t_on_dispatcher = false;

constexpr platform::Nanos kRetryWindow = 50ms;
constexpr platform::Nanos kRetrySleep = 1ms;
constexpr platform::Nanos kIdleRetry = 1ms;

Error os_error(const platform::SysError& error) { return Error::os(error.message()); }

// Should a failed send be tried again? Only a would-block inside the window
// that opened when this datagram was first tried.
bool retry_would_block(const platform::SysError& error, platform::Nanos started) {
  if (!error.would_block()) return false;
  if (platform::monotonic_now() - started >= kRetryWindow) return false;
  platform::sleep_for(kRetrySleep);
  return true;
}

Status send_with_retry(SocketHandle socket, Bytes datagram) {
  const auto started = platform::monotonic_now();
  for (;;) {
    auto sent = platform::send_on(socket, datagram);
    if (sent) {
      // Lengths beyond INT_MAX are clamped on the way in, so they land here too.
      if (*sent != datagram.size()) return Error::os(kPartialMessage);
      return {};
    }
    if (!retry_would_block(sent.error(), started)) return os_error(sent.error());
  }
}

}  // namespace

int effective_buffer_size(std::optional<std::uint64_t> requested) {
  return static_cast<int>(std::min<std::uint64_t>(requested.value_or(kDefaultBufferSize), INT_MAX));
}

void report_thread_failure(const char* thread, const Status& status) {
  if (!status) std::fprintf(stderr, "thread '%s' failed: %s\n", thread, status.error().message.c_str());
}

Status send_datagram(SocketHandle socket, Bytes datagram) {
  if (datagram.size() > INT_MAX) return Error::fault("datagram longer than 2147483647 bytes");
  return send_with_retry(socket, datagram);
}

Status send_run(SocketHandle socket, std::span<const Bytes> datagrams, bool& segmentation, SendTotals& totals,
                const std::atomic<bool>* closed) {
  std::array<std::size_t, 256> taken{};
  bool segment = segmentation;
  std::size_t next = 0;
  auto started = platform::monotonic_now();
  while (next < datagrams.size()) {
    if (closed != nullptr && closed->load(std::memory_order_acquire)) return Error::os(kClosedMessage);
    auto batch = platform::send_batch_on(socket, datagrams.subspan(next), taken, segment);
    if (!batch) {
      const platform::SysError& error = batch.error();
      if (segment && (error.segmentation_refused() || error == platform::SysError::message_too_long())) {
        segment = false;  // the same datagrams again, one by one
        continue;
      }
      if (retry_would_block(error, started)) continue;
      return os_error(error);
    }
    // Sent one by one where the segmented send was refused: so it stays.
    if (!segment) segmentation = false;
    for (std::size_t i = 0; i < *batch; ++i) {
      if (taken[i] != datagrams[next + i].size()) return Error::os(kPartialMessage);
      ++totals.datagrams;
      totals.bytes += taken[i];
    }
    next += *batch;
    started = platform::monotonic_now();  // the retry window is per datagram
  }
  return {};
}

Result<std::shared_ptr<UdpTransportState>> UdpTransportState::open(
    std::optional<std::uint64_t> buffer_size, std::optional<std::int32_t> tos,
    std::shared_ptr<DeliveryTarget> delivery) {
  if (auto started = platform::init_socket_layer(); !started) {
    return Error::fault("socket layer start-up failed: " + started.error().message());
  }
  auto opened = platform::open_udp_socket();
  if (!opened) return os_error(opened.error());
  const SocketHandle socket = *opened;
  // From here on the record owns the socket and closes it on every path.
  std::shared_ptr<UdpTransportState> state(new UdpTransportState(socket, std::move(delivery)));

  if (auto bound = platform::bind_any_ipv4(socket); !bound) return os_error(bound.error());
  if (auto nonblocking = platform::set_nonblocking(socket); !nonblocking) {
    return os_error(nonblocking.error());
  }
  // The system may refuse or trim any of these; the transport works anyway.
  const int buffer = effective_buffer_size(buffer_size);
  (void)platform::set_receive_buffer(socket, buffer);
  (void)platform::set_send_buffer(socket, buffer);
  (void)platform::set_type_of_service(socket, tos.value_or(0));
  return state;
}

UdpTransportState::~UdpTransportState() {
  report_thread_failure("quillon transport teardown", close());
  platform::close_socket(socket_);
}

Status UdpTransportState::connect(const std::string& address, std::uint16_t port) {
  if (closed()) return Error::os(kClosedMessage);
  // The resolver reads up to the first NUL: refuse rather than connect to a prefix.
  if (address.find('\0') != std::string::npos) return Error::value(kHostNulMessage);
  auto resolved = platform::resolve(address, port);
  if (!resolved) return std::move(resolved).error();
  if (resolved->empty()) return Error::os("could not resolve to any addresses");
  platform::SysError last;
  for (const auto& candidate : *resolved) {
    auto connected = platform::connect_socket(socket_, candidate);
    if (connected) return {};
    last = connected.error();
  }
  return os_error(last);
}

Status UdpTransportState::send(Bytes datagram) {
  if (closed()) return Error::os(kClosedMessage);
  if (auto sent = send_with_retry(socket_, datagram); !sent) return sent;
  counters_.add(Counter::packets_sent);
  counters_.add(Counter::octets_sent, datagram.size());
  return {};
}

Result<SendTotals> UdpTransportState::send_all(std::span<const Bytes> datagrams) {
  if (closed()) return Error::os(kClosedMessage);
  SendTotals totals;
  bool segmentation = segmentation_.load(std::memory_order_relaxed);
  auto sent = send_run(socket_, datagrams, segmentation, totals, &closed_);
  // This socket's path cannot segment: datagram by datagram from now on.
  if (!segmentation) segmentation_.store(false, std::memory_order_relaxed);
  // A failure part-way leaves the datagrams before it sent and counted.
  counters_.add(Counter::packets_sent, totals.datagrams);
  counters_.add(Counter::octets_sent, totals.bytes);
  if (!sent) return std::move(sent).error();
  return totals;
}

// --- threads ---------------------------------------------------------------

Status UdpTransportState::store_worker(Guarded<Worker>& slot, Worker worker) {
  auto locked = slot.lock();
  if (!locked) return std::move(locked).error();
  // A worker left by an earlier run is told to end and let go unwaited.
  if ((*locked)->stop) (*locked)->stop();
  (*locked)->thread.detach();
  **locked = std::move(worker);
  return {};
}

Status UdpTransportState::drop_sender() {
  DispatchQueue::Sender sender;
  {
    auto locked = dispatch_sender_.lock();
    if (!locked) return std::move(locked).error();
    sender = std::move(**locked);
  }
  return {};
}

Status UdpTransportState::ensure_threads() {
  if (running_.exchange(true)) return {};
  auto started = start_threads();
  if (!started) running_.store(false);  // the next caller tries again
  return started;
}

Status UdpTransportState::start_threads() {
  // Opened first: without it no reader can run, and nothing is left to undo.
  // Like a thread that cannot start, its failure is left for the next call
  // to try again.
  auto opened = platform::ReadWaiter::open(socket_);
  if (!opened) {
    running_.store(false);
    return {};
  }
  std::shared_ptr<platform::ReadWaiter> waiter = std::move(*opened);

  auto [sender, receiver] = DispatchQueue::open();
  {
    auto locked = dispatch_sender_.lock();
    if (!locked) return std::move(locked).error();
    **locked = std::move(sender);
  }

  std::shared_ptr<DispatchQueue::ReceiveEnd> queue = std::move(receiver);
  auto dispatcher = platform::Thread::start("quillon-udp-dispatch", [self = shared_from_this(), queue] {
    t_on_dispatcher = true;
    report_thread_failure("quillon-udp-dispatch", self->dispatch_loop(*queue));
    if (self->delivery_) self->delivery_->dispatcher_ending();
  });
  if (!dispatcher) {
    running_.store(false);
    return drop_sender();
  }
  auto stop_dispatcher = [queue] { queue->stop(); };
  if (auto stored = store_worker(dispatcher_thread_, Worker{std::move(*dispatcher), stop_dispatcher}); !stored) {
    return stored;
  }

  auto keep_running = std::make_shared<std::atomic<bool>>(true);
  // The reader sleeps until the socket is readable: ending it takes a wake-up.
  auto stop_reader = [keep_running, waiter] {
    keep_running->store(false);
    waiter->stop();
  };
  auto reader = platform::Thread::start("quillon-udp-transport", [self = shared_from_this(), keep_running, waiter] {
    self->read_loop(*keep_running, *waiter);
  });
  if (!reader) {
    running_.store(false);
    if (auto dropped = drop_sender(); !dropped) return dropped;
    return stop_worker_in(dispatcher_thread_, true);
  }
  if (auto stored = store_worker(reader_thread_, Worker{std::move(*reader), stop_reader}); !stored) return stored;
  // A close that ran while this pair was starting may have found its slots
  // still empty. Nothing else would wake these threads: stop them here. (A
  // later start that replaces them in the slots stops them as well.)
  if (!running()) {
    stop_reader();
    stop_dispatcher();
  }
  return {};
}

void UdpTransportState::read_loop(const std::atomic<bool>& keep_running, platform::ReadWaiter& waiter) {
  Inbox inbox(socket_, kMaxDatagram, kBatchSize);
  PacketBatch batch;
  while (running() && keep_running.load()) {
    // After a receive that came back short, the next would most likely find
    // the socket empty: wait for it first.
    if (inbox.drained()) {
      wait_readable(waiter);
      if (!running() || !keep_running.load()) break;
    }
    if (auto turn = read_turn(inbox, batch, waiter); !turn) {
      report_thread_failure("quillon-udp-transport", turn);
      return;
    }
  }
}

// One turn: up to 128 datagrams received back to back, sorted and queued;
// or, with the socket empty, a wait until it is not or the reader is stopped.
Status UdpTransportState::read_turn(Inbox& inbox, PacketBatch& batch, platform::ReadWaiter& waiter) {
  // A shut-down socket reads as an empty datagram.
  auto receive = [&]() -> std::optional<platform::SysError> {
    auto got = inbox.next(batch.datagrams);
    if (got) return std::nullopt;
    if (!got.error().shut_down()) return got.error();
    batch.datagrams.push({}, nullptr, platform::monotonic_now());
    return std::nullopt;
  };
  auto idle = [](const platform::SysError& error) { return error.would_block() || error.timed_out(); };

  batch.clear();
  if (auto failed = receive()) {
    if (idle(*failed)) {
      wait_readable(waiter);
    } else if (!closed()) {
      counters_.add(Counter::invalid_packets_received);
    }
    return {};
  }
  // A receive that came back short ends the turn: the batch goes to the
  // dispatcher before the receive that would find the socket empty.
  while (batch.datagrams.size() < kBatchSize && !inbox.drained()) {
    if (auto failed = receive()) {
      if (!idle(*failed) && !closed()) counters_.add(Counter::invalid_packets_received);
      break;
    }
  }
  if (closed() || !running()) return {};  // dropped uncounted
  if (auto sorted = sort_batch(batch); !sorted) return sorted;
  if (batch.queued() == 0) return {};
  batch.datagrams.compact_if_sparse(inbox.block_size());
  return queue_batch(batch);
}

Status UdpTransportState::sort_batch(PacketBatch& batch) {
  // Tallied here and added once per batch: the counters' cache lines are
  // shared with the dispatcher and the Python threads.
  std::uint64_t rtp = 0, rtcp = 0, control = 0, invalid = 0;
  auto commit = [&] {
    counters_.add(Counter::packets_received, rtp + rtcp + control + invalid);
    counters_.add(Counter::rtp_packets_received, rtp);
    counters_.add(Counter::rtcp_packets_received, rtcp);
    counters_.add(Counter::control_packets_received, control);
    counters_.add(Counter::invalid_packets_received, invalid);
  };

  auto ping = ping_.lock();
  if (!ping) return std::move(ping).error();
  for (std::uint32_t i = 0; i < batch.datagrams.size(); ++i) {
    const auto datagram = batch.datagrams[i];
    if (**ping) {
      auto reply = (**ping)->state->take_reply(datagram);
      if (!reply) {
        commit();
        return std::move(reply).error();
      }
      if (*reply) {
        ++control;
        continue;
      }
    }
    switch (classify(datagram)) {
      case DatagramClass::Rtp:
        ++rtp;
        batch.rtp.push_back(i);
        break;
      case DatagramClass::Rtcp:
        ++rtcp;
        batch.rtcp.push_back(i);
        break;
      case DatagramClass::Control:
        ++control;
        break;
      case DatagramClass::Invalid:
        ++invalid;
        break;
    }
  }
  commit();
  return {};
}

void UdpTransportState::wait_readable(platform::ReadWaiter& waiter) {
  // Should the wait itself fail, a short sleep keeps the turns from spinning.
  auto woke = waiter.wait();
  if (!woke) {
    platform::sleep_for(kIdleRetry);
  } else if (*woke == platform::ReadWaiter::Woke::readable) {
    announce_batch();
  }
}

void UdpTransportState::announce_batch() {
  DispatchQueue::Sender sender;
  {
    auto locked = dispatch_sender_.lock();
    if (!locked) return;  // queue_batch reports it
    sender = **locked;
  }
  if (sender) sender->announce();
}

Status UdpTransportState::queue_batch(PacketBatch& batch) {
  DispatchQueue::Sender sender;
  {
    auto locked = dispatch_sender_.lock();
    if (!locked) return std::move(locked).error();
    sender = **locked;
  }
  if (!sender) return {};
  const std::size_t queued = batch.queued();
  const std::uint64_t pending = counters_.add(Counter::dispatch_queue_pending);
  counters_.raise_to(Counter::dispatch_queue_max_pending, pending);
  if (!sender->push(batch)) {
    counters_.subtract(Counter::dispatch_queue_pending);
    return {};
  }
  counters_.add(Counter::dispatch_batches_queued);
  counters_.add(Counter::dispatch_packets_queued, queued);
  batch = sender->take_spare();
  // The dispatcher is behind. Where both threads share a processor, reading
  // further ahead only moves the backlog out of the cache; let it catch up.
  if (pending > 1) platform::yield_processor();
  return {};
}

Status UdpTransportState::dispatch_loop(DispatchQueue::ReceiveEnd& queue) {
  ListenerSnapshot snapshot;  // reused from delivery to delivery
  while (auto batch = queue.pop()) {
    counters_.subtract(Counter::dispatch_queue_pending);
    if (closed()) return {};
    const DatagramRefs rtp{&batch->datagrams, batch->rtp};
    const DatagramRefs rtcp{&batch->datagrams, batch->rtcp};
    if (auto delivered = deliver_kind(UDP_KIND_RTP, rtp, snapshot); !delivered) return delivered;
    if (auto delivered = deliver_kind(UDP_KIND_RTCP, rtcp, snapshot); !delivered) return delivered;
    counters_.add(Counter::dispatch_batches_dispatched);
    counters_.add(Counter::dispatch_packets_dispatched, batch->queued());
    queue.recycle(std::move(*batch));
  }
  return {};
}

Status UdpTransportState::deliver_kind(std::uint8_t kind, const DatagramRefs& datagrams,
                                       ListenerSnapshot& snapshot) {
  if (!delivery_ || datagrams.size() == 0) return {};
  DeliveryTarget::Outcome outcome(counters_);
  auto delivered = delivery_->deliver(*this, kind, datagrams, snapshot, outcome);
  snapshot.clear();  // in case the target left anything
  return delivered;
}

Status UdpTransportState::snapshot_listeners(std::uint8_t kind, ListenerSnapshot& snapshot) {
  snapshot.clear();
  auto listeners = listeners_.lock();
  if (!listeners) return std::move(listeners).error();
  for (const auto& listener : **listeners) {
    if ((listener.kinds & kind) == 0) continue;
    snapshot.keep.push_back(listener.callback);
    snapshot.calls.push_back({listener.callback->get(), listener.batch, listener.arrival_times});
  }
  return {};
}

// --- listeners and ping ----------------------------------------------------

Result<std::uint64_t> UdpTransportState::add_listener(ForeignRef callback, bool rtp, bool rtcp, bool batch,
                                                      bool arrival_times) {
  if (auto started = ensure_threads(); !started) return std::move(started).error();
  const std::uint64_t id = next_listener_id_.fetch_add(1);
  const std::uint8_t kinds = (rtp ? UDP_KIND_RTP : 0) | (rtcp ? UDP_KIND_RTCP : 0);
  auto listeners = listeners_.lock();
  if (!listeners) return std::move(listeners).error();
  (*listeners)->push_back(
      Listener{id, std::make_shared<ForeignRef>(std::move(callback)), kinds, batch, batch && arrival_times});
  return id;
}

Status UdpTransportState::remove_listener(std::uint64_t id) {
  std::vector<Listener> removed;
  {
    auto listeners = listeners_.lock();
    if (!listeners) return std::move(listeners).error();
    auto& list = **listeners;
    auto kept = std::stable_partition(list.begin(), list.end(), [id](const Listener& l) { return l.id != id; });
    std::move(kept, list.end(), std::back_inserter(removed));
    list.erase(kept, list.end());
  }
  return {};
}

Status UdpTransportState::start_ping(const PingTimings& timings) {
  if (auto started = ensure_threads(); !started) return started;
  auto ping = ping_.lock();
  if (!ping) return std::move(ping).error();
  if (!**ping) **ping = start_ping_thread(socket_, timings);
  return {};
}

Status UdpTransportState::stop_ping() {
  auto ping = ping_.lock();
  if (!ping) return std::move(ping).error();
  if (**ping) {
    stop_ping_thread(***ping);
    (*ping)->reset();
  }
  return {};
}

Result<PingReadings> UdpTransportState::ping_readings() {
  auto ping = ping_.lock();
  if (!ping) return std::move(ping).error();
  if (!**ping) return PingReadings{};
  return (**ping)->state->readings();
}

// --- close -----------------------------------------------------------------

Status UdpTransportState::stop_worker_in(Guarded<Worker>& slot, bool may_wait) {
  Worker worker;
  {
    auto locked = slot.lock();
    if (!locked) return std::move(locked).error();
    worker = std::move(**locked);
  }
  if (worker.stop) worker.stop();
  // A listener calling close() runs on the dispatcher itself: it cannot wait
  // for its own end.
  if (!may_wait || worker.thread.is_current()) {
    worker.thread.detach();
  } else {
    worker.thread.join();
  }
  return {};
}

Status UdpTransportState::close() {
  closed_.store(true, std::memory_order_release);
  if (auto stopped = stop_ping(); !stopped) return stopped;
  running_.store(false, std::memory_order_release);
  if (auto dropped = drop_sender(); !dropped) return dropped;
  if (auto stopped = stop_worker_in(reader_thread_, true); !stopped) return stopped;
  // From a listener, this transport's dispatcher is let go like the caller's
  // own: it may be inside a listener that closes the caller's transport.
  return stop_worker_in(dispatcher_thread_, !t_on_dispatcher);
}

}  // namespace quillon::transport
