#pragma once
// The hardware decoder backends of the fallback order, as they behave on a machine that
// cannot run them: here there is no Direct3D device and no hardware video decoding, so
// every configuration is refused (with the backend's own log line where it has one) and
// the fallback order reaches the software decoder. The classes keep their names so that
// backend selection and the environment override work unchanged.
//
// Threads: video-decode thread only, like every decoder.
#include <memory>

#include "media/video/VideoDecoder.h"

extern "C" {
struct AVFrame;
}

namespace zorvanesse::media::windows {

// Media Foundation hardware decoder: needs a Direct3D 11 device, which a context here
// never has.
class MediaFoundationDecoder : public VideoDecoder {
 public:
  MediaFoundationDecoder(uint32_t streamId, std::shared_ptr<D3D11GraphicsContext> context,
                         VideoFrameCallback callback);
  bool Configure(VideoCodec codec, QSize size, int bitDepth, int frameRate) override;
  bool Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) override;
  void Flush() override {}
  bool SupportsReferenceInvalidation() const override { return false; }

 private:
  uint32_t streamId_;
  std::shared_ptr<D3D11GraphicsContext> context_;
  VideoFrameCallback callback_;
};

// libavcodec with D3D11VA: needs the device, its immediate context and its multithread
// interface; refuses silently without them.
class FFmpegVideoDecoder : public VideoDecoder {
 public:
  FFmpegVideoDecoder(uint32_t streamId, std::shared_ptr<D3D11GraphicsContext> context,
                     VideoFrameCallback callback);
  bool Configure(VideoCodec codec, QSize size, int bitDepth, int frameRate) override;
  bool Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) override;
  void Flush() override {}
  bool SupportsReferenceInvalidation() const override { return false; }

 private:
  uint32_t streamId_;
  std::shared_ptr<D3D11GraphicsContext> context_;
  VideoFrameCallback callback_;
};

// Turns decoded D3D11 texture-array slices into pooled RGBA textures. Nothing here makes
// such slices; Present refuses every frame.
class D3D11VideoFrameConverter {
 public:
  D3D11VideoFrameConverter(uint32_t streamId, std::shared_ptr<D3D11GraphicsContext> context,
                           VideoFrameCallback callback);
  bool Present(const AVFrame* frame, uint64_t ptsUs, bool keepHdr);

 private:
  uint32_t streamId_;
  std::shared_ptr<D3D11GraphicsContext> context_;
  VideoFrameCallback callback_;
};

}  // namespace zorvanesse::media::windows
