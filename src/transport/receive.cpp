#include "transport/receive.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "platform/clock.h"
#include "transport/ping.h"

namespace quillon::transport {

namespace {

// How long a dispatcher woken by an announcement waits for the batch before
// it sleeps again: well past the reader's receiving and sorting of one turn.
constexpr platform::Nanos kAnnouncedWait = std::chrono::microseconds(100);

// Type 1 or 2 with a length field that matches the datagram.
bool is_discovery_packet(std::span<const std::uint8_t> d) {
  if (d.size() < 74) return false;
  const auto type = read_be16(&d[0]);
  return (type == 1 || type == 2) && std::size_t{read_be16(&d[2])} + 4 == d.size();
}

}  // namespace

DatagramClass classify(std::span<const std::uint8_t> d) {
  if (d.size() < 8) return DatagramClass::Invalid;
  // A ping reply that no running ping took.
  if (std::equal(kPingReplyMagic.begin(), kPingReplyMagic.end(), d.begin())) return DatagramClass::Control;
  if (is_discovery_packet(d)) return DatagramClass::Control;
  if ((d[0] & 0xC0) != 0x80) return DatagramClass::Invalid;
  // RTCP packet types 194-223 would read as RTP payload types 66-95 with the
  // marker set; those are not used for RTP.
  return d[1] >= 194 && d[1] <= 223 ? DatagramClass::Rtcp : DatagramClass::Rtp;
}

// --- receiving ----------------------------------------------------------------

void DatagramList::compact_if_sparse(std::size_t holder_size) {
  std::size_t bytes = 0;
  for (const auto& view : views_) bytes += view.size();
  // Once per fill: views into our own storage must not move.
  if (holders_.empty() || !own_.empty() || bytes * 4 >= holders_.size() * holder_size) return;
  own_.resize(bytes);
  std::size_t at = 0;
  for (auto& view : views_) {
    if (!view.empty()) std::memcpy(own_.data() + at, view.data(), view.size());
    view = {own_.data() + at, view.size()};
    at += view.size();
  }
  holders_.clear();
}

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// Enough for a backlog of a few dozen full batches to come back and be
// reused without going to the allocator.
constexpr std::size_t kIdleBlocks = 64;

}  // namespace

std::shared_ptr<BlockPool> BlockPool::create(std::size_t block_size, std::size_t keep) {
  return std::shared_ptr<BlockPool>(new BlockPool(block_size, keep));
}

std::shared_ptr<std::uint8_t> BlockPool::take() {
  std::unique_ptr<std::uint8_t[]> block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      block = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(block_size_);
  // The pool lives as long as any of its blocks is out.
  return std::shared_ptr<std::uint8_t>(block.release(),
                                       [pool = shared_from_this()](std::uint8_t* b) { pool->give_back(b); });
}

std::size_t BlockPool::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void BlockPool::give_back(std::uint8_t* block) {
  std::unique_ptr<std::uint8_t[]> owned(block);
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(owned));
}

Inbox::Inbox(platform::SocketHandle socket, std::size_t max_datagram, std::size_t batch_size, bool offload)
    : receiver_(socket, max_datagram, batch_size, offload),
      max_datagram_(max_datagram),
      buffer_size_(receiver_.buffer_size()),
      block_size_(std::max(kBlockSize, buffer_size_)),
      per_block_(block_size_ / buffer_size_),
      pool_(BlockPool::create(block_size_, kIdleBlocks)),
      buffers_(receiver_.messages_per_call()),
      messages_(receiver_.messages_per_call()) {
  slots_.reserve(receiver_.messages_per_call());
}

Inbox::Slot Inbox::next_slot() {
  if (!block_.holder || block_used_ == per_block_) {
    auto block = pool_->take();
    block_ = {block, block.get()};
    block_used_ = 0;
  }
  return {block_.holder, block_.bytes + buffer_size_ * block_used_++};
}

platform::SysResult<void> Inbox::refill() {
  // The buffers the last receive filled now belong to the datagrams handed
  // out of them; the others are offered again.
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(filled_));
  while (slots_.size() < buffers_.size()) slots_.push_back(next_slot());
  for (std::size_t i = 0; i < slots_.size(); ++i) buffers_[i] = slots_[i].bytes;
  filled_ = taken_ = offset_ = 0;
  auto got = receiver_.receive(buffers_, messages_);
  if (!got) return Failure{got.error()};
  filled_ = *got;
  return {};
}

