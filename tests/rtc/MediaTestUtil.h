/*
 * Builds RTP packets, control messages and byte buffers for media tests: `bytes` and `concat` make
 * payloads, `rtpMessage` serializes an `Rtp` description with optional padding, and `annexB` joins
 * NAL units with start codes.
 */
#pragma once
// Small builders of RTP packets and byte buffers for the media tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "rtc/Message.h"
#include "rtc/Rtp.h"

namespace mediatest {

inline rtc::binary bytes(std::initializer_list<int> values) {
  rtc::binary out;
  // Each int is narrowed to its low byte.
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

inline rtc::binary concat(const rtc::binary& a, const rtc::binary& b) {
  rtc::binary out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Rtp {
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  uint8_t pt = 96;
  uint32_t ssrc = 0x11223344;
  rtc::binary payload;
  uint8_t padding = 0;
};

inline rtc::message_ptr rtpMessage(const Rtp& r) {
  rtc::binary packet(rtc::kRtpHeaderSize);
  rtc::writeRtpHeader(packet.data(), r.marker, r.pt, r.seq, r.ts, r.ssrc);
  packet.insert(packet.end(), r.payload.begin(), r.payload.end());
  // Sets the header's P bit and appends padding whose last byte holds its length, so a padding of
  // 4 appends 00 00 00 04.
  if (r.padding) {
    packet[0] |= std::byte{0x20};
    packet.resize(packet.size() + r.padding, std::byte{0});
    packet.back() = std::byte(r.padding);
  }
  return rtc::make_message(std::move(packet));
}

inline rtc::message_ptr controlMessage(rtc::binary data) {
  return rtc::make_message(std::move(data), rtc::Message::Control);
}

inline rtc::binary annexB(std::initializer_list<rtc::binary> units) {
  rtc::binary out;
  for (const auto& u : units) {
    // Each unit is preceded by a four-byte start code, 00 00 00 01.
    out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace mediatest
