#pragma once
// The RTCP feedback of the native video payload, built and read byte-exactly:
//   - the round-trip probe "ZVPQ" and its echo "ZVPR" (payload-specific feedback, FMT 15),
//   - generic NACK (RFC 4585 transport-layer feedback, FMT 1),
//   - Picture Loss Indication (RFC 4585 payload-specific feedback, FMT 1),
//   - congestion-control feedback (RFC 8888, transport-layer feedback, FMT 11).
// Every packet is a single RTCP packet with big-endian fields. Parsers take untrusted
// bytes, never read outside the span they are given and report a refusal as an empty
// result; nothing here throws or allocates on the parse side.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvan::rtcp {

inline constexpr uint8_t kTypeTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kTypePayloadFeedback = 206;    // PSFB

inline constexpr size_t kProbeSize = 24;
inline constexpr size_t kPliSize = 12;
inline constexpr size_t kNackHeaderSize = 12;
inline constexpr size_t kMaxNackItems = 32;
inline constexpr size_t kMaxNackSize = kNackHeaderSize + 4 * kMaxNackItems;  // 140
inline constexpr size_t kMinNackSize = 16;
// Largest RFC 8888 body (offset of the report timestamp) a reader accepts.
inline constexpr size_t kMaxCongestionFeedbackBody = 4092;

using Probe = std::array<uint8_t, kProbeSize>;
using Pli = std::array<uint8_t, kPliSize>;

// Big-endian field access.
inline uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t ReadU64(const uint8_t* p) {
  return uint64_t{ReadU32(p)} << 32 | ReadU32(p + 4);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  WriteU16(p, static_cast<uint16_t>(v >> 16));
  WriteU16(p + 2, static_cast<uint16_t>(v));
}
inline void WriteU64(uint8_t* p, uint64_t v) {
  WriteU32(p, static_cast<uint32_t>(v >> 32));
  WriteU32(p + 4, static_cast<uint32_t>(v));
}

// Calls visit(subPacket) for each packet of a compound RTCP message: a packet is
// 4 x (length word) + 4 bytes and must fit in what remains, else the walk ends there.
// visit returns false to stop early.
template <typename Visit>
void ForEachPacket(std::span<const uint8_t> compound, Visit&& visit) {
  while (compound.size() >= 4) {
    const size_t length = size_t{ReadU16(compound.data() + 2)} * 4 + 4;
    if (length > compound.size()) return;
    if (!visit(compound.first(length))) return;
    compound = compound.subspan(length);
  }
}

// --- Round-trip probe and echo ---

struct ProbeFields {
  uint32_t senderSsrc = 0;  // the receiver's own SSRC
  uint32_t mediaSsrc = 0;   // the video stream being received
  uint64_t sendTimeUs = 0;  // receiver's steady clock in microseconds
  bool echo = false;        // "ZVPR" (true) or "ZVPQ" (false)
};

Probe BuildProbe(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t sendTimeUs);
// The echo of a probe: the same bytes with the last tag byte changed to 'R'.
Probe BuildProbeEcho(const Probe& probe);
// A probe or echo: exactly 24 bytes, 0x8F 0xCE, length 5, tag "ZVPQ" or "ZVPR".
std::optional<ProbeFields> ParseProbe(std::span<const uint8_t> packet);

// --- Picture Loss Indication ---

Pli BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc);
struct PliFields {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
};
// 0x81 0xCE with length 2 (12 bytes; a longer span is refused).
std::optional<PliFields> ParsePli(std::span<const uint8_t> packet);

// --- Generic NACK ---

// One FCI per sequence number, bitmask 0; at most kMaxNackItems are written (the rest
// are left out). Empty when `sequenceNumbers` is empty.
std::vector<uint8_t> BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc,
                               std::span<const uint16_t> sequenceNumbers);

struct NackView {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::span<const uint8_t> items;  // 4-byte FCIs: PID, BLP

  size_t ItemCount() const { return items.size() / 4; }
  // Calls visit(seq) for every sequence number named, PID first, then the set bits of
  // BLP (bit i names PID + i + 1), FCI by FCI.
  template <typename Visit>
  void ForEachLost(Visit&& visit) const {
    for (size_t i = 0; i + 4 <= items.size(); i += 4) {
      const uint16_t pid = ReadU16(items.data() + i);
      const uint16_t blp = ReadU16(items.data() + i + 2);
      visit(pid);
      for (int bit = 0; bit < 16; ++bit) {
        if (blp & (1u << bit)) visit(static_cast<uint16_t>(pid + bit + 1));
      }
    }
  }
};
// A generic NACK as a sender accepts it: version 2, type 205, FMT 1, a length word that
// matches the span, 16 to 140 bytes in all.
std::optional<NackView> ParseNack(std::span<const uint8_t> packet);

// --- RFC 8888 congestion-control feedback ---

struct FeedbackMetric {
  bool received = false;
  uint8_t ecn = 0;             // two bits
  uint16_t arrivalOffset = 0;  // 1/1024 s before the report timestamp (13 bits)
};
inline FeedbackMetric DecodeMetric(uint16_t word) {
  return FeedbackMetric{(word & 0x8000) != 0, static_cast<uint8_t>((word >> 13) & 3),
                        static_cast<uint16_t>(word & 0x1FFF)};
}
inline uint16_t EncodeMetric(uint8_t ecn, uint16_t arrivalOffset) {
  return static_cast<uint16_t>(0x8000 | (ecn & 3) << 13 | (arrivalOffset & 0x1FFF));
}

struct FeedbackReportBlock {
  uint32_t mediaSsrc = 0;
  uint16_t beginSeq = 0;
  uint16_t count = 0;                // num_reports, at least 1
  std::span<const uint8_t> metrics;  // count 16-bit metric words
  uint16_t Metric(size_t k) const { return ReadU16(metrics.data() + 2 * k); }
};

class CongestionFeedbackView {
 public:
  // Accepts exactly: bytes 0-1 0x8B 0xCD (version 2, FMT 11, type 205), A = 4 x length
  // with 8 <= A <= 4092, report blocks from offset 8 filling exactly up to A (each
  // 8 + 2 x num_reports rounded up to even, num_reports >= 1), and the report timestamp
  // at A..A+3. Bytes after A + 4 are not looked at.
  static std::optional<CongestionFeedbackView> Parse(std::span<const uint8_t> packet);

  uint32_t SenderSsrc() const { return ReadU32(packet_.data() + 4); }
  uint32_t ReportTimestamp() const { return ReadU32(packet_.data() + body_); }
  size_t Size() const { return body_ + 4; }

  template <typename Visit>  // visit(const FeedbackReportBlock&)
  void ForEachBlock(Visit&& visit) const {
    size_t at = 8;
    while (at < body_) {
      FeedbackReportBlock block;
      block.mediaSsrc = ReadU32(packet_.data() + at);
      block.beginSeq = ReadU16(packet_.data() + at + 4);
      block.count = ReadU16(packet_.data() + at + 6);
      block.metrics = packet_.subspan(at + 8, size_t{block.count} * 2);
      visit(block);
      at += BlockSize(block.count);
    }
  }

  static size_t BlockSize(uint16_t count) { return 8 + 2 * ((size_t{count} + 1) & ~size_t{1}); }

 private:
  CongestionFeedbackView(std::span<const uint8_t> packet, size_t body)
      : packet_(packet), body_(body) {}
  std::span<const uint8_t> packet_;
  size_t body_ = 0;
};

}  // namespace zorvan::rtcp
