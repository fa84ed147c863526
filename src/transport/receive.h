// The receive side of the transport: receiving into shared blocks, sorting
// datagrams, the batches the reader hands to the dispatcher, and the queue
// between the two threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace quillon::transport {

inline constexpr std::uint8_t UDP_KIND_RTP = 1;
inline constexpr std::uint8_t UDP_KIND_RTCP = 2;

inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kBatchSize = 128;

enum class DatagramClass { Rtp, Rtcp, Control, Invalid };

// Sorts a datagram that is not a reply to a running ping: too short,
// keepalive reply, IP discovery packet, RTP or RTCP by its second byte.
DatagramClass classify(std::span<const std::uint8_t> datagram);

// Views of datagrams in arrival order, each kept valid by a share of the
// buffer that holds it, with its arrival time. The views and shares keep
// their capacity across clear(), so a reused list allocates nothing in the
// steady state.
class DatagramList {
 public:
  using Holder = std::shared_ptr<const void>;

  void clear() {
    views_.clear();
    arrivals_.clear();
    holders_.clear();
    own_.clear();
  }
  // A datagram with no bytes needs no holder. `arrival` is on the monotonic
  // clock.
  void push(std::span<const std::uint8_t> datagram, const Holder& holder, platform::Nanos arrival) {
    if (holder && (holders_.empty() || holders_.back() != holder)) holders_.push_back(holder);
    views_.push_back(datagram);
    arrivals_.push_back(arrival);
  }
  std::size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return views_[i]; }
  platform::Nanos arrival(std::size_t i) const { return arrivals_[i]; }

  // When the datagrams fill less than a quarter of the buffers they hold
  // (each `holder_size` bytes), copies them into storage of the list's own
  // and lets the buffers go: a backlog of sparse lists, one small datagram
  // each, must not keep a large buffer per datagram.
  void compact_if_sparse(std::size_t holder_size);

 private:
  std::vector<std::span<const std::uint8_t>> views_;
  std::vector<platform::Nanos> arrivals_;
  std::vector<Holder> holders_;
  std::vector<std::uint8_t> own_;
};

// Fixed-size blocks of memory, handed out shared. A block comes back when
// its last share goes, and the most recently returned is handed out first,
// while it is likely still in cache. At most `keep` idle blocks are kept.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static std::shared_ptr<BlockPool> create(std::size_t block_size, std::size_t keep);
  std::shared_ptr<std::uint8_t> take();
  std::size_t idle();

 private:
  BlockPool(std::size_t block_size, std::size_t keep) : block_size_(block_size), keep_(keep) {}
  void give_back(std::uint8_t* block);

  const std::size_t block_size_;
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

// The reader's receiving: fetches what the socket holds straight into pool
// blocks and hands it out one datagram at a time, so that the bytes given
// to Python are the only copy made. A datagram longer than `max_datagram`
// is dropped and reported as "message too long", as Windows reports it.
class Inbox {
 public:
  Inbox(platform::SocketHandle socket, std::size_t max_datagram, std::size_t batch_size, bool offload = true);

  // Appends the next datagram to `list`, receiving more when all are out.
  platform::SysResult<void> next(DatagramList& list);
  // Every datagram of the last receive is out, and that receive found the
  // socket holding fewer than it could take: another would likely find it
  // empty.
  bool drained() const { return taken_ == filled_ && filled_ < messages_.size(); }
  // The size of the buffers the datagrams' holders share.
  std::size_t block_size() const { return block_size_; }

 private:
  platform::SysResult<void> refill();

  // A receive buffer and a share of the block it lies in.
  struct Slot {
    DatagramList::Holder holder;
    std::uint8_t* bytes = nullptr;
  };
  Slot next_slot();

  platform::DatagramReceiver receiver_;
  const std::size_t max_datagram_;
  const std::size_t buffer_size_;
  const std::size_t block_size_;
  const std::size_t per_block_;  // receive buffers in one block
  std::shared_ptr<BlockPool> pool_;
  Slot block_;                  // the block new buffers are cut from
  std::size_t block_used_ = 0;  // buffers cut from it so far
  std::vector<Slot> slots_;     // the buffers of the next or last receive
  std::vector<std::uint8_t*> buffers_;
  std::vector<platform::ReceivedMessage> messages_;
  std::size_t filled_ = 0;  // messages the last receive returned
  std::size_t taken_ = 0;   // of those, handed out completely
  std::size_t offset_ = 0;  // bytes handed out of the current message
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
  platform::Nanos arrival(std::size_t i) const { return list->arrival(indices[i]); }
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
    // A batch is likely on its way (the socket just became readable): a
    // sleeping dispatcher is woken now, so that its wake-up overlaps the
    // reader's receiving and sorting, and it waits a moment for the batch.
    void announce();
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
  bool announced_ = false;
  bool sleeping_ = false;  // the dispatcher waits on `ready_`
  // Counts pushes and ends, for the dispatcher to watch without the lock.
  std::atomic<std::uint64_t> events_{0};
};

}  // namespace quillon::transport
