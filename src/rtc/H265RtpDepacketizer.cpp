/*
 * Tells the base depacketizer how to handle an H.265 RTP payload from its two-byte payload header:
 * as a whole NAL unit, as an aggregation packet after that header, or as a fragment after three
 * bytes. A payload shorter than its header throws.
 */
#include "rtc/H265RtpDepacketizer.h"

#include <stdexcept>

namespace rtc {

H265RtpDepacketizer::H265RtpDepacketizer(NalUnitSeparator separator)
    : VideoRtpDepacketizer(separator) {}

VideoRtpDepacketizer::PayloadKind H265RtpDepacketizer::classify(const std::byte* p,
                                                                size_t size) const {
  PayloadKind kind;
  if (size < 2) throw std::invalid_argument("H.265 payload shorter than its header");
  const unsigned b0 = std::to_integer<unsigned>(p[0]);
  // The NAL unit type is bits 1 to 6 of the first byte.
  const unsigned type = (b0 >> 1) & 0x3F;
  if (type <= 47) {
    kind.kind = PayloadKind::Single;
  } else if (type == 48) {  // aggregation packet
    kind.kind = PayloadKind::Aggregate;
    kind.offset = 2;
  } else if (type == 49) {  // fragmentation unit
    if (size < 3) throw std::invalid_argument("H.265 FU without its header");
    const unsigned fu = std::to_integer<unsigned>(p[2]);
    kind.kind = PayloadKind::Fragment;
    kind.offset = 3;
    kind.start = (fu & 0x80) != 0;
    kind.end = (fu & 0x40) != 0;
    // The rebuilt header keeps the F bit and the top LayerId bit of the payload header, takes its
    // type from the FU header and copies the second byte: 0x62 0x01 with FU header 0x93 gives 0x26
    // 0x01.
    kind.header[0] = std::byte((b0 & 0x81) | ((fu & 0x3F) << 1));
    kind.header[1] = p[1];
    kind.headerSize = 2;
  }
  // Types 50 to 63 return the default-constructed kind.
  return kind;
}

}  // namespace rtc
