#pragma once
// The state of one outgoing RTP stream, shared by its packetizer and its sender-report
// handler. Used only from the track's outgoing chain, which the track serialises.
#include <cstdint>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
 public:
  // `videoOrientationId` is the header-extension id of the video orientation, 0 for
  // none. The first sequence number and timestamp are random (RFC 3550 5.1).
  RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                         uint8_t videoOrientationId = 0);

  const uint32_t ssrc;
  const std::string cname;
  const uint8_t payloadType;
  const uint32_t clockRate;
  const uint8_t videoOrientationId;

  // The sequence number of the next packet.
  uint16_t sequenceNumber;
  // The RTP timestamp of the latest frame (the random start before the first).
  uint32_t timestamp;
  // The random start timestamp.
  const uint32_t startTimestamp;
};

}  // namespace rtc
