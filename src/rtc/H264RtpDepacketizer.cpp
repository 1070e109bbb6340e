/*
 * Tells the base depacketizer how to handle an H.264 RTP payload from its first bytes: as a whole
 * NAL unit, as a STAP-A aggregate after its one-byte header, or as an FU-A fragment after its two
 * header bytes.
 */
#include "rtc/H264RtpDepacketizer.h"

#include <stdexcept>

namespace rtc {

H264RtpDepacketizer::H264RtpDepacketizer(NalUnitSeparator separator)
    : VideoRtpDepacketizer(separator) {}

VideoRtpDepacketizer::PayloadKind H264RtpDepacketizer::classify(const std::byte* p,
                                                                size_t size) const {
  PayloadKind kind;
  const unsigned indicator = std::to_integer<unsigned>(p[0]);
  const unsigned type = indicator & 0x1F;
  if (type >= 1 && type <= 23) {
    kind.kind = PayloadKind::Single;
  } else if (type == 24) {  // STAP-A
    kind.kind = PayloadKind::Aggregate;
    kind.offset = 1;
  } else if (type == 28) {  // FU-A
    if (size < 2) throw std::invalid_argument("FU-A without its header");
    const unsigned fu = std::to_integer<unsigned>(p[1]);
    kind.kind = PayloadKind::Fragment;
    kind.offset = 2;
    kind.start = (fu & 0x80) != 0;
    kind.end = (fu & 0x40) != 0;
    // Rebuilds the fragmented NAL unit's own header from the indicator's F and NRI bits and the FU
    // header's type: indicator 0x7C with FU header 0x85 gives 0x65 on a start fragment.
    kind.header[0] = std::byte((indicator & 0xE0) | (fu & 0x1F));
    kind.headerSize = 1;
  }
  // Types 0, 25 to 27 and 29 to 31 return the default-constructed kind.
  return kind;
}

}  // namespace rtc
