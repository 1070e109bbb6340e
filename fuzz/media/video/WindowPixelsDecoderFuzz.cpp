// The window-pixel decoder and the alpha planes of application windows, against a hostile
// host. Input: the configured width and height (two bytes each, little-endian, taken modulo
// 1024, plus 1), then steps; each step's first byte chooses (modulo 5):
//   0: a window-pixel unit (two-byte little-endian length, then the bytes), a key unit when
//      bit 3 of the step byte is set; the delivered frame is held, as the presentation would
//   1: the oldest held frame is let go
//   2: a flush
//   3: a surface frame in a video unit (a codec byte, then a two-byte length and the unit)
//      registered for the next pts, in the generation of the step byte's bit 3, a key unit
//      when bit 4 is set
//   4: the plane of one of the last eight pts taken
// Frames must keep the configured size and carry a plane that matches their pixels; the
// pool images of the decoder stay within the shared budget; the planes the surface state
// hands out match their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>

#include "FuzzInput.h"
#include "common/wire/SurfaceFrame.h"
#include "media/video/D3D11GraphicsContext.h"
#include "media/video/D3D11PixelDecoder.h"
#include "media/video/VideoPipeline.h"

namespace {

using namespace zorvanesse::media;

constexpr std::size_t kMaxHeldFrames = 8;
constexpr std::size_t kMaxSteps = 64;

bool PlaneFits(const AlphaPlane& plane) {
  return plane.bytes.empty() || plane.bytes.size() == std::size_t(plane.width) * plane.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const QSize configured(1 + (data[0] | (data[1] << 8)) % 1024, 1 + (data[2] | (data[3] << 8)) % 1024);
  std::deque<std::shared_ptr<VideoFrame>> held;
  zorvan::D3D11PixelDecoder decoder(7, std::make_shared<D3D11GraphicsContext>(),
                                    [&](std::shared_ptr<VideoFrame> frame) {
                                      if (!frame || !frame->image || !frame->pixelFrame ||
                                          frame->textureSize != configured ||
                                          frame->image->size() != configured ||
                                          frame->contentSize.width() > configured.width() ||
                                          frame->contentSize.height() > configured.height() ||
                                          (frame->alpha && !PlaneFits(*frame->alpha))) {
                                        std::abort();
                                      }
                                      held.push_back(std::move(frame));
                                      if (held.size() > kMaxHeldFrames) held.pop_front();
                                    });
  if (!decoder.Configure(VideoCodec::H264, configured, 8, 30)) std::abort();
  zorvanesse::app::SurfaceAlphaState surfaces;
  std::uint64_t pts = 0;
  std::size_t pos = 4;
  for (std::size_t step = 0; step < kMaxSteps && pos < size; ++step) {
    const std::uint8_t op = data[pos++];
    switch (op % 5) {
      case 0: {
        const auto unit = zorvan::fuzz::TakeLengthPrefixed(data, size, pos);
        decoder.Decode(AccessUnitBytes{reinterpret_cast<const std::byte*>(unit.data()),
                                       unit.size(), nullptr},
                       ++pts, (op & 8) != 0);
        break;
      }
      case 1:
        if (!held.empty()) held.pop_front();
        break;
      case 2:
        decoder.Flush();
        break;
      case 3: {
        if (pos >= size) break;
        const std::uint32_t codec = (data[pos++] & 1) + 1;
        const auto unit = zorvan::fuzz::TakeLengthPrefixed(data, size, pos);
        zorvan::protocol::rail::SurfaceFrame frame;
        if (zorvan::protocol::rail::ExtractSurfaceFrame(codec, unit, frame))
          surfaces.Register(1 + ((op >> 3) & 1), ++pts, frame, (op & 16) != 0);
        break;
      }
      default: {
        const auto plane = surfaces.Take(1 + ((op >> 3) & 1), pts - (op >> 5) % 8);
        if (plane && !PlaneFits(*plane)) std::abort();
        break;
      }
    }
    if (zorvan::D3D11PixelDecoder::PooledBytes() > zorvan::D3D11PixelDecoder::kPoolBudgetBytes)
      std::abort();
  }
  return 0;
}
