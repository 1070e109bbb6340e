#pragma once
// Per-frame information that travels with a media message through a handler chain.
#include <chrono>
#include <cstdint>
#include <optional>

namespace rtc {

struct FrameInfo {
  FrameInfo() = default;
  explicit FrameInfo(uint32_t rtpTimestamp) : timestamp(rtpTimestamp) {}
  FrameInfo(uint8_t rtpPayloadType, uint32_t rtpTimestamp)
      : timestamp(rtpTimestamp), payloadType(rtpPayloadType) {}

  // RTP timestamp of the frame, in units of the stream's clock rate.
  uint32_t timestamp = 0;
  // RTP payload type of the frame; 0 means "any" (the packetizer's own).
  uint8_t payloadType = 0;
  // The timestamp in seconds since the stream's first frame, when known.
  std::optional<std::chrono::duration<double>> timestampSeconds;
};

}  // namespace rtc
