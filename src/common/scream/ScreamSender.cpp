/*
 * Runs SCReAM's sender-side congestion control on a 32-bit clock of 1/65536-s ticks passed in as
 * t; the first call of any entry point latches every timer through Start. OnMediaPacket sees each
 * packet entering a stream's queue, NextTransmitDelay picks the stream to serve and says whether
 * to wait or hold back, and OnPacketSent files the packet in that stream's ring and adds it to the
 * bytes in flight. OnFeedback walks each RFC 8888 block: acknowledged packets update delay and
 * RTT, loss detection takes packets out of flight, and a block's last packet may raise congestion
 * events, UpdateCwnd and new targets that TargetBitrate hands out. Each stream keeps a queue
 * pointer it does not own, which has to stay valid until RemoveStream.
 */
#include "common/scream/ScreamSender.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "common/Log.h"
#include "common/scream/RtcpFeedback.h"

namespace zorvan {
namespace {

constexpr float kTicksPerSecond = 65536.0f;

// Ticks between two times, modulo 2^32.
inline uint32_t Since(uint32_t t, uint32_t earlier) {
  // Unsigned subtraction, so a wrap of the tick counter is harmless for gaps under 2^32 ticks
  // (about 18 hours).
  return t - earlier;
}
inline float Seconds(uint32_t ticks) {
  return ticks / kTicksPerSecond;
}

// Float to int, saturating (the window arithmetic must not overflow on extreme inputs).
inline int ToInt(double v) {
  // NaN fails the first test and gives 0, values at or below -2^31 give INT32_MIN, and 2^31 - 1 or
  // more give INT32_MAX.
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int>(v);
}

// True when `seq` is not after `n`, tolerating a wrap of up to 20000 numbers.
inline bool NotAfter(uint16_t seq, uint16_t n) {
  // n 100 and seq 65530 differ by 65430, so 65530 counts as before 100; seq 200 is 100 after it
  // and does not.
  return seq <= n || seq - n > 20000;
}

}  // namespace

ScreamSender::ScreamSender() : ScreamSender(Parameters{}) {}

ScreamSender::ScreamSender(const Parameters& parameters) : params_(parameters) {
  cwnd_ = params_.initialCwnd == 0 ? 200 : params_.initialCwnd;
  cwndMin_ = cwndMinLowerBound_;
  queueDelayTarget_ = params_.queueDelayTargetMin;
  sendLimitFactor_ = params_.maxSendLimitFactor;
  baseOwdHistory_.fill(kEmptyOwd);
  streams_.reserve(kMaxStreams);
}

ScreamSender::~ScreamSender() = default;

// A raised bound lifts the minimum and the window at once; a lowered one leaves them until
// RaiseCwndMin recomputes the minimum.
void ScreamSender::SetCwndMinLowerBound(int bytes) {
  cwndMinLowerBound_ = std::max(bytes, 1);
  cwndMin_ = std::max(cwndMin_, cwndMinLowerBound_);
  cwnd_ = std::max(cwnd_, cwndMin_);
}

ScreamSender::Stream* ScreamSender::FindStream(uint32_t ssrc) {
  for (auto& s : streams_)
    if (s->ssrc == ssrc) return s.get();
  return nullptr;
}

const ScreamSender::Stream* ScreamSender::FindStream(uint32_t ssrc) const {
  for (const auto& s : streams_)
    if (s->ssrc == ssrc) return s.get();
  return nullptr;
}

bool ScreamSender::RegisterStream(uint32_t ssrc, ScreamRtpQueue* queue,
                                  const StreamParameters& parameters) {
  // Rejects a null queue, a duplicate SSRC and a table already holding kMaxStreams.
  if (!queue || FindStream(ssrc) || streams_.size() >= kMaxStreams) return false;
  auto s = std::make_unique<Stream>();
  s->ssrc = ssrc;
  s->queue = queue;
  s->p = parameters;
  // DetectLoss converts RTP timestamp gaps to ticks with this rate.
  if (s->p.clockRate == 0) s->p.clockRate = 90000;
  // Raising the maximum to the minimum keeps std::clamp's bounds ordered: initial 5e6 with
  // 1e6..50e6 stays 5e6.
  s->p.maxBitrate = std::max(s->p.maxBitrate, s->p.minBitrate);
  s->targetBitrate = std::clamp(s->p.initialBitrate, s->p.minBitrate, s->p.maxBitrate);
  s->reportedTarget = s->targetBitrate;
  streams_.push_back(std::move(s));
  return true;
}

void ScreamSender::RemoveStream(uint32_t ssrc) {
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if ((*it)->ssrc != ssrc) continue;
    // Entries still counted in flight (used, not yet removed) leave it with the stream, since
    // feedback for an unknown SSRC is never applied and would not take them out.
    for (const auto& e : (*it)->ring)
      if (e.used && !e.removed) bytesInFlight_ = std::max(bytesInFlight_ - e.size, 0);
    streams_.erase(it);
    return;
  }
}

void ScreamSender::Start(uint32_t t) {
  if (started_) return;
  started_ = true;
  firstCallT_ = t;
  lastCwndIT_ = t;
  lastInFlightStepT_ = t;
  lastDelayStatsT_ = t;
  lastMinAvgT_ = t;
  lastSlowRttT_ = t;
  lastBaseOwdAddT_ = t;
  rampStartT_ = t;
  lastCongestionT_ = t;
  lastCwndUpdateT_ = t;
  lastHalvingT_ = t;
  nextTransmitT_ = t;
  lastTransmitT_ = t;
  lastRateUpdateT_ = t;
  lastSecondT_ = t;
}

int ScreamSender::LargestPacket() const {
  // NextTransmitDelay rolls the pair every second, so this covers the current and the previous
  // second.
  return std::max(maxPacketSize_, maxPacketSizePrev_);
}

void ScreamSender::RaiseCwndMin(int factor, int size) {
  // Sets rather than raises the minimum: two 1200-byte packets give 2400 even if it was 3600, but
  // never less than the lower bound; the window is lifted to it.
  cwndMin_ = std::max(cwndMinLowerBound_, factor * size);
  cwnd_ = std::max(cwnd_, cwndMin_);
}

