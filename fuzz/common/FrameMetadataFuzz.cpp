// SEI frame metadata. The first two bytes give the size of the carrying access unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/wire/FrameMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t unit_bytes = std::size_t{data[0]} << 8 | data[1];
  zorvan::protocol::FrameMetadata metadata;
  if (zorvan::protocol::DecodeFrameMetadata({data + 2, size - 2}, metadata, unit_bytes)) {
    if (metadata.kind != 1 || (metadata.codec != 1 && metadata.codec != 2)) std::abort();
  } else if (metadata.kind != 0) {
    std::abort();
  }
  return 0;
}
