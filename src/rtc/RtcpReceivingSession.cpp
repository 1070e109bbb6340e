/*
 * incoming removes every control message and null entry from the batch, first noting the tracked
 * stream's latest sender report. It runs each RTP packet through the sequence check and the jitter
 * filter, then sends a receiver report through send when one is due. The first RTP packet, and any
 * packet with a different SSRC, resets the stream state. requestKeyframe and requestBitrate copy
 * the SSRC under mutex_ and send the PLI or REMB without holding it; the other methods hold mutex_
 * throughout, including while send runs.
 */
#include "rtc/RtcpReceivingSession.h"

#include <algorithm>
#include <random>

#include "rtc/Rtcp.h"

namespace rtc {

namespace {
constexpr uint32_t kRtpSeqMod = 1u << 16;
// Forward jumps below kMaxDropout count as in order; packets at most kMaxMisorder behind count as
// reordered.
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;

// Draws again until the value is nonzero.
uint32_t randomSsrc() {
  std::random_device device;
  uint32_t value = 0;
  while (value == 0) value = device();
  return value;
}
}  // namespace

// epoch_ is the zero point of the arrival times used for jitter.
RtcpReceivingSession::RtcpReceivingSession(uint32_t clockRate)
    : clockRate_(clockRate),
      localSsrc_(randomSsrc()),
      clock_([] { return std::chrono::steady_clock::now(); }),
      epoch_(std::chrono::steady_clock::now()) {}

void RtcpReceivingSession::media(const Description::Media& description) {
  std::lock_guard lock(mutex_);
  // Rebuilt on each call; payload types without a positive clock rate are left out.
  clockRates_.clear();
  for (int payloadType : description.payloadTypes())
    if (const auto* map = description.rtpMap(payloadType); map && map->clockRate > 0)
      clockRates_[payloadType] = static_cast<uint32_t>(map->clockRate);
}

void RtcpReceivingSession::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  // Arrival times then restart from the new clock's reading.
  epoch_ = clock_();
}

RtcpReceivingSession::Statistics RtcpReceivingSession::statistics() const {
  std::lock_guard lock(mutex_);
  Statistics s;
  if (!ssrc_) return s;
  s.ssrc = *ssrc_;
  s.received = received_;
  s.extendedHighest = cycles_ + maxSeq_;
  // Expected minus counted; this is negative when duplicates were counted.
  s.lost = int64_t(uint64_t(cycles_) + maxSeq_ - baseSeq_ + 1) - int64_t(received_);
  s.jitter = static_cast<uint32_t>(jitterQ4_ >> 4);
  return s;
}

void RtcpReceivingSession::initSequence(uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  badSeq_ = kRtpSeqMod + 1;  // so seq == badSeq_ is false
  cycles_ = 0;
  // The packet that starts the sequence is counted by the updateSequence call that follows.
  received_ = 0;
  expectedPrior_ = 0;
  receivedPrior_ = 0;
}