void ScreamSender::NoteInFlight() {
  bytesInFlightMaxLo_ = std::max(bytesInFlightMaxLo_, bytesInFlight_);
  bytesInFlightMaxLine_ = std::max(bytesInFlightMaxLine_, bytesInFlight_);
}

// --- Queueing ---

void ScreamSender::OnMediaPacket(uint32_t t, uint32_t ssrc, int size, bool marker) {
  Start(t);
  Stream* s = FindStream(ssrc);
  if (!s) return;
  // A marker ends a frame; newFrame_ forces a window update at the next block's last feedback
  // packet.
  if (marker) newFrame_ = true;

  s->bytesSinceFrame += size;
  if (marker) {
    s->framesCounted++;
    if (s->framesCounted > 1) {
      // From the second frame on the period is smoothed with weight 0.9 on the newest interval: a
      // 0.05-s gap from 0 gives 0.045.
      s->framePeriod = 0.9f * Seconds(Since(t, s->lastFrameT)) + 0.1f * s->framePeriod;
    }
    s->lastFrameT = t;
    // Bytes a frame should take at the target: 0.0333 s × 3e6 bit/s / 8 ≈ 12500.
    const float expected = s->framePeriod * s->targetBitrate / 8;
    if (s->framePeriod > 0) {
      const float age = s->queue->GetDelay(t);
      // queueFactor rises when the queue is older than half a frame period and falls otherwise,
      // within 0..0.5; UpdateTargetBitrate divides the rate share by 1 + queueFactor. Period 0.04
      // s and age 0.06 s add 0.025.
      s->queueFactor = std::clamp(
          s->queueFactor + (age - 0.5f * s->framePeriod) * 0.2f / s->framePeriod / 8, 0.0f, 0.5f);
    }
    const int64_t frameSize = std::max<int64_t>(s->queue->BytesInQueue(), s->bytesSinceFrame);
    if (s->p.frameSizeStatistics && expected > 0 && s->bytesSinceFrame > expected) {
      const float bytes = static_cast<float>(s->bytesSinceFrame);
      // The excess over both the expected size and the last frame that took this branch, as a
      // fraction of twice the expected size, picks a histogram bin; the 1e6 cap keeps the int
      // conversion in range.
      const float excess = std::max(
          std::min(bytes - expected, bytes - static_cast<float>(s->previousFrameBytes)), 0.0f);
      s->previousFrameBytes = s->bytesSinceFrame;
      const int bin = std::clamp(
          static_cast<int>(std::min(excess / (2 * expected) * kFrameHistogramBins, 1e6f)), 0,
          static_cast<int>(kFrameHistogramBins) - 1);
      s->frameHistogram[bin] += 1;
      float total = 0;
      for (auto& b : s->frameHistogram) {
        b *= 1023.0f / 1024.0f;
        total += b;
      }
      // Bins decay by 1/1024 on each frame reaching this branch; after 50 frames burstFactor is 1
      // + 0.04 × the first bin where the running sum reaches 80% of the weight, so bin 5 gives
      // 1.2.
      if (s->framesCounted > 50) {
        int j = kFrameHistogramBins - 1;
        float sum = 0;
        for (size_t i = 0; i < kFrameHistogramBins; ++i) {
          sum += s->frameHistogram[i];
          if (sum >= 0.8f * total) {
            j = static_cast<int>(i);
            break;
          }
        }
        s->burstFactor = 1.0f + 0.04f * j;
      }
    }
    s->bytesSinceFrame = 0;
    // Pacing may burst by the frame's size over its expected size, from 1 up to
    // maxAdaptivePacingRateScale, once a frame is expected to exceed 500 bytes: 25000 over 12500
    // gives 2 if the cap allows it.
    s->pacingBurstFactor = expected > 500 ? std::min(std::max(frameSize / expected, 1.0f),
                                                     params_.maxAdaptivePacingRateScale)
                                          : 1.0f;
  }

  // Runs on every queued packet, so a queue that grew too old is discarded here.
  UpdateTargetBitrate(*s, t);

  // A base-delay refresh drains the queue of every stream that queues within two RTTs.
  if (Since(t, baseDelayRefreshT_) < 2 * sRttQ16_ && t > 2 * sRttQ16_) {
    const int discarded = s->queue->Clear();
    if (discarded > 0) {
      std::ostringstream line;
      line << logTag_ << " refresh " << Seconds(t) << " RTP queue " << discarded
           << " packets discarded for SSRC " << s->ssrc;
      log::Info(log::kStats, line.str());
      s->packetsDiscarded += discarded;
    }
    return;
  }

  s->bytesRtp += size;
  s->packetsQueued++;
  maxPacketSize_ = std::max(maxPacketSize_, s->queue->SizeOfNextRtp());
  RaiseCwndMin(2, LargestPacket());
}

// --- Pacing and sending ---

void ScreamSender::UpdateStreamRates(Stream& s, uint32_t t) {
  // The first call only stamps the time; later ones turn the byte counters into bit/s over the
  // elapsed seconds, e.g. 62500 bytes in 0.1 s give 5e6, and reset them.
  if (!s.rateUpdateStarted) {
    s.rateUpdateStarted = true;
    s.lastRateUpdateT = t;
    return;
  }
  const float dt = Seconds(Since(t, s.lastRateUpdateT));
  if (dt <= 0) return;
  s.rateTransmitted = s.bytesTransmitted * 8 / dt;
  s.rateAcked = s.bytesAcked * 8 / dt;
  s.rateLost = s.bytesLost * 8 / dt;
  s.rateCe = s.bytesCe * 8 / dt;
  s.rateTransmittedAvg = 0.5f * s.rateTransmittedAvg + 0.5f * s.rateTransmitted;
  s.rateRtpHistory[s.rateRtpIndex] = s.bytesRtp * 8 / dt;
  s.rateRtpIndex = (s.rateRtpIndex + 1) % s.rateRtpHistory.size();
  float sum = 0;
  for (float r : s.rateRtpHistory) sum += r;
  s.rateRtpMean = sum / s.rateRtpHistory.size();
  s.rateSteps++;
  if (s.rateRtpMean > 0 && s.p.rateScaleAdaptation && s.rateSteps > 4) {
    // With adaptation on and after four steps, rateScale moves 2% toward scale × target / mean
    // within 0.8..1.1: scale 1, target 4e6 and mean 5e6 give 0.996.
    s.rateScale = std::clamp(
        s.rateScale * s.targetBitrate / s.rateRtpMean * 0.02f + s.rateScale * 0.98f, 0.8f, 1.1f);
  }
  s.lastRateUpdateT = t;
  s.bytesTransmitted = s.bytesAcked = s.bytesLost = s.bytesCe = s.bytesRtp = 0;
}

