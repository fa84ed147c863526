#include "receive/reorder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillon::receive {

double hold_seconds(std::optional<double> rtt_ms, double jitter_ms) {
  const double rtt = !rtt_ms || std::isnan(*rtt_ms) ? kDefaultRttMs : *rtt_ms;
  const double jitter = !std::isnan(jitter_ms) && jitter_ms > 0.0 ? jitter_ms : 0.0;
  return std::min(kMaxHoldS, std::max(kMinHoldS, 0.0015 * rtt + 0.004 * jitter + 0.010));
}

void ReceiveStatistics::start(std::int64_t extended) {
  base = extended;
  highest = extended - 1;
  received = 0;
  transit.reset();
}

void ReceiveStatistics::arrived(std::int64_t extended, std::uint32_t timestamp, double arrival, bool retransmitted) {
  ++received;
  if (extended > highest) highest = extended;
  if (!retransmitted) time(timestamp, arrival);
}

void ReceiveStatistics::time(std::uint32_t timestamp, double arrival) {
  const double now_transit = arrival * static_cast<double>(clock_rate) - static_cast<double>(timestamp);
  const std::optional<double> previous = transit;
  transit = now_transit;
  if (!previous) return;
  double d = now_transit - *previous;
  if (d < 0) d = -d;
  // RTP timestamps wrap at 2^32: a jump of more than half of that is the
  // wrap, not a delay.
  if (d > 2147483648.0) d = 4294967296.0 - d;
  jitter += (d - jitter) / 16.0;
}

ReorderBuffer::ReorderBuffer(std::size_t capacity, std::uint32_t clock_rate) : capacity_(capacity) {
  stats_.clock_rate = clock_rate;
}

double ReorderBuffer::hold() const {
  return hold_seconds(rtt_ms_, stats_.jitter * 1000.0 / static_cast<double>(stats_.clock_rate));
}

double ReorderBuffer::retry_interval() const {
  const double rtt_s = !rtt_ms_ || std::isnan(*rtt_ms_) ? kDefaultRttMs / 1000.0 : *rtt_ms_ / 1000.0;
  // Not more often than twice within the shortest hold.
  return std::max(rtt_s, kMinHoldS / 2);
}

void ReorderBuffer::push(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                         std::span<const std::uint8_t> payload, double now, bool retransmitted) {
  std::int64_t highest = highest_;
  if (((static_cast<std::int64_t>(sequence) - highest) & 0xFFFF) == 1 && next_ > highest && plain_) {
    // The next number with nothing waiting: straight out.
    highest_ = highest = highest + 1;
    next_ = highest + 1;
    stats_.arrived(highest, timestamp, now, retransmitted);
    ready_.push_back({sequence, timestamp, marker, 0, {payload.begin(), payload.end()}});
    return;
  }
  if (!started_) {
    started_ = true;
    next_ = highest_ = first_ = sequence;
    start_until_ = now + hold();
    plain_ = false;
    stats_.start(sequence);
  }
  highest = highest_;
  std::int64_t delta = (static_cast<std::int64_t>(sequence) - highest) & 0xFFFF;
  if (delta >= 0x8000) delta -= 0x10000;
  const std::int64_t ext = highest + delta;
  if (stray_ && ext != stray_->ext && ext - stray_->ext >= -kMaxJump && ext - stray_->ext <= kMaxJump) {
    // Its neighbour came: the stray was the stream.
    Stray stray = std::move(*stray_);
    stray_.reset();
    plain_ = !start_until_;
    const std::int64_t target = std::min(ext, stray.ext);
    if (target < next_ && !may_extend_start(target, now)) restart(target);
    if (ext < stray.ext) insert(ext, sequence, timestamp, marker, payload, now, retransmitted);
    insert(stray.ext, stray.sequence, stray.timestamp, stray.marker, stray.payload, stray.at, stray.retransmitted);
    if (ext > stray.ext) insert(ext, sequence, timestamp, marker, payload, now, retransmitted);
    return;
  }
  if (is_stray(ext, now)) {
    if (stray_) ++stats_.discarded;
    stray_ = Stray{ext, sequence, timestamp, marker, {payload.begin(), payload.end()}, now, retransmitted};
    stray_left_ = kProbation;
    plain_ = false;
    return;
  }
  const bool had_stray = stray_.has_value();
  insert(ext, sequence, timestamp, marker, payload, now, retransmitted);
  if (had_stray && ext > highest) {
    // A new number of the stream that is not near the stray.
    if (--stray_left_ <= 0) {
      ++stats_.discarded;
      stray_.reset();
      plain_ = !start_until_;
    }
  }
}

