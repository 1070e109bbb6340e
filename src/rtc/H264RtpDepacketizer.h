#pragma once
// H.264 over RTP (RFC 6184, non-interleaved mode) to whole access units: single NAL
// unit packets, STAP-A and FU-A. Other packet types are dropped and counted.
#include "rtc/RtpDepacketizer.h"

namespace rtc {

class H264RtpDepacketizer final : public VideoRtpDepacketizer {
 public:
  explicit H264RtpDepacketizer(NalUnitSeparator separator = NalUnitSeparator::StartSequence);

 protected:
  PayloadKind classify(const std::byte* payload, size_t size) const override;
};

}  // namespace rtc
