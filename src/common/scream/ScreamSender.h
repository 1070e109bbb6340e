#pragma once
// The sending side of SCReAM congestion control (RFC 8298): a congestion window over the
// bytes in flight, driven by the one-way queuing delay, losses and ECN-CE marks that RFC
// 8888 feedback reports, plus packet pacing and a target bit rate per sending stream.
//
// The sender is passive: its owner queues and sends the packets and calls every operation
// under one lock. Times are 32-bit counts of 1/65536 s ("ticks"); every difference of two
// times is taken modulo 2^32. The arrival times in the feedback are in the receiver's tick
// clock; only their differences matter. Rates are in bit/s, sizes in bytes, delays in s.
//
// Nothing here allocates after a stream is registered: each stream keeps a fixed ring of
// 4096 transmitted packets indexed by sequence number and its histograms inline.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// What the sender may see of and do to a stream's RTP queue, which its owner keeps.
class ScreamRtpQueue {
 public:
  virtual ~ScreamRtpQueue() = default;
  // Discards every queued packet; returns how many were discarded.
  virtual int Clear() = 0;
  // Size of the next packet to send, -1 when the queue is empty.
  virtual int SizeOfNextRtp() const = 0;
  // Sequence number of the next and of the last queued packet, -1 when empty.
  virtual int SeqNrOfNextRtp() const = 0;
  virtual int SeqNrOfLastRtp() const = 0;
  virtual int BytesInQueue() const = 0;
  virtual int SizeOfQueue() const = 0;
  // Age of the oldest queued packet in seconds at tick time `nowQ16` (0 when empty).
  virtual float GetDelay(uint32_t nowQ16) const = 0;
};

class ScreamSender {
 public:
  // Fixed at construction; the defaults are the values the pacer uses.
  struct Parameters {
    float lossBeta = 0.95f;                   // window factor on a loss event
    float ecnCeBeta = 0.9f;                   // window factor on an ECN-CE event
    float queueDelayTargetMin = 0.05f;        // s; also the initial queuing-delay target
    int initialCwnd = 65536;                  // bytes; 0 picks 200
    float pacingHeadroom = 1.2f;              // pacing rate factor, also in the window cap
    float maxAdaptivePacingRateScale = 1.2f;  // largest frame-burst factor of pacing
    float bytesInFlightHeadroom = 1.5f;       // in-flight headroom of the increase limit
    float multiplicativeIncreaseFactor = 0.05f;
    // Scalable (L4S-style) ECN reaction. Only the classic reaction is built: the flag is
    // kept for configuration but has no effect.
    bool alternativeEcn = false;
    float maxSendLimitFactor = 2.0f;  // largest factor of the send limit
    // Adaptation of the queuing-delay target from delay statistics. Not built: the
    // target stays at queueDelayTargetMin.
    bool queueDelayTargetAdaptation = false;
    bool clockDriftCompensation = true;
    bool packetPacing = true;
    bool rateMeasurement = true;  // per-stream rates every 100 ms
  };

  // Given when a stream is registered.
  struct StreamParameters {
    float priority = 1.0f;
    float creditFactor = 1.0f;
    float minBitrate = 1e6f;
    float maxBitrate = 50e6f;
    float initialBitrate = 5e6f;
    float hysteresis = 0.1f;        // relative change that moves the reported target
    float maxRtpQueueDelay = 0.2f;  // s; an older queue is discarded
    uint32_t clockRate = 90000;     // RTP clock
    bool rateScaleAdaptation = true;
    bool frameSizeStatistics = true;
  };

  struct NextTransmit {
    // 0: send the next packet of `ssrc` now; > 0: wait this many seconds; -1: nothing
    // may be sent.
    float delay = -1.0f;
    uint32_t ssrc = 0;
  };

  struct Rates {
    float transmitted = 0;
    float lost = 0;
  };

