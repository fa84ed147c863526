/*
 * Runs the keepalive ping: a dedicated thread sends a sequence-numbered 8-byte packet each
 * interval, and the reader thread hands incoming datagrams to take_reply to measure the round
 * trip. Both threads share the counters in the guarded Fields. stop() sets an atomic flag under a
 * separate mutex and wakes the thread out of any wait; stop_ping_thread then joins it.
 */
#include "transport/ping.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "transport/udp.h"

namespace quillon::transport {

namespace {

double milliseconds(platform::Nanos elapsed) {
  // Nanoseconds to milliseconds, e.g. 1,500,000 ns gives 1.5.
  return static_cast<double>(elapsed.count()) / 1e6;
}

}  // namespace

std::array<std::uint8_t, 8> ping_packet(std::uint32_t sequence) {
  std::array<std::uint8_t, 8> packet{};
  std::copy(kPingMagic.begin(), kPingMagic.end(), packet.begin());
  write_le32(&packet[4], sequence);
  return packet;
}

bool is_ping_reply(std::span<const std::uint8_t> datagram) {
  // Only the magic and the length are checked; take_reply reads the sequence.
  return datagram.size() >= 8 && std::equal(kPingReplyMagic.begin(), kPingReplyMagic.end(), datagram.begin());
}

bool PingState::wait_stopped(platform::Nanos duration) {
  if (stop_.load()) return true;
  std::unique_lock<std::mutex> lock(wake_mutex_);
  // The predicate makes a spurious wakeup go back to waiting unless stop_ is set.
  wake_.wait_for(lock, duration, [this] { return stop_.load(); });
  return stop_.load();
}

void PingState::stop() {
  {
    // Under the wake mutex, so a waiter cannot miss the flag between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
}

Status PingState::run(platform::SocketHandle socket, const PingTimings& timings) {
  if (wait_stopped(timings.initial_delay)) return {};
  for (;;) {
    std::uint32_t sequence = 0;
    {
      auto fields = fields_.lock();
      if (!fields) return std::move(fields).error();
      auto& f = **fields;
      // Timeouts are judged only just before the next send. A ping that is still unanswered at
      // that point but within its timeout is replaced by the new one without being counted.
      if (f.outstanding_since && platform::monotonic_now() - *f.outstanding_since >= timings.timeout) {
        f.outstanding_since.reset();
        ++f.timeouts;
      }
      // Pre-increment, so the first ping carries sequence 1.
      sequence = ++f.sequence;
    }
    const auto packet = ping_packet(sequence);
    // The lock is not held across the send, so the reader can take replies meanwhile.
    const auto sent = send_datagram(socket, packet);
    {
      auto fields = fields_.lock();
      if (!fields) return std::move(fields).error();
      auto& f = **fields;
      if (sent) {
        f.outstanding_sequence = sequence;
        f.outstanding_since = platform::monotonic_now();
      } else {
        // A failed send leaves nothing outstanding, so it counts as a send error, never as a
        // timeout.
        f.outstanding_since.reset();
        ++f.send_errors;
      }
    }
    if (wait_stopped(timings.interval)) return {};
  }
}

Result<bool> PingState::take_reply(std::span<const std::uint8_t> datagram) {
  // False lets the caller treat the datagram as something other than a ping reply.
  if (!is_ping_reply(datagram)) return false;
  auto fields = fields_.lock();
  if (!fields) return std::move(fields).error();
  auto& f = **fields;
  // Late or repeated replies still return true but record nothing once outstanding_since is
  // cleared.
  if (f.outstanding_since && read_le32(datagram.data() + 4) == f.outstanding_sequence) {
    f.last_rtt_ms = milliseconds(platform::monotonic_now() - *f.outstanding_since);
    f.outstanding_since.reset();
  }
  return true;
}

Result<PingReadings> PingState::readings() {
  auto fields = fields_.lock();
  if (!fields) return std::move(fields).error();
  return PingReadings{(*fields)->last_rtt_ms, (*fields)->timeouts, (*fields)->send_errors};
}

PingHandle start_ping_thread(platform::SocketHandle socket, const PingTimings& timings) {
  auto state = std::make_shared<PingState>();
  // The lambda holds its own copy of the shared state, keeping it alive for the thread. A failure
  // returned from run is reported under the thread's name.
  auto thread = platform::Thread::start("quillon-udp-ping", [state, socket, timings] {
    report_thread_failure("quillon-udp-ping", state->run(socket, timings));
  });
  // A thread that could not start leaves a handle without one: no pings.
  return PingHandle{std::move(state), thread ? std::move(*thread) : platform::Thread()};
}

void stop_ping_thread(PingHandle& handle) {
  // Stopping first ends any wait in run at once, so the join does not have to sit out an interval.
  handle.state->stop();
  handle.thread.join();
}

}  // namespace quillon::transport
