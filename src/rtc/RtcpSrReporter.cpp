/*
 * outgoing counts the configured SSRC's RTP packets and payload bytes. When a report is due, it
 * appends one control message holding an SR followed by an SDES CNAME to the same batch. The first
 * report comes with the first counted packet; later ones need kInterval to pass or a
 * setNeedsToReport call. All state is under mutex_.
 */
#include "rtc/RtcpSrReporter.h"

#include <stdexcept>

#include "rtc/Rtcp.h"

namespace rtc {

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : config_(std::move(config)), clock_([] { return std::chrono::steady_clock::now(); }) {
  // A null configuration throws std::invalid_argument.
  if (!config_) throw std::invalid_argument("sender reporter needs a configuration");
}

void RtcpSrReporter::setNeedsToReport() {
  std::lock_guard lock(mutex_);
  forced_ = true;
}

uint32_t RtcpSrReporter::packetCount() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

uint32_t RtcpSrReporter::octetCount() const {
  std::lock_guard lock(mutex_);
  return octets_;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
  std::lock_guard lock(mutex_);
  return lastReportedTimestamp_;
}

void RtcpSrReporter::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (const auto& message : messages) {
    if (!message || message->type == Message::Control) continue;
    const auto header = parseRtp(message->data(), message->size());
    if (!header || header->ssrc != config_->ssrc) continue;
    ++packets_;
    // Payload bytes only, without header or padding; both counters wrap at 32 bits.
    octets_ += static_cast<uint32_t>(header->payloadSize);
    lastRtpTimestamp_ = header->timestamp;
    lastRtpTime_ = now;
    sentAny_ = true;
  }
  if (!sentAny_) return;
  // The interval is checked only when outgoing runs.
  if (reported_ && !forced_ && now - lastReport_ < kInterval) return;

  // The RTP time that corresponds to now, extrapolated from the latest packet.
  const double elapsed = std::chrono::duration<double>(now - lastRtpTime_).count();
  // Example: last timestamp 90000 and 0.5 s elapsed at 90 kHz give 135000; the sum wraps modulo
  // 2^32.
  const uint32_t rtpNow =
      lastRtpTimestamp_ + static_cast<uint32_t>(elapsed * double(config_->clockRate));
  binary report;
  appendSenderReport(report, config_->ssrc, ntpNow(), rtpNow, packets_, octets_);
  appendSdesCname(report, config_->ssrc, config_->cname);
  messages.push_back(make_message(std::move(report), Message::Control));
  reported_ = true;
  // A forced request is used up by this report.
  forced_ = false;
  lastReport_ = now;
  lastReportedTimestamp_ = rtpNow;
}

}  // namespace rtc