  static constexpr size_t kMaxStreams = 64;
  static constexpr size_t kRingSize = 4096;
  static constexpr int kCwndMinLowerBound = 2224;
  static constexpr int kMaxCwnd = 100'000'000;
  static constexpr int kInitialMaxPacketSize = 100;
  static constexpr uint32_t kReorderTimeQ16 = 1966;  // 30 ms
  static constexpr uint32_t kInitialSRttQ16 = 3277;  // 50 ms
  static constexpr float kPostCongestionRampRtts = 50.0f;
  static constexpr uint32_t kRateUpdateIntervalQ16 = 6553;  // 0.1 s
  static constexpr uint32_t kSecondQ16 = 65536;
  static constexpr uint32_t kIdleResetQ16 = 32768;             // 0.5 s
  static constexpr uint32_t kInFlightStepQ16 = 3277;           // 50 ms
  static constexpr uint32_t kInFlightWarmupQ16 = 131072;       // 2 s
  static constexpr uint32_t kBaseOwdIntervalQ16 = 0xA0000;     // 10 s
  static constexpr uint32_t kBaseDelayRefreshQ16 = 0x1EA0000;  // 490 s
  static constexpr uint32_t kHalvingIntervalQ16 = 0x3C0000;    // 60 s
  static constexpr uint32_t kMinHalvingWindowQ16 = 6554;       // 0.1 s
  static constexpr uint32_t kDiscardHoldQ16 = 16384;           // 0.25 s
  static constexpr uint32_t kPacingSlackQ16 = 66;
  static constexpr size_t kBaseOwdHistory = 50;
  static constexpr size_t kInFlightHistory = 20;
  static constexpr size_t kFrameHistogramBins = 50;
  static constexpr uint32_t kEmptyOwd = 0xFFFFFFFF;

  ScreamSender();
  explicit ScreamSender(const Parameters& parameters);
  ~ScreamSender();
  ScreamSender(const ScreamSender&) = delete;
  ScreamSender& operator=(const ScreamSender&) = delete;

  // Lower bound of the minimum congestion window (bytes).
  void SetCwndMinLowerBound(int bytes);
  void SetLogTag(std::string tag) { logTag_ = std::move(tag); }

  // Registers a sending stream. `queue` must outlive the registration. False when the SSRC
  // is registered already, the queue is null or 64 streams exist.
  bool RegisterStream(uint32_t ssrc, ScreamRtpQueue* queue, const StreamParameters& parameters);
  void RemoveStream(uint32_t ssrc);
  bool HasStream(uint32_t ssrc) const { return FindStream(ssrc) != nullptr; }
  size_t StreamCount() const { return streams_.size(); }

  // A packet of the stream was queued.
  void OnMediaPacket(uint32_t t, uint32_t ssrc, int size, bool marker);
  NextTransmit NextTransmitDelay(uint32_t t);
  // A packet was handed to the network; returns the pacing wait before the next one (s).
  float OnPacketSent(uint32_t t, uint32_t ssrc, int size, uint16_t seq, bool marker,
                     float queueingTime, uint32_t rtpTimestamp);
  // One RFC 8888 feedback packet (already checked by the caller).
  void OnFeedback(uint32_t t, std::span<const uint8_t> packet);
  // bit/s; <= 0 when no rate is to be reported now.
  float TargetBitrate(uint32_t t, uint32_t ssrc);
  Rates StreamRates(uint32_t ssrc) const;
  // Writes the statistics line (all streams when ssrc is 0) into `buffer`, always
  // NUL-terminated when it is not empty; returns the length written.
  size_t FormatStatistics(std::span<char> buffer, uint32_t ssrc);

  // Read-outs for the owner and tests.
  int Cwnd() const { return cwnd_; }
  int CwndMin() const { return cwndMin_; }
  int BytesInFlight() const { return bytesInFlight_; }
  float SRtt() const { return sRtt_; }
  uint32_t SRttQ16() const { return sRttQ16_; }
  float QueueDelay() const { return queueDelay_; }
  float QueueDelayTarget() const { return queueDelayTarget_; }
  float LossRatio() const { return lossRatio_; }
  int MaxPacketSize() const { return maxPacketSize_; }
  float PacingInterval() const { return pacingInterval_; }
  // The stream's current target (not the reported one); 0 for an unknown SSRC.
  float StreamTarget(uint32_t ssrc) const;
  uint32_t StreamLostPackets(uint32_t ssrc) const;
  int64_t StreamCredit(uint32_t ssrc) const;

