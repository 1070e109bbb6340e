// The transport's inbound record path fed arbitrary messages on each host channel: the
// input is a sequence of [channel byte][16-bit length][message]; the channel byte picks
// the label (server-control, window-pixels, clipboard) and bit 7 marks the session as
// connected. Every emitted record must be whole and inside the record bounds, and a
// reported failure must be one of the known texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "transport/InboundRecords.h"
#include "transport/MediaUnits.h"

using zorvanesse::transport::InboundRecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kLabels[] = {"zorvanesse/server-control/1", "zorvanesse/window-pixels/1",
                                        "zorvanesse/clipboard/1"};
  InboundRecords inbound;
  zorvanesse::transport::AudioNumbering audio;
  uint64_t emitted = 0;
  auto emit = [&](InboundRecords::Record&& record) {
    if (record.size() < 24 || std::memcmp(record.data(), "VNTR", 4) != 0) std::abort();
    const uint32_t fixed = uint32_t(record[8] | record[9] << 8);
    const uint32_t trailing = uint32_t(record[12]) | uint32_t(record[13]) << 8 |
                              uint32_t(record[14]) << 16 | uint32_t(record[15]) << 24;
    if (uint64_t{fixed} + trailing != record.size()) std::abort();
    emitted += record.size();
  };
  auto configure = [&](std::span<const uint8_t> record) { audio.Configure(record); };
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t selector = data[pos];
    const size_t length = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    const size_t take = std::min(length, size - pos);
    const char* failure = inbound.OnMessage(kLabels[(selector & 0x7F) % 3],
                                            std::span<const uint8_t>(data + pos, take),
                                            (selector & 0x80) != 0, emit, configure);
    pos += take;
    if (failure != nullptr && std::strcmp(failure, InboundRecords::kInvalidPacket) != 0 &&
        std::strcmp(failure, InboundRecords::kStreamLimit) != 0 &&
        std::strcmp(failure, InboundRecords::kInvalidRecord) != 0 &&
        std::strcmp(failure, InboundRecords::kInitialLimit) != 0)
      std::abort();
  }
  inbound.TakeInitialRecords(emit);
  // The same bytes as a video access unit of either codec.
  (void)zorvanesse::transport::ParseFrameMetadata(std::span<const uint8_t>(data, size), 1);
  (void)zorvanesse::transport::ParseFrameMetadata(std::span<const uint8_t>(data, size), 2);
  return 0;
}
