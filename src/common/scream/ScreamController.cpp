/*
 * Paces the RTP packets of several streams through one congestion-control sender. Enqueue stamps
 * each packet with its handler's own sequence number and queues it by SSRC. Pace asks sender_ for
 * the delay to the next send and sends from the queue it names, and the timer calls OnWake to pace
 * again. Feedback reaches the sender through OnFeedback, which re-arms the timer, and Pace emits
 * rate and statistics reports through ReportStatistics. All queue and sender state is guarded by
 * mutex_. Stop sets stopping_ under that lock and then waits for timer callbacks outside it; after
 * that nothing is queued or armed.
 */
#include "common/scream/ScreamController.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/Log.h"
#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamSenderHandler.h"
#include "rtc/Rtp.h"

namespace zorvan {
namespace {

// These asserts pin the size and field offsets of VideoRate, so a change that moves any of these
// fields fails to compile.
static_assert(sizeof(ScreamController::VideoRate) == 56);
static_assert(offsetof(ScreamController::VideoRate, value8) == 8);
static_assert(offsetof(ScreamController::VideoRate, rttUs) == 16);
static_assert(offsetof(ScreamController::VideoRate, cwnd) == 20);
static_assert(offsetof(ScreamController::VideoRate, rateDivisor) == 24);
static_assert(offsetof(ScreamController::VideoRate, capacityDiscards) == 32);
static_assert(offsetof(ScreamController::VideoRate, deadlineDiscards) == 40);
static_assert(offsetof(ScreamController::VideoRate, lossPercent) == 48);

// The process's pacing service: one dispatcher thread with the least timer slack.
std::shared_ptr<platform::TimerService> PacerService() {
  // The weak pointer keeps the service alive only while some controller holds it. Once every
  // holder has released it, the next call creates a new service, and the mutex makes concurrent
  // calls share a single one.
  static std::mutex mutex;
  static std::weak_ptr<platform::TimerService> shared;
  std::lock_guard lock(mutex);
  auto service = shared.lock();
  if (!service) {
    service = platform::TimerService::Create({.threadName = "zv-pacer", .highResolution = true});
    shared = service;
  }
  return service;
}

// These are the flag values that DiscardQueue passes on to onQueueDiscard; they also choose which
// discard counter is raised.
constexpr int kDiscardFlagCapacity = 1;
constexpr int kDiscardFlagDeadline = 0;

}  // namespace

size_t ScreamController::FnvHash::operator()(uint32_t ssrc) const noexcept {
  // FNV-1a over the SSRC's four bytes, lowest byte first, using the 64-bit offset basis and prime.
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (ssrc >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// --- Stream queue: the congestion control's view of it ---

ScreamController::StreamQueue::StreamQueue(ScreamController& owner, uint32_t ssrc,
                                           StreamConfig config)
    : owner(owner), ssrc(ssrc), config(std::move(config)) {}

int ScreamController::StreamQueue::Clear() {
  // A clear on request counts as a deadline discard; the result is the number of packets dropped.
  return owner.DiscardQueue(*this, kDiscardFlagDeadline);
}
int ScreamController::StreamQueue::SizeOfNextRtp() const {
  return packets.empty() ? -1 : packets.front().size;
}
int ScreamController::StreamQueue::SeqNrOfNextRtp() const {
  return packets.empty() ? -1 : packets.front().sequence;
}
int ScreamController::StreamQueue::SeqNrOfLastRtp() const {
  return packets.empty() ? -1 : packets.back().sequence;
}
int ScreamController::StreamQueue::BytesInQueue() const {
  // queuedBytes is 64-bit and the result is int, so the value is capped at INT32_MAX.
  return static_cast<int>(std::min<int64_t>(queuedBytes, INT32_MAX));
}
int ScreamController::StreamQueue::SizeOfQueue() const {
  return static_cast<int>(packets.size());
}
float ScreamController::StreamQueue::GetDelay(uint32_t nowQ16) const {
  if (packets.empty()) return 0;
  const uint32_t queued = owner.Q16At(packets.front().queuedNs);
  // The difference is taken unsigned and then cast to signed, so a wrap of the 32-bit tick clock
  // still gives a small age. A packet stamped after nowQ16 counts as 0. For example, 131072 ticks
  // is 2.0 s.
  const int32_t ticks = static_cast<int32_t>(nowQ16 - queued);
  return std::max(ticks, 0) / 65536.0f;
}

// --- Construction and streams ---

std::shared_ptr<ScreamController> ScreamController::Create(RateCallback onRate,
                                                           KeyframeCallback onKeyframeNeeded,
                                                           StatisticsCallback onStatistics,
                                                           Environment environment) {
  // The timer callback holds only a weak pointer, so a wake that comes after the last owner is
  // gone does nothing.
  std::shared_ptr<ScreamController> controller(
      new ScreamController(std::move(onRate), std::move(onKeyframeNeeded), std::move(onStatistics),
                           std::move(environment)));
  std::weak_ptr<ScreamController> weak = controller;
  controller->timer_ = std::make_unique<platform::ThreadPoolTimer>(
      [weak] {
        if (auto self = weak.lock()) self->OnWake();
      },
      controller->env_.timers);
  return controller;
}

ScreamController::ScreamController(RateCallback onRate, KeyframeCallback onKeyframeNeeded,
                                   StatisticsCallback onStatistics, Environment environment)
    : onRate_(std::move(onRate)),
      onKeyframeNeeded_(std::move(onKeyframeNeeded)),
      onStatistics_(std::move(onStatistics)),
      queues_(16),
      env_(std::move(environment)) {
  sender_.SetCwndMinLowerBound(ScreamSender::kCwndMinLowerBound);
  queues_.max_load_factor(1.0f);
  // This must be set before Create builds timer_ from env_.timers; without a service in the
  // environment, the shared pacer is used.
  if (!env_.timers) env_.timers = PacerService();
}

ScreamController::~ScreamController() {
  // Stop waits for pending callbacks before the timer is closed and the members are destroyed.
  Stop();
  if (timer_) timer_->Close();
}

bool ScreamController::AddStream(uint32_t ssrc, StreamConfig config) {
  std::lock_guard lock(mutex_);
  // A duplicate SSRC, or any add after Stop, is refused without changing anything.
  if (stopping_ || queues_.count(ssrc)) return false;
  auto queue = std::make_unique<StreamQueue>(*this, ssrc, std::move(config));
  ScreamSender::StreamParameters p;
  p.priority = queue->config.priority;
  p.minBitrate = queue->config.minBitrate;
  // The congestion control works before the rate divisor is applied.
  const float divisor = queue->config.rateDivisor > 0 ? queue->config.rateDivisor : 1.0f;
  // The chosen divisor is written back, so ReportStatistics can divide by it without a zero check.
  queue->config.rateDivisor = divisor;
  // Limits given to the sender are scaled by the divisor: a maxBitrate of 2e6 with divisor 2
  // becomes 4e6, and no positive maximum means 1e9. The minimum is then capped to that maximum.
  p.maxBitrate = queue->config.maxBitrate > 0 ? queue->config.maxBitrate * divisor : 1e9f;
  p.minBitrate = std::min(p.minBitrate * divisor, p.maxBitrate);
  p.initialBitrate = queue->config.initialBitrate * divisor;
  p.maxRtpQueueDelay = queue->config.maxRtpQueueDelay;
  p.rateScaleAdaptation = queue->config.rateScaleAdaptation;
  // The sender is given a raw pointer to the queue. Moving the unique_ptr into queues_ does not
  // move the StreamQueue, so that address stays the same.
  if (!sender_.RegisterStream(ssrc, queue.get(), p)) return false;
  queues_.emplace(ssrc, std::move(queue));
  return true;
}

void ScreamController::RemoveStream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  // The sender drops the stream before its queue is erased; pacing is then redone for the streams
  // that remain.
  sender_.RemoveStream(ssrc);
  queues_.erase(ssrc);
  if (!stopping_) ArmTimer(Pace());
}

// --- Clock ---

uint32_t ScreamController::Q16At(int64_t ns) const {
  // Ticks since epochNs_, plus 1. A time before the epoch counts as 0 elapsed and gives tick 1.
  return Q16FromMicros(static_cast<uint64_t>(std::max<int64_t>(ns - epochNs_, 0) / 1000));
}

uint32_t ScreamController::NowQ16Locked() const {
  return Q16At(NowNs());
}

uint32_t ScreamController::NowQ16() const {
  std::lock_guard lock(mutex_);
  return NowQ16Locked();
}

// --- Queueing ---

void ScreamController::Enqueue(ScreamSenderHandler& handler, rtc::message_ptr message,
                               const rtc::message_callback& send, bool retransmission) {
  if (!message) return;
  // Lock order: the handler's mutex first, and the controller's mutex_ only later, while the
  // handler's is still held.
  std::lock_guard handlerLock(handler.mutex_);
  // The copy means the sequence rewrite below changes only this packet, not the message the caller
  // passed in.
  if (retransmission) {
    auto copy = rtc::make_message(message->size(), message);
    std::copy(message->begin(), message->end(), copy->begin());
    message = std::move(copy);
  }
  // A packet too short for an RTP header is dropped before it takes a sequence number.
  if (message->size() < rtc::kRtpHeaderSize) return;
  // Every packet, first transmission or retransmission, leaves with the handler's own
  // running sequence number.
  handler.nextSequence_++;
  // Bytes 2-3 of the RTP header hold the sequence number, big-endian. The counter is incremented
  // before it is stored.
  rtc::storeBe16(message->data() + 2, handler.nextSequence_);
  {
    rtc::message_vector keep{message};
    // The NACK responder sees the packet with its new sequence number, so a later NACK names the
    // number the packet left with.
    handler.nackResponder_->outgoing(keep, send);
  }
  const auto header = rtc::parseRtp(message->data(), message->size());
  // A packet with some other SSRC is not queued, although the responder has already been given it.
  if (!header || header->ssrc != handler.ssrc_) return;

  std::lock_guard lock(mutex_);
  if (stopping_) return;
  QueuedRtpPacket packet;
  // The size is capped only so it fits in an int; PushPacket refuses anything above
  // kMaxQueuedBytes.
  packet.size = static_cast<int>(std::min<size_t>(message->size(), INT32_MAX));
  packet.message = std::move(message);
  packet.send = send;
  packet.sequence = header->sequence;
  packet.marker = header->marker;
  packet.timestamp = header->timestamp;
  PushPacket(std::move(packet), header->ssrc);
  ArmTimer(Pace());
}

void ScreamController::PushPacket(QueuedRtpPacket packet, uint32_t ssrc) {
  auto it = queues_.find(ssrc);
  if (it == queues_.end()) return;
  StreamQueue& queue = *it->second;
  // A queue that is full is flushed as a capacity discard before the new packet is added, so the
  // new packet starts a fresh queue rather than being the one dropped.
  if (queue.packets.size() > kMaxQueuedPackets ||
      queue.queuedBytes + packet.size > kMaxQueuedBytes) {
    DiscardQueue(queue, kDiscardFlagCapacity);
  }
  // A packet that cannot be queued is dropped, and a keyframe is requested for the stream.
  if (packet.size < 1 || packet.size > kMaxQueuedBytes) {
    if (onKeyframeNeeded_) onKeyframeNeeded_(queue.config.mediaId);
    return;
  }
  const int64_t now = NowNs();
  packet.queuedNs = now;
  const int size = packet.size;
  const bool marker = packet.marker;
  queue.packets.push_back(std::move(packet));
  queue.queuedBytes += size;
  // The first packet queued fixes epochNs_, the zero of the tick clock, and lets Pace and
  // OnFeedback run from then on.
  if (!started_) {
    epochNs_ = now;
    started_ = true;
  }
  // This runs after epochNs_ is set, so the first packet is reported at tick 1.
  sender_.OnMediaPacket(NowQ16Locked(), ssrc, size, marker);
}

int ScreamController::DiscardQueue(StreamQueue& queue, int flag) {
  const int discarded = static_cast<int>(queue.packets.size());
  std::vector<uint32_t> timestamps;
  timestamps.reserve(queue.packets.size());
  for (const auto& p : queue.packets) timestamps.push_back(p.timestamp);
  // The return value counts packets, while the counter and the callback get distinct RTP
  // timestamps, that is, frames: timestamps 10, 10, 20 give 3 packets and 2 frames.
  std::sort(timestamps.begin(), timestamps.end());
  const int frames =
      static_cast<int>(std::unique(timestamps.begin(), timestamps.end()) - timestamps.begin());
  queue.packets.clear();
  queue.queuedBytes = 0;
  // An empty queue records nothing and calls no callback.
  if (frames > 0) {
    queue.discards.Add(flag == kDiscardFlagCapacity ? HostAuPacerCapacity : HostAuPacerDeadline,
                       static_cast<uint64_t>(frames), NowNs() / 1'000'000);
    if (queue.config.onQueueDiscard) queue.config.onQueueDiscard(frames, flag);
  }
  return discarded;
}

// --- Pacing ---

std::optional<int64_t> ScreamController::Pace() {
  // Before any packet has been queued there is nothing to pace, and no timer is wanted.
  if (!started_) return std::nullopt;
  float x = 0;
  // This bounds how many packets a single call sends while holding mutex_.
  for (int round = 0; round < kMaxPacketsPerWake; ++round) {
    const uint32_t t = NowQ16Locked();
    const auto next = sender_.NextTransmitDelay(t);
    x = next.delay;
    // A non-zero delay means wait. A positive value is the number of seconds until the next send;
    // a negative value is treated below as a closed window.
    if (x != 0) break;
    auto it = queues_.find(next.ssrc);
    if (it == queues_.end()) break;
    StreamQueue& queue = *it->second;
    // The congestion control may answer "send now" for its only stream while that queue
    // is empty (after an idle spell).
    if (queue.packets.empty()) break;
    QueuedRtpPacket packet = std::move(queue.packets.front());
    queue.packets.pop_front();
    queue.queuedBytes -= packet.size;
    const int64_t now = NowNs();
    // The time the packet spent queued, in seconds, which is passed to the sender.
    const float queueing = static_cast<float>(now - packet.queuedNs) / 1e9f;
    // A send that throws loses the packet: it is already off the queue and is not reported to the
    // sender. A keyframe is requested and the loop goes on.
    try {
      packet.send(packet.message);
    } catch (...) {
      if (onKeyframeNeeded_) onKeyframeNeeded_(queue.config.mediaId);
      continue;
    }
    // The sender's answer after each send decides whether another packet may go out in this same
    // wake.
    x = sender_.OnPacketSent(t, next.ssrc, packet.size, packet.sequence, packet.marker, queueing,
                             packet.timestamp);
    lastSendNs_ = now;
    if (x > 0) break;
  }

  int64_t queued = 0;
  for (const auto& [ssrc, queue] : queues_) queued += queue->queuedBytes;
  // The snapshot packs the load (bytes in flight plus queued bytes, capped to 32 bits) in the high
  // half and cwnd, at least 1, in the low half, so a reader gets both from one atomic load.
  const uint64_t cwnd = static_cast<uint64_t>(std::max(sender_.Cwnd(), 1));
  const uint64_t load =
      std::min<uint64_t>(static_cast<uint64_t>(sender_.BytesInFlight()) + queued, 0xFFFFFFFFu);
  windowSnapshot_.store(load << 32 | cwnd, std::memory_order_relaxed);
  ReportStatistics();

  // The timer is cancelled only when every queue holds no packets.
  if (queued <= 0) {
    bool any = false;
    for (const auto& [ssrc, queue] : queues_) any |= !queue->packets.empty();
    if (!any) return std::nullopt;
  }
  const int64_t now = NowNs();
  // When the window is closed, the wake comes kClosedWindowWakeNs after the last send, but never
  // sooner than kMinWakeUs. Otherwise the delay in seconds is turned into microseconds and
  // clamped; for example, 0.0025 s gives 2500 us.
  if (x < 0) return std::max((lastSendNs_ + kClosedWindowWakeNs - now) / 1000, kMinWakeUs);
  return std::clamp(static_cast<int64_t>(std::llround(x * 1e6)), kMinWakeUs, kMaxWakeUs);
}

void ScreamController::ArmTimer(std::optional<int64_t> delayUs) {
  if (delayUs) {
    // A delay of zero or less still arms the timer for 1 us; an empty delay cancels it.
    timer_->Arm(std::chrono::microseconds(std::max<int64_t>(*delayUs, 1)));
  } else {
    timer_->Cancel();
  }
}

void ScreamController::OnWake() {
  // Exceptions from pacing do not leave the callback. They are reported through onStatistics,
  // whose own exceptions are swallowed. After a failure the timer is not re-armed, so pacing
  // resumes on the next Enqueue, feedback or RemoveStream.
  try {
    std::lock_guard lock(mutex_);
    if (!stopping_) ArmTimer(Pace());
  } catch (...) {
    if (onStatistics_) {
      try {
        onStatistics_(std::string(), "RTP pacing callback failed");
      } catch (...) {
      }
    }
  }
}

void ScreamController::OnFeedback(std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // Nothing has been sent before the first queued packet, so there is nothing to
  // acknowledge, and the clock starts only then.
  if (stopping_ || !started_) return;
  // The feedback is passed on at the current tick, and Pace then runs at once and re-arms the
  // timer.
  sender_.OnFeedback(NowQ16Locked(), packet);
  ArmTimer(Pace());
}

// --- Reports ---

void ScreamController::ReportStatistics() {
  const int64_t nowUs = NowNs() / 1000;
  for (auto& [ssrc, queuePtr] : queues_) {
    StreamQueue& queue = *queuePtr;
    // Streams without a positive maxBitrate get neither statistics lines nor rate reports.
    if (queue.config.maxBitrate <= 0) continue;
    if (onStatistics_ &&
        (!queue.statisticsWritten || nowUs - queue.lastStatisticsUs >= kStatisticsIntervalUs)) {
      queue.statisticsWritten = true;
      queue.lastStatisticsUs = nowUs;
      char line[kStatisticsLineSize];
      const size_t length = sender_.FormatStatistics(line, ssrc);
      onStatistics_(queue.config.mediaId, std::string(line, length));
    }
    // Rates are sampled at most once per kRateSampleIntervalUs. The sent and lost rates are
    // smoothed with a weight of 0.1 per sample.
    if (queue.rateSampled && nowUs - queue.lastRateSampleUs < kRateSampleIntervalUs) continue;
    queue.rateSampled = true;
    queue.lastRateSampleUs = nowUs;
    const auto rates = sender_.StreamRates(ssrc);
    queue.smoothedTransmitted = 0.9 * queue.smoothedTransmitted + 0.1 * rates.transmitted;
    queue.smoothedLost = 0.9 * queue.smoothedLost + 0.1 * rates.lost;
    const float r = sender_.TargetBitrate(NowQ16Locked(), ssrc);
    // With no positive target yet, there is nothing to report.
    if (r <= 0) continue;
    const float divided = r / queue.config.rateDivisor;
    // At least 50 kbit/s, and never above the stream's maximum (also when that is lower).
    const float c = std::min(std::max(divided, kMinReportedBitrate), queue.config.maxBitrate);
    const double last = queue.lastReportedBitrate;
    // A report is due on the first pass, on a move of at least 5% from the last report, or once
    // kRateReportIntervalUs has passed. For example, with a last report of 1000000, 1040000 gives
    // 40000 x 20 = 800000 < 1000000 and is not due, while 1050000 is due.
    const bool due = !queue.reported || std::fabs(c - last) * 20 >= last ||
                     nowUs - queue.lastReportUs > kRateReportIntervalUs - 1;
    if (!due) continue;
    queue.reported = true;
    queue.lastReportUs = nowUs;
    // The cap of 4e9 keeps the rate within uint32_t.
    queue.lastReportedBitrate = static_cast<uint32_t>(std::min(c, 4.0e9f));
    const auto totals = queue.discards.WindowTotals(NowNs() / 1'000'000);
    // The report state above is updated even when there is no rate callback.
    if (!onRate_) continue;
    VideoRate report;
    report.bitrate = queue.lastReportedBitrate;
    report.value8 = 0.0;
    report.rttUs = static_cast<uint32_t>(sender_.SRtt() * 1e6f);
    report.cwnd = static_cast<uint32_t>(std::max(sender_.Cwnd(), 0));
    report.rateDivisor = queue.config.rateDivisor;
    report.capacityDiscards = totals[HostAuPacerCapacity];
    report.deadlineDiscards = totals[HostAuPacerDeadline];
    // The loss percent is smoothed lost over smoothed sent, times 100 and clamped to 0..100; -1
    // means no sending has been measured yet.
    report.lossPercent =
        queue.smoothedTransmitted > 0
            ? static_cast<float>(
                  std::clamp(queue.smoothedLost / queue.smoothedTransmitted * 100.0, 0.0, 100.0))
            : -1.0f;
    onRate_(queue.config.mediaId, report);
  }
}

// --- Stop ---

void ScreamController::Stop() {
  // A second Stop blocks on stopMutex_ until the first one has finished waiting, then returns at
  // once.
  std::lock_guard stopLock(stopMutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (timer_) timer_->Cancel();
  }
  // The wait happens outside mutex_, because OnWake takes mutex_ and could not finish while Stop
  // held it.
  if (timer_) timer_->WaitForCallbacks(true);
}

// --- Read-outs ---

size_t ScreamController::QueuedPackets(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(ssrc);
  return it == queues_.end() ? 0 : it->second->packets.size();
}

int64_t ScreamController::QueuedBytes(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(ssrc);
  return it == queues_.end() ? 0 : it->second->queuedBytes;
}

float ScreamController::TargetBitrate(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  // This returns the sender's value for the stream, with no rate divisor applied, unlike the
  // bitrate in VideoRate reports.
  return sender_.StreamTarget(ssrc);
}

int ScreamController::Cwnd() const {
  std::lock_guard lock(mutex_);
  return sender_.Cwnd();
}

float ScreamController::SRtt() const {
  std::lock_guard lock(mutex_);
  return sender_.SRtt();
}

float ScreamController::QueueDelay() const {
  std::lock_guard lock(mutex_);
  return sender_.QueueDelay();
}

bool ScreamController::TimerArmed() const {
  return timer_ && timer_->Armed();
}
std::optional<int64_t> ScreamController::TimerDueNs() const {
  return timer_ ? timer_->DueNs() : std::nullopt;
}

}  // namespace zorvan