ScreamSender::NextTransmit ScreamSender::NextTransmitDelay(uint32_t t) {
  Start(t);
  if (params_.rateMeasurement && Since(t, lastRateUpdateT_) > kRateUpdateIntervalQ16) {
    float sumTransmitted = 0;
    float sumRtpMean = 0;
    for (auto& s : streams_) {
      UpdateStreamRates(*s, t);
      sumTransmitted += s->rateTransmitted;
      sumRtpMean += s->rateRtpMean;
    }
    rateTransmittedAvg_ = 0.5f * rateTransmittedAvg_ + 0.5f * sumTransmitted;
    rateRtpMeanSum_ = sumRtpMean;
    lastRateUpdateT_ = t;
  }

  Stream* chosen = nullptr;
  // A single stream is chosen as it stands. With several, only streams with packets and credit of
  // at least 1 compete, and a later one replaces the pick only with at least its credit and a
  // longer wait since its last send; failing all, the highest priority with packets goes.
  if (streams_.size() == 1) {
    chosen = streams_.front().get();
  } else {
    int64_t bestCredit = 1;
    for (auto& s : streams_) {
      if (s->queue->SizeOfQueue() <= 0 || s->credit < bestCredit) continue;
      if (!chosen || Since(t, s->lastTransmitT) > Since(t, chosen->lastTransmitT)) {
        chosen = s.get();
        bestCredit = s->credit;
      }
    }
    if (!chosen) {
      for (auto& s : streams_) {
        if (s->queue->SizeOfQueue() <= 0) continue;
        if (!chosen || s->p.priority > chosen->p.priority) chosen = s.get();
      }
    }
  }
  if (!chosen) return {};

  // Once a second the largest sizes roll, the minimum window becomes three of the larger of last
  // second's largest and kInitialMaxPacketSize, and the drift correction grows by its increment.
  if (Since(t, lastSecondT_) > kSecondQ16) {
    maxPacketSizePrev_ = maxPacketSize_;
    maxPacketSize_ = kInitialMaxPacketSize;
    RaiseCwndMin(3, std::max(maxPacketSizePrev_, kInitialMaxPacketSize));
    driftCorrection_ += driftIncrement_;
    lastSecondT_ = t;
  }

  const int size = chosen->queue->SizeOfNextRtp();
  float wait = 0;
  const uint32_t ahead = nextTransmitT_ - t;
  // A schedule ahead of t gives the wait, e.g. 100 ticks wait about 1.5 ms; a lead of 0xFFFF0000
  // or more is a schedule up to 65536 ticks in the past, so no wait.
  if (params_.packetPacing && ahead != 0 && ahead < 0xFFFF0000u) wait = Seconds(ahead);

  if (Since(t, lastTransmitT_) > kIdleResetQ16) {
    // Nothing was sent for half a second: forget what is in flight so that the sender
    // cannot lock itself out. The bytes in flight are the sum over every stream's ring, so
    // every ring forgets its packets with them: an acknowledgement that comes later for a
    // forgotten packet then finds nothing to take out of the flight.
    for (const auto& stream : streams_) {
      for (auto& e : stream->ring) e.used = false;
    }
    bytesInFlight_ = 0;
    return {0.0f, chosen->ssrc};
  }
  // Blocked (-1) when this packet would take the flight past cwnd × sendLimitFactor plus one
  // largest packet: cwnd 20000, factor 1.5 and 1200-byte packets allow 31200, so 30500 in flight
  // holds a 1200-byte packet back.
  if (static_cast<float>(size + bytesInFlight_) > cwnd_ * sendLimitFactor_ + LargestPacket()) {
    return {-1.0f, chosen->ssrc};
  }
  return {wait, chosen->ssrc};
}

float ScreamSender::OnPacketSent(uint32_t t, uint32_t ssrc, int size, uint16_t seq, bool marker,
                                 float queueingTime, uint32_t rtpTimestamp) {
  Start(t);
  Stream* s = FindStream(ssrc);
  if (!s) return 0;
  Transmitted& e = s->ring[seq % kRingSize];
  e = Transmitted{t, rtpTimestamp, queueingTime, size, seq, marker, true, false, false};
  s->hiSeqTx = seq;

  bytesInFlight_ += size;
  NoteInFlight();
  s->bytesTransmitted += size;
  lastTransmitT_ = t;
  s->lastTransmitT = t;

  // With several streams each other stream earns size × its priority × the sender's creditFactor,
  // e.g. 1200 × 0.5 × 1 = 600, capped at ten largest packets while its queue is empty; the sending
  // stream pays size, down to 0.
  if (streams_.size() > 1) {
    for (auto& other : streams_) {
      if (other.get() == s) continue;
      other->credit +=
          static_cast<int64_t>(static_cast<double>(size) * other->p.priority * s->p.creditFactor);
      const int64_t cap = int64_t{10} * maxPacketSize_;
      if (other->queue->SizeOfQueue() <= 0 && other->credit > cap) {
        other->credit = cap;
      }
    }
    s->credit = std::max<int64_t>(s->credit - size, 0);
  }

  maxPacketSize_ = std::max(maxPacketSize_, size);
  RaiseCwndMin(2, LargestPacket());

  if (!params_.packetPacing) return 0;
  // The schedule continues from nextTransmitT_ unless the send is more than kPacingSlackQ16 late,
  // then restarts from t so that lateness does not turn into a burst. With a 655-tick interval and
  // t on schedule the answer is about 0.01 s.
  const uint32_t base =
      static_cast<int32_t>(t - nextTransmitT_) <= static_cast<int32_t>(kPacingSlackQ16)
          ? nextTransmitT_
          : t;
  nextTransmitT_ = base + pacingIntervalQ16_;
  const int32_t ahead = static_cast<int32_t>(nextTransmitT_ - t);
  return std::max(ahead, 0) / kTicksPerSecond;
}

