#pragma once
// RTP (RFC 3550) packet headers: bounds-checked parsing and writing, and the
// demultiplexing rule of RFC 5761 for RTP and RTCP on one transport.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtc {

inline uint16_t loadBe16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                               std::to_integer<unsigned>(p[1]));
}
inline uint32_t loadBe32(const std::byte* p) {
  return (std::to_integer<uint32_t>(p[0]) << 24) | (std::to_integer<uint32_t>(p[1]) << 16) |
         (std::to_integer<uint32_t>(p[2]) << 8) | std::to_integer<uint32_t>(p[3]);
}
inline void storeBe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void storeBe32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

// Size of the fixed RTP header.
inline constexpr size_t kRtpHeaderSize = 12;

// A parsed RTP header. Offsets are relative to the start of the packet.
struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  bool hasExtension = false;
  uint16_t extensionProfile = 0;
  size_t extensionOffset = 0;  // first byte of the extension data (after its 4-byte header)
  size_t extensionSize = 0;    // bytes of extension data
  size_t payloadOffset = 0;    // first payload byte
  size_t payloadSize = 0;      // payload bytes, padding excluded
  size_t paddingSize = 0;      // trailing padding bytes, the count byte included
};

// Parses an RTP packet: version 2, CSRC list, header extension and padding must fit in
// `size`, and a padding count must be at least 1 and leave the header intact. Returns
// nothing for anything else (including RTCP, see isRtcp).
std::optional<RtpHeader> parseRtp(const std::byte* data, size_t size);

// RFC 5761 section 4: on a muxed transport a packet whose second byte lies in 192..223
// is RTCP (payload types 64..95 are never used for RTP).
inline bool isRtcp(const std::byte* data, size_t size) {
  if (size < 2) return false;
  const unsigned pt = std::to_integer<unsigned>(data[1]);
  return pt >= 192 && pt <= 223;
}

// Writes a 12-byte RTP header without CSRCs or extension at `out`.
void writeRtpHeader(std::byte* out, bool marker, uint8_t payloadType, uint16_t sequence,
                    uint32_t timestamp, uint32_t ssrc);

// Serial-number arithmetic of 16-bit sequence numbers (RFC 1982): a - b as a signed
// distance.
inline int16_t seqDiff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(a - b);
}

}  // namespace rtc
