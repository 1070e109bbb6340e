/*
 * Consumes the native media track's RTP packets from a transport chain and feeds their payloads to
 * a NativeVideoDepacketizer. Completed access units and keyframe requests go to application
 * callbacks, while NACKs, RTT probes, PLIs and congestion feedback go back as control messages.
 * incoming and the timer's OnTimer each gather their work into an Outbox under mutex_ and end in
 * Deliver. Deliver queues units in depacketizer order and lets one thread at a time hand the queue
 * to the callbacks with the mutex released. Stop ends the timer and deliveries and drops the
 * callbacks once no delivery runs, and the destructor calls it before closing the timer and
 * destroying the depacketizer.
 */
#include "common/video/NativeVideoReceiverHandler.h"

#include <algorithm>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "common/video/FrameDiscardCounters.h"
#include "common/Log.h"
#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamClock.h"
#include "rtc/Rtp.h"

namespace zorvan {
namespace {

using protocol::CompletedAccessUnit;

// Fixed set-up of the handler's depacketizer.
protocol::DepacketizerConfig ReceiverDepacketizerConfig() {
  protocol::DepacketizerConfig config;
  config.maxUnitPayload = 33554432;
  config.maxShardSize = 1400;
  config.maxBlocks = 64;
  config.releaseQueueCapacity = 4;
  config.maxStreams = 32;
  config.maxFramesPerStream = 16;
  config.holdMs = 100;
  config.keyHoldMs = 100;
  return config;
}

// Room for the units one Push or Expire may release (frames per stream + 1).
constexpr size_t kUnitsPerCall = 17;

// A view over the message's own bytes, valid only while the message lives.
std::span<const uint8_t> Bytes(const rtc::Message& message) {
  return {reinterpret_cast<const uint8_t*>(message.data()), message.size()};
}

// Marking the new message as Control makes incoming in this chain treat it as RTCP rather than
// media.
rtc::message_ptr ControlMessage(std::span<const uint8_t> bytes) {
  return rtc::make_message(bytes.data(), bytes.size(), rtc::Message::Control);
}

}  // namespace

// Everything one packet batch or timer tick produced, gathered under mutex_ and handed to Deliver
// afterwards. When it is Empty, both the second lock and Deliver are skipped.
struct NativeVideoReceiverHandler::Outbox {
  rtc::message_vector messages;
  std::vector<CompletedAccessUnit> units;
  bool keyframeNeeded = false;