// --- Feedback ---

void ScreamSender::OnFeedback(uint32_t t, std::span<const uint8_t> packet) {
  Start(t);
  if (packet.size() <= 12) return;  // no report block
  const auto view = rtcp::CongestionFeedbackView::Parse(packet);
  if (!view) return;
  const uint32_t reportTime = view->ReportTimestamp();
  bool stop = false;
  // An unknown SSRC ends the walk: later blocks of this packet are skipped.
  view->ForEachBlock([&](const rtcp::FeedbackReportBlock& block) {
    if (stop) return;
    Stream* s = FindStream(block.mediaSsrc);
    if (!s) {
      stop = true;
      return;
    }
    const uint16_t end = static_cast<uint16_t>(block.beginSeq + block.count - 1);
    if (static_cast<uint16_t>(end - s->hiSeqAck) > 65000 && s->hiSeqAck != 0 && s->anyAcked &&
        static_cast<uint16_t>(s->hiSeqAck - end) > 512) {
      stop = true;  // a stale report
      return;
    }
    for (size_t i = 0; i < block.count; ++i) {
      const auto metric = rtcp::DecodeMetric(block.Metric(i));
      if (!metric.received) continue;
      // Offsets are in 1/1024 s; × 64 gives ticks, so 102 puts the arrival 6528 ticks (about 0.1
      // s) before the report time.
      const uint32_t arrival = reportTime - uint32_t{metric.arrivalOffset} * 64;
      OnFeedbackPacket(t, *s, arrival, static_cast<uint16_t>(block.beginSeq + i), metric.ecn,
                       i + 1 == block.count);
    }
  });
}

void ScreamSender::OnFeedbackPacket(uint32_t t, Stream& s, uint32_t arrival, uint16_t seq,
                                    uint8_t ecn, bool last) {
  NoteInFlight();
  AckPacket(t, s, seq, arrival, ecn, last);
  if (ecn == 3) ceSeen_ = true;

  const Transmitted& entry = s.ring[seq % kRingSize];
  const bool markerPacket = entry.used && entry.seq == seq && entry.marker;
  // Loss detection runs at a block's last packet or at a frame's marker packet, found through the
  // ring.
  if (last || markerPacket) DetectLoss(t, s, seq);

  delayLow_ = std::min(delayLow_, queueDelay_);
  delayHigh_ = std::min(std::max(queueDelay_, delayHigh_), queueDelayTarget_);
  if (!last) return;

  // m limits congestion events and delay statistics to one per RTT, at most kReorderTimeQ16.
  const uint32_t m = std::min(sRttQ16_, kReorderTimeQ16);
  if (ceSeen_ && Since(t, lastCongestionT_) > m) {
    ecnCeEvent_ = true;
    lastCongestionT_ = t;
  }
  ceSeen_ = false;

  if (Since(t, lastDelayStatsT_) > m) {
    lastDelayStatsT_ = t;
    // Every 100 RTTs the minimum average takes a lower minimum at once, otherwise a 1/8 step, and
    // queueDelayMin_ restarts at 1000 s.
    if (Since(t, lastMinAvgT_) > 100 * sRttQ16_) {
      lastMinAvgT_ = t;
      queueDelayMinAvg_ = queueDelayMin_ < queueDelayMinAvg_
                              ? queueDelayMin_
                              : 0.125f * queueDelayMin_ + 0.875f * queueDelayMinAvg_;
      queueDelayMin_ = 1000;
    }
    const float d = queueDelay_ - queueDelayMinAvg_;
    // The deviation drops to a lower sample at once and rises by quarter steps.
    queueDelayDev_ = d < queueDelayDev_ ? d : 0.75f * queueDelayDev_ + 0.25f * d;
    queueDelayDevFast_ = 0.8f * queueDelayDevFast_ + 0.2f * d;
    queueDelayDevSlow_ = 0.98f * queueDelayDevSlow_ + 0.02f * d;
    // The trend follows fast minus slow deviation beyond 2 ms, at gain 50 when positive and 5
    // otherwise, and only once congestion has been seen: a = 0.004 adds 0.2, a = -0.002 removes
    // 0.01.
    const float a = std::max(queueDelayDevFast_ - queueDelayDevSlow_, 0.0f) - 0.002f;
    if (congestionSeen_) delayTrend_ = std::clamp(delayTrend_ + (a > 0 ? 50 : 5) * a, 0.0f, 1.0f);
    delayHeadroom_ = std::max(1.0f - delayTrend_, 0.0f);
    delayHigh_ *= 0.9375f;
    delayLow_ = 0.9375f * delayLow_ + 0.0625f * delayHigh_;
  }

  const float halfTarget = 0.5f * queueDelayTarget_;
  // A delay event when delayLow passes half the target: target 0.06 s and delayLow 0.045 s give
  // strength 0.5, shrunk when the RTT exceeds the reorder time.
  if (delayLow_ > halfTarget && Since(t, lastCongestionT_) > m) {
    delayEvent_ = true;
    delayEventStrength_ = std::min(std::max((delayLow_ - halfTarget) / halfTarget, 0.0f), 1.0f) /
                          std::max(sRttQ16_ / static_cast<float>(kReorderTimeQ16), 1.0f);
  }
  const bool event = lossEvent_ || ecnCeEvent_ || delayEvent_;
  if (event) {
    lastCongestionT_ = t;
    congestionSeen_ = true;
  }
  // The window and every target update at most once per m, sooner on an event or a new frame.
  if (Since(t, lastCwndUpdateT_) > m || event || newFrame_) {
    UpdateCwnd(t);
    for (auto& stream : streams_) UpdateTargetBitrate(*stream, t);
    ecnCeEvent_ = false;
    delayEvent_ = false;
    newFrame_ = false;
    lastCwndUpdateT_ = t;
  }
}

