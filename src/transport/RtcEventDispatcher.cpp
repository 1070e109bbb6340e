/*
 * Queues events under one mutex and hands them out through a drain that re-posts itself. Enqueue
 * posts a drain only when none is outstanding. Drain pops one event at a time and calls the
 * handler with the lock released. Stop, or an overflow, sets flags that every later Enqueue and
 * Drain checks first.
 */
#include "transport/RtcEventDispatcher.h"

#include <chrono>

namespace zorvanesse::transport {

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RtcEventDispatcher::RtcEventDispatcher(Scheduler scheduler, Handler handler, Failure failure)
    : RtcEventDispatcher(std::move(scheduler), std::move(handler), std::move(failure), Bounds{}) {}

RtcEventDispatcher::RtcEventDispatcher(Scheduler scheduler, Handler handler, Failure failure,
                                       Bounds bounds)
    : scheduler_(std::move(scheduler)),
      handler_(std::move(handler)),
      failure_(std::move(failure)),
      bounds_(bounds) {}

bool RtcEventDispatcher::Enqueue(zorvan::Session::Event&& event) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    // Moving the rejected event into a local empties the caller's object, and the event is freed
    // here after the lock is released.
    zorvan::Session::Event dropped = std::move(event);
    return false;
  }
  const uint64_t size = uint64_t{event.text.size()} + uint64_t{event.data.size()};
  bool accepted = false;
  // Subtracting from the bound, rather than adding to the queued total, cannot wrap, because
  // queuedBytes_ never exceeds maxBytes. Example with the default 1048576: 1048000 queued plus a
  // 600-byte event gives 600 > 576, so it overflows.
  if (size > bounds_.maxBytes - queuedBytes_ || queue_.size() >= bounds_.maxEvents) {
    overflowPending_ = true;
    closed_ = true;
    ++stats_.overflows;
    queue_.clear();
    queuedBytes_ = 0;
  } else {
    queuedBytes_ += size;
    queue_.push_back(QueuedEvent{std::move(event), SteadyNs()});
    if (queue_.size() > stats_.highWater) stats_.highWater = queue_.size();
    accepted = true;
  }
  // drainScheduled_ stays true from here until a drain finds the queue empty, so a burst of
  // Enqueue calls posts one drain. An overflow also posts one, so the failure gets reported.
  if (!drainScheduled_) {
    drainScheduled_ = true;
    lock.unlock();
    Schedule();
  }
  return accepted;
}

void RtcEventDispatcher::Schedule() {
  if (!scheduler_) return;
  scheduler_([self = shared_from_this()] { self->Drain(); });
}

void RtcEventDispatcher::Drain() {
  const int64_t start = SteadyNs();
  int handled = 0;
  for (;;) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    if (overflowPending_) {
      stopped_ = true;
      overflowPending_ = false;
      lock.unlock();
      if (failure_) failure_(bounds_.overflowMessage);
      return;
    }
    if (queue_.empty()) {
      drainScheduled_ = false;
      return;
    }
    QueuedEvent item = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= uint64_t{item.event.text.size()} + uint64_t{item.event.data.size()};
    const int64_t now = SteadyNs();
    // Guards against a clock reading not after the enqueue time, so the unsigned wait never wraps.
    const uint64_t waitUs = now > item.enqueuedAt ? uint64_t(now - item.enqueuedAt) / 1000 : 0;
    if (waitUs > stats_.waitMaxUs) stats_.waitMaxUs = waitUs;
    lock.unlock();

    const int64_t callStart = SteadyNs();
    if (handler_) handler_(std::move(item.event));
    const int64_t callEnd = SteadyNs();
    ++handled;

    lock.lock();
    ++stats_.delivered;
    const uint64_t callUs = uint64_t(callEnd - callStart) / 1000;
    if (callUs > stats_.handlerMaxUs) stats_.handlerMaxUs = callUs;
    // Stop may run on another thread while the handler is running; returning here leaves
    // drainScheduled_ set, so no new drain is posted.
    if (stopped_) return;
    lock.unlock();
    // When the pass budget or the per-pass count is used up, the drain re-posts itself while
    // drainScheduled_ stays true. This lets other work on the receiving thread run between passes.
    if (callEnd - start > kPassBudgetNs || handled >= kEventsPerPass) {
      Schedule();
      return;
    }
  }
}

void RtcEventDispatcher::Stop() {
  // Declared before the lock so it is destroyed after the lock is released: the dropped events are
  // freed outside the mutex.
  std::deque<QueuedEvent> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  stopped_ = true;
  overflowPending_ = false;
  dropped.swap(queue_);
  queuedBytes_ = 0;
}

RtcEventDispatcher::Stats RtcEventDispatcher::Snapshot() {
  std::lock_guard lock(mutex_);
  Stats stats = stats_;
  stats.queued = queue_.size();
  stats.queuedBytes = queuedBytes_;
  return stats;
}

}  // namespace zorvanesse::transport