  bool Empty() const { return messages.empty() && units.empty() && !keyframeNeeded; }
};

NativeVideoReceiverHandler::NativeVideoReceiverHandler(uint8_t payloadType,
                                                       AccessUnitCallback onAccessUnit,
                                                       KeyframeCallback onKeyframeNeeded,
                                                       bool appKeyframeRecovery,
                                                       ReceiverEnvironment environment)
    : payloadType_(payloadType),
      appKeyframeRecovery_(appKeyframeRecovery),
      onAccessUnit_(std::move(onAccessUnit)),
      onKeyframeNeeded_(std::move(onKeyframeNeeded)),
      env_(std::move(environment)),
      receiver_(NextSsrc(), kFeedbackAckDiff, kFeedbackReportedPackets),
      localSsrc_(NextSsrc()) {
  // Without an injected timer service, the shared one is used.
  if (!env_.timers) env_.timers = platform::TimerService::Shared();
  depacketizer_ = protocol::NativeVideoDepacketizer::Create(
      ReceiverDepacketizerConfig(), env_.depacketizerClock, env_.depacketizerBudget);
  // A failed depacketizer creation aborts construction, so depacketizer_ is non-null for the
  // handler's whole life.
  if (depacketizer_ == nullptr) throw std::bad_alloc();
}

NativeVideoReceiverHandler::~NativeVideoReceiverHandler() {
  // Only the first refusal was logged by NoteRefusedPacket, so the total is reported only when
  // there were more.
  if (const uint64_t refused = refusedPackets_.load(); refused > 1)
    log::Warning(log::kNet, "native video: refused " + std::to_string(refused) + " packets of the track");
  Stop();
  // On the timer's own thread (the callback held the last reference) this returns at once.
  if (timer_) timer_->Close();
  protocol::NativeVideoDepacketizer::Destroy(depacketizer_);
}

uint64_t NativeVideoReceiverHandler::NowUs() const {
  // Injected clocks in env_, when present, replace the steady clock and the Q16 clock (65536 ticks
  // a second, as the conversions in ScheduleTimerLocked show).
  return env_.nowUs ? env_.nowUs() : SteadyMicros();
}

uint32_t NativeVideoReceiverHandler::NowQ16() const {
  return env_.nowQ16 ? env_.nowQ16() : ScreamClockQ16();
}

uint32_t NativeVideoReceiverHandler::RoundTripTime() const {
  return RoundTripTimeAt(NowUs());
}

size_t NativeVideoReceiverHandler::PooledUnitBuffers() const {
  // The depacketizer is only touched under mutex_.
  std::lock_guard lock(mutex_);
  return protocol::NativeVideoDepacketizer::PooledBuffers(depacketizer_);
}

uint32_t NativeVideoReceiverHandler::RoundTripTimeAt(uint64_t nowUs) const {
  const uint64_t measured = rttMeasuredUs_.load(std::memory_order_acquire);
  // 0 means no usable RTT: none measured yet, the clock went backwards, or the measurement is
  // older than kRttMaxAgeUs. The acquire load pairs with the release store in HandleRtcpLocked, so
  // rttUs_ is at least as new as the measurement time read.
  if (measured == 0 || nowUs < measured || nowUs - measured > kRttMaxAgeUs) return 0;
  return rttUs_.load(std::memory_order_relaxed);
}

// Completed units are moved into out.units, and units with a missing reference are only counted,
// not kept.
protocol::DepacketizerCallbacks NativeVideoReceiverHandler::Sink(Outbox& out) const {
  protocol::DepacketizerCallbacks callbacks;
  callbacks.userData = &out.units;
  callbacks.onUnit = [](void* units, CompletedAccessUnit* unit) {
    static_cast<std::vector<CompletedAccessUnit>*>(units)->push_back(std::move(*unit));
  };
  callbacks.onUnitCompleted = nullptr;
  callbacks.onMissingReference = [](void*, CompletedAccessUnit*) {
    CountFrameDiscard(ClientAuMissingReference, 1);
  };
  callbacks.appKeyframeRecovery = appKeyframeRecovery_ ? 1 : 0;
  return callbacks;
}

// Filters messages in place: control messages are read for probe echoes and kept, RTP of other
// payload types is kept, and RTP with payloadType_ is consumed. The mutex is taken per message and
// released between them, and Deliver runs once for the whole batch at the end.
void NativeVideoReceiverHandler::incoming(rtc::message_vector& messages,
                                          const rtc::message_callback& send) {
  Outbox out;
  std::unique_lock lock(mutex_, std::defer_lock);
  size_t kept = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    rtc::message_ptr& message = messages[i];
    bool keep = true;
    if (message && message->type == rtc::Message::Control) {
      lock.lock();
      HandleRtcpLocked(*message, NowUs());
      lock.unlock();
    } else if (message) {
      const auto rtp = rtc::parseRtp(message->data(), message->size());
      if (rtp && rtp->payloadType == payloadType_) {
        keep = false;
        lock.lock();
        if (!stopping_) {
          // The latest send callback is remembered so the timer can send feedback without a
          // packet.
          send_ = send;
          const uint32_t q = NowQ16();
          const uint64_t nowUs = NowUs();
          // The NACK tracker and the congestion receiver see the packet before the depacketizer
          // does.
          nacks_.OnPacket(rtp->sequence, rtp->timestamp, nowUs);
          receiver_.Receive(q, rtp->ssrc, static_cast<int>(message->size()), rtp->sequence, 0,
                            rtp->marker, rtp->timestamp);
          // Reserving ahead means the onUnit push_back normally does not reallocate inside Push;
          // firstUnit marks where this packet's units begin.
          out.units.reserve(out.units.size() + kUnitsPerCall);
          const size_t firstUnit = out.units.size();
          const auto result = protocol::NativeVideoDepacketizer::Push(
              depacketizer_, std::span(message->data() + rtp->payloadOffset, rtp->payloadSize),
              Sink(out));
          CountResultLocked(result, firstUnit, out);
          if (result.kind == protocol::PushResultKind::Invalid) NoteRefusedPacket(result);
          mediaSsrc_.store(rtp->ssrc, std::memory_order_relaxed);
          // A set marker forces congestion feedback at the end of a frame.
          SendFeedbackLocked(q, nowUs, rtp->marker, out);
          ScheduleTimerLocked(q, nowUs);
        }
        lock.unlock();
      }
    }
    if (keep) {
      // Kept messages are compacted toward the front, and the tail is cut by the resize below.
      if (kept != i) messages[kept] = std::move(message);
      ++kept;
    }
  }
  messages.resize(kept);
  if (out.Empty()) return;
  lock.lock();
  Deliver(lock, out, send);
}

