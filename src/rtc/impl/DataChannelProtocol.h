#pragma once
// Messages of the data-channel establishment protocol (RFC 8832 section 5).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rtc/Common.h"
#include "rtc/DataChannel.h"

namespace rtc::impl {

inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

struct OpenMessage {
  Reliability reliability;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

// DATA_CHANNEL_OPEN: message type, channel type, priority (16 bits), reliability
// parameter (32 bits), label length (16 bits), protocol length (16 bits), label,
// protocol; big-endian. Empty for anything else (unknown channel type, lengths that do
// not add up to the message size).
std::optional<OpenMessage> ParseOpenMessage(const uint8_t* data, size_t size);
binary MakeOpenMessage(const Reliability& reliability, const std::string& label,
                       const std::string& protocol);

}  // namespace rtc::impl