// RFC 3550 A.1 without probation: a jump is accepted when the next packet follows it.
bool RtcpReceivingSession::updateSequence(uint16_t seq) {
  // Distance ahead of maxSeq_, modulo 2^16. Example: maxSeq_ 65534 and seq 2 give delta 4, a wrap
  // that adds 65536 to cycles_.
  const uint16_t delta = static_cast<uint16_t>(seq - maxSeq_);
  if (delta < kMaxDropout) {
    if (seq < maxSeq_) cycles_ += kRtpSeqMod;  // wrapped
    maxSeq_ = seq;
  } else if (delta <= kRtpSeqMod - kMaxMisorder) {
    if (seq == badSeq_) {  // two sequential packets: the sender restarted
      initSequence(seq);
    } else {
      badSeq_ = (uint32_t(seq) + 1) & (kRtpSeqMod - 1);
      return false;
    }
  }
  // else: a duplicate or reordered packet
  ++received_;
  return true;
}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
  std::unique_lock lock(mutex_);
  // Read once per batch, so every packet in a batch gets the same arrival time.
  const auto now = clock_();
  message_vector kept;
  kept.reserve(messages.size());
  for (auto& message : messages) {
    if (!message) continue;
    if (message->type == Message::Control) {
      // Remember the latest sender report of our stream, then drop the RTCP.
      forEachRtcpPacket(message->data(), message->size(), [&](const RtcpPacket& p) {
        // Before any stream is known, a report from any sender is taken.
        if (p.type == kRtcpSr && p.size >= 28 && (!ssrc_ || p.senderSsrc() == *ssrc_)) {
          lastSr_ = loadBe32(p.data + 10);  // middle 32 bits of the NTP time
          lastSrTime_ = now;
        }
      });
      continue;
    }
    const auto header = parseRtp(message->data(), message->size());
    if (header) {
      // lastSr_ is cleared so no report refers to the old stream's SR.
      if (!ssrc_ || *ssrc_ != header->ssrc) {
        ssrc_ = header->ssrc;
        initSequence(header->sequence);
        haveTransit_ = false;
        jitterQ4_ = 0;
        lastSr_ = 0;
      }
      // A fixed rate from the constructor wins over the per-payload map.
      uint32_t clockRate = clockRate_;
      if (clockRate == 0)
        if (auto it = clockRates_.find(header->payloadType); it != clockRates_.end())
          clockRate = it->second;
      // Packets rejected by the jump check leave the jitter untouched.
      if (updateSequence(header->sequence) && clockRate > 0) {
        // Seconds since epoch_ times the clock rate, in RTP timestamp units.
        const auto arrival = std::chrono::duration<double>(now - epoch_).count() * clockRate;
        const int64_t transit = int64_t(arrival) - int64_t(header->timestamp);
        if (haveTransit_) {
          // Example: jitterQ4_ 0 and |D| 160 give 160 (J 10); a second |D| of 160 gives 160 + 160
          // - 10 = 310 (J 19).
          int64_t d = transit - transit_;
          if (d < 0) d = -d;
          // J += (|D| - J) / 16, kept scaled by 16 (A.8).
          jitterQ4_ += uint64_t(d) - ((jitterQ4_ + 8) >> 4);
        }
        transit_ = transit;
        haveTransit_ = true;
      }
    }
    kept.push_back(std::move(message));
  }
  // Null messages are dropped along with the RTCP.
  messages.swap(kept);

  // Reports start only once a stream is known: the first comes after the first RTP batch, and
  // later ones only when a batch arrives at least kReportInterval after the last.
  if (ssrc_ && (!lastReport_ || now - *lastReport_ >= kReportInterval)) {
    sendReport(send, now);
  }
}

void RtcpReceivingSession::sendReport(const message_callback& send,
                                      std::chrono::steady_clock::time_point now) {
  // The interval state and lastReport_ advance even when send is empty.
  lastReport_ = now;
  ReportBlock block;
  block.ssrc = *ssrc_;
  const uint64_t extendedMax = uint64_t(cycles_) + maxSeq_;
  const uint64_t expected = extendedMax - baseSeq_ + 1;
  const int64_t lost = int64_t(expected) - int64_t(received_);
  const uint64_t expectedInterval = expected - expectedPrior_;
  const uint64_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  // Example: 200 expected and 190 received since the last report gives 10 * 256 / 200 = 12; a
  // negative interval loss gives 0.
  block.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                           ? 0
                           : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
  block.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  block.highestSequence = static_cast<uint32_t>(extendedMax);
  block.jitter = static_cast<uint32_t>(jitterQ4_ >> 4);
  // 0 means no SR seen, and then LSR and DLSR stay 0.
  if (lastSr_ != 0) {
    block.lastSr = lastSr_;
    const double delay = std::chrono::duration<double>(now - lastSrTime_).count();
    // Example: 0.5 s since the SR gives 32768.
    block.delaySinceLastSr = static_cast<uint32_t>(delay * 65536.0);
  }
  binary report;
  appendReceiverReport(report, localSsrc_, {&block, 1});
  if (!send) return;
  auto message = make_message(std::move(report), Message::Control);
  send(message);
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
  std::optional<uint32_t> media;
  {
    std::lock_guard lock(mutex_);
    media = ssrc_;
  }
  // Without a stream or a callback the base class decides.
  if (!media || !send) return MediaHandler::requestKeyframe(send);
  binary pli;
  appendPli(pli, localSsrc_, *media);
  send(make_message(std::move(pli), Message::Control));
  return true;
}

bool RtcpReceivingSession::requestBitrate(unsigned int bitrate, const message_callback& send) {
  std::optional<uint32_t> media;
  {
    std::lock_guard lock(mutex_);
    media = ssrc_;
  }
  if (!media || !send) return MediaHandler::requestBitrate(bitrate, send);
  binary remb;
  // The REMB names only the tracked SSRC; the bitrate is widened to 64 bits.
  appendRemb(remb, localSsrc_, bitrate, {&*media, 1});
  send(make_message(std::move(remb), Message::Control));
  return true;
}

}  // namespace rtc
