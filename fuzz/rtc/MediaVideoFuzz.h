#pragma once
// Shared body of the video depacketizer fuzz targets. The input is a list of packets,
// each: flags (bit 0 marker, bit 1 ends a batch, bit 2 new SSRC), sequence step
// (signed), timestamp step (signed, x 3000), payload length, payload. The headers are
// built valid so that the fuzzer spends its time in the payload formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"

template <typename Depacketizer>
int FuzzVideoDepacketizer(const uint8_t* data, size_t size) {
  using namespace rtc;
  auto depacketizer = std::make_shared<Depacketizer>();
  uint16_t seq = 1000;
  uint32_t ts = 90000;
  uint32_t ssrc = 1;
  message_vector batch;
  size_t inputBytes = 0;
  auto flush = [&] {
    try {
      depacketizer->incomingChain(batch, nullptr);
    } catch (const std::invalid_argument&) {
      batch.clear();
    }
    for (const auto& m : batch) {
      if (!m || !m->frameInfo) abort();
      // A frame never holds more than its packets' payloads plus one separator per
      // unit, and a unit can be a single payload byte.
      if (m->size() > 5 * inputBytes + 64) abort();
    }
    batch.clear();
  };
  size_t offset = 0;
  while (size - offset >= 4) {
    const uint8_t flags = data[offset];
    seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[offset + 1]));
    ts += static_cast<uint32_t>(static_cast<int8_t>(data[offset + 2]) * 3000);
    size_t length = data[offset + 3];
    offset += 4;
    if (length > size - offset) length = size - offset;
    if (flags & 4) ++ssrc;
    auto packet = make_message(kRtpHeaderSize + length);
    writeRtpHeader(packet->data(), flags & 1, 96, seq, ts, ssrc);
    std::memcpy(packet->data() + kRtpHeaderSize, data + offset, length);
    offset += length;
    inputBytes += length;
    batch.push_back(packet);
    if (flags & 2) flush();
  }
  flush();
  return 0;
}
