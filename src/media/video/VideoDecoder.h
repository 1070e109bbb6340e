#pragma once
// The interface every video decoder implements, and the probes that say which decoders a
// machine can run.
//
// Threads: a decoder is created, used and destroyed on the video-decode thread only, and is
// held by std::shared_ptr. Its frame callback runs on that thread inside Decode, or, for a
// decoder that converts pictures on a thread of its own, on that thread in decode order;
// either way no callback runs after the decoder is destroyed. The probes may run on any
// thread.
#include <QSize>
#include <memory>

#include "media/video/VideoFrame.h"

namespace zorvanesse::media {

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // Prepares the decoder for a stream of `codec`, picture `size`, `bitDepth` (8 or 10) and
  // `frameRate` frames per second (at least 1). Called once, right after construction.
  // False when the configuration is refused or a resource cannot be made.
  virtual bool Configure(VideoCodec codec, QSize size, int bitDepth, int frameRate) = 0;
  // Submits one access unit and delivers every frame that becomes available through the
  // callback before returning. False when the unit was rejected or decoding failed; true
  // when it was accepted, even if no frame came out yet.
  virtual bool Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) = 0;
  // Drops queued input and pending output and clears a failed state; the configuration
  // stays.
  virtual void Flush() = 0;
  // Whether the decoder can resume after the host invalidates lost reference frames instead
  // of sending a key frame.
  virtual bool SupportsReferenceInvalidation() const = 0;
};

namespace windows {

// False only when it has been established that no hardware video decoder exists. Here
// there is no hardware video decoding at all: always false.
bool HasHardwareVideoDecoder(const std::shared_ptr<D3D11GraphicsContext>& context);

// Whether a stream of this shape can be decoded here: codec 1 or 2, bit depth 8 or 10,
// both sides within 0..16384, decoded in software. A null context is refused.
bool IsStreamConfigurationSupported(const std::shared_ptr<D3D11GraphicsContext>& context,
                                    VideoCodec codec, QSize size, int bitDepth,
                                    bool chroma444);

}  // namespace windows

}  // namespace zorvanesse::media