 private:
  struct Transmitted {
    uint32_t timeTx = 0;
    uint32_t timestamp = 0;
    float queueTime = 0;
    int size = 0;
    uint16_t seq = 0;
    bool marker = false;
    bool used = false;
    bool acked = false;
    bool removed = false;
  };

  struct Stream {
    uint32_t ssrc = 0;
    ScreamRtpQueue* queue = nullptr;
    StreamParameters p;

    // Counters since the last rate update.
    int64_t bytesTransmitted = 0;
    int64_t bytesAcked = 0;
    int64_t bytesLost = 0;
    int64_t bytesCe = 0;
    int64_t bytesRtp = 0;
    // Totals.
    uint64_t packetsQueued = 0;
    uint64_t packetsLost = 0;
    uint64_t packetsCe = 0;
    uint64_t packetsDiscarded = 0;

    float rateTransmitted = 0;
    float rateTransmittedAvg = 0;
    float rateAcked = 0;
    float rateLost = 0;
    float rateCe = 0;
    std::array<float, 4> rateRtpHistory{};
    size_t rateRtpIndex = 0;
    float rateRtpMean = 0;
    float targetBitrate = 0;
    float reportedTarget = 0;
    float rateScale = 1.0f;
    float rateShare = 0;
    uint32_t rateSteps = 0;
    bool rateUpdateStarted = false;
    uint32_t lastRateUpdateT = 0;

    uint16_t hiSeqTx = 0;
    uint16_t hiSeqAck = 0;
    bool anyAcked = false;
    uint32_t timeTxAck = 0;
    uint32_t timestampAck = 0;
    bool timestampAckSet = false;
    float queueTimeAck = 0;
    uint32_t lastTransmitT = 0;
    int64_t credit = 0;

    uint64_t framesCounted = 0;
    float framePeriod = 0;
    uint32_t lastFrameT = 0;
    int64_t bytesSinceFrame = 0;
    int64_t previousFrameBytes = 0;
    float queueFactor = 0;
    std::array<float, kFrameHistogramBins> frameHistogram{};
    float burstFactor = 1.0f;
    float pacingBurstFactor = 1.0f;

    bool queueDiscarded = false;
    bool lossSeen = false;
    bool rateHeld = false;
    bool updated = false;
    bool capped = false;
    bool discardClockStarted = false;
    uint32_t lastDiscardT = 0;

    std::array<Transmitted, kRingSize> ring{};
  };

  Stream* FindStream(uint32_t ssrc);
  const Stream* FindStream(uint32_t ssrc) const;
  void Start(uint32_t t);
  int LargestPacket() const;
  void RaiseCwndMin(int factor, int size);
  void UpdateStreamRates(Stream& s, uint32_t t);
  void UpdateTargetBitrate(Stream& s, uint32_t t);
  void DiscardForDelay(Stream& s, uint32_t t, float age);
  void OnFeedbackPacket(uint32_t t, Stream& s, uint32_t arrival, uint16_t seq, uint8_t ecn,
                        bool last);
  void AckPacket(uint32_t t, Stream& s, uint16_t seq, uint32_t arrival, uint8_t ecn, bool last);
  void UpdateBaseDelay(uint32_t t);
  void ResetBaseDelay();
  void DetectLoss(uint32_t t, Stream& s, uint16_t highestAcked);
  void LosePacket(uint32_t t, Stream& s, Transmitted& entry);
  void OnLoss();
  void UpdateCwnd(uint32_t t);
  float StreamTargetForReport(Stream& s);
  void NoteInFlight();

