/*
 * Builds a stream's state from the given identity, with a random first sequence number and
 * timestamp drawn from a per-thread Mersenne Twister that std::random_device seeds.
 */
#include "rtc/RtpPacketizationConfig.h"

#include <random>

namespace rtc {

namespace {
uint32_t randomUint32() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>{}(generator);
}
}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_,
                                               uint8_t payloadType_, uint32_t clockRate_,
                                               uint8_t videoOrientationId_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      videoOrientationId(videoOrientationId_),
      sequenceNumber(static_cast<uint16_t>(randomUint32())),
      timestamp(randomUint32()),
      startTimestamp(timestamp) {}

}  // namespace rtc