void ScreamSender::ResetBaseDelay() {
  driftCorrection_ = 0;
  queueDelayMinAvg_ = 0;
  queueDelay_ = 0;
  baseOwdHistory_.fill(kEmptyOwd);
  baseOwd_ = kEmptyOwd;
  owdMinCurrent_ = kEmptyOwd;
}

void ScreamSender::AckPacket(uint32_t t, Stream& s, uint16_t seq, uint32_t arrival, uint8_t ecn,
                             bool last) {
  Transmitted& e = s.ring[seq % kRingSize];
  if (!e.used || e.seq != seq || e.acked) return;
  if (ecn == 3) {
    bytesNewlyAckedCe_ += e.size;
    s.bytesCe += e.size;
    s.packetsCe++;
  }
  // timestampAck moves only forward, by less than 50000 RTP units (about 0.56 s at 90 kHz).
  if (!s.timestampAckSet || e.timestamp - s.timestampAck < 50000) {
    s.timestampAck = e.timestamp;
    s.timestampAckSet = true;
  }
  s.queueTimeAck = e.queueTime;
  e.acked = true;
  s.anyAcked = true;

  // Receiver time minus sender time: the clock offset is part of owd and cancels against the base
  // delay below.
  owd_ = arrival - e.timeTx;
  UpdateBaseDelay(t);
  uint32_t qd = owd_ - driftCorrection_ - std::min(baseOwd_, owdMinCurrent_);
  // qd at or above 0xFFFF0001 is a negative delay of up to 65535 ticks. Drift 500 and qd -200
  // leave drift 300; without enough drift the base delay resets.
  if (qd >= 0xFFFF0001u) {
    // Negative: the clocks stepped. Absorb it in the drift correction when that allows.
    const int64_t folded = int64_t{driftCorrection_} - int64_t{uint32_t(0) - qd};
    if (driftCorrection_ != 0 && folded >= 0) {
      driftCorrection_ = static_cast<uint32_t>(folded);
    } else {
      ResetBaseDelay();
    }
    qd = 0;
  }
  queueDelay_ = Seconds(qd);
  // Near-zero queue delay puts the refresh point three RTTs back, outside the two-RTT discard
  // window of OnMediaPacket.
  if (queueDelay_ < 0.001f) baseDelayRefreshT_ = t - 3 * sRttQ16_;

  const uint32_t rtt = Since(t, e.timeTx);
  // RTT samples come only from a block's last packet and under 1e6 ticks; the first seeds both
  // averages. The fast one takes 1/8 of each sample, so 3277 and rtt 4000 give 3367; the slow one
  // follows it once per fast RTT.
  if (rtt < 1'000'000 && last) {
    if (!rttInitialised_) {
      rttInitialised_ = true;
      sRttQ16_ = sRttFastQ16_ = rtt <= 1 ? 1 : rtt;
      lastSlowRttT_ = t;
    }
    sRttFastQ16_ = (rtt + 7 * sRttFastQ16_) / 8;
    if (Since(t, lastSlowRttT_) > sRttFastQ16_) {
      sRttQ16_ = (sRttFastQ16_ + 7 * sRttQ16_) / 8;
      lastSlowRttT_ = t;
    }
    sRttQ16_ = std::max<uint32_t>(sRttQ16_, 1);
    sRtt_ = Seconds(sRttQ16_);
  }
  s.timeTxAck = e.timeTx;
}

// owdMinCurrent_ collects the minimum between history steps; every kBaseOwdIntervalQ16 it enters
// the history ring and baseOwd_ becomes the ring's minimum.
void ScreamSender::UpdateBaseDelay(uint32_t t) {
  owdMinCurrent_ = std::min(owdMinCurrent_, owd_);
  if (Since(t, lastBaseOwdAddT_) < kBaseOwdIntervalQ16) return;
  if (params_.clockDriftCompensation) {
    size_t k = 0;
    uint32_t oldest = kEmptyOwd;
    size_t index = baseOwdHistoryIndex_;
    // Walks back over up to 48 filled entries; if the current minimum exceeds the oldest of them,
    // drift per step is the growth over 10 × k, at most 33: k 10 and growth 2000 give 20.
    while (k < 48) {
      index = (index + kBaseOwdHistory - 1) % kBaseOwdHistory;
      if (baseOwdHistory_[index] == kEmptyOwd) break;
      oldest = baseOwdHistory_[index];
      ++k;
    }
    driftIncrement_ = 0;
    if (k > 0 && owdMinCurrent_ != kEmptyOwd && owdMinCurrent_ > oldest) {
      driftIncrement_ = std::min<uint32_t>((owdMinCurrent_ - oldest) / (10 * k), 33);
    }
    if (driftCorrection_ == 0) driftCorrection_ = 10 * driftIncrement_;
  }
  baseOwdHistory_[baseOwdHistoryIndex_] = owdMinCurrent_;
  baseOwdHistoryIndex_ = (baseOwdHistoryIndex_ + 1) % kBaseOwdHistory;
  owdMinCurrent_ = kEmptyOwd;
  baseOwd_ = *std::min_element(baseOwdHistory_.begin(), baseOwdHistory_.end());
  lastBaseOwdAddT_ = t;
  // Opens the discard window of OnMediaPacket once kBaseDelayRefreshQ16 have passed since the last
  // one.
  if (Since(t, baseDelayRefreshT_) > kBaseDelayRefreshQ16) baseDelayRefreshT_ = t;
}

void ScreamSender::LosePacket(uint32_t t, Stream& s, Transmitted& e) {
  if (Since(t, lastCongestionT_) > sRttQ16_) OnLoss();
  s.bytesLost += e.size;
  s.packetsLost++;
  s.lossSeen = true;
  e.used = false;
  // Loss ratio is a moving average with weight min(0.5 × largest / cwnd, 0.0025): 1200 bytes and
  // cwnd 100000 give 0.0025.
  const float x = std::min(0.5f * maxPacketSize_ / cwnd_, 0.0025f);
  lossRatio_ = (1 - x) * lossRatio_ + x;
}

