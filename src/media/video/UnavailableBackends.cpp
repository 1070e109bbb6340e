#include "media/video/UnavailableBackends.h"

#include <mutex>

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

bool MediaFoundationDecoder::Configure(VideoCodec /*codec*/, QSize /*size*/, int /*bitDepth*/,
                                       int /*frameRate*/) {
  // There is no Media Foundation (nor a D3D11 device) on this platform: that is how the
  // client always runs here, not a fault of this stream, so it is said once, for those
  // who look.
  static std::once_flag said;
  std::call_once(said, [] {
    qCDebug(diagnostics::VideoLogCategory)
        << "Media Foundation decoding does not exist on this platform; streams are decoded in software";
  });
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