void NativeVideoReceiverHandler::NoteRefusedPacket(const protocol::PushResult& result) {
  // fetch_add returns the previous count, so only the very first refusal is logged.
  if (refusedPackets_.fetch_add(1, std::memory_order_relaxed) != 0) return;
  log::Warning(log::kNet, "native video: refused a packet (stream id " + std::to_string(result.streamId) +
                              " in its header): malformed, past a limit or disagreeing with its "
                              "unit; further refusals are only counted");
}

void NativeVideoReceiverHandler::HandleRtcpLocked(const rtc::Message& message, uint64_t nowUs) {
  // An echo counts only if it matches the last probe's SSRC and send time, was not answered yet
  // and came within kRttMaxAgeUs. For a probe at 1,000,000 us echoed at 1,045,000 us, the RTT is
  // 45,000 us, and it is at least 1.
  rtcp::ForEachPacket(Bytes(message), [&](std::span<const uint8_t> packet) {
    const auto echo = rtcp::ParseProbe(packet);
    if (echo && echo->echo && echo->mediaSsrc == probeSsrc_ && lastProbeUs_ != 0 &&
        echo->sendTimeUs == lastProbeUs_ && answeredProbeUs_ != lastProbeUs_ &&
        nowUs >= lastProbeUs_ && nowUs - lastProbeUs_ <= kRttMaxAgeUs) {
      answeredProbeUs_ = lastProbeUs_;
      const uint64_t rtt = std::max<uint64_t>(nowUs - lastProbeUs_, 1);
      rttUs_.store(static_cast<uint32_t>(rtt), std::memory_order_relaxed);
      rttMeasuredUs_.store(nowUs, std::memory_order_release);
    }
    return true;
  });
}

void NativeVideoReceiverHandler::CountResultLocked(const protocol::PushResult& result,
                                                   size_t firstUnit, Outbox& out) {
  protocol::CountAssemblyLosses(result);
  // Any lost unit asks this delivery for a keyframe, but keyframeWanted_ (which drives PLIs) is
  // set only when the depacketizer says one is needed.
  if (result.keyFrameNeeded || result.loss.unitsLost != 0) out.keyframeNeeded = true;
  keyframeWanted_ |= result.keyFrameNeeded;
  for (size_t i = firstUnit; i < out.units.size(); ++i) {
    const CompletedAccessUnit& unit = out.units[i];
    // The frame's 90 kHz RTP timestamp.
    nacks_.Forget(static_cast<uint32_t>(unit.mediaTimeUs * 90 / 1000));
    // A completed key or recovery unit ends the PLI requests.
    if (unit.IsKeyOrRecovery()) keyframeWanted_ = false;
  }
}

