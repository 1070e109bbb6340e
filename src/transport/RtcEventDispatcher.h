#pragma once
// RtcEventDispatcher: the bounded hand-over of events from one thread to another: the
// session library's events from its owner thread to the transport thread, and the host's
// records from the transport thread to the GUI thread. Enqueue (any thread) appends an
// event; the drain, posted through the scheduler to the receiving thread, hands the events
// one by one to the handler, at most 16 per pass and no longer than about 1 ms before it
// re-posts itself. Bounds (by default 256 events and 1 MiB of text plus data): an event
// beyond them closes the dispatcher, drops the queue, and the next drain reports the
// overflow once through the failure function. Stop (any thread) drops the queue and
// silences everything.
//
// Thread contract: Enqueue, Stop and Snapshot from any thread; Drain only where the
// scheduler runs it. The handler, failure and scheduler are called without the lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/session/ZorvanRtcSession.h"

namespace zorvanesse::transport {

class RtcEventDispatcher : public std::enable_shared_from_this<RtcEventDispatcher> {
 public:
  static constexpr size_t kMaxEvents = 256;
  static constexpr uint64_t kMaxBytes = 1048576;
  static constexpr int kEventsPerPass = 16;
  static constexpr int64_t kPassBudgetNs = 999999;
  static constexpr const char* kOverflowMessage =
      "RTC callback queue exceeded its bound; reconnect the session.";

  using Scheduler = std::function<void(std::function<void()>)>;
  using Handler = std::function<void(zorvan::Session::Event)>;
  using Failure = std::function<void(const char*)>;

  struct Bounds {
    size_t maxEvents = kMaxEvents;
    uint64_t maxBytes = kMaxBytes;
    const char* overflowMessage = kOverflowMessage;  // handed to the failure function
  };

  struct Stats {
    uint64_t queued = 0;
    uint64_t queuedBytes = 0;
    uint64_t highWater = 0;
    uint64_t delivered = 0;
    uint64_t waitMaxUs = 0;
    uint64_t handlerMaxUs = 0;
    uint64_t overflows = 0;
  };

  RtcEventDispatcher(Scheduler scheduler, Handler handler, Failure failure);
  RtcEventDispatcher(Scheduler scheduler, Handler handler, Failure failure, Bounds bounds);

  bool Enqueue(zorvan::Session::Event&& event);
  void Drain();
  void Schedule();
  void Stop();
  Stats Snapshot();

 private:
  struct QueuedEvent {
    zorvan::Session::Event event;
    int64_t enqueuedAt = 0;  // steady clock, nanoseconds
  };

  Scheduler scheduler_;
  Handler handler_;
  Failure failure_;
  const Bounds bounds_;
  std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  uint64_t queuedBytes_ = 0;
  Stats stats_;
  bool drainScheduled_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  bool overflowPending_ = false;
};

}  // namespace zorvanesse::transport
