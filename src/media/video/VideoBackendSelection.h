#pragma once
// Chooses the decoder of a video stream. Normally a hardware-first decoder that walks the
// fallback order (Media Foundation, then libavcodec with D3D11VA, then libavcodec in
// software when no hardware decoder exists) and moves on when a backend refuses the
// configuration or fails a key frame before its first picture. ZORVANESSE_VIDEO_BACKEND
// ("auto", "mf", "ffmpeg", "software") pins one backend instead.
//
// Threads: the decoders it makes live on the video-decode thread.
#include <functional>
#include <memory>

#include "media/video/VideoDecoder.h"

namespace zorvanesse::media::windows {

// The constructors and probe that selection uses; tests replace them.
struct VideoBackendFactories {
  using Make = std::function<std::shared_ptr<VideoDecoder>(
      uint32_t, std::shared_ptr<D3D11GraphicsContext>, VideoFrameCallback)>;
  Make mediaFoundation;
  Make ffmpeg;
  Make software;  // ignores the context
  std::function<bool(const std::shared_ptr<D3D11GraphicsContext>&)> hasHardwareDecoder;
  std::function<bool(const std::shared_ptr<D3D11GraphicsContext>&, VideoCodec, QSize, int,
                     bool)>
      isSupported;

  static VideoBackendFactories Default();
};

// A decoder for the stream as ZORVANESSE_VIDEO_BACKEND asks, or null (with a warning) when
// that backend is unavailable. The caller configures it.
std::shared_ptr<VideoDecoder> CreateVideoDecoder(uint32_t streamId,
                                                 std::shared_ptr<D3D11GraphicsContext> context,
                                                 VideoFrameCallback callback);
// The same with an explicit backend choice (the variable's value) and constructors.
std::shared_ptr<VideoDecoder> CreateVideoDecoder(uint32_t streamId,
                                                 std::shared_ptr<D3D11GraphicsContext> context,
                                                 VideoFrameCallback callback,
                                                 const QString& backendChoice,
                                                 const VideoBackendFactories& factories);

}  // namespace zorvanesse::media::windows
