/*
 * packetize writes a header with the config's SSRC and post-incremented sequence number, which
 * wraps at 65536. It then copies the payload and records the timestamp as the stream's latest,
 * which the audio packetizer uses for messages that carry no frame information.
 */
#include "rtc/RtpPacketizer.h"

#include <cstring>
#include <stdexcept>

#include "rtc/Rtp.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
  if (!rtpConfig) throw std::invalid_argument("RTP packetizer needs a configuration");
}

message_ptr RtpPacketizer::packetize(const std::byte* payload, size_t size, bool marker,
                                     uint32_t timestamp, uint8_t payloadType) {
  auto packet = make_message(kRtpHeaderSize + size, Message::Binary);
  writeRtpHeader(packet->data(), marker, payloadType ? payloadType : rtpConfig->payloadType,
                 rtpConfig->sequenceNumber++, timestamp, rtpConfig->ssrc);
  // The copy is skipped for an empty payload, whose pointer may be null.
  if (size) std::memcpy(packet->data() + kRtpHeaderSize, payload, size);
  rtpConfig->timestamp = timestamp;
  return packet;
}

}  // namespace rtc
