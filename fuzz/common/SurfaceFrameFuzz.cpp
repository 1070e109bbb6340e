// Access units of a remote window's video: NAL walk, SEI messages, the surface
// frame message and its alpha plane. The first byte picks the codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/wire/SurfaceFrame.h"

using namespace zorvan::protocol::rail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t codec = (data[0] & 1) + 1;
  SurfaceFrame frame;
  if (!ExtractSurfaceFrame(codec, {data + 1, size - 1}, frame)) {
    if (frame.width != 0 || !frame.video.empty() || !frame.alpha_rle.empty()) std::abort();
    return 0;
  }
  if (!ValidateSurfaceFrame(frame) || frame.video.size() > size - 1) std::abort();
  if (frame.alpha == SurfaceAlpha::RunLength) {
    std::vector<std::uint8_t> alpha;
    const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
    if (!DecodeAlphaRle(frame.alpha_rle, pixels, alpha) || alpha.size() != pixels) std::abort();
  }
  return 0;
}
