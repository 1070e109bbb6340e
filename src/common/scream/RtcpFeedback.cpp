/*
 * Builds and parses fixed-layout RTCP feedback packets byte by byte with the big-endian helpers.
 * Each Build function fills a zeroed buffer with the version and FMT byte, the packet type, the
 * length word and the SSRCs. Each Parse function checks those same fixed bytes and the length word
 * against the span before it reads any field. A probe and its echo differ only in byte 15, so one
 * parser serves both. The congestion feedback parser walks every report block once, so the view's
 * ForEachBlock can later walk the same blocks without checking sizes again.
 */
#include "common/scream/RtcpFeedback.h"

#include <algorithm>

namespace zorvan::rtcp {
namespace {

constexpr uint8_t kProbeTag[4] = {'Z', 'V', 'P', 'Q'};
constexpr uint8_t kEchoLastTagByte = 'R';

// Version 2 without padding, the given FMT.
constexpr uint8_t FirstByte(uint8_t fmt) {
  // 0x80 is version 2 with the padding bit clear, and fmt must fit in the low five bits: FMT 15
  // gives 0x8F and FMT 1 gives 0x81.
  return static_cast<uint8_t>(0x80 | fmt);
}

}  // namespace

Probe BuildProbe(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t sendTimeUs) {
  Probe p{};
  p[0] = FirstByte(15);
  p[1] = kTypePayloadFeedback;
  // The length word counts 32-bit words minus one, so 5 means 6 words, the 24 bytes of kProbeSize.
  WriteU16(&p[2], 5);
  WriteU32(&p[4], senderSsrc);
  WriteU32(&p[8], mediaSsrc);
  std::copy(std::begin(kProbeTag), std::end(kProbeTag), &p[12]);
  WriteU64(&p[16], sendTimeUs);
  return p;
}

Probe BuildProbeEcho(const Probe& probe) {
  Probe echo = probe;
  // Byte 15 is the last byte of the four-byte tag at 12..15, and it is the only byte in which a
  // probe and its echo differ.
  echo[15] = kEchoLastTagByte;
  return echo;
}

std::optional<ProbeFields> ParseProbe(std::span<const uint8_t> packet) {
  if (packet.size() != kProbeSize) return std::nullopt;
  const uint8_t* p = packet.data();
  if (p[0] != FirstByte(15) || p[1] != kTypePayloadFeedback || ReadU16(p + 2) != 5) {
    return std::nullopt;
  }
  // The first three tag bytes must match; the fourth byte decides between probe and echo, and any
  // other value is refused.
  if (!std::equal(kProbeTag, kProbeTag + 3, p + 12)) return std::nullopt;
  if (p[15] != kProbeTag[3] && p[15] != kEchoLastTagByte) return std::nullopt;
  return ProbeFields{ReadU32(p + 4), ReadU32(p + 8), ReadU64(p + 16), p[15] == kEchoLastTagByte};
}

Pli BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc) {
  Pli p{};
  p[0] = FirstByte(1);
  p[1] = kTypePayloadFeedback;
  // Length 2 means 3 words, 12 bytes, with nothing after the media SSRC.
  WriteU16(&p[2], 2);
  WriteU32(&p[4], senderSsrc);
  WriteU32(&p[8], mediaSsrc);
  return p;
}

std::optional<PliFields> ParsePli(std::span<const uint8_t> packet) {
  if (packet.size() != kPliSize) return std::nullopt;
  const uint8_t* p = packet.data();
  if (p[0] != FirstByte(1) || p[1] != kTypePayloadFeedback || ReadU16(p + 2) != 2) {
    return std::nullopt;
  }
  return PliFields{ReadU32(p + 4), ReadU32(p + 8)};
}

std::vector<uint8_t> BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc,
                               std::span<const uint16_t> sequenceNumbers) {
  // Sequence numbers past kMaxNackItems are dropped. With none at all the result is empty rather
  // than a packet with no FCI.
  const size_t items = std::min(sequenceNumbers.size(), kMaxNackItems);
  if (items == 0) return {};
  std::vector<uint8_t> out(kNackHeaderSize + 4 * items);
  out[0] = FirstByte(1);
  out[1] = kTypeTransportFeedback;
  // Total words minus one: one item gives 16 bytes, and 16 / 4 - 1 = 3.
  WriteU16(&out[2], static_cast<uint16_t>(out.size() / 4 - 1));
  WriteU32(&out[4], senderSsrc);
  WriteU32(&out[8], mediaSsrc);
  for (size_t i = 0; i < items; ++i) {
    WriteU16(&out[kNackHeaderSize + 4 * i], sequenceNumbers[i]);  // BLP stays 0
  }
  return out;
}

std::optional<NackView> ParseNack(std::span<const uint8_t> packet) {
  if (packet.size() < kMinNackSize || packet.size() > kMaxNackSize) return std::nullopt;
  const uint8_t* p = packet.data();
  // Only the version bits and FMT are checked here, so unlike the probe and PLI parsers a set
  // padding bit is accepted.
  if ((p[0] & 0xC0) != 0x80 || (p[0] & 0x1F) != 1 || p[1] != kTypeTransportFeedback) {
    return std::nullopt;
  }
  // The length word must describe exactly this span, so items holds whole 4-byte FCIs; for
  // example, 140 bytes need length word 34.
  if (size_t{ReadU16(p + 2)} * 4 + 4 != packet.size()) return std::nullopt;
  return NackView{ReadU32(p + 4), ReadU32(p + 8), packet.subspan(kNackHeaderSize)};
}

std::optional<CongestionFeedbackView> CongestionFeedbackView::Parse(
    std::span<const uint8_t> packet) {
  // Twelve bytes is enough to read the header and sender SSRC; the length word is then checked
  // against the actual span.
  if (packet.size() < 12) return std::nullopt;
  const uint8_t* p = packet.data();
  if (p[0] != FirstByte(11) || p[1] != kTypeTransportFeedback) return std::nullopt;
  // body is the offset of the report timestamp. The packet's extent is 4 x length + 4 = body + 4
  // bytes, so the timestamp fills the last word.
  const size_t body = size_t{ReadU16(p + 2)} * 4;
  if (body < 8 || body > kMaxCongestionFeedbackBody || body + 4 > packet.size()) {
    return std::nullopt;
  }
  size_t at = 8;
  while (at < body) {
    // A block needs its 8-byte header (SSRC, begin_seq, num_reports) before num_reports can be
    // read at at + 6.
    if (body - at < 8) return std::nullopt;
    const uint16_t count = ReadU16(p + at + 6);
    if (count == 0) return std::nullopt;
    // For example, count 3 gives 8 + 2 x 4 = 16 bytes, with the metric words padded to an even
    // number. A block that would pass body is refused, so the blocks end exactly at body.
    const size_t blockSize = BlockSize(count);
    if (blockSize > body - at) return std::nullopt;
    at += blockSize;
  }
  // The view keeps the whole span; bytes after body + 4 stay in it but are never read.
  return CongestionFeedbackView(packet, body);
}

}  // namespace zorvan::rtcp
