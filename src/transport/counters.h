// The fifteen transport counters, in the order that stats() reports them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon::transport {

enum class Counter : std::size_t {
  packets_received,
  rtp_packets_received,
  rtcp_packets_received,
  control_packets_received,
  invalid_packets_received,
  packets_sent,
  octets_sent,
  callbacks_called,
  callback_errors,
  dispatch_batches_queued,
  dispatch_packets_queued,
  dispatch_batches_dispatched,
  dispatch_packets_dispatched,
  dispatch_queue_pending,
  dispatch_queue_max_pending,
};

inline constexpr std::size_t kCounterCount = 15;

inline constexpr std::array<std::string_view, kCounterCount> kCounterNames = {
    "packets_received",
    "rtp_packets_received",
    "rtcp_packets_received",
    "control_packets_received",
    "invalid_packets_received",
    "packets_sent",
    "octets_sent",
    "callbacks_called",
    "callback_errors",
    "dispatch_batches_queued",
    "dispatch_packets_queued",
    "dispatch_batches_dispatched",
    "dispatch_packets_dispatched",
    "dispatch_queue_pending",
    "dispatch_queue_max_pending",
};

class Counters {
 public:
  // Returns the new value.
  std::uint64_t add(Counter counter, std::uint64_t amount = 1) {
    return slot(counter).fetch_add(amount, std::memory_order_relaxed) + amount;
  }
  // Only the pending-batch counter ever goes down.
  void subtract(Counter counter, std::uint64_t amount = 1) {
    slot(counter).fetch_sub(amount, std::memory_order_relaxed);
  }
  std::uint64_t get(Counter counter) const {
    return values_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }
  // Raises `counter` to `candidate` unless it already holds more; concurrent
  // callers never lower it.
  void raise_to(Counter counter, std::uint64_t candidate) {
    auto& value = slot(counter);
    std::uint64_t current = value.load(std::memory_order_relaxed);
    while (candidate > current &&
           !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
  }
  // One atomic load per counter, in order: not a consistent snapshot while
  // the threads run.
  std::array<std::uint64_t, kCounterCount> read_all() const {
    std::array<std::uint64_t, kCounterCount> out{};
    for (std::size_t i = 0; i < kCounterCount; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::atomic<std::uint64_t>& slot(Counter counter) {
    return values_[static_cast<std::size_t>(counter)];
  }
  std::array<std::atomic<std::uint64_t>, kCounterCount> values_{};
};

}  // namespace quillon::transport