platform::SysResult<void> Inbox::next(DatagramList& list) {
  if (taken_ == filled_) {
    if (auto refilled = refill(); !refilled) return refilled;
  }
  const auto& message = messages_[taken_];
  const Slot& slot = slots_[taken_];
  const std::uint8_t* start = slot.bytes + offset_;
  const bool truncated = message.truncated;
  const std::size_t run = message.segment != 0 ? message.segment : message.length;
  const std::size_t length = std::min(run, message.length - offset_);
  offset_ += length;
  if (offset_ >= message.length) {
    ++taken_;
    offset_ = 0;
  }
  if (truncated || length > max_datagram_) return Failure{platform::SysError::message_too_long()};
  list.push({start, length}, slot.holder, message.arrival);
  return {};
}

// --- the dispatch queue ----------------------------------------------------------

std::pair<DispatchQueue::Sender, std::unique_ptr<DispatchQueue::ReceiveEnd>> DispatchQueue::open() {
  auto queue = std::make_shared<DispatchQueue>();
  return {std::make_shared<SendEnd>(queue), std::make_unique<ReceiveEnd>(queue)};
}

DispatchQueue::SendEnd::~SendEnd() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    queue_->sender_alive_ = false;
    queue_->events_.fetch_add(1, std::memory_order_release);
  }
  queue_->ready_.notify_all();
}

bool DispatchQueue::SendEnd::push(PacketBatch& batch) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    if (!queue_->receiver_alive_) return false;
    queue_->batches_.push_back(std::move(batch));
    queue_->announced_ = false;
    queue_->events_.fetch_add(1, std::memory_order_release);
    wake = queue_->sleeping_;
  }
  // A dispatcher awake, or waiting on an announcement, sees the batch itself.
  if (wake) queue_->ready_.notify_one();
  return true;
}

void DispatchQueue::SendEnd::announce() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    if (!queue_->receiver_alive_ || !queue_->batches_.empty()) return;
    queue_->announced_ = true;
    wake = queue_->sleeping_;
  }
  if (wake) queue_->ready_.notify_one();
}

PacketBatch DispatchQueue::SendEnd::take_spare() {
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  if (queue_->spare_.empty()) return {};
  PacketBatch batch = std::move(queue_->spare_.back());
  queue_->spare_.pop_back();
  return batch;
}

DispatchQueue::ReceiveEnd::~ReceiveEnd() { stop(); }

void DispatchQueue::ReceiveEnd::stop() {
  std::deque<PacketBatch> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    queue_->receiver_alive_ = false;
    queue_->events_.fetch_add(1, std::memory_order_release);
    dropped.swap(queue_->batches_);
  }
  queue_->ready_.notify_all();
}

std::optional<PacketBatch> DispatchQueue::ReceiveEnd::pop() {
  auto& q = *queue_;
  std::unique_lock<std::mutex> lock(q.mutex_);
  while (q.batches_.empty() && q.sender_alive_ && q.receiver_alive_) {
    if (q.announced_) {
      // Wait for the announced batch awake, giving the processor up each
      // time round in case the reader needs it; then sleep as usual.
      q.announced_ = false;
      const auto seen = q.events_.load(std::memory_order_acquire);
      lock.unlock();
      const auto until = platform::monotonic_now() + kAnnouncedWait;
      while (q.events_.load(std::memory_order_acquire) == seen && platform::monotonic_now() < until) {
        platform::yield_now();
      }
      lock.lock();
      continue;
    }
    q.sleeping_ = true;
    q.ready_.wait(lock);
    q.sleeping_ = false;
  }
  if (queue_->batches_.empty() || !queue_->receiver_alive_) return std::nullopt;
  PacketBatch batch = std::move(queue_->batches_.front());
  queue_->batches_.pop_front();
  return batch;
}

void DispatchQueue::ReceiveEnd::recycle(PacketBatch batch) {
  batch.clear();
  std::lock_guard<std::mutex> lock(queue_->mutex_);
  if (queue_->spare_.size() < kMaxSpare) queue_->spare_.push_back(std::move(batch));
}

}  // namespace quillon::transport
