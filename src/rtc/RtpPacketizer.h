#pragma once
// Turns whole frames into RTP packets on the outgoing path.
#include <memory>

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

class RtpPacketizer : public MediaHandler {
 public:
  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

  const std::shared_ptr<RtpPacketizationConfig>& config() const { return rtpConfig; }

  // One RTP packet with the next sequence number of the stream. The payload type is
  // `payloadType` unless it is 0 (the configuration's).
  message_ptr packetize(const std::byte* payload, size_t size, bool marker, uint32_t timestamp,
                        uint8_t payloadType = 0);

 protected:
  std::shared_ptr<RtpPacketizationConfig> rtpConfig;
};

// Packetizes audio: each binary message is one frame and becomes one packet whose RTP
// timestamp is the frame's (FrameInfo::timestamp), or the stream's latest when the
// message has no frame information. Control messages pass unchanged.
template <uint32_t ClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
 public:
  static constexpr uint32_t kClockRate = ClockRate;
  explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
      : RtpPacketizer(std::move(config)) {}

  void outgoing(message_vector& messages, const message_callback&) override {
    for (auto& message : messages) {
      if (!message || message->type == Message::Control) continue;
      const uint32_t timestamp =
          message->frameInfo ? message->frameInfo->timestamp : rtpConfig->timestamp;
      const uint8_t payloadType = message->frameInfo ? message->frameInfo->payloadType : 0;
      message = packetize(message->data(), message->size(), false, timestamp, payloadType);
    }
  }
};

}  // namespace rtc
