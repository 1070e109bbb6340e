#pragma once
// H.265 over RTP (RFC 7798, without DONL) to whole access units: single NAL unit
// packets, aggregation packets (AP) and fragmentation units (FU). PACI and reserved
// types are dropped and counted.
#include "rtc/RtpDepacketizer.h"

namespace rtc {

class H265RtpDepacketizer final : public VideoRtpDepacketizer {
 public:
  explicit H265RtpDepacketizer(NalUnitSeparator separator = NalUnitSeparator::StartSequence);

 protected:
  PayloadKind classify(const std::byte* payload, size_t size) const override;
};

}  // namespace rtc
