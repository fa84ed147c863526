// The receive side of the transport: sorting datagrams, the batches the
// reader hands to the dispatcher, and the queue between the two threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillon::transport {

inline constexpr std::uint8_t UDP_KIND_RTP = 1;
inline constexpr std::uint8_t UDP_KIND_RTCP = 2;

inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kBatchSize = 128;

enum class DatagramClass { Rtp, Rtcp, Control, Invalid };

// Sorts a datagram that is not a reply to a running ping: too short,
// keepalive reply, IP discovery packet, RTP or RTCP by its second byte.
DatagramClass classify(std::span<const std::uint8_t> datagram);

// Datagrams stored back to back in one buffer that keeps its capacity, so a
// reused list allocates nothing in the steady state.
class DatagramList {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void push(std::span<const std::uint8_t> datagram) {
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + start, ends_[i] - start};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> ends_;
};

// One turn of the reader: its datagrams, and which of them are RTP and
// which RTCP, each in arrival order.
struct PacketBatch {
  DatagramList datagrams;
  std::vector<std::uint32_t> rtp;
  std::vector<std::uint32_t> rtcp;

  std::size_t queued() const { return rtp.size() + rtcp.size(); }
  void clear() {
    datagrams.clear();
    rtp.clear();
    rtcp.clear();
  }
};

// Datagrams of one kind from a batch, as a listener delivery sees them.
struct DatagramRefs {
  const DatagramList* list;
  std::span<const std::uint32_t> indices;

  std::size_t size() const { return indices.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return (*list)[indices[i]]; }
};

// Unbounded first-in-first-out queue from the reader to the dispatcher. It
// is disconnected for the dispatcher once every sending end is gone, and for
// the reader once the receiving end is gone. Spent batches come back to be
// reused, so a steady flow allocates nothing.
class DispatchQueue {
 public:
  class SendEnd;
  class ReceiveEnd;
  using Sender = std::shared_ptr<SendEnd>;  // copies share one sending end

  static std::pair<Sender, std::unique_ptr<ReceiveEnd>> open();

  class SendEnd {
   public:
    explicit SendEnd(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
    ~SendEnd();
    // False when the dispatcher is gone: the batch stays with the caller.
    bool push(PacketBatch& batch);
    PacketBatch take_spare();

   private:
    std::shared_ptr<DispatchQueue> queue_;
  };

  class ReceiveEnd {
   public:
    explicit ReceiveEnd(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
    ~ReceiveEnd();
    // Waits for the next batch; nothing once disconnected and drained, or
    // once stopped.
    std::optional<PacketBatch> pop();
    void recycle(PacketBatch batch);
    // From any thread: drops what is queued, ends a waiting pop() and makes
    // every later push() fail, as if the dispatcher were gone.
    void stop();

   private:
    std::shared_ptr<DispatchQueue> queue_;
  };

 private:
  static constexpr std::size_t kMaxSpare = 8;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PacketBatch> batches_;
  std::vector<PacketBatch> spare_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

}  // namespace quillon::transport
