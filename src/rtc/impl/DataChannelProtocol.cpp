/*
 * Parses and builds the DCEP OPEN message. Its 12-byte header holds the message type, channel
 * type, priority, reliability parameter, label length and protocol length, all big-endian, and the
 * label and protocol bytes follow it. The channel type's low bits select the reliability mode, and
 * bit 0x80 marks the channel unordered.
 */
#include "rtc/impl/DataChannelProtocol.h"

#include <cstring>

namespace rtc::impl {
namespace {

constexpr uint8_t kChannelReliable = 0x00;
constexpr uint8_t kChannelPartialRexmit = 0x01;
constexpr uint8_t kChannelPartialTimed = 0x02;
constexpr uint8_t kChannelUnorderedBit = 0x80;
constexpr size_t kHeaderSize = 12;

}  // namespace

std::optional<OpenMessage> ParseOpenMessage(const uint8_t* data, size_t size) {
  if (size < kHeaderSize || data[0] != kDcepOpen) return std::nullopt;
  uint8_t channelType = data[1];
  uint32_t parameter =
      (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
  size_t labelLength = (size_t(data[8]) << 8) | data[9];
  size_t protocolLength = (size_t(data[10]) << 8) | data[11];
  // The lengths must account for the packet exactly, so trailing bytes are rejected. For example,
  // label "chat" with an empty protocol requires a size of 16.
  if (kHeaderSize + labelLength + protocolLength != size) return std::nullopt;
  OpenMessage message;
  message.priority = uint16_t((data[2] << 8) | data[3]);
  message.reliability.unordered = (channelType & kChannelUnorderedBit) != 0;
  // Masking off the unordered bit leaves the reliability mode. Unknown modes reject the message.
  switch (channelType & ~kChannelUnorderedBit) {
    case kChannelReliable:
      break;
    case kChannelPartialRexmit:
      // A retransmit count above 16 bits is rejected.
      if (parameter > 65535) return std::nullopt;
      message.reliability.maxRetransmits = parameter;
      break;
    case kChannelPartialTimed:
      message.reliability.maxPacketLifeTime = std::chrono::milliseconds(parameter);
      break;
    default:
      return std::nullopt;
  }
  message.label.assign(reinterpret_cast<const char*>(data) + kHeaderSize, labelLength);
  message.protocol.assign(reinterpret_cast<const char*>(data) + kHeaderSize + labelLength,
                          protocolLength);
  return message;
}

binary MakeOpenMessage(const Reliability& reliability, const std::string& label,
                       const std::string& protocol) {
  uint8_t type = kChannelReliable;
  uint32_t parameter = 0;
  // If both limits are set, maxRetransmits takes precedence.
  if (reliability.maxRetransmits) {
    type = kChannelPartialRexmit;
    parameter = *reliability.maxRetransmits;
  } else if (reliability.maxPacketLifeTime) {
    type = kChannelPartialTimed;
    parameter = static_cast<uint32_t>(reliability.maxPacketLifeTime->count());
  }
  if (reliability.unordered) type |= kChannelUnorderedBit;
  binary open(kHeaderSize + label.size() + protocol.size());
  open[0] = byte{kDcepOpen};
  open[1] = byte{type};
  // priority 0 (bytes 2, 3)
  for (int i = 0; i < 4; ++i) open[4 + i] = byte(parameter >> (24 - 8 * i));
  open[8] = byte(label.size() >> 8);
  open[9] = byte(label.size());
  open[10] = byte(protocol.size() >> 8);
  open[11] = byte(protocol.size());
  if (!label.empty()) memcpy(open.data() + kHeaderSize, label.data(), label.size());
  if (!protocol.empty())
    memcpy(open.data() + kHeaderSize + label.size(), protocol.data(), protocol.size());
  return open;
}

}  // namespace rtc::impl