void ReorderBuffer::release(double now, std::vector<ReleasedPacket>& out) {
  if (start_until_ && (now >= *start_until_ || highest_ - next_ >= static_cast<std::int64_t>(capacity_))) {
    start_until_.reset();
    plain_ = !stray_;
    drain();
  }
  if (!missing_.empty() && !start_until_) expire(now);
  for (ReleasedPacket& packet : ready_) out.push_back(std::move(packet));
  ready_.clear();
}

void ReorderBuffer::nacks(double now, std::vector<std::uint16_t>& out) {
  nacking_ = true;
  if (missing_.empty() || now < next_ask_) return;
  const double interval = retry_interval();
  for (const auto& [ext, found] : missing_) {
    (void)found;
    auto last = asked_.find(ext);
    if (last == asked_.end()) {
      asked_.emplace(ext, now);
    } else if (now >= last->second + interval) {
      last->second = now;
    } else {
      continue;
    }
    out.push_back(static_cast<std::uint16_t>(ext & 0xFFFF));
  }
  double earliest = kInf;
  for (const auto& [ext, at] : asked_) earliest = std::min(earliest, at);
  next_ask_ = earliest + interval;
}

std::optional<double> ReorderBuffer::next_deadline() const {
  if (missing_.empty()) return start_until_;
  // The lowest missing number's hold ends first: release gives gaps up in
  // order.
  double deadline = missing_.begin()->second + hold();
  if (nacking_ && next_ask_ < deadline) deadline = next_ask_;
  if (start_until_ && *start_until_ < deadline) deadline = *start_until_;
  return deadline;
}

void ReorderBuffer::reset() {
  flush();
  if (stray_) {
    ++stats_.discarded;
    stray_.reset();
  }
  started_ = false;
  plain_ = false;
  next_ = highest_ = 0;
  missing_.clear();
  asked_.clear();
  clear_given_up();
  next_ask_ = kInf;
}

bool ReorderBuffer::is_stray(std::int64_t ext, double now) const {
  if (ext > highest_ + kMaxJump) return true;
  const std::int64_t behind = next_ - ext;
  if (behind <= 0) return false;
  if (start_until_ && now < *start_until_) return behind > kMaxJump;
  return behind > kMaxMisorder && !is_given_up(ext);
}

bool ReorderBuffer::may_extend_start(std::int64_t ext, double now) const {
  return start_until_ && now < *start_until_ && highest_ - ext < static_cast<std::int64_t>(capacity_);
}

void ReorderBuffer::insert(std::int64_t ext, std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                           std::span<const std::uint8_t> payload, double now, bool retransmitted) {
  const auto capacity = static_cast<std::int64_t>(capacity_);
  const std::int64_t highest = highest_;
  std::int64_t lost_before = 0;
  if (ext < next_) {
    if (may_extend_start(ext, now)) {
      extend_start(ext, now);
    } else if (is_given_up(ext) || ext < first_) {
      // Given up, or from before the stream's start: too late, but its delay
      // is the network's all the same.
      forget_given_up(ext);
      ++stats_.late;
      ++stats_.received;
      if (!retransmitted) stats_.time(timestamp, now);
      return;
    } else {
      ++stats_.duplicated;
      return;
    }
  }
  if (held_.count(ext) != 0) {
    ++stats_.duplicated;
    return;
  }
  if (ext > highest) {
    const std::int64_t jump = ext - highest;
    if (jump > capacity || jump >= kMaxDropout) {
      lost_before = give_up_all(ext);
      if (jump >= kMaxDropout) stats_.start(ext);
    } else {
      auto hint = missing_.end();
      for (std::int64_t gap = highest + 1; gap < ext; ++gap) hint = missing_.insert_or_assign(hint, gap, now);
      if (jump > 1 && now < next_ask_) next_ask_ = now;
    }
    highest_ = ext;
  } else if (missing_.erase(ext) != 0) {
    asked_.erase(ext);
    if (retransmitted) ++stats_.recovered;
  }
  stats_.arrived(ext, timestamp, now, retransmitted);
  held_.emplace(ext, Held{sequence, timestamp, marker, lost_before, {payload.begin(), payload.end()}});
  if (highest_ - next_ >= capacity) {
    trim();
  } else if (ext == next_ && !start_until_) {
    drain();
  }
}

