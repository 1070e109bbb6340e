#pragma once
// The pacer of the native video sending side. One controller serves all sending streams
// of a session: it holds one RTP queue per stream, releases the packets through a
// high-resolution timer as the congestion control (`ScreamSender`) allows, and reports
// rate figures and statistics lines through three callbacks.
//
// Threads: `Enqueue` runs on the transport's threads, the pacing wake-up on the timer
// service's thread. Everything here is guarded by one mutex; packets are sent and the
// three callbacks are called while it is held, so they must not call back into the
// controller. Lock order: a handler's mutex before the controller's (`Enqueue` takes the
// sending handler's mutex itself).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/video/FrameDiscardCounters.h"
#include "common/scream/ScreamSender.h"
#include "platform/ThreadPoolTimer.h"
#include "rtc/Message.h"

namespace zorvan {

class ScreamSenderHandler;

class ScreamController : public std::enable_shared_from_this<ScreamController> {
 public:
  // One rate report, laid out byte for byte as the session's 56-byte video-rate record.
  struct VideoRate {
    uint32_t bitrate = 0;  // bit/s
    uint32_t reserved0 = 0;
    double value8 = 0.0;
    uint32_t rttUs = 0;  // smoothed round-trip time
    uint32_t cwnd = 0;   // congestion window, bytes
    float rateDivisor = 1.0f;
    uint32_t reserved1 = 0;
    uint64_t capacityDiscards = 0;  // frames dropped for a full queue, last 60 s
    uint64_t deadlineDiscards = 0;  // frames dropped for queue delay, last 60 s
    float lossPercent = -1.0f;      // 0..100, -1 while nothing was sent
    uint32_t reserved2 = 0;
  };

  using RateCallback = std::function<void(const std::string& mediaId, const VideoRate& rate)>;
  using KeyframeCallback = std::function<void(const std::string& mediaId)>;
  using StatisticsCallback =
      std::function<void(const std::string& mediaId, const std::string& line)>;
  // (frames discarded, flag): flag 1 = the queue was full, 0 = its packets were too old.
  using QueueDiscardCallback = std::function<void(int frames, int flag)>;

  // Clock and timers of the pacer; an empty service takes the process's high-resolution
  // pacer service. A manual service gives virtual time (tests, simulations).
  struct Environment {
    std::shared_ptr<platform::TimerService> timers;
  };

  // A sending stream.
  struct StreamConfig {
    std::string mediaId;
    float maxBitrate = 50e6f;  // also the cap of the reported rate; 0 = never reported
    float minBitrate = 1e6f;
    float initialBitrate = 5e6f;
    float rateDivisor = 1.0f;  // the congestion control's target is divided by it
    float priority = 1.0f;
    float maxRtpQueueDelay = 0.2f;  // s
    // Scale the reported rate by how far the stream's actual rate falls short of or
    // exceeds its target (for encoders that miss their target).
    bool rateScaleAdaptation = false;
    QueueDiscardCallback onQueueDiscard;
  };

  static constexpr int kMaxPacketsPerWake = 8;
  static constexpr size_t kMaxQueuedPackets = 511;  // a queue holding more is discarded
  static constexpr int64_t kMaxQueuedBytes = 2'097'152;
  static constexpr int64_t kClosedWindowWakeNs = 500'016'000;
  static constexpr int64_t kMinWakeUs = 100;
  static constexpr int64_t kMaxWakeUs = 500'000;
  static constexpr int64_t kStatisticsIntervalUs = 1'000'000;
  static constexpr int64_t kRateSampleIntervalUs = 50'000;
  static constexpr int64_t kRateReportIntervalUs = 500'000;
  static constexpr float kMinReportedBitrate = 50'000.0f;
  static constexpr size_t kStatisticsLineSize = 4096;

  static std::shared_ptr<ScreamController> Create(RateCallback onRate,
                                                  KeyframeCallback onKeyframeNeeded,
                                                  StatisticsCallback onStatistics,
                                                  Environment environment = {});
  ~ScreamController();
  ScreamController(const ScreamController&) = delete;
  ScreamController& operator=(const ScreamController&) = delete;