void NativeVideoReceiverHandler::SendFeedbackLocked(uint32_t q, uint64_t nowUs, bool force,
                                                    Outbox& out) {
  const uint32_t media = mediaSsrc_.load(std::memory_order_relaxed);
  const auto nack = nacks_.BuildNack(localSsrc_, media, nowUs, RoundTripTimeAt(nowUs));
  if (!nack.empty()) out.messages.push_back(ControlMessage(nack));

  // A mediaSsrc_ of 0 means no media packet was seen yet, so there is no one to probe or PLI.
  if (media != 0 && (lastProbeUs_ == 0 || nowUs - lastProbeUs_ >= kProbeIntervalUs)) {
    lastProbeUs_ = nowUs;
    probeSsrc_ = media;
    out.messages.push_back(ControlMessage(rtcp::BuildProbe(localSsrc_, media, nowUs)));
  }

  if (!appKeyframeRecovery_ && keyframeWanted_ && media != 0 &&
      (!lastPliQ16_ || q - *lastPliQ16_ >= kPliIntervalQ16)) {
    lastPliQ16_ = q;
    CountFrameDiscard(ClientRecoveryNativePliRequested, 1);
    out.messages.push_back(ControlMessage(rtcp::BuildPli(localSsrc_, media)));
  }

  // Allocates a full-size control message and keeps it only if write succeeded with a size inside
  // the buffer, trimmed to that size.
  auto writeReport = [&](auto&& write) {
    auto report = rtc::make_message(ScreamReceiver::kBufferSize, rtc::Message::Control);
    int size = 0;
    const std::span<uint8_t> buffer(reinterpret_cast<uint8_t*>(report->data()), report->size());
    if (write(buffer, size) && size > 0 && static_cast<size_t>(size) <= report->size()) {
      report->resize(static_cast<size_t>(size));
      out.messages.push_back(std::move(report));
    }
  };
  if (receiver_.FeedbackPending() &&
      (force || receiver_.FlushDue() ||
       q - receiver_.LastFeedbackQ16() > receiver_.FeedbackInterval())) {
    writeReport([&](std::span<uint8_t> buffer, int& size) {
      return receiver_.WriteFeedback(q, force, buffer, size);
    });
  }
  if (receiver_.LatePending()) {
    writeReport([&](std::span<uint8_t> buffer, int& size) {
      return receiver_.WriteLateFeedback(q, buffer, size);
    });
  }
}

void NativeVideoReceiverHandler::ScheduleTimerLocked(uint32_t q, uint64_t nowUs) {
  // Chooses the earliest of the probe, depacketizer, NACK, PLI and feedback deadlines, floored at
  // kMinTimerDelayUs. Nothing is scheduled before a send callback is known.
  if (stopping_ || !send_) return;

  uint64_t delay = 0;  // the probe
  // No probe yet, or one already due, leaves the delay at 0, which the floor below raises to
  // kMinTimerDelayUs.
  if (lastProbeUs_ != 0 && lastProbeUs_ + kProbeIntervalUs > nowUs) {
    delay = lastProbeUs_ + kProbeIntervalUs - nowUs;
  }
  if (const auto ms = protocol::NativeVideoDepacketizer::NextDeadline(depacketizer_)) {
    // The depacketizer reports its deadline in milliseconds.
    delay = std::min<uint64_t>(delay, uint64_t{*ms} * 1000);
  }
  if (const auto nack = nacks_.NextDeadline(nowUs, RoundTripTimeAt(nowUs))) {
    delay = std::min(delay, *nack);
  }
  if (!appKeyframeRecovery_ && keyframeWanted_ && mediaSsrc_.load(std::memory_order_relaxed)) {
    const uint32_t sincePli = lastPliQ16_ ? q - *lastPliQ16_ : kPliIntervalQ16;
    // Remaining Q16 ticks are rounded up to microseconds: 32768 ticks left give 500,000 us.
    const uint64_t pli = sincePli < kPliIntervalQ16
                             ? ((kPliIntervalQ16 - sincePli) * uint64_t{1'000'000} + 65535) / 65536
                             : 0;
    delay = std::min(delay, pli);
  }
  if (receiver_.FeedbackPending()) {
    const uint32_t elapsed = q - receiver_.LastFeedbackQ16();
    const uint32_t interval = receiver_.FeedbackInterval();
    // Feedback is due only once elapsed exceeds the interval, so this rounds up and adds one tick:
    // at elapsed == interval it gives 16 us.
    const uint64_t feedback =
        elapsed > interval ? 0 : ((interval - elapsed) * uint64_t{1'000'000} + 1'065'535) / 65536;
    delay = std::min(delay, feedback);
  }
  delay = std::max(delay, kMinTimerDelayUs);

  // The timer is made on first use and captures only a weak pointer, so it never keeps the handler
  // alive. OnTimer's exceptions are swallowed on the timer thread.
  if (!timer_) {
    std::weak_ptr<NativeVideoReceiverHandler> weak;
    try {
      weak = std::static_pointer_cast<NativeVideoReceiverHandler>(shared_from_this());
    } catch (const std::bad_weak_ptr&) {
      log::Warning(log::kNet, "native video receiver is not held by a shared pointer: no timer");
      return;
    }
    timer_ = std::make_unique<platform::ThreadPoolTimer>(
        [weak] {
          // The strong reference lives only for this call; should it be the last one, the
          // destructor runs here and its wait for this callback returns at once.
          if (auto self = weak.lock()) {
            try {
              self->OnTimer();
            } catch (...) {
            }
          }
        },
        env_.timers);
  }
  // Each scheduling re-arms the one timer with the newest delay.
  timer_->Arm(std::chrono::microseconds(delay));
}

