/*
 * Reads and writes RTCP. collectRtcpSsrcs and parseGenericNack take sub-packets from
 * forEachRtcpPacket and read a field only after checking that the sub-packet is long enough for
 * it. Each append function builds one sub-packet on the end of a caller's buffer. Every builder
 * calls beginPacket, writes its body and then calls endPacket, which pads the body with zeros and
 * patches the length field. Several builders can therefore run on one buffer to form a compound
 * packet.
 */
#include "rtc/Rtcp.h"

#include <algorithm>
#include <chrono>

namespace rtc {

namespace {

// Keeps only the low 8 bits of v.
void put8(binary& out, unsigned v) {
  out.push_back(std::byte(v));
}
// Big-endian: high byte first.
void put16(binary& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v));
}
void put32(binary& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
// Writes the common header with a placeholder length; returns the packet's start.
size_t beginPacket(binary& out, unsigned count, uint8_t type) {
  const size_t start = out.size();
  // Version 2 with the padding bit clear; the count is masked to 5 bits, so 32 would become 0,
  // which is why the callers cap their counts at 31.
  put8(out, 0x80 | (count & 0x1F));
  put8(out, type);
  put16(out, 0);
  return start;
}
// The length field counts 32-bit words minus one, taken after the zero padding: a 30-byte
// sub-packet pads to 32 bytes and gets 7. The padding bit stays clear because the zeros are part
// of the body.
void endPacket(binary& out, size_t start) {
  while ((out.size() - start) % 4) put8(out, 0);
  storeBe16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}
void putBlock(binary& out, const ReportBlock& b) {
  put32(out, b.ssrc);
  // The field is 24-bit signed; the mask below stores the two's complement, so -1 becomes
  // 0xFFFFFF.
  const int32_t lost = std::clamp<int32_t>(b.cumulativeLost, -0x800000, 0x7FFFFF);
  put32(out, (uint32_t(b.fractionLost) << 24) | (uint32_t(lost) & 0xFFFFFF));
  put32(out, b.highestSequence);
  put32(out, b.jitter);
  put32(out, b.lastSr);
  put32(out, b.delaySinceLastSr);
}

}  // namespace

// A return inside the visitor only ends work on the current sub-packet; the walk goes on with the
// next one.
void collectRtcpSsrcs(const std::byte* data, size_t size, std::vector<uint32_t>& out) {
  forEachRtcpPacket(data, size, [&](const RtcpPacket& p) {
    switch (p.type) {
      case kRtcpSr:
      case kRtcpRr: {
        if (p.size < 8) break;
        out.push_back(p.senderSsrc());
        // Report blocks of 24 bytes follow the header and sender SSRC, plus 20 bytes of sender
        // info in an SR; blocks that would pass the sub-packet's end are skipped even when RC
        // counts them.
        const size_t first = p.type == kRtcpSr ? 28 : 8;
        for (size_t i = 0; i < p.count && first + (i + 1) * 24 <= p.size; ++i)
          out.push_back(loadBe32(p.data + first + i * 24));
        break;
      }
      case kRtcpSdes: {
        // Chunks: SSRC, items, terminated by a zero byte and padded to 4 bytes.
        size_t offset = 4;
        // The first chunk starts after the 4-byte header, and a chunk is read only if its 4-byte
        // SSRC fits.
        for (size_t i = 0; i < p.count && p.size - offset >= 4; ++i) {
          out.push_back(loadBe32(p.data + offset));
          offset += 4;
          while (offset < p.size && p.data[offset] != std::byte{0}) {
            // An item is a type byte, a length byte and that many bytes; an item header cut off by
            // the end stops this sub-packet.
            if (p.size - offset < 2) return;
            offset += 2 + std::to_integer<size_t>(p.data[offset + 1]);
          }
          // Example: a zero byte at offset 13 gives (13 + 4) & ~3 = 16, where the next chunk
          // starts.
          offset = (offset + 4) & ~size_t(3);  // the terminating zero, then padding
          // Also catches an item list with no zero before the end, since offset then equals p.size
          // and rounds past it.
          if (offset > p.size) return;
        }
        break;
      }
      case kRtcpBye:
        // BYE lists its sources from byte 4, one 32-bit word each.
        for (size_t i = 0; i < p.count && 4 + (i + 1) * 4 <= p.size; ++i)
          out.push_back(loadBe32(p.data + 4 + i * 4));
        break;
      case kRtcpRtpfb:
      case kRtcpPsfb:
        if (p.size >= 12) {
          out.push_back(p.senderSsrc());
          out.push_back(p.mediaSsrc());
        }
        // FIR names its targets in the FCI entries (SSRC, seq, reserved).
        if (p.type == kRtcpPsfb && p.count == 4)
          for (size_t offset = 12; offset + 8 <= p.size; offset += 8)
            out.push_back(loadBe32(p.data + offset));
        break;
      default:
        // APP and unknown types: only the word in the sender position.
        if (p.size >= 8) out.push_back(p.senderSsrc());
        break;
    }
  });
}

// Each 4-byte FCI is a PID and a BLP mask whose bit i names PID + i + 1 modulo 2^16: PID 100 with
// BLP 0x0005 gives 100, 101, 103. Duplicates across entries are kept. 16 bytes is the smallest
// NACK with one FCI.
std::vector<uint16_t> parseGenericNack(const RtcpPacket& packet) {
  std::vector<uint16_t> sequences;
  if (packet.type != kRtcpRtpfb || packet.count != 1 || packet.size < 16) return sequences;
  for (size_t offset = 12; offset + 4 <= packet.size; offset += 4) {
    const uint16_t pid = loadBe16(packet.data + offset);
    const uint16_t blp = loadBe16(packet.data + offset + 2);
    sequences.push_back(pid);
    for (unsigned bit = 0; bit < 16; ++bit)
      if (blp & (1u << bit)) sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
  }
  return sequences;
}

