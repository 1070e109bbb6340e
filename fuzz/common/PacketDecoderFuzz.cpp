// Feeds hostile bytes to a channel's packet decoder: the whole input as one
// message, and the input cut into length-prefixed messages (2-byte little-endian
// length, then that many bytes) for one decoder, so that fragment sequences are
// explored. Every complete batch must re-encode and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "NoProtobufLines.h"
#include "common/records/PacketFraming.h"

namespace {

using zorvan::protocol::EncodePacket;
using zorvan::protocol::PacketDecoder;

void CheckRoundTrip(const std::vector<std::uint8_t>& records) {
  if (records.size() > (1u << 20)) return;  // the re-encoded batch surely fits its limit
  std::vector<std::vector<std::uint8_t>> packets;
  if (!EncodePacket(records, packets)) std::abort();
  PacketDecoder decoder;
  std::vector<std::uint8_t> again;
  int result = -1;
  for (const auto& packet : packets) {
    result = decoder.Decode(packet, again, true);
    if (result < 0) std::abort();
  }
  if (result != 1 || again != records) std::abort();
}

void Feed(PacketDecoder& decoder, std::span<const std::uint8_t> message, bool allow_fragments) {
  std::vector<std::uint8_t> records;
  const int result = decoder.Decode(message, records, allow_fragments);
  if (result < -1 || result > 1) std::abort();
  if (result != 1) {
    if (!records.empty()) std::abort();
    return;
  }
  if (records.empty()) std::abort();
  CheckRoundTrip(records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorvan::fuzz::ForbidProtobufLines();
  const std::span<const std::uint8_t> input(data, size);
  {
    PacketDecoder decoder;
    Feed(decoder, input, true);
  }
  PacketDecoder decoder;
  std::size_t pos = 0;
  while (size - pos >= 2) {
    const std::size_t length = data[pos] | (static_cast<std::size_t>(data[pos + 1]) << 8);
    pos += 2;
    const std::size_t take = length < size - pos ? length : size - pos;
    Feed(decoder, input.subspan(pos, take), true);
    pos += take;
  }
  return 0;
}