  Parameters params_;
  std::string logTag_;
  bool started_ = false;
  uint32_t firstCallT_ = 0;
  int cwndMinLowerBound_ = kCwndMinLowerBound;

  // Window.
  int cwnd_ = 0;
  int cwndMin_ = 0;
  int cwndI_ = 1;
  int cwndIFloor_ = 0;
  bool cwndISet_ = false;
  uint32_t lastCwndIT_ = 0;
  int bytesInFlight_ = 0;
  int bytesInFlightMaxLo_ = 0;    // current 50-ms interval
  int bytesInFlightMaxPrev_ = 0;  // the one before
  int bytesInFlightMaxLine_ = 0;  // since the last statistics line
  std::array<int, kInFlightHistory> bytesInFlightHistory_{};
  size_t bytesInFlightHistoryIndex_ = 0;
  uint32_t lastInFlightStepT_ = 0;
  int maxPacketSize_ = kInitialMaxPacketSize;
  int maxPacketSizePrev_ = 0;
  float sendLimitFactor_ = 2.0f;
  float burstFactorAvg_ = 1.0f;  // priority-weighted frame-burst factor of the streams

  // Delay.
  float queueDelay_ = 0;
  float queueDelayMin_ = 1000;
  float queueDelayMaxLine_ = 0;
  float delayLow_ = 1000;
  float delayHigh_ = 0;
  float queueDelayMinAvg_ = 0;
  float queueDelayDev_ = 0;
  float queueDelayDevFast_ = 0;
  float queueDelayDevSlow_ = 0;
  float delayTrend_ = 0;
  float delayHeadroom_ = 1.0f;
  float queueDelayTarget_ = 0;
  uint32_t lastDelayStatsT_ = 0;
  uint32_t lastMinAvgT_ = 0;

  // Round-trip time.
  uint32_t sRttQ16_ = kInitialSRttQ16;
  uint32_t sRttFastQ16_ = kInitialSRttQ16;
  float sRtt_ = kInitialSRttQ16 / 65536.0f;
  uint32_t lastSlowRttT_ = 0;
  bool rttInitialised_ = false;

  // Base one-way delay.
  uint32_t owd_ = 0;
  uint32_t owdMinCurrent_ = kEmptyOwd;
  std::array<uint32_t, kBaseOwdHistory> baseOwdHistory_{};
  size_t baseOwdHistoryIndex_ = 0;
  uint32_t baseOwd_ = kEmptyOwd;
  uint32_t driftCorrection_ = 0;
  uint32_t driftIncrement_ = 0;
  uint32_t lastBaseOwdAddT_ = 0;
  uint32_t baseDelayRefreshT_ = 0;

  // Loss and congestion.
  float lossRatio_ = 0;
  bool lossEvent_ = false;
  bool ecnCeEvent_ = false;
  bool delayEvent_ = false;
  bool ceSeen_ = false;
  bool newFrame_ = false;
  bool congestionSeen_ = false;
  float delayEventStrength_ = 0;
  int64_t bytesNewlyAcked_ = 0;
  int64_t bytesNewlyAckedCe_ = 0;
  float rampFactor_ = 0;
  uint32_t rampStartT_ = 0;
  uint32_t lastCongestionT_ = 0;
  uint32_t lastCwndUpdateT_ = 0;
  bool halvingActive_ = false;
  uint32_t halvingStartT_ = 0;
  uint32_t lastHalvingT_ = 0;

  // Pacing.
  uint32_t nextTransmitT_ = 0;
  float pacingInterval_ = 0;
  uint32_t pacingIntervalQ16_ = 0;
  uint32_t lastTransmitT_ = 0;
  float rateTransmittedAvg_ = 0;
  float rateRtpMeanSum_ = 0;
  uint32_t lastRateUpdateT_ = 0;
  uint32_t lastSecondT_ = 0;

  std::vector<std::unique_ptr<Stream>> streams_;  // registration order
};

}  // namespace zorvan
