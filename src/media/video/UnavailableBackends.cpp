#include "media/video/UnavailableBackends.h"

#include "diagnostics/Logging.h"

namespace zorvanesse::media::windows {

namespace {
constexpr int kMaxSide = 16384;

bool HasDevice(const std::shared_ptr<D3D11GraphicsContext>& context) {
  return context && context->device && context->context;
}
}  // namespace

MediaFoundationDecoder::MediaFoundationDecoder(uint32_t streamId,
                                               std::shared_ptr<D3D11GraphicsContext> context,
                                               VideoFrameCallback callback)
    : streamId_(streamId), context_(std::move(context)), callback_(std::move(callback)) {}

bool MediaFoundationDecoder::Configure(VideoCodec /*codec*/, QSize size, int /*bitDepth*/,
                                       int /*frameRate*/) {
  if (!size.isValid() || size.isEmpty() || !HasDevice(context_)) {
    qCWarning(diagnostics::VideoLogCategory)
        << "Decoder configuration rejected an invalid size or D3D11 device" << size;
    return false;
  }
  // A context with a device cannot be made here; were one handed in, there would still be
  // no Media Foundation to enumerate.
  qCWarning(diagnostics::VideoLogCategory)
      << "No compatible synchronous D3D11 Media Foundation decoder is available";
  return false;
}

bool MediaFoundationDecoder::Decode(AccessUnitBytes /*unit*/, uint64_t /*ptsUs*/,
                                    bool /*keyFrame*/) {
  return false;
}

FFmpegVideoDecoder::FFmpegVideoDecoder(uint32_t streamId,
                                       std::shared_ptr<D3D11GraphicsContext> context,
                                       VideoFrameCallback callback)
    : streamId_(streamId), context_(std::move(context)), callback_(std::move(callback)) {}

bool FFmpegVideoDecoder::Configure(VideoCodec /*codec*/, QSize size, int bitDepth,
                                   int frameRate) {
  if (!HasDevice(context_) || !context_->multithread || !size.isValid() ||
      size.width() > kMaxSide || size.height() > kMaxSide || (bitDepth != 8 && bitDepth != 10) ||
      frameRate <= 0) {
    return false;
  }
  // No libavcodec decoder here offers D3D11VA.
  return false;
}

bool FFmpegVideoDecoder::Decode(AccessUnitBytes /*unit*/, uint64_t /*ptsUs*/,
                                bool /*keyFrame*/) {
  return false;
}

D3D11VideoFrameConverter::D3D11VideoFrameConverter(uint32_t streamId,
                                                   std::shared_ptr<D3D11GraphicsContext> context,
                                                   VideoFrameCallback callback)
    : streamId_(streamId), context_(std::move(context)), callback_(std::move(callback)) {}

bool D3D11VideoFrameConverter::Present(const AVFrame* /*frame*/, uint64_t /*ptsUs*/,
                                       bool /*keepHdr*/) {
  return false;
}

}  // namespace zorvanesse::media::windows