void ScreamSender::DetectLoss(uint32_t t, Stream& s, uint16_t n) {
  const uint16_t p = s.hiSeqAck;
  s.hiSeqAck = n;
  // Entries that fell out of the 512-number window.
  const uint16_t advance = std::min<uint16_t>(static_cast<uint16_t>(n - p), 32);
  for (uint16_t k = 0; k < advance; ++k) {
    Transmitted& e = s.ring[static_cast<uint16_t>(p - advance - 512 + k) % kRingSize];
    if (!e.used) continue;
    if (!e.acked) {
      LosePacket(t, s, e);
    } else {
      e.used = false;
    }
  }
  // Entries up to the new highest: leave the flight; unacked ones may be lost by time.
  // Walking more numbers than the ring holds would only revisit entries, so stop there.
  const uint32_t span = std::min<uint32_t>(static_cast<uint16_t>(n - (p - 512)) + 1u, kRingSize);
  const float x = std::min(0.5f * maxPacketSize_ / cwnd_, 0.0025f);
  for (uint32_t k = 0; k < span; ++k) {
    Transmitted& e = s.ring[static_cast<uint16_t>(p - 512 + k) % kRingSize];
    if (!e.used || !NotAfter(e.seq, n) || e.removed) continue;
    e.removed = true;
    // Every entry not after n leaves the flight, acknowledged or not, and counts as newly
    // acknowledged for window growth.
    bytesInFlight_ = std::max(bytesInFlight_ - e.size, 0);
    bytesNewlyAcked_ += e.size;
    s.bytesAcked += e.size;
    if (!e.acked) {
      // An unacknowledged entry is lost once a packet sent after its send time plus its media-time
      // distance to timestampAck plus the reorder time has been acknowledged; at 90 kHz a gap of
      // 3000 adds 2184 ticks.
      const int32_t mediaGap = static_cast<int32_t>(s.timestampAck - e.timestamp);
      const int64_t gapTicks = int64_t{mediaGap} * 65536 / s.p.clockRate;
      const uint32_t deadline = e.timeTx + static_cast<uint32_t>(gapTicks) + kReorderTimeQ16;
      if (static_cast<int32_t>(s.timeTxAck - deadline) > 0) LosePacket(t, s, e);
    } else {
      e.used = false;
      // An acknowledged entry frees its slot and decays the loss ratio.
      lossRatio_ = (1 - x) * lossRatio_;
    }
  }
}

void ScreamSender::OnLoss() {
  if (lossRatio_ > 0.01f || queueDelayDev_ > 0.25f * queueDelayTarget_) lossEvent_ = true;
}

// --- Window ---

