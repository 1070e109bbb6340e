#pragma once
// RTCP (RFC 3550, RFC 4585, RFC 5104): bounds-checked walking of compound packets and
// builders of the packets the media handlers send.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rtc/Message.h"
#include "rtc/Rtp.h"

namespace rtc {

inline constexpr uint8_t kRtcpSr = 200;
inline constexpr uint8_t kRtcpRr = 201;
inline constexpr uint8_t kRtcpSdes = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpApp = 204;
inline constexpr uint8_t kRtcpRtpfb = 205;  // transport-layer feedback (FMT 1: generic NACK)
inline constexpr uint8_t kRtcpPsfb = 206;   // payload-specific feedback (FMT 1 PLI, 4 FIR, 15 AFB)

// One sub-packet of a compound RTCP packet.
struct RtcpPacket {
  const std::byte* data = nullptr;  // the sub-packet, from its first header byte
  size_t size = 0;                  // 4 * (length + 1)
  uint8_t count = 0;                // the 5-bit RC / FMT field
  uint8_t type = 0;                 // packet type (200..)
  // The sender SSRC (bytes 4-7), 0 when the packet is shorter than 8 bytes.
  uint32_t senderSsrc() const { return size >= 8 ? loadBe32(data + 4) : 0; }
  // The media-source SSRC of a feedback packet (bytes 8-11), 0 when too short.
  uint32_t mediaSsrc() const { return size >= 12 ? loadBe32(data + 8) : 0; }
};

// Calls `visit(const RtcpPacket&)` for each sub-packet in order. The walk stops at a
// sub-packet that is not version 2 or does not fit in what remains. Returns true when
// the whole buffer was walked.
template <typename Visitor>
bool forEachRtcpPacket(const std::byte* data, size_t size, Visitor&& visit) {
  size_t offset = 0;
  while (size - offset >= 4) {
    const std::byte* p = data + offset;
    const unsigned b0 = std::to_integer<unsigned>(p[0]);
    if ((b0 >> 6) != 2) return false;
    const size_t length = (size_t(loadBe16(p + 2)) + 1) * 4;
    if (length > size - offset) return false;
    RtcpPacket packet{p, length, static_cast<uint8_t>(b0 & 0x1F), std::to_integer<uint8_t>(p[1])};
    visit(packet);
    offset += length;
  }
  return offset == size;
}

// Appends every SSRC that a compound packet names (senders, report blocks, feedback
// media sources, SDES chunks, BYE sources) to `out` (duplicates possible).
void collectRtcpSsrcs(const std::byte* data, size_t size, std::vector<uint32_t>& out);

// The sequence numbers that a generic NACK (RTPFB, FMT 1) asks for, in packet order.
// Empty for anything else or a NACK without FCI.
std::vector<uint16_t> parseGenericNack(const RtcpPacket& packet);

// A reception report block (RFC 3550 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;    // clamped to the 24-bit signed range when written
  uint32_t highestSequence = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lastSr = 0;
  uint32_t delaySinceLastSr = 0;  // 1/65536 s
};

// The 64-bit NTP time (RFC 5905) of the system clock.
uint64_t ntpNow();

// Builders: each appends one sub-packet to `out`.
void appendSenderReport(binary& out, uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp,
                        uint32_t packetCount, uint32_t octetCount,
                        std::span<const ReportBlock> blocks = {});
void appendReceiverReport(binary& out, uint32_t ssrc, std::span<const ReportBlock> blocks);
// SDES with one chunk carrying CNAME (truncated to 255 bytes).
void appendSdesCname(binary& out, uint32_t ssrc, std::string_view cname);
void appendPli(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc);
// Generic NACK; the sequence numbers are packed into (PID, BLP) pairs in the given order.
void appendGenericNack(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc,
                       std::span<const uint16_t> sequences);
// Receiver estimated maximum bit rate (PSFB FMT 15, "REMB").
void appendRemb(binary& out, uint32_t senderSsrc, uint64_t bitrate,
                std::span<const uint32_t> ssrcs);

}  // namespace rtc
