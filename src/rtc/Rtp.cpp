/*
 * parseRtp checks an RTP packet's structure against its length and returns the header fields
 * together with the offset and size of the extension and payload. writeRtpHeader fills the fixed
 * 12-byte header.
 */
#include "rtc/Rtp.h"

namespace rtc {

std::optional<RtpHeader> parseRtp(const std::byte* data, size_t size) {
  if (!data || size < kRtpHeaderSize) return std::nullopt;
  const unsigned b0 = std::to_integer<unsigned>(data[0]);
  const unsigned b1 = std::to_integer<unsigned>(data[1]);
  if ((b0 >> 6) != 2) return std::nullopt;
  // Packets that isRtcp accepts are refused, since RTCP also carries version 2.
  if (isRtcp(data, size)) return std::nullopt;

  RtpHeader h;
  h.marker = (b1 & 0x80) != 0;
  h.payloadType = static_cast<uint8_t>(b1 & 0x7F);
  h.sequence = loadBe16(data + 2);
  h.timestamp = loadBe32(data + 4);
  h.ssrc = loadBe32(data + 8);
  h.csrcCount = static_cast<uint8_t>(b0 & 0x0F);

  // Each CSRC takes 4 bytes, so two CSRCs add 8.
  size_t offset = kRtpHeaderSize + 4u * h.csrcCount;
  if (offset > size) return std::nullopt;
  if (b0 & 0x10) {
    if (size - offset < 4) return std::nullopt;
    h.hasExtension = true;
    h.extensionProfile = loadBe16(data + offset);
    // The extension length counts 32-bit words after its own 4-byte header.
    const size_t words = loadBe16(data + offset + 2);
    offset += 4;
    if (words * 4 > size - offset) return std::nullopt;
    h.extensionOffset = offset;
    h.extensionSize = words * 4;
    offset += h.extensionSize;
  }
  size_t end = size;
  if (b0 & 0x20) {
    if (end == offset) return std::nullopt;  // no room for the padding count
    // The last byte counts the padding including itself; a count of 0, or one larger than the
    // bytes after the headers, is rejected.
    const size_t padding = std::to_integer<size_t>(data[size - 1]);
    if (padding == 0 || padding > end - offset) return std::nullopt;
    h.paddingSize = padding;
    end -= padding;
  }
  h.payloadOffset = offset;
  h.payloadSize = end - offset;
  return h;
}

void writeRtpHeader(std::byte* out, bool marker, uint8_t payloadType, uint16_t sequence,
                    uint32_t timestamp, uint32_t ssrc) {
  // Version 2 with no padding, extension or CSRCs; out must hold the 12 bytes written.
  out[0] = std::byte{0x80};
  out[1] = std::byte((marker ? 0x80 : 0) | (payloadType & 0x7F));
  storeBe16(out + 2, sequence);
  storeBe32(out + 4, timestamp);
  storeBe32(out + 8, ssrc);
}

}  // namespace rtc
