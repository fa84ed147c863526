// What a congestion controller needs of every packet the video pipeline
// sends: its transport-wide sequence number, when the send call that took
// it returned, and its size on the wire. Kept in a bounded ring that the
// send loop appends to once per burst and a reader empties in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quillon::video {

// About 30 s of a 3 Mbit/s stream, or 1 s at 100 Mbit/s: a reader that
// falls this far behind has lost the packets' feedback window anyway.
inline constexpr std::size_t kSendLogCapacity = 8192;

struct SentPacket {
  std::uint16_t transport_sequence = 0;
  std::uint32_t size = 0;        // the sealed datagram, as the UDP payload
  std::int64_t send_time_us = 0;  // monotonic clock
  bool operator==(const SentPacket&) const = default;
};

// Safe to use from any thread. Its lock is held only to copy records in or
// out, never across a send or a wait, so reading it does not wait for a
// paced send.
class SendLog {
 public:
  explicit SendLog(std::size_t capacity = kSendLogCapacity);
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  // Appends in order; beyond the capacity the oldest records give way and
  // are counted as dropped.
  void record(std::span<const SentPacket> packets);
  // Moves every record into `out` (replacing its contents), oldest first.
  void take(std::vector<SentPacket>& out);
  // Forgets the records not yet taken, as dropped ones are not: they belong
  // to a numbering that is over.
  void clear();
  // Records that gave way before being taken, since the log was made.
  std::uint64_t dropped();
  std::size_t capacity() const { return ring_.size(); }

 private:
  std::mutex mutex_;
  std::vector<SentPacket> ring_;  // allocated once: recording never allocates
  std::size_t first_ = 0;         // oldest record
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace quillon::video