// The high 32 bits hold seconds since 1900, and the low 32 bits the fraction of a second in units
// of 2^-32: 500000 microseconds gives 0x80000000. The shift by 32 keeps only the low 32 bits of
// the seconds.
uint64_t ntpNow() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const uint64_t micros = static_cast<uint64_t>(duration_cast<microseconds>(since).count());
  constexpr uint64_t kUnixToNtp = 2208988800ull;  // seconds from 1900 to 1970
  const uint64_t seconds = micros / 1000000 + kUnixToNtp;
  const uint64_t fraction = ((micros % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

void appendSenderReport(binary& out, uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp,
                        uint32_t packetCount, uint32_t octetCount,
                        std::span<const ReportBlock> blocks) {
  // RC has 5 bits, so blocks past the 31st are dropped; the packet is 28 + 24n bytes.
  blocks = blocks.first(std::min<size_t>(blocks.size(), 31));
  const size_t start = beginPacket(out, static_cast<unsigned>(blocks.size()), kRtcpSr);
  put32(out, ssrc);
  put32(out, static_cast<uint32_t>(ntp >> 32));
  put32(out, static_cast<uint32_t>(ntp));
  put32(out, rtpTimestamp);
  put32(out, packetCount);
  put32(out, octetCount);
  for (const auto& b : blocks) putBlock(out, b);
  endPacket(out, start);
}

void appendReceiverReport(binary& out, uint32_t ssrc, std::span<const ReportBlock> blocks) {
  // Same cap as the sender report; the packet is 8 + 24n bytes.
  blocks = blocks.first(std::min<size_t>(blocks.size(), 31));
  const size_t start = beginPacket(out, static_cast<unsigned>(blocks.size()), kRtcpRr);
  put32(out, ssrc);
  for (const auto& b : blocks) putBlock(out, b);
  endPacket(out, start);
}

void appendSdesCname(binary& out, uint32_t ssrc, std::string_view cname) {
  // The item length is one byte. Example: a 5-byte name gives 4 + 4 + 2 + 5 + 1 = 16 bytes, no
  // padding and a length field of 3.
  cname = cname.substr(0, 255);
  const size_t start = beginPacket(out, 1, kRtcpSdes);
  put32(out, ssrc);
  put8(out, 1);  // CNAME
  put8(out, static_cast<unsigned>(cname.size()));
  for (char c : cname) put8(out, static_cast<unsigned char>(c));
  put8(out, 0);  // end of the item list; endPacket pads to 4 bytes with more zeros
  endPacket(out, start);
}

// FMT 1 with no FCI: 12 bytes, length field 2.
void appendPli(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc) {
  const size_t start = beginPacket(out, 1, kRtcpPsfb);
  put32(out, senderSsrc);
  put32(out, mediaSsrc);
  endPacket(out, start);
}

void appendGenericNack(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc,
                       std::span<const uint16_t> sequences) {
  // With nothing to ask for, nothing is appended, not even a header.
  if (sequences.empty()) return;
  const size_t start = beginPacket(out, 1, kRtcpRtpfb);
  put32(out, senderSsrc);
  put32(out, mediaSsrc);
  size_t i = 0;
  while (i < sequences.size()) {
    const uint16_t pid = sequences[i++];
    uint16_t blp = 0;
    while (i < sequences.size()) {
      // The difference is taken modulo 2^16, so a run across the wrap packs together, and a
      // duplicate or earlier number starts a new pair. Example: 100, 101, 103, 120 gives (100,
      // 0x0005) and (120, 0).
      const uint16_t d = static_cast<uint16_t>(sequences[i] - pid);
      if (d < 1 || d > 16) break;
      blp |= static_cast<uint16_t>(1u << (d - 1));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
  endPacket(out, start);
}

void appendRemb(binary& out, uint32_t senderSsrc, uint64_t bitrate,
                std::span<const uint32_t> ssrcs) {
  // The SSRC count field is 8 bits.
  ssrcs = ssrcs.first(std::min<size_t>(ssrcs.size(), 255));
  // Picks the smallest exponent that fits the mantissa in 18 bits; the bits shifted out are lost.
  // Example: 1,000,000 gives exponent 2 and mantissa 250000, which encodes exactly 1,000,000.
  unsigned exponent = 0;
  while ((bitrate >> exponent) > 0x3FFFF) ++exponent;  // 18-bit mantissa
  const uint32_t mantissa = static_cast<uint32_t>(bitrate >> exponent);
  const size_t start = beginPacket(out, 15, kRtcpPsfb);
  put32(out, senderSsrc);
  put32(out, 0);  // media source: unused
  put8(out, 'R');
  put8(out, 'E');
  put8(out, 'M');
  put8(out, 'B');
  put8(out, static_cast<unsigned>(ssrcs.size()));
  // Exponent in the top 6 bits, then the mantissa's top 2 bits.
  put8(out, (exponent << 2) | (mantissa >> 16));
  put16(out, static_cast<uint16_t>(mantissa));
  for (uint32_t s : ssrcs) put32(out, s);
  endPacket(out, start);
}

}  // namespace rtc
