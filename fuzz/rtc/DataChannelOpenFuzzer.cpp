// Data-channel open messages: parsing either refuses the bytes or gives a message that
// encodes and parses back to the same channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/impl/DataChannelProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto open = rtc::impl::ParseOpenMessage(data, size);
  if (!open) return 0;
  rtc::binary encoded = rtc::impl::MakeOpenMessage(open->reliability, open->label, open->protocol);
  auto back =
      rtc::impl::ParseOpenMessage(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  if (!back || back->label != open->label || back->protocol != open->protocol ||
      back->reliability.unordered != open->reliability.unordered ||
      back->reliability.maxRetransmits != open->reliability.maxRetransmits ||
      back->reliability.maxPacketLifeTime != open->reliability.maxPacketLifeTime)
    abort();
  return 0;
}
