#include "video/pacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/bytes.h"
#include "platform/random.h"
#include "platform/wait.h"
#include "transport/udp.h"
#include "video/header_extension.h"

namespace quillon::video {

namespace {

// What a send list keeps between calls: a few 150 kB frames' worth.
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
// Datagrams sealed ahead and handed to one batched send.
constexpr std::size_t kBatch = 64;

// Writes one absolute send time into every marked packet of [begin, end).
void stamp(SendList& list, std::size_t begin, std::size_t end) {
  const std::uint32_t now = abs_send_time(platform::unix_time_nanos());
  for (std::size_t k = begin; k < end; ++k) {
    const auto& mark = list.mark(k);
    if (!mark) continue;
    write_be24(list.packet(k).data() + mark->abs_send_time_at, now);
  }
}

// Logs the first `count` packets from `begin` as sent now.
void note_sent(SendLog& log, SendList& list, std::size_t begin, std::size_t count,
               std::span<SentPacket, kBatch> records) {
  if (count == 0) return;
  const std::int64_t now_us = platform::monotonic_now().count() / 1000;
  std::size_t noted = 0;
  for (std::size_t k = begin; k < begin + count; ++k) {
    const auto& mark = list.mark(k);
    if (!mark) continue;
    records[noted++] = {mark->transport_sequence, static_cast<std::uint32_t>(list.packet(k).size()), now_us};
  }
  log.record(records.first(noted));
}

Result<transport::SendTotals> send_in_bursts(transport::TransportCryptoState& crypto, SendList& list,
                                             platform::SocketHandle socket, const Pacing& pacing, bool& segment,
                                             SendLog* log) {
  const platform::Nanos start = platform::monotonic_now();
  transport::SendTotals totals;
  std::array<std::span<const std::uint8_t>, kBatch> sealed;
  std::array<SentPacket, kBatch> records;
  std::size_t i = 0;
  while (i < list.size()) {
    // A chunk never crosses a burst boundary, so each burst's wait comes
    // before its first packet.
    std::size_t end = std::min(list.size(), i + kBatch);
    if (pacing.interval) {
      const std::uint64_t burst_end = (i / pacing.burst_size + 1) * pacing.burst_size;
      end = static_cast<std::size_t>(std::min<std::uint64_t>(end, burst_end));
      if (i != 0 && i % pacing.burst_size == 0) {
        platform::sleep_until(start + pacing.offset_of_burst(i / pacing.burst_size));
      }
    }
    // Stamped after the wait: the absolute send time is when the burst
    // leaves, not when the frame was cut into packets.
    stamp(list, i, end);
    // Sealed in order right before sending, so nonces follow the wire
    // order; a failure still lets the packets sealed before it go.
    Status seal_failure;
    std::size_t ready = i;
    for (; ready < end; ++ready) {
      seal_failure = crypto.seal_in_place(list.packet(ready), list.header_size(ready));
      if (!seal_failure) break;
      sealed[ready - i] = list.packet(ready);
    }
    const std::uint64_t before = totals.datagrams;
    auto sent = transport::send_run(socket, std::span(sealed).first(ready - i), segment, totals);
    // What the system took before a failure did go out.
    if (log != nullptr) note_sent(*log, list, i, static_cast<std::size_t>(totals.datagrams - before), records);
    if (!sent) return std::move(sent).error();
    if (!seal_failure) return seal_failure.error();
    i = end;
  }
  return totals;
}

}  // namespace

void SendList::clear() {
  used_ = 0;
  items_.clear();
  // One huge frame must not pin its buffer for the life of the pipeline.
  if (capacity_ > kKeptBytes) {
    bytes_.reset();
    capacity_ = 0;
    items_.shrink_to_fit();
  }
}

std::span<std::uint8_t> SendList::add(std::size_t header_size, std::size_t plaintext_size,
                                      std::optional<WireMark> mark) {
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
  items_.push_back({offset, header_size, size, mark});
  return {bytes_.get() + offset, header_size + plaintext_size};
}

std::span<std::uint8_t> SendList::packet(std::size_t i) { return {bytes_.get() + items_[i].offset, items_[i].size}; }

Pacing Pacing::from_arguments(std::uint64_t burst_size, double burst_interval) {
  Pacing pacing;
  pacing.burst_size = burst_size;
  if (burst_size == 0 || !(burst_interval > 0.0)) return pacing;  // NaN fails the test too
  // Longer intervals are held as the longest span: check_span then refuses
  // a send that needs a second burst, while one burst waits for nothing.
  pacing.interval = burst_interval < kMaxPacingSpanSeconds
                        ? platform::Nanos(static_cast<std::int64_t>(burst_interval * 1e9))
                        : kMaxPacingSpan;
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

Result<transport::SendTotals> send_paced(transport::TransportCryptoState& crypto, SendList& list,
                                         platform::SocketHandle socket, const Pacing& pacing, bool& segmentation,
                                         SendLog* log) {
  if (list.empty()) return transport::SendTotals{};
  auto kind = platform::socket_kind(socket);
  if (!kind) return Error::os(kind.error().message());
  if (*kind == platform::SocketKind::other) return Error::os(kNotDatagramSocket);
  // Elsewhere than on UDP a segmented send would arrive as one datagram.
  const bool udp = *kind == platform::SocketKind::udp;
  bool segment = segmentation && udp;
  auto sent = send_in_bursts(crypto, list, socket, pacing, segment, log);
  if (udp && !segment) segmentation = false;
  return sent;
}

}  // namespace quillon::video