void ReorderBuffer::extend_start(std::int64_t ext, double now) {
  // A packet from before the start, while the start is held: the stream
  // starts there, and the numbers between are missing.
  if (ext + 1 < next_ && now < next_ask_) next_ask_ = now;
  for (std::int64_t gap = ext + 1; gap < next_; ++gap) missing_.emplace(gap, now);
  next_ = first_ = ext;
  stats_.base = ext;
}

void ReorderBuffer::drain() {
  auto packet = held_.find(next_);
  while (packet != held_.end() && packet->first == next_) {
    Held& held = packet->second;
    ready_.push_back({held.sequence, held.timestamp, held.marker, held.lost_before, std::move(held.payload)});
    packet = held_.erase(packet);
    ++next_;
  }
}

void ReorderBuffer::expire(double now) {
  const double hold_s = hold();
  while (!missing_.empty()) {
    auto found = missing_.find(next_);
    if (found == missing_.end()) break;
    if (now < found->second + hold_s && highest_ - next_ < static_cast<std::int64_t>(capacity_)) break;
    give_up_from(next_);
    drain();
  }
}

void ReorderBuffer::trim() {
  // The hold would span more than `capacity` numbers: the oldest gaps go.
  start_until_.reset();
  plain_ = !stray_;
  while (highest_ - next_ >= static_cast<std::int64_t>(capacity_)) {
    const std::int64_t before = next_;
    if (missing_.count(before) != 0) give_up_from(before);
    drain();
    if (next_ == before) break;
  }
}

void ReorderBuffer::flush() {
  // Everything held goes out now, every gap before it given up.
  start_until_.reset();
  plain_ = !stray_;
  while (!held_.empty()) {
    const std::int64_t before = next_;
    if (missing_.count(next_) != 0) give_up_from(next_);
    drain();
    // Every number from next_ to highest_ is held or missing; should that
    // ever not hold, go on from the first held one rather than spin.
    if (next_ == before && !held_.empty()) next_ = held_.begin()->first;
  }
}

void ReorderBuffer::give_up_from(std::int64_t start) {
  // Gives up the run of missing numbers at `start`; the number after it is
  // held (a run ends at a packet that arrived).
  std::int64_t ext = start;
  for (auto it = missing_.find(ext); it != missing_.end() && it->first == ext; ++ext) {
    it = missing_.erase(it);
    asked_.erase(ext);
    if (given_up_.count(ext) == 0) {
      given_up_.emplace(ext, given_up_serial_);
      given_up_order_.emplace(given_up_serial_++, ext);
    }
  }
  const std::int64_t count = ext - start;
  note_given_up(count);
  next_ = ext;
  auto held = held_.find(ext);
  if (held != held_.end()) held->second.lost_before += count;
}

std::int64_t ReorderBuffer::give_up_all(std::int64_t new_highest) {
  // A jump too far to wait for: everything held goes out now and every gap
  // is given up; the numbers skipped make one more gap, reported on the
  // packet that made it.
  flush();
  const std::int64_t gap = new_highest - next_;
  if (gap > 0) note_given_up(gap);
  next_ = new_highest;
  return gap;
}

void ReorderBuffer::restart(std::int64_t ext) {
  // A new numbering from `ext`: what was held goes out, the counts start
  // again.
  flush();
  missing_.clear();
  asked_.clear();
  clear_given_up();
  next_ask_ = kInf;
  next_ = first_ = ext;
  highest_ = ext - 1;
  stats_.start(ext);
}

void ReorderBuffer::note_given_up(std::int64_t count) {
  ++gaps_given_up_;
  packets_given_up_ += static_cast<std::uint64_t>(count);
  while (given_up_.size() > 4 * capacity_) {
    auto oldest = given_up_order_.begin();
    given_up_.erase(oldest->second);
    given_up_order_.erase(oldest);
  }
}

void ReorderBuffer::forget_given_up(std::int64_t ext) {
  auto found = given_up_.find(ext);
  if (found == given_up_.end()) return;
  given_up_order_.erase(found->second);
  given_up_.erase(found);
}

void ReorderBuffer::clear_given_up() {
  given_up_.clear();
  given_up_order_.clear();
}

}  // namespace quillon::receive
