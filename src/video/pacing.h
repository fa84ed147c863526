// The send side shared by frames and retransmissions: the list of packets of
// one call, built whole before the first leaves, and the paced loop that
// seals and sends them in bursts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/crypto.h"
#include "transport/udp.h"
#include "video/send_log.h"

namespace quillon::video {

// What the send loop does for a packet as it leaves, besides sealing it:
// writes the absolute send time (3 bytes, before sealing) at
// `abs_send_time_at` in the packet, and records `transport_sequence` in the
// send log.
struct WireMark {
  std::uint16_t transport_sequence = 0;
  std::size_t abs_send_time_at = 0;
};

// Packets as built for sealing, back to back in one reused buffer: each is
// its clear header, its plaintext and room for the tag and nonce suffix.
class SendList {
 public:
  void clear();
  // Appends a packet and returns its header and plaintext bytes to fill.
  // The view is valid until the next add.
  std::span<std::uint8_t> add(std::size_t header_size, std::size_t plaintext_size,
                              std::optional<WireMark> mark = std::nullopt);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The whole sealing buffer of packet i, and its header length.
  std::span<std::uint8_t> packet(std::size_t i);
  std::size_t header_size(std::size_t i) const { return items_[i].header_size; }
  const std::optional<WireMark>& mark(std::size_t i) const { return items_[i].mark; }

 private:
  struct Item {
    std::size_t offset;
    std::size_t header_size;
    std::size_t size;  // with the seal overhead
    std::optional<WireMark> mark;
  };
  // Grown without zero-filling: every byte is written before it is read.
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Item> items_;
};

// How a call spreads its packets: `burst_size` packets per burst, burst k
// starting k x `interval` after the first. No interval: all at once.
struct Pacing {
  std::uint64_t burst_size = 0;
  std::optional<platform::Nanos> interval;

  // The burst_size and burst_interval arguments: burst_size 0, and an
  // interval of 0, below 0 or NaN turn pacing off. An interval too long to
  // wait for (infinity included) is kept as kMaxPacingSpan, for check_span.
  static Pacing from_arguments(std::uint64_t burst_size, double burst_interval);

  // When burst `k` is due after the start: k x interval, computed in seconds
  // as a double and truncated to nanoseconds.
  platform::Nanos offset_of_burst(std::uint64_t k) const;

  // ValueError when the last of `packets` packets would be due later than
  // kMaxPacingSpan after the start.
  Status check_span(std::size_t packets) const;
};

// The longest wait a paced call accepts, 2^62 ns (about 146 years): later
// deadlines cannot be held on the monotonic clock. A send whose bursts would
// span more is refused before anything is numbered, rather than clamped to
// a wait that would hold the call (and its send lock) for centuries.
inline constexpr platform::Nanos kMaxPacingSpan{std::int64_t{1} << 62};
inline constexpr double kMaxPacingSpanSeconds = 4611686018.427387904;
inline constexpr const char* kBurstIntervalTooLarge =
    "burst_interval is too large: the bursts would span more than 2^62 nanoseconds";

inline constexpr const char* kNotDatagramSocket = "fd is not a datagram socket";

// Seals each packet of `list` with `crypto` and sends it on `socket`, in
// order, burst k no earlier than k x interval after the start. Each run of
// packets handed to one send call is stamped (see WireMark) with one reading
// of the wall clock taken after the burst's wait, right before sealing, and
// its marked packets go into `log` (when given) with one reading of the
// monotonic clock taken when that send call returns. The socket
// is looked at once, before the first packet: a handle that is not a
// datagram socket is an OSError. Stops at the first failure: a sealing
// failure of the crypto state or the send's OSError ("Socket sent a partial
// datagram" for a cut datagram); the packets before it stay sent. Within a
// burst the packets go as transport::send_run sends them, segmented only on
// UDP sockets while `segmentation` is set (cleared, for later calls too,
// once the path refuses it).
Result<transport::SendTotals> send_paced(transport::TransportCryptoState& crypto, SendList& list,
                                         platform::SocketHandle socket, const Pacing& pacing, bool& segmentation,
                                         SendLog* log = nullptr);

}  // namespace quillon::video