void NativeVideoReceiverHandler::OnTimer() {
  Outbox out;
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  // A copy is taken because Deliver uses it after mutex_ is released.
  const rtc::message_callback send = send_;
  const uint32_t q = NowQ16();
  const uint64_t nowUs = NowUs();
  out.units.reserve(kUnitsPerCall);
  // Expire releases frames whose hold time ran out, and those units are counted like those from
  // Push.
  if (const auto result = protocol::NativeVideoDepacketizer::Expire(depacketizer_, Sink(out))) {
    CountResultLocked(*result, 0, out);
  }
  // Without a known send callback there is nowhere to send feedback.
  if (send) SendFeedbackLocked(q, nowUs, false, out);
  ScheduleTimerLocked(q, nowUs);
  if (out.Empty()) return;
  Deliver(lock, out, send);
}

void NativeVideoReceiverHandler::Deliver(std::unique_lock<std::mutex>& lock, Outbox& out,
                                         const rtc::message_callback& send) {
  if (stopped_.load(std::memory_order_relaxed)) {
    lock.unlock();
    return;
  }
  const auto self = std::this_thread::get_id();
  // Recording the thread lets Stop wait for every delivery but its own.
  delivering_.push_back(self);
  // Units join the handler's queue while the mutex that serialises the depacketizer is
  // still held, so the queue keeps the depacketizer's order across threads.
  if (!out.units.empty() || out.keyframeNeeded) {
    queuedUnits_ += out.units.size();
    queued_.push_back(QueuedDelivery{std::move(out.units), out.keyframeNeeded,
                                     mediaSsrc_.load(std::memory_order_relaxed)});
  }
  bool draining = !draining_;
  if (draining) {
    draining_ = true;
  } else {
    // Another thread is handing the queue out; let it catch up first.
    deliveryDone_.wait(lock, [this] {
      return stopped_.load(std::memory_order_relaxed) || queuedUnits_ <= kMaxQueuedUnits ||
             !draining_;
    });
    // The other thread gave up draining while this one waited, so this one takes the drain over.
    if (!draining_ && !stopped_.load(std::memory_order_relaxed)) draining = draining_ = true;
  }
  lock.unlock();

  // Leaves the delivery even when a callback throws; the last delivery to end after
  // Stop drops the callbacks.
  struct Leave {
    NativeVideoReceiverHandler& handler;
    std::thread::id self;
    bool& draining;
    // The callbacks are moved into locals so that their destructors run after the mutex is
    // released.
    ~Leave() {
      AccessUnitCallback onAccessUnit;
      KeyframeCallback onKeyframeNeeded;
      rtc::message_callback send;
      {
        std::lock_guard guard(handler.mutex_);
        if (draining) handler.draining_ = false;
        auto& list = handler.delivering_;
        list.erase(std::find(list.begin(), list.end(), self));
        if (handler.stopped_ && list.empty() && !handler.callbacksDropped_) {
          handler.callbacksDropped_ = true;
          onAccessUnit = std::move(handler.onAccessUnit_);
          onKeyframeNeeded = std::move(handler.onKeyframeNeeded_);
          send = std::move(handler.send_);
        }
        handler.deliveryDone_.notify_all();
      }
    }
  } leave{*this, self, draining};

  auto stopped = [this] { return stopped_.load(std::memory_order_acquire); };
  // Control messages go out in each caller's own order, outside the units queue.
  for (rtc::message_ptr& message : out.messages) {
    if (stopped() || !send) break;
    try {
      send(std::move(message));
    } catch (...) {
      // A failing send loses this message only.
    }
  }
  // A thread that is not draining is done once its messages are sent.
  if (!draining) return;

  // next holds the units handed out in the previous round, so the first round recycles nothing.
  QueuedDelivery next;
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      // The application has seen the units handed out last round: their buffers go back
      // to the depacketizer, which assembles later units in them (within its pool's bounds
      // and the buffer budget) instead of in fresh pages.
      if (!stopping_) {
        for (CompletedAccessUnit& unit : next.units)
          protocol::NativeVideoDepacketizer::Recycle(depacketizer_, std::move(unit.bytes));
      }
      next.units.clear();
      if (queued_.empty() || stopped()) {
        // Given up under the mutex, so a thread that queues more now drains it itself.
        draining_ = false;
        draining = false;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
      queuedUnits_ -= next.units.size();
      // Waiters are woken because the queue has just shrunk below what they may be waiting for.
      deliveryDone_.notify_all();
    }
    // Callbacks run without mutex_, so they may call back into the handler, including Stop. A
    // batch's keyframe request comes before its units.
    if (next.keyframeNeeded && !stopped() && onKeyframeNeeded_) onKeyframeNeeded_();
    for (const CompletedAccessUnit& unit : next.units) {
      if (stopped() || !onAccessUnit_) break;
      onAccessUnit_(unit, next.ssrc);
    }
  }
}

