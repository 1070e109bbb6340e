// The decoder probes. This machine has no hardware video decoding, so the probes answer as
// on a machine whose only adapters are software adapters: no hardware decoder, and every
// H.264 or H.265 stream of a sane shape goes to the software decoder.
#include "media/video/VideoDecoder.h"

namespace zorvanesse::media::windows {

namespace {
constexpr int kMaxStreamSide = 16384;
}

bool HasHardwareVideoDecoder(const std::shared_ptr<D3D11GraphicsContext>& /*context*/) {
  return false;
}

bool IsStreamConfigurationSupported(const std::shared_ptr<D3D11GraphicsContext>& context,
                                    VideoCodec codec, QSize size, int bitDepth,
                                    bool /*chroma444*/) {
  if (!context) return false;
  if (!size.isValid() || size.width() > kMaxStreamSide || size.height() > kMaxStreamSide) {
    return false;
  }
  if (bitDepth != 8 && bitDepth != 10) return false;
  if (codec != VideoCodec::H264 && codec != VideoCodec::H265) return false;
  // No hardware decoder: the software decoder takes any such shape, 4:4:4 included.
  return true;
}

}  // namespace zorvanesse::media::windows
