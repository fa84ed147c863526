#include "video/pacing.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/wait.h"
#include "transport/udp.h"

namespace quillon::video {

namespace {

using namespace std::chrono_literals;

constexpr platform::Nanos kRetryWindow = 50ms;
constexpr platform::Nanos kRetrySleep = 1ms;
// Datagrams sealed ahead and handed to one batched send.
constexpr std::size_t kBatch = 64;

// Sends the datagrams of `batch` in order; stops at the first failure.
Status send_batch(platform::SocketHandle socket, std::span<const std::span<const std::uint8_t>> batch,
                  SendTotals& totals, bool& segmentation) {
  std::array<std::size_t, kBatch> taken{};
  std::size_t next = 0;
  auto started = platform::monotonic_now();
  while (next < batch.size()) {
    auto sent = platform::send_batch_on(socket, batch.subspan(next), taken, segmentation);
    if (!sent) {
      if (segmentation && sent.error().segmentation_refused()) {
        // This path cannot segment: datagram by datagram from now on.
        segmentation = false;
        continue;
      }
      const bool retry = sent.error().would_block() && platform::monotonic_now() - started < kRetryWindow;
      if (!retry) return Error::os(sent.error().message());
      platform::sleep_for(kRetrySleep);
      continue;
    }
    for (std::size_t i = 0; i < *sent; ++i) {
      const std::size_t size = batch[next + i].size();
      if (taken[i] != size) return Error::os(transport::kPartialMessage);
      ++totals.packets;
      totals.bytes += size;
    }
    next += *sent;
    started = platform::monotonic_now();  // the retry window is per datagram
  }
  return {};
}

}  // namespace

void SendList::clear() {
  used_ = 0;
  items_.clear();
}

std::span<std::uint8_t> SendList::add(std::size_t header_size, std::size_t plaintext_size) {
  const std::size_t size = header_size + plaintext_size + transport::kSealOverhead;
  if (used_ + size > capacity_) {
    const std::size_t grown = std::max(2 * capacity_, used_ + size);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (used_ != 0) std::memcpy(bigger.get(), bytes_.get(), used_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }
  const std::size_t offset = used_;
  used_ += size;
  items_.push_back({offset, header_size, size});
  return {bytes_.get() + offset, header_size + plaintext_size};
}

std::span<std::uint8_t> SendList::packet(std::size_t i) { return {bytes_.get() + items_[i].offset, items_[i].size}; }

Result<Pacing> Pacing::from_arguments(std::uint64_t burst_size, double burst_interval) {
  Pacing pacing;
  pacing.burst_size = burst_size;
  if (burst_size == 0 || !(burst_interval > 0.0)) return pacing;  // NaN fails the test too
  if (!(burst_interval < kMaxPacingSpanSeconds)) return Error::value(kBurstIntervalTooLarge);
  pacing.interval = platform::Nanos(static_cast<std::int64_t>(burst_interval * 1e9));
  return pacing;
}

platform::Nanos Pacing::offset_of_burst(std::uint64_t k) const {
  const double interval_seconds = static_cast<double>(interval->count() / 1'000'000'000) +
                                  static_cast<double>(interval->count() % 1'000'000'000) / 1e9;
  return platform::Nanos(static_cast<std::int64_t>(static_cast<double>(k) * interval_seconds * 1e9));
}

Status Pacing::check_span(std::size_t packets) const {
  if (!interval || packets == 0) return {};
  const std::uint64_t last_burst = (packets - 1) / burst_size;
  const double interval_seconds = static_cast<double>(interval->count()) / 1e9;
  if (!(static_cast<double>(last_burst) * interval_seconds < kMaxPacingSpanSeconds)) {
    return Error::value(kBurstIntervalTooLarge);
  }
  return {};
}

Result<SendTotals> send_paced(transport::TransportCryptoState& crypto, SendList& list,
                              platform::SocketHandle socket, const Pacing& pacing, bool& segmentation) {
  const platform::Nanos start = platform::monotonic_now();
  SendTotals totals;
  std::array<std::span<const std::uint8_t>, kBatch> sealed;
  std::size_t i = 0;
  while (i < list.size()) {
    // A chunk never crosses a burst boundary, so each burst's wait comes
    // before its first packet.
    std::size_t end = std::min(list.size(), i + kBatch);
    if (pacing.interval) {
      const std::uint64_t burst_end = (i / pacing.burst_size + 1) * pacing.burst_size;
      end = static_cast<std::size_t>(std::min<std::uint64_t>(end, burst_end));
    }
    // Sealed in order right before sending, so nonces follow the wire
    // order; a failure still lets the packets sealed before it go.
    Status seal_failure;
    std::size_t ready = i;
    for (; ready < end; ++ready) {
      seal_failure = crypto.seal_in_place(list.packet(ready), list.header_size(ready));
      if (!seal_failure) break;
      sealed[ready - i] = list.packet(ready);
    }
    if (pacing.interval && i != 0 && i % pacing.burst_size == 0 && ready > i) {
      platform::sleep_until(start + pacing.offset_of_burst(i / pacing.burst_size));
    }
    if (auto sent = send_batch(socket, std::span(sealed).first(ready - i), totals, segmentation); !sent) {
      return sent.error();
    }
    if (!seal_failure) return seal_failure.error();
    i = end;
  }
  return totals;
}

}  // namespace quillon::video