void NativeVideoReceiverHandler::Stop() {
  // Marks the handler stopped once, cancels the timer and waits for running timer callbacks. It
  // then waits until only this thread's deliveries remain and, if none remain, takes the callbacks
  // out so they are destroyed after the mutex is released, at the end of Stop.
  platform::ThreadPoolTimer* timer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      stopped_.store(true, std::memory_order_release);
      if (timer_) timer_->Cancel();
      // Threads waiting for the delivering one give up.
      deliveryDone_.notify_all();
    }
    timer = timer_.get();
  }
  // Does not wait when called from the timer's own callback.
  if (timer) timer->WaitForCallbacks(true);

  AccessUnitCallback onAccessUnit;
  KeyframeCallback onKeyframeNeeded;
  rtc::message_callback send;
  {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    // Deliveries on this same thread cannot end while Stop waits here, so only other threads are
    // waited for.
    deliveryDone_.wait(lock, [&] {
      return std::all_of(delivering_.begin(), delivering_.end(),
                         [&](std::thread::id id) { return id == self; });
    });
    // A delivery of this very thread (Stop called from a callback) drops them when it ends.
    if (delivering_.empty() && !callbacksDropped_) {
      callbacksDropped_ = true;
      onAccessUnit = std::move(onAccessUnit_);
      onKeyframeNeeded = std::move(onKeyframeNeeded_);
      send = std::move(send_);
    }
  }
}

}  // namespace zorvan