void ScreamSender::UpdateCwnd(uint32_t t) {
  const int largest = LargestPacket();
  queueDelayMin_ = std::min(queueDelayMin_, queueDelay_);
  queueDelayMaxLine_ = std::max(queueDelayMaxLine_, queueDelay_);

  float sumTarget = 0, sumMax = 0, sumAcked = 0;
  float burstTargets = 0, burstWeighted = 0;
  for (const auto& s : streams_) {
    sumTarget += s->targetBitrate;
    sumMax += s->p.maxBitrate;
    sumAcked += s->rateAcked;
    if (s->pacingBurstFactor > 1) {
      burstTargets += s->targetBitrate;
      burstWeighted += s->targetBitrate * s->pacingBurstFactor;
    }
  }
  const float burst = burstTargets > 0 ? burstWeighted / burstTargets : 1.0f;
  // The higher of measured and target rate, scaled by headroom and the target-weighted burst
  // factor, at least 50 kbit/s; 1200-byte packets at 10e6 bit/s give 0.96 ms, 62 ticks.
  const float pacingRate =
      std::max(burst * params_.pacingHeadroom * std::max(rateRtpMeanSum_, sumTarget), 50000.0f);
  pacingInterval_ = std::max(largest * 8 / pacingRate, 0.00001f);
  pacingIntervalQ16_ = static_cast<uint32_t>(std::min(pacingInterval_ * kTicksPerSecond, 1e9f));

  if (Since(t, lastInFlightStepT_) > kInFlightStepQ16) {
    lastInFlightStepT_ = t;
    bytesInFlightHistory_[bytesInFlightHistoryIndex_] = bytesInFlightMaxLo_;
    bytesInFlightHistoryIndex_ = (bytesInFlightHistoryIndex_ + 1) % kInFlightHistory;
    // Near the maximum rates the window is capped by the in-flight peaks or the bytes needed for
    // sumMax over RTT + 1 ms: 10e6 bit/s and 0.05 s need 63750 at burst and headroom 1.
    if (sumTarget > 0.95f * sumMax) {
      int history = bytesInFlightMaxLo_;
      for (int v : bytesInFlightHistory_) history = std::max(history, v);
      const int needed = ToInt(double{burstFactorAvg_} * params_.pacingHeadroom * sumMax * 0.125 *
                               (sRtt_ + 0.001));
      cwnd_ = std::min(cwnd_, std::max(history, needed));
    }
    if (Since(t, firstCallT_) > kInFlightWarmupQ16) {
      bytesInFlightMaxPrev_ = bytesInFlightMaxLo_;
      bytesInFlightMaxLo_ = 0;
    }
    float b = 0, prio = 0;
    for (const auto& s : streams_) {
      b += s->burstFactor * s->p.priority;
      prio += s->p.priority;
    }
    burstFactorAvg_ = prio > 0 ? b / prio : 1.0f;
  }

  const float r = static_cast<float>(largest) / cwnd_;
  // From 1.5 with no delay headroom up to maxSendLimitFactor: a maximum of 2 at headroom 0.5 gives
  // 1.75.
  sendLimitFactor_ = 1.5f + (params_.maxSendLimitFactor - 1.5f) * delayHeadroom_;

  // h slows growth near cwndI_, the window at the last reduction: 21000 against 20000 with
  // 1200-byte packets gives 0.4, squared 0.16.
  float h =
      static_cast<float>(cwnd_ - cwndI_) / std::min<float>(cwndI_, 20.0f * maxPacketSize_) * 8;
  h = std::max(std::min(h * h, 1.0f), 0.1f);
  // Below cwndI_ the ramp restarts; rampFactor climbs to 1 over kPostCongestionRampRtts RTTs.
  if (h < 1 && cwnd_ < cwndI_) rampStartT_ = t;
  rampFactor_ = std::clamp(
      Since(t, rampStartT_) / (kPostCongestionRampRtts * static_cast<float>(sRttQ16_)), 0.0f, 1.0f);
  h = std::max(h, 0.25f);

  auto setCwndI = [&]() {
    // cwndI_ takes the current window if it is 5% above the floor, the last one was taken over 50
    // RTTs ago, or none was.
    if (cwnd_ > 1.05f * cwndIFloor_ || Since(t, lastCwndIT_) > 50 * sRttQ16_ || !cwndISet_) {
      cwndI_ = cwnd_;
      lastCwndIT_ = t;
      cwndISet_ = true;
      return true;
    }
    return false;
  };
  if (lossEvent_) {
    const int candidate = setCwndI() ? cwnd_ : cwndIFloor_;
    // Loss scales by lossBeta, never below cwndMin_.
    cwnd_ = std::max(cwndMin_, ToInt(params_.lossBeta * cwnd_));
    cwndIFloor_ = std::min(cwnd_, candidate);
    lossEvent_ = false;
    rampStartT_ = t;
  } else if (ecnCeEvent_ || delayEvent_) {
    if (setCwndI()) cwndIFloor_ = cwnd_;
    const float u = std::max(sRttQ16_ / static_cast<float>(kReorderTimeQ16), 1.0f);
    if (ecnCeEvent_) {
      cwnd_ = std::max(cwndMin_, ToInt(params_.ecnCeBeta * cwnd_));
    } else {
      // Delay cuts by k × strength / u; k is 0.125 when targets use under 80% of the acknowledged
      // rate: strength 0.5, u 1 and k 0.5 give 0.75 × cwnd.
      const float k = sumTarget < 0.8f * sumAcked ? 0.125f : 0.5f;
      cwnd_ = std::max(cwndMin_, ToInt((1 - k * delayEventStrength_ / u) * cwnd_));
    }
    cwndIFloor_ = std::min(cwnd_, cwndIFloor_);
    ecnCeEvent_ = false;
    delayEvent_ = false;
    rampStartT_ = t;
  }

  // Growth credit: newly acknowledged non-CE bytes × r, shrunk by delay headroom, h and RTTs below
  // 25 ms: 12000 bytes, r 0.06, full headroom and h give 720.
  const float w = (bytesNewlyAcked_ - bytesNewlyAckedCe_) * r / (2 - delayHeadroom_) * h *
                  std::min(sRtt_ / 0.025f, 1.0f) * std::clamp(delayHeadroom_, 0.1f, 1.0f);
  const float limit =
      params_.bytesInFlightHeadroom * std::max(bytesInFlightMaxLo_, bytesInFlightMaxPrev_) +
      largest;
  const double grown =
      cwnd_ +
      std::floor((cwnd_ * params_.multiplicativeIncreaseFactor / largest * rampFactor_ + 1) * w +
                 0.5);
  // Growth only while the window stays within the in-flight headroom plus one packet, and some
  // stream is below its maximum.
  if (limit >= grown && sumMax > sumTarget) {
    cwnd_ = static_cast<int>(std::min<double>(grown, kMaxCwnd));
  }
  cwnd_ = std::max(cwndMin_, std::min(cwnd_, kMaxCwnd));
  bytesNewlyAcked_ = 0;
  bytesNewlyAckedCe_ = 0;

  // Share the window's rate among the streams by priority, capping each at its maximum.
  float k = cwnd_ * 8.0f / std::max(std::min(sRtt_ + 0.001f, 0.2f), 0.001f) *
            (1 - std::min(std::max(r - 0.1f, 0.0f), 0.2f)) / 1.1f * largest / (largest + 20.0f);
  // k is the window's rate over the RTT (clamped to 1..200 ms), cut up to 20% for packets large
  // against the window, divided by 1.1 and by (largest + 20) / largest: 62500 bytes at 0.049 s
  // give 10e6, then about 8.94e6.
  float prio = 0;
  for (auto& s : streams_) {
    s->rateShare = 0;
    s->capped = false;
    if (s->updated) prio += s->p.priority;
  }
  // Water-filling by priority among updated streams: surplus over a maximum goes to the uncapped
  // ones. Two equal streams sharing 10e6, one capped at 2e6: 5e6 each, then 2e6 and 8e6.
  while (k > 1 && prio > 0.01f) {
    for (auto& s : streams_)
      if (s->updated && !s->capped) s->rateShare += k * s->p.priority / prio;
    k = 0;
    for (auto& s : streams_) {
      if (!s->updated || s->capped || s->rateShare <= s->p.maxBitrate) continue;
      k += s->rateShare - s->p.maxBitrate;
      s->rateShare = s->p.maxBitrate;
      s->capped = true;
      prio -= s->p.priority;
    }
  }
}

// --- Target rates ---

void ScreamSender::DiscardForDelay(Stream& s, uint32_t t, float age) {
  const int hiTx = s.hiSeqTx;
  const int next = s.queue->SeqNrOfNextRtp();
  const int lastQueued = s.queue->SeqNrOfLastRtp();
  const int discarded = s.queue->Clear();
  int diff = -1;
  if (lastQueued >= 0) {
    diff = lastQueued - hiTx;
    if (diff < 0) diff += 65535;
  }
  std::ostringstream line;
  line << logTag_ << " rtpQueueDelay " << age << " too large 1 " << Seconds(t) << " RTP queue "
       << discarded << " packets discarded for SSRC " << s.ssrc << " hiSeqTx " << hiTx
       << " hiSeqAckendl " << s.hiSeqAck << " seqNrOfNextRtp " << next << " seqNrOfLastRtp "
       << lastQueued << " diff " << diff;
  log::Warning(log::kStats, line.str());
  s.packetsDiscarded += discarded;
  // queueDiscarded makes the next TargetBitrate answer -1; lastDiscardT holds off the next discard
  // for kDiscardHoldQ16.
  s.queueDiscarded = true;
  s.lastDiscardT = t;
  s.rateScale = 1.0f;
}

