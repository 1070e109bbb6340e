/*
 * Builds the video decoder for a stream. It is either a hardware-first wrapper or a single backend
 * pinned by a backend-choice string. The wrapper owns one backend at a time and steps through a
 * per-codec fallback order. Configure tries each step until one accepts the stream. Decode moves
 * to the next step when the current backend rejects a key frame before it has delivered any
 * picture. Each backend the wrapper makes reports through a forwarding callback, which records
 * that a picture came and passes it on to the caller's callback.
 */
#include "media/video/VideoBackendSelection.h"

#include <QString>
#include <atomic>

#include "diagnostics/Logging.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/UnavailableBackends.h"

namespace zorvanesse::media::windows {

namespace {

// Bounds the attempt counter: FallbackStep names a backend for attempts 0 to 2 at most, so the
// loops in Configure and Decode never ask for a fourth step.
constexpr int kFallbackSteps = 3;

// None marks the end of a codec's order; TryConfigure treats it as a failed step and leaves no
// backend.
enum class Backend { None, MediaFoundation, FFmpeg, Software };

// Maps an attempt index to a backend. H.265 skips Media Foundation and gets FFmpeg, Software, then
// None at attempt 2, one step fewer than the other codecs, whose order is MediaFoundation, FFmpeg,
// Software.
Backend FallbackStep(VideoCodec codec, int attempt) {
  if (codec == VideoCodec::H265) {
    return attempt == 0 ? Backend::FFmpeg : attempt == 1 ? Backend::Software : Backend::None;
  }
  return attempt == 0   ? Backend::MediaFoundation
         : attempt == 1 ? Backend::FFmpeg
         : attempt == 2 ? Backend::Software
                        : Backend::None;
}

// After a successful Configure or fallback, attempt_ names the step of the current backend_, so
// Decode resumes the order after it rather than from the start.
class HardwareFirstDecoder : public VideoDecoder {
 public:
  HardwareFirstDecoder(uint32_t streamId, std::shared_ptr<D3D11GraphicsContext> context,
                       VideoFrameCallback callback, VideoBackendFactories factories)
      : streamId_(streamId),
        context_(std::move(context)),
        callback_(std::move(callback)),
        factories_(std::move(factories)) {}

  // The backend goes first: its callbacks capture this decoder and call callback_, so it must be
  // destroyed while callback_ is still set. The caller's callback and the context are released
  // after it.
  ~HardwareFirstDecoder() override {
    backend_.reset();
    callback_ = nullptr;
    context_.reset();
  }

  // Stores the configuration for later fallbacks, then walks the order from attempt 0. The loop
  // variable is the member attempt_, so a success leaves it at the step taken; when every step
  // fails it ends at kFallbackSteps.
  bool Configure(VideoCodec codec, QSize size, int bitDepth, int frameRate) override {
    codec_ = codec;
    size_ = size;
    bitDepth_ = bitDepth;
    frameRate_ = frameRate;
    // A new configuration starts with no picture seen, which re-enables key-frame fallback in
    // Decode.
    producedFrame_.store(false, std::memory_order_relaxed);
    // The shape is checked once, before any backend is made; a refused shape makes no backend at
    // all. The last argument is false: the wrapper never asks for 4:4:4 chroma.
    if (!factories_.isSupported(context_, codec, size, bitDepth, false)) return false;
    for (attempt_ = 0; attempt_ < kFallbackSteps; ++attempt_) {
      if (TryConfigure()) return true;
    }
    return false;
  }

  bool Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) override {
    // Without a backend (Configure never succeeded) every unit is refused.
    if (!backend_) return false;
    if (backend_->Decode(unit, ptsUs, keyFrame)) return true;
    // Fallback happens only on a rejected key frame and only before the current backend delivered
    // a picture. Example: H.264 on MediaFoundation (attempt 0) rejects its first key frame, so
    // attempt 1 builds FFmpeg, configures it with the stored shape and feeds it the same key
    // frame.
    if (keyFrame && !producedFrame_.load(std::memory_order_acquire)) {
      // The backend accepted the configuration but cannot decode the stream: its successor
      // starts with this key frame.
      std::shared_ptr<VideoDecoder> failed = backend_;
      // Kept so that the stream can go back to the failed backend and its step if no later step
      // works.
      const int failedAttempt = attempt_;
      for (++attempt_; attempt_ < kFallbackSteps; ++attempt_) {
        // A step counts only if its backend both configures and accepts this key frame; otherwise
        // the next TryConfigure releases it.
        if (TryConfigure() && backend_->Decode(unit, ptsUs, keyFrame)) return true;
      }
      // Where the order ends without a backend (software is the last one for H.265), the
      // stream keeps the one it had; the refused unit makes the pipeline ask for the next
      // key frame.
      if (!backend_) {
        // Reached when the last step left backend_ empty, as a None step or a refused software
        // step does.
        backend_ = std::move(failed);
        attempt_ = failedAttempt;
      }
    }
    return false;
  }

  void Flush() override {
    if (backend_) backend_->Flush();
  }

  // Follows the current backend, so the answer can change after a fallback in Decode.
  bool SupportsReferenceInvalidation() const override {
    return backend_ && backend_->SupportsReferenceInvalidation();
  }

