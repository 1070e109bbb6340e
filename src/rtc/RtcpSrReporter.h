#pragma once
// Sends RTCP sender reports (with an SDES CNAME) for one outgoing stream, at most once
// a second, appended to the outgoing batch after the stream's RTP packets.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{1};

  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);

  void outgoing(message_vector& messages, const message_callback& send) override;

  // Makes the next outgoing batch carry a report whatever the interval.
  void setNeedsToReport();
  uint32_t packetCount() const;
  uint32_t octetCount() const;
  // The RTP timestamp of the last report sent (0 before the first).
  uint32_t lastReportedTimestamp() const;
  // Replaces the clock (tests).
  void setClock(Clock clock);

 private:
  const std::shared_ptr<RtpPacketizationConfig> config_;
  mutable std::mutex mutex_;
  Clock clock_;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;
  bool sentAny_ = false;
  uint32_t lastRtpTimestamp_ = 0;
  std::chrono::steady_clock::time_point lastRtpTime_{};
  bool reported_ = false;
  bool forced_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  uint32_t lastReportedTimestamp_ = 0;
};

}  // namespace rtc
