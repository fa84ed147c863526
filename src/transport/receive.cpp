#include "transport/receive.h"

#include <algorithm>

#include "transport/ping.h"

namespace quillon::transport {

namespace {

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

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

std::pair<DispatchQueue::Sender, std::unique_ptr<DispatchQueue::ReceiveEnd>> DispatchQueue::open() {
  auto queue = std::make_shared<DispatchQueue>();
  return {std::make_shared<SendEnd>(queue), std::make_unique<ReceiveEnd>(queue)};
}

DispatchQueue::SendEnd::~SendEnd() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    queue_->sender_alive_ = false;
  }
  queue_->ready_.notify_all();
}

bool DispatchQueue::SendEnd::push(PacketBatch& batch) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    if (!queue_->receiver_alive_) return false;
    queue_->batches_.push_back(std::move(batch));
  }
  queue_->ready_.notify_one();
  return true;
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
    dropped.swap(queue_->batches_);
  }
  queue_->ready_.notify_all();
}

std::optional<PacketBatch> DispatchQueue::ReceiveEnd::pop() {
  std::unique_lock<std::mutex> lock(queue_->mutex_);
  queue_->ready_.wait(lock, [&] {
    return !queue_->batches_.empty() || !queue_->sender_alive_ || !queue_->receiver_alive_;
  });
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