 private:
  // Releases the old backend first, so at most one exists at a time. A refused step leaves
  // backend_ empty, unless its backend was made and then refused Configure.
  bool TryConfigure() {
    backend_.reset();
    const Backend step = FallbackStep(codec_, attempt_);
    if (step == Backend::None) return false;
    // The software step is skipped whenever the hardware probe returns true, so software decoding
    // is reached only when the probe reports no hardware decoder.
    if (step == Backend::Software && factories_.hasHardwareDecoder(context_)) return false;
    // The forwarding callback notes that the backend has shown a picture. The decoder
    // outlives its backends, which call it on the decode thread or on their own conversion
    // thread.
    VideoFrameCallback forward = [this](std::shared_ptr<VideoFrame> frame) {
      producedFrame_.store(true, std::memory_order_release);
      if (callback_) callback_(std::move(frame));
    };
    switch (step) {
      case Backend::MediaFoundation:
        backend_ = factories_.mediaFoundation(streamId_, context_, std::move(forward));
        break;
      case Backend::FFmpeg:
        backend_ = factories_.ffmpeg(streamId_, context_, std::move(forward));
        break;
      case Backend::Software:
        backend_ = factories_.software(streamId_, nullptr, std::move(forward));
        break;
      case Backend::None:
        break;
    }
    // A backend that was made but refused Configure stays in backend_ while false is returned; the
    // next TryConfigure releases it.
    return backend_ && backend_->Configure(codec_, size_, bitDepth_, frameRate_);
  }

  uint32_t streamId_;
  std::shared_ptr<D3D11GraphicsContext> context_;
  VideoFrameCallback callback_;
  VideoBackendFactories factories_;
  std::shared_ptr<VideoDecoder> backend_;
  VideoCodec codec_ = VideoCodec::H264;
  QSize size_;
  int bitDepth_ = 8;
  int frameRate_ = 1;
  int attempt_ = 0;
  // Written by the forwarding callback, read by Decode on the decode thread.
  std::atomic<bool> producedFrame_{false};
};

}  // namespace

// Each factory builds its decoder with the stream id and callback; only MediaFoundation and FFmpeg
// keep the context.
VideoBackendFactories VideoBackendFactories::Default() {
  VideoBackendFactories factories;
  factories.mediaFoundation = [](uint32_t id, std::shared_ptr<D3D11GraphicsContext> context,
                                 VideoFrameCallback callback) -> std::shared_ptr<VideoDecoder> {
    return std::make_shared<MediaFoundationDecoder>(id, std::move(context), std::move(callback));
  };
  factories.ffmpeg = [](uint32_t id, std::shared_ptr<D3D11GraphicsContext> context,
                        VideoFrameCallback callback) -> std::shared_ptr<VideoDecoder> {
    return std::make_shared<FFmpegVideoDecoder>(id, std::move(context), std::move(callback));
  };
  factories.software = [](uint32_t id, std::shared_ptr<D3D11GraphicsContext>,
                          VideoFrameCallback callback) -> std::shared_ptr<VideoDecoder> {
    return std::make_shared<SoftwareVideoDecoder>(id, std::move(callback));
  };
  factories.hasHardwareDecoder = &HasHardwareVideoDecoder;
  factories.isSupported = &IsStreamConfigurationSupported;
  return factories;
}

std::shared_ptr<VideoDecoder> CreateVideoDecoder(uint32_t streamId,
                                                 std::shared_ptr<D3D11GraphicsContext> context,
                                                 VideoFrameCallback callback) {
  return CreateVideoDecoder(streamId, std::move(context), std::move(callback),
                            qEnvironmentVariable("ZORVANESSE_VIDEO_BACKEND"),
                            VideoBackendFactories::Default());
}

std::shared_ptr<VideoDecoder> CreateVideoDecoder(uint32_t streamId,
                                                 std::shared_ptr<D3D11GraphicsContext> context,
                                                 VideoFrameCallback callback,
                                                 const QString& backendChoice,
                                                 const VideoBackendFactories& factories) {
  // The choice is trimmed and lowercased, so " MF " selects Media Foundation; a value outside the
  // four known names leaves decoder null.
  const QString choice = backendChoice.trimmed().toLower();
  std::shared_ptr<VideoDecoder> decoder;
  // An empty or "auto" choice gets the hardware-first wrapper, returned unconfigured like the
  // pinned backends.
  if (choice.isEmpty() || choice == QLatin1String("auto")) {
    decoder = std::make_shared<HardwareFirstDecoder>(streamId, std::move(context),
                                                     std::move(callback), factories);
  } else if (choice == QLatin1String("software")) {
    // Software is pinned only when the hardware probe returns false; otherwise this choice yields
    // no decoder and the warning below.
    if (!factories.hasHardwareDecoder(context)) {
      decoder = factories.software(streamId, nullptr, std::move(callback));
    }
  } else if (choice == QLatin1String("mf")) {
    // Pinned backends get no fallback: a failure in Configure or Decode is left to the caller.
    decoder = factories.mediaFoundation(streamId, std::move(context), std::move(callback));
  } else if (choice == QLatin1String("ffmpeg")) {
    decoder = factories.ffmpeg(streamId, std::move(context), std::move(callback));
  }
  if (!decoder) {
    qCWarning(diagnostics::VideoLogCategory)
        << "Requested Windows video backend is unavailable:" << choice;
  }
  return decoder;
}

}  // namespace zorvanesse::media::windows
