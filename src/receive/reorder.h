// One received stream put back in sequence order, with loss recovery: the
// native twin of python/quillon/reorder.py's ReorderBuffer (number or no
// round trip; no callable source). It makes the same decisions on the same
// inputs, so times are float seconds here and computed in the same order:
// the equivalence test compares the two on drawn traces.
//
// Not thread-safe; times are given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quillon::receive {

inline constexpr double kDefaultRttMs = 100.0;
inline constexpr double kMinHoldS = 0.020;
inline constexpr double kMaxHoldS = 0.500;
inline constexpr std::int64_t kMaxJump = 32;
inline constexpr std::int64_t kMaxMisorder = 100;
inline constexpr std::int64_t kMaxDropout = 3000;
inline constexpr int kProbation = 2;
inline constexpr std::size_t kMinCapacity = 16;
inline constexpr std::size_t kMaxCapacity = 16384;

// 1.5 round trips + 4 x jitter + 10 ms, within 20..500 ms.
double hold_seconds(std::optional<double> rtt_ms, double jitter_ms);

// Receive counters of one stream (RFC 3550 A.1, A.8).
struct ReceiveStatistics {
  std::uint32_t clock_rate = 90000;
  std::optional<std::int64_t> base;
  std::int64_t highest = -1;
  std::uint64_t received = 0;
  std::uint64_t recovered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t late = 0;
  std::uint64_t discarded = 0;
  double jitter = 0.0;
  std::optional<double> transit;

  std::int64_t expected() const { return base ? highest - *base + 1 : 0; }
  void start(std::int64_t extended);
  void arrived(std::int64_t extended, std::uint32_t timestamp, double arrival, bool retransmitted);
  void time(std::uint32_t timestamp, double arrival);
};

// A packet as the buffer lets it out, in sequence order.
struct ReleasedPacket {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::int64_t lost_before = 0;
  std::vector<std::uint8_t> payload;
};

class ReorderBuffer {
 public:
  // `capacity` must be within kMinCapacity..kMaxCapacity (checked by the
  // pipeline that registers the stream).
  explicit ReorderBuffer(std::size_t capacity = 1024, std::uint32_t clock_rate = 90000);

  void set_rtt_ms(std::optional<double> rtt_ms) { rtt_ms_ = rtt_ms; }
  std::optional<double> rtt_ms() const { return rtt_ms_; }

  void push(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
            double now, bool retransmitted);
  // Appends what can go out in order now to `out`, giving up gaps whose
  // hold ran out.
  void release(double now, std::vector<ReleasedPacket>& out);
  // Appends the 16-bit numbers to ask for now to `out`.
  void nacks(double now, std::vector<std::uint16_t>& out);
  std::optional<double> next_deadline() const;
  void reset();

  double hold() const;
  const ReceiveStatistics& stats() const { return stats_; }
  std::uint64_t gaps_given_up() const { return gaps_given_up_; }
  std::uint64_t packets_given_up() const { return packets_given_up_; }
  std::size_t pending() const { return held_.size(); }
  std::size_t missing() const { return missing_.size(); }

 private:
  struct Held {
    std::uint16_t sequence;
    std::uint32_t timestamp;
    bool marker;
    std::int64_t lost_before;
    std::vector<std::uint8_t> payload;
  };
  struct Stray {
    std::int64_t ext;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    bool marker;
    std::vector<std::uint8_t> payload;
    double at;
    bool retransmitted;
  };

  double retry_interval() const;
  bool is_stray(std::int64_t ext, double now) const;
  bool may_extend_start(std::int64_t ext, double now) const;
  void insert(std::int64_t ext, std::uint16_t sequence, std::uint32_t timestamp, bool marker,
              std::span<const std::uint8_t> payload, double now, bool retransmitted);
  void extend_start(std::int64_t ext, double now);
  void drain();
  void expire(double now);
  void trim();
  void flush();
  void give_up_from(std::int64_t start);
  std::int64_t give_up_all(std::int64_t new_highest);
  void restart(std::int64_t ext);
  void note_given_up(std::int64_t count);
  bool is_given_up(std::int64_t ext) const { return given_up_.count(ext) != 0; }
  void forget_given_up(std::int64_t ext);
  void clear_given_up();

  static constexpr double kInf = std::numeric_limits<double>::infinity();

  ReceiveStatistics stats_;
  std::size_t capacity_;
  std::optional<double> rtt_ms_;
  std::uint64_t gaps_given_up_ = 0;
  std::uint64_t packets_given_up_ = 0;
  bool started_ = false;
  std::optional<double> start_until_;
  bool plain_ = false;
  std::optional<Stray> stray_;
  int stray_left_ = 0;
  std::int64_t first_ = 0;
  std::int64_t next_ = 0;
  std::int64_t highest_ = 0;
  std::map<std::int64_t, Held> held_;
  std::map<std::int64_t, double> missing_;  // number -> found missing at
  std::map<std::int64_t, double> asked_;    // number -> last asked for at
  double next_ask_ = kInf;
  bool nacking_ = false;
  // Recently given up numbers, oldest first by the serial they were noted at.
  std::unordered_map<std::int64_t, std::uint64_t> given_up_;
  std::map<std::uint64_t, std::int64_t> given_up_order_;
  std::uint64_t given_up_serial_ = 0;
  std::vector<ReleasedPacket> ready_;
};

}  // namespace quillon::receive