  // Registers a sending stream: its queue and its congestion-control record. False when
  // the SSRC has a queue already, the controller is stopping, or the congestion control
  // has no room for another stream.
  bool AddStream(uint32_t ssrc, StreamConfig config);
  // Drops the stream with its queued packets, then paces the others.
  void RemoveStream(uint32_t ssrc);

  // The way into the pacer (called by the sending handler, see ScreamSenderHandler).
  void Enqueue(ScreamSenderHandler& handler, rtc::message_ptr message,
               const rtc::message_callback& send, bool retransmission);
  // One accepted RFC 8888 feedback packet for the congestion control.
  void OnFeedback(std::span<const uint8_t> packet);

  // Stops pacing for good and waits for a running wake-up. Idempotent; must not be called
  // from the three callbacks.
  void Stop();

  // 1/65536-s ticks since the first queued packet, plus 1.
  uint32_t NowQ16() const;
  // Low 32 bits: congestion window (at least 1); high 32 bits: bytes in flight plus all
  // queued bytes (at most 0xFFFFFFFF). Written by every pacing step.
  uint64_t WindowSnapshot() const { return windowSnapshot_.load(std::memory_order_relaxed); }

  // Read-outs for tests and diagnostics (take the mutex).
  size_t QueuedPackets(uint32_t ssrc) const;
  int64_t QueuedBytes(uint32_t ssrc) const;
  float TargetBitrate(uint32_t ssrc) const;
  int Cwnd() const;
  float SRtt() const;
  float QueueDelay() const;
  bool TimerArmed() const;
  std::optional<int64_t> TimerDueNs() const;
  const std::shared_ptr<platform::TimerService>& Timers() const { return env_.timers; }

 private:
  struct QueuedRtpPacket {
    rtc::message_ptr message;
    rtc::message_callback send;
    int size = 0;
    uint16_t sequence = 0;
    bool marker = false;
    uint32_t timestamp = 0;
    int64_t queuedNs = 0;
  };

  struct StreamQueue final : ScreamRtpQueue {
    StreamQueue(ScreamController& owner, uint32_t ssrc, StreamConfig config);
    int Clear() override;
    int SizeOfNextRtp() const override;
    int SeqNrOfNextRtp() const override;
    int SeqNrOfLastRtp() const override;
    int BytesInQueue() const override;
    int SizeOfQueue() const override;
    float GetDelay(uint32_t nowQ16) const override;

    ScreamController& owner;
    uint32_t ssrc;
    StreamConfig config;
    uint32_t lastReportedBitrate = 0;
    bool reported = false;
    int64_t lastStatisticsUs = 0;
    int64_t lastRateSampleUs = 0;
    int64_t lastReportUs = 0;
    bool statisticsWritten = false;
    bool rateSampled = false;
    double smoothedTransmitted = 0;
    double smoothedLost = 0;
    FrameDiscardCounters discards;
    std::deque<QueuedRtpPacket> packets;
    int64_t queuedBytes = 0;
  };

  struct FnvHash {
    size_t operator()(uint32_t ssrc) const noexcept;
  };

  ScreamController(RateCallback onRate, KeyframeCallback onKeyframeNeeded,
                   StatisticsCallback onStatistics, Environment environment);

  int64_t NowNs() const { return env_.timers->NowNs(); }
  uint32_t NowQ16Locked() const;
  uint32_t Q16At(int64_t ns) const;
  void PushPacket(QueuedRtpPacket packet, uint32_t ssrc);
  // Empties the queue; returns the packets discarded and reports the frames among them.
  int DiscardQueue(StreamQueue& queue, int flag);
  std::optional<int64_t> Pace();
  void ArmTimer(std::optional<int64_t> delayUs);
  void ReportStatistics();
  void OnWake();

  RateCallback onRate_;
  KeyframeCallback onKeyframeNeeded_;
  StatisticsCallback onStatistics_;
  ScreamSender sender_;
  std::unordered_map<uint32_t, std::unique_ptr<StreamQueue>, FnvHash> queues_;
  std::atomic<uint64_t> windowSnapshot_{1};
  mutable std::mutex mutex_;
  std::mutex stopMutex_;
  bool stopping_ = false;
  bool started_ = false;
  Environment env_;
  std::unique_ptr<platform::ThreadPoolTimer> timer_;
  int64_t epochNs_ = 0;
  int64_t lastSendNs_ = 0;
};

}  // namespace zorvan
