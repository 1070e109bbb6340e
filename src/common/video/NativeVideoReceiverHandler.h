#pragma once
// The receiving end of one native video track: the track's only media handler. For each
// RTP packet of the negotiated payload type it records the arrival for congestion
// feedback, tracks missing sequence numbers and feeds the depacketizer, which completes
// access units. It answers with RTCP of its own (generic NACKs, a round-trip probe every
// 250 ms, PLIs while a key frame is wanted, RFC 8888 congestion feedback) and measures the
// round-trip time from the echo of its probe. A timer drives the same work while no
// packets arrive.
//
// Threads: `incoming` runs on the transport's receive threads, the timer on the timer
// service's thread. State changes happen under one mutex; the send callback and the two
// application callbacks are called after it is released, so they may re-enter the
// session (but never wait for its owner thread: see ZorvanRtcSession.h). Access units and
// key-frame notices reach the application in the order the depacketizer released them,
// one at a time: what a call collects joins one queue per handler, and whichever thread
// finds nobody delivering hands the queue out. A unit's bytes are lent to the access-unit
// callback: once it returns they go back to the depacketizer for reuse (copy what must
// outlive the call). Stop (also run by the destructor) makes sure none of the callbacks is
// called any more once it returns; it must not be called while holding a lock those
// callbacks take.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/video/AccessUnit.h"
#include "common/video/NackTracker.h"
#include "common/video/NativeVideoDepacketizer.h"
#include "common/scream/ScreamReceiver.h"
#include "platform/ThreadPoolTimer.h"
#include "rtc/MediaHandler.h"

namespace zorvan {

// Clocks, timer service and buffer budget of a receiver handler; empty members take the
// process's own (the budget: an account of the depacketizer's own).
struct ReceiverEnvironment {
  std::function<uint64_t()> nowUs;                 // steady clock, microseconds
  std::function<uint32_t()> nowQ16;                // ScreamClockQ16 time base
  protocol::DepacketizerClock depacketizerClock;   // steady clock, nanoseconds
  std::shared_ptr<platform::TimerService> timers;  // runs the handler's timer
  // Bytes of units under reassembly, shared with the other receivers that hold it.
  std::shared_ptr<protocol::DepacketizerBudget> depacketizerBudget;
};

class NativeVideoReceiverHandler final : public rtc::MediaHandler {
 public:
  using AccessUnitCallback =
      std::function<void(const protocol::CompletedAccessUnit& unit, const uint32_t& ssrc)>;
  using KeyframeCallback = std::function<void()>;

  static constexpr uint64_t kProbeIntervalUs = 250'000;
  static constexpr uint64_t kRttMaxAgeUs = 2'000'000;
  static constexpr uint32_t kPliIntervalQ16 = 6554;  // about 100 ms
  static constexpr uint64_t kMinTimerDelayUs = 1'000;
  // Units waiting for the thread that is delivering; a thread that collects more waits
  // until the queue is below it again, so a slow application cannot make it grow.
  static constexpr size_t kMaxQueuedUnits = 64;
  static constexpr int kFeedbackAckDiff = 2;
  static constexpr int kFeedbackReportedPackets = 32;

  // Hold it in a shared pointer: the timer refers to the handler weakly. The timer is
  // armed by the first accepted RTP packet.
  NativeVideoReceiverHandler(uint8_t payloadType, AccessUnitCallback onAccessUnit,
                             KeyframeCallback onKeyframeNeeded, bool appKeyframeRecovery,
                             ReceiverEnvironment environment = {});
  ~NativeVideoReceiverHandler() override;

  // Takes the RTP packets of the payload type out of `messages`; reads probe echoes from
  // RTCP messages, which stay, like every other message.
  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

  // The last measured round-trip time in microseconds while it is at most 2 s old, else
  // 0. Any thread.
  uint32_t RoundTripTime() const;

  // Unit buffers the depacketizer keeps for reuse: those of units given up and those of
  // units handed to the application, which go back once its callback returned. Any thread.
  size_t PooledUnitBuffers() const;

  // Stops the timer, waits for callbacks running on other threads, and drops the send
  // callback and both application callbacks. Idempotent. Called from inside one of those
  // callbacks it does not wait for that call, which delivers nothing further.
  void Stop();

  // RTP packets of the payload type the depacketizer refused (malformed, past one of its
  // limits such as the stream ids a host may use, or disagreeing with their unit): counted,
  // the first logged, the total logged when the handler goes. Any thread.
  uint64_t RefusedPackets() const { return refusedPackets_.load(std::memory_order_relaxed); }

  uint32_t LocalSsrc() const { return localSsrc_; }
  uint32_t FeedbackSsrc() const { return receiver_.Ssrc(); }
  uint32_t MediaSsrc() const { return mediaSsrc_.load(std::memory_order_relaxed); }

 private:
  struct Outbox;  // what one call collected, delivered after the mutex is released

  uint64_t NowUs() const;
  uint32_t NowQ16() const;
  uint32_t RoundTripTimeAt(uint64_t nowUs) const;
  void HandleRtcpLocked(const rtc::Message& message, uint64_t nowUs);
  void CountResultLocked(const protocol::PushResult& result, size_t firstUnit, Outbox& out);
  void NoteRefusedPacket(const protocol::PushResult& result);
  void SendFeedbackLocked(uint32_t q, uint64_t nowUs, bool force, Outbox& out);
  void ScheduleTimerLocked(uint32_t q, uint64_t nowUs);
  void OnTimer();
  // Hands out what a call collected; `lock` is held on entry and released on return.
  void Deliver(std::unique_lock<std::mutex>& lock, Outbox& out, const rtc::message_callback& send);
  protocol::DepacketizerCallbacks Sink(Outbox& out) const;

  const uint8_t payloadType_;
  const bool appKeyframeRecovery_;
  AccessUnitCallback onAccessUnit_;
  KeyframeCallback onKeyframeNeeded_;
  ReceiverEnvironment env_;

  mutable std::mutex mutex_;
  ScreamReceiver receiver_;
  protocol::NativeVideoDepacketizer* depacketizer_ = nullptr;
  NackTracker nacks_;
  std::atomic<uint32_t> mediaSsrc_{0};
  const uint32_t localSsrc_;
  uint64_t lastProbeUs_ = 0;
  uint64_t answeredProbeUs_ = 0;
  uint32_t probeSsrc_ = 0;
  std::atomic<uint32_t> rttUs_{0};
  std::atomic<uint64_t> rttMeasuredUs_{0};
  bool keyframeWanted_ = false;
  std::optional<uint32_t> lastPliQ16_;
  rtc::message_callback send_;
  bool stopping_ = false;
  std::unique_ptr<platform::ThreadPoolTimer> timer_;

  // What the depacketizer released and the application has not been given yet, in
  // release order (guarded by mutex_).
  struct QueuedDelivery {
    std::vector<protocol::CompletedAccessUnit> units;
    bool keyframeNeeded = false;
    uint32_t ssrc = 0;  // of the last accepted RTP packet when the units were released
  };
  std::deque<QueuedDelivery> queued_;
  size_t queuedUnits_ = 0;
  bool draining_ = false;  // a thread is handing out queued_

  // Threads currently delivering collected messages and units (each entry one call).
  std::vector<std::thread::id> delivering_;
  std::condition_variable deliveryDone_;
  std::atomic<bool> stopped_{false};
  bool callbacksDropped_ = false;
  std::atomic<uint64_t> refusedPackets_{0};
};

}  // namespace zorvan
