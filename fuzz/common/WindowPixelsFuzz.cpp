// Window pixel frames from a hostile host: containers, batches, QOI and JPEG tiles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/wire/WindowPixels.h"

using zorvan::protocol::rail::DecodeWindowPixels;
using zorvan::protocol::rail::PixelTile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<PixelTile> tiles;
  if (!DecodeWindowPixels({data, size}, tiles)) {
    if (!tiles.empty()) std::abort();  // a refused frame leaves the output alone
    return 0;
  }
  if (tiles.empty() || tiles.size() > zorvan::protocol::rail::kMaxTilesPerBatch) std::abort();
  for (const PixelTile& t : tiles) {
    if (t.pixels.size() != std::size_t{t.width} * t.height * 4) std::abort();
    if (t.x + std::uint64_t{t.width} > t.frame_width) std::abort();
    if (t.y + std::uint64_t{t.height} > t.frame_height) std::abort();
  }
  return 0;
}
