// Packet record parsing and header checks of the native media track, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/video/NativeVideoPayload.h"

using namespace zorvan::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> record(reinterpret_cast<const std::byte*>(data), size);

  ParsedNativePacket parsed;
  // When ParsePacket accepts the bytes, the result must be marked valid and its two header sizes
  // must agree. The header size plus the payload size must cover exactly the input, and
  // ValidatePacketHeader must pass for that size; otherwise the run traps so the fuzzer reports
  // it.
  if (ParsePacket(record, parsed)) {
    const MvtmHeader header = parsed.header;
    if (!parsed.valid || header.header_size != parsed.header_size ||
        size_t{header.header_size} + header.payload_size != size ||
        !ValidatePacketHeader(header, size)) {
      __builtin_trap();
    }
  } else if (parsed.valid) {
    __builtin_trap();  // a refused record must leave the output untouched
  }

  MvtmHeader mvtm{};
  // ReadMvtmRecord on its own must report a header no smaller than MvtmHeader::kSize, and its
  // header plus payload must also add up to the whole record.
  if (ReadMvtmRecord(record, mvtm)) {
    if (mvtm.header_size < MvtmHeader::kSize ||
        size_t{mvtm.header_size} + mvtm.payload_size != size) {
      __builtin_trap();
    }
  }

  MvauHeader unit{};
  // The bytes are tried as a video unit, then as an audio unit, with the same size limit. A header
  // accepted by either must account for every input byte.
  if (CheckMvauHeader(record, kMediaKindVideo, 33554432, &unit) ||
      CheckMvauHeader(record, kMediaKindAudio, 33554432, &unit)) {
    if (size_t{unit.header_size} + unit.payload_size != size) __builtin_trap();
  }
  return 0;
}
