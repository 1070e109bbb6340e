/*
 * Holds keyboard and pointer records in a deque under one mutex and feeds them, one at a time, to
 * the transmit function from a drain that re-posts itself through the scheduler. Each element
 * carries a sequence number and, when it is a motion-only pointer record, a coalescing key.
 * Enqueue uses that key to replace the last element. Drain uses the sequence number to pop only
 * the element it actually sent.
 */
#include "transport/RtcInputSender.h"

#include <chrono>
#include <cstring>

namespace zorvanesse::transport {

namespace {

constexpr uint16_t kRelativePointerSync = 0x200;
constexpr uint16_t kAbsolutePointer = 0x201;
constexpr uint16_t kInputTimestampsFlag = 0x08;

// Assembles a little-endian value of type T from sizeof(T) bytes, one shift at a time.
template <typename T>
T ReadLe(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= T(T(p[i]) << (8 * i));
  return value;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RtcInputSender::RtcInputSender(Scheduler scheduler, Transmit transmit, Failure failure)
    : scheduler_(std::move(scheduler)),
      transmit_(std::move(transmit)),
      failure_(std::move(failure)) {}

// Parses the 24-byte header (magic, version 1 at 4, type at 6, fixed size at 8, flags at 10,
// trailing size at 12) and accepts only a single complete record, with no trailer or with a
// 16-byte timestamp trailer. The key takes the stream, buttons and order fields at offsets that
// differ by type. The three fields that must be zero are what make the record motion-only.
bool RtcInputSender::Coalescable(Channel channel, const InputRecordBytes& record, bool coalesce,
                                 CoalesceKey& key) {
  if (!coalesce || channel != Channel::Mouse || record.size() < 24) return false;
  const uint8_t* p = record.data();
  if (std::memcmp(p, "VNTR", 4) != 0 || ReadLe<uint16_t>(p + 4) != 1) return false;
  const uint16_t type = ReadLe<uint16_t>(p + 6);
  const uint16_t fixedSize = ReadLe<uint16_t>(p + 8);
  const uint16_t flags = ReadLe<uint16_t>(p + 10);
  const uint32_t trailing = ReadLe<uint32_t>(p + 12);
  if (uint64_t{fixedSize} + trailing != record.size()) return false;
  if (!(trailing == 0 || (trailing == 16 && (flags & kInputTimestampsFlag) != 0))) return false;
  if (type == kAbsolutePointer && fixedSize == 44) {
    if (ReadLe<int16_t>(p + 32) != 0 || ReadLe<int16_t>(p + 34) != 0 ||
        ReadLe<uint16_t>(p + 38) != 0)
      return false;
    key = {type, ReadLe<uint32_t>(p + 24), ReadLe<uint16_t>(p + 36), ReadLe<uint64_t>(p + 16)};
    return true;
  }
  if (type == kRelativePointerSync && fixedSize == 64) {
    if (ReadLe<int16_t>(p + 56) != 0 || ReadLe<int16_t>(p + 58) != 0 ||
        ReadLe<uint16_t>(p + 62) != 0)
      return false;
    key = {type, ReadLe<uint32_t>(p + 24), ReadLe<uint16_t>(p + 60), ReadLe<uint64_t>(p + 32)};
    return true;
  }
  return false;
}

bool RtcInputSender::Enqueue(Channel channel, InputRecordBytes record, bool coalesce) {
  CoalesceKey key;
  const bool coalescable = Coalescable(channel, record, coalesce, key);
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  // Every call consumes a sequence number, even a rejected one. A merged element takes the new
  // number, so a Drain transmitting the old bytes sees a mismatch and does not pop the newer
  // record.
  const uint64_t sequence = ++nextSequence_;
  bool merge = false;
  if (!queue_.empty() && coalescable) {
    const QueuedInputRecord& last = queue_.back();
    // Requiring a strictly higher order value keeps a record that is older or repeated from
    // overwriting a newer one.
    merge = last.coalescable && last.channel == channel && last.key.type == key.type &&
            last.key.stream == key.stream && last.key.buttons == key.buttons &&
            key.order > last.key.order;
  }
  const uint64_t replaced = merge ? queue_.back().record.size() : 0;
  // An empty record counts as an overflow too. The replaced size is subtracted because a merge
  // swaps bytes rather than adding them. Example: 65000 bytes queued, a 40-byte tail replaced by
  // 44 bytes, gives 65004, which is within 65536. A merge adds no element, so the count bound does
  // not apply to it.
  const bool overflow = record.empty() || record.size() > kMaxElementBytes ||
                        record.size() + queuedBytes_ - replaced > kMaxQueuedBytes ||
                        (!merge && queue_.size() >= kMaxElements);
  bool accepted = false;
  if (overflow) {
    pendingFailure_ = kOverflowMessage;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  } else {
    queuedBytes_ = queuedBytes_ + record.size() - replaced;
    if (merge) {
      QueuedInputRecord& last = queue_.back();
      last.sequence = sequence;
      last.channel = channel;
      last.record = std::move(record);
      last.key = key;
      ++stats_.coalesced;
    } else {
      queue_.push_back(QueuedInputRecord{sequence, channel, std::move(record), key, coalescable});
    }
    ++stats_.accepted;
    if (queue_.size() > stats_.highWater) stats_.highWater = queue_.size();
    accepted = true;
  }
  if (!drainScheduled_) {
    drainScheduled_ = true;
    lock.unlock();
    Schedule(0);
  }
  return accepted;
}

void RtcInputSender::Schedule(int delayMs) {
  if (!scheduler_) return;
  scheduler_([self = shared_from_this()] { self->Drain(); }, delayMs);
}

void RtcInputSender::Drain() {
  const int64_t start = SteadyNs();
  for (int i = 0;; ++i) {
    if (i >= kElementsPerPass) {
      Schedule(0);
      return;
    }
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    if (pendingFailure_ != nullptr) {
      const char* message = pendingFailure_;
      pendingFailure_ = nullptr;
      stopped_ = true;
      lock.unlock();
      if (failure_) failure_(message);
      return;
    }
    if (queue_.empty()) {
      drainScheduled_ = false;
      return;
    }
    const uint64_t sequence = queue_.front().sequence;
    const Channel channel = queue_.front().channel;
    // Copied, not moved: the element stays at the front until a Sent result, so a Busy retry sends
    // the same bytes again.
    InputRecordBytes copy = queue_.front().record;
    lock.unlock();

    Result result = Result::Failed;
    // An exception from transmit is treated like a Failed result and closes the sender.
    try {
      if (transmit_) result = transmit_(channel, std::move(copy));
    } catch (...) {
      result = Result::Failed;
    }

    lock.lock();
    if (stopped_) return;
    // An overflow set by Enqueue during the transmission already cleared the queue. Looping
    // reports it on the next iteration.
    if (pendingFailure_ != nullptr) continue;
    if (result == Result::Sent) {
      ++stats_.sent;
      if (!queue_.empty() && queue_.front().sequence == sequence) {
        queuedBytes_ -= queue_.front().record.size();
        queue_.pop_front();
      }
      lock.unlock();
      if (SteadyNs() - start >= kPassBudgetNs) {
        Schedule(0);
        return;
      }
      continue;
    }
    // Busy keeps the element and leaves drainScheduled_ set, so only the delayed drain resumes the
    // queue.
    if (result == Result::Busy) {
      ++stats_.retries;
      lock.unlock();
      Schedule(kBusyRetryMs);
      return;
    }
    // Nothing is popped; the next iteration of the loop finds pendingFailure_ and reports it once
    // through failure_.
    pendingFailure_ = kTransmitFailedMessage;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
}

void RtcInputSender::Stop() {
  // Destroyed after the lock guard, so the dropped records are freed outside the mutex.
  std::deque<QueuedInputRecord> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  stopped_ = true;
  pendingFailure_ = nullptr;
  dropped.swap(queue_);
  queuedBytes_ = 0;
}

RtcInputSender::Stats RtcInputSender::Snapshot() {
  std::lock_guard lock(mutex_);
  Stats stats = stats_;
  stats.queued = queue_.size();
  return stats;
}

}  // namespace zorvanesse::transport
