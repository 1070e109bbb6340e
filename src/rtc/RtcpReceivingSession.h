#pragma once
// The receiving side's RTCP for one incoming stream: keeps reception statistics
// (RFC 3550 A.1, A.8), sends receiver reports about once a second, takes the RTCP out
// of the incoming batch, and answers key-frame and bit-rate requests with a PLI and a
// REMB.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "rtc/MediaHandler.h"

namespace rtc {

class RtcpReceivingSession final : public MediaHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kReportInterval{1};

  // `clockRate` converts arrival times for the jitter estimate; with 0 the clock rate
  // of each packet's payload type comes from the track's media section (no jitter when
  // it is unknown).
  explicit RtcpReceivingSession(uint32_t clockRate = 0);

  void media(const Description::Media& description) override;
  void incoming(message_vector& messages, const message_callback& send) override;
  bool requestKeyframe(const message_callback& send) override;
  bool requestBitrate(unsigned int bitrate, const message_callback& send) override;

  struct Statistics {
    uint32_t ssrc = 0;             // the stream's SSRC (0 before the first packet)
    uint64_t received = 0;         // packets counted
    uint32_t extendedHighest = 0;  // cycles << 16 | highest sequence number
    int64_t lost = 0;              // expected - received
    uint32_t jitter = 0;           // in clock-rate units
  };
  Statistics statistics() const;
  uint32_t localSsrc() const { return localSsrc_; }
  void setClock(Clock clock);

 private:
  void initSequence(uint16_t seq);
  bool updateSequence(uint16_t seq);
  void sendReport(const message_callback& send, std::chrono::steady_clock::time_point now);

  const uint32_t clockRate_;
  std::map<int, uint32_t> clockRates_;  // by payload type, from the media section
  const uint32_t localSsrc_;
  mutable std::mutex mutex_;
  Clock clock_;
  std::optional<uint32_t> ssrc_;
  // RFC 3550 A.1 sequence state.
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSeq_ = 0;
  uint32_t badSeq_ = 0;
  uint64_t received_ = 0;
  uint64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;
  // Jitter (A.8), scaled by 16.
  bool haveTransit_ = false;
  int64_t transit_ = 0;
  uint64_t jitterQ4_ = 0;
  // The last sender report of the stream.
  uint32_t lastSr_ = 0;
  std::chrono::steady_clock::time_point lastSrTime_{};
  std::chrono::steady_clock::time_point epoch_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

}  // namespace rtc