void ScreamSender::UpdateTargetBitrate(Stream& s, uint32_t t) {
  s.updated = true;
  if (!s.discardClockStarted) {
    s.discardClockStarted = true;
    s.lastDiscardT = t;
  }
  const float age = s.queue->GetDelay(t);
  if (age > s.p.maxRtpQueueDelay && Since(t, s.lastDiscardT) > kDiscardHoldQ16) {
    DiscardForDelay(s, t, age);
  }
  // Share 6e6 with queueFactor 0.2 gives 5e6, then clamped to the stream's range.
  const float g = s.rateShare / (1 + s.queueFactor);
  s.targetBitrate = std::clamp(g, s.p.minBitrate, s.p.maxBitrate);
  const float m = s.targetBitrate * s.rateScale;
  if (s.reportedTarget <= 0) {
    s.reportedTarget = m;
    return;
  }
  const float c = (m - s.reportedTarget) / s.reportedTarget;
  // With hysteresis 0.1 a rise must exceed 10% and a fall 2.5% before the reported target moves.
  if (c > s.p.hysteresis || c < -0.25f * s.p.hysteresis) s.reportedTarget = m;
}

float ScreamSender::StreamTargetForReport(Stream& s) {
  // After a discard or loss the first read answers -1 and the next one the rate, so two -1 answers
  // never follow each other.
  if (s.queueDiscarded || s.lossSeen) {
    s.queueDiscarded = false;
    s.lossSeen = false;
    if (!s.rateHeld) {
      s.rateHeld = true;
      return -1.0f;
    }
  }
  s.rateHeld = false;
  return s.rateScale * s.reportedTarget;
}

float ScreamSender::TargetBitrate(uint32_t t, uint32_t ssrc) {
  Start(t);
  Stream* s = FindStream(ssrc);
  if (!s) return -1.0f;
  const float v = StreamTargetForReport(*s);
  // Halving starts when the average minimum queue delay exceeds 1/8 of the target, at most once
  // per kHalvingIntervalQ16; it applies to every stream, lasts max(kMinHalvingWindowQ16, 5 RTTs)
  // and halves positive answers only.
  if (!halvingActive_ && queueDelayMinAvg_ > 0.125f * queueDelayTarget_ &&
      Since(t, lastHalvingT_) > kHalvingIntervalQ16) {
    halvingActive_ = true;
    halvingStartT_ = t;
    lastHalvingT_ = t;
  }
  if (halvingActive_) {
    if (Since(t, halvingStartT_) < std::max(kMinHalvingWindowQ16, 5 * sRttQ16_)) {
      return v > 0 ? 0.5f * v : v;
    }
    // The queue had a chance to drain: measure the base delay afresh.
    halvingActive_ = false;
    ResetBaseDelay();
  }
  return v;
}

ScreamSender::Rates ScreamSender::StreamRates(uint32_t ssrc) const {
  const Stream* s = FindStream(ssrc);
  if (!s) return {};
  return {s->rateTransmitted, s->rateLost};
}

float ScreamSender::StreamTarget(uint32_t ssrc) const {
  const Stream* s = FindStream(ssrc);
  return s ? s->targetBitrate : 0;
}

uint32_t ScreamSender::StreamLostPackets(uint32_t ssrc) const {
  const Stream* s = FindStream(ssrc);
  return s ? static_cast<uint32_t>(s->packetsLost) : 0;
}

int64_t ScreamSender::StreamCredit(uint32_t ssrc) const {
  const Stream* s = FindStream(ssrc);
  return s ? s->credit : 0;
}

// --- Statistics ---

size_t ScreamSender::FormatStatistics(std::span<char> buffer, uint32_t ssrc) {
  if (buffer.empty()) return 0;
  size_t used = 0;
  auto append = [&](int written) {
    // snprintf returns the untruncated length, so used is clamped to the last byte, which keeps
    // later writes inside the buffer and the text terminated.
    if (written > 0) used = std::min(used + static_cast<size_t>(written), buffer.size() - 1);
  };
  append(std::snprintf(buffer.data(), buffer.size(),
                       "%s Log, %4.3f, %4.3f, %4.3f, %4.3f, %6d, %6d, %6.0f, %1d, %d,",
                       logTag_.c_str(), queueDelay_, queueDelayMaxLine_, queueDelayMinAvg_, sRtt_,
                       cwnd_, bytesInFlightMaxLine_, rateTransmittedAvg_ / 1000.0f, 0, 1200));
  bool first = true;
  for (const auto& s : streams_) {
    if (ssrc != 0 && s->ssrc != ssrc) continue;
    if (!first) append(std::snprintf(buffer.data() + used, buffer.size() - used, ","));
    first = false;
    const int hiTx = s->hiSeqTx;
    const int hiAck = s->hiSeqAck;
    append(std::snprintf(
        buffer.data() + used, buffer.size() - used,
        "%4.3f, %d,%d,%6.0f, %6.0f, %lu, %6.0f, %6.0f, %5.0f, %5.0f, %lu, %5d, %5d, %d, %lu,%lu",
        std::max(s->queueTimeAck, 0.0f), s->queue->BytesInQueue(), s->queue->SizeOfQueue(),
        s->targetBitrate / 1000.0f, s->rateRtpMean / 1000.0f,
        static_cast<unsigned long>(s->packetsQueued), s->rateTransmittedAvg / 1000.0f,
        s->rateAcked / 1000.0f, s->rateLost / 1000.0f, s->rateCe / 1000.0f,
        static_cast<unsigned long>(s->packetsCe), hiTx, hiAck, hiTx - hiAck,
        static_cast<unsigned long>(s->packetsDiscarded),
        static_cast<unsigned long>(s->packetsLost)));
  }
  // The line peaks restart, so each line shows peaks since the one before.
  bytesInFlightMaxLine_ = bytesInFlight_;
  queueDelayMaxLine_ = 0;
  return used;
}

}  // namespace zorvan
