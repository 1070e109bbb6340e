#pragma once
// What every video decoder produces and what presentation draws: the decoded frame, its
// kind, the codec numbers, the borrowed bytes of an access unit and the frame callback.
//
// Threads: a decoder fills a VideoFrame on the video-decode thread and hands it to its
// callback; the delivery step writes `generation` and `deliveredAtUs` there too, before the
// frame is published. From publication on a frame is read-only and may be read on any
// thread (Qt Quick's render thread draws it). Frames are always held by std::shared_ptr.
#include <QImage>
#include <QSize>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/video/D3D11GraphicsContext.h"

namespace zorvanesse::media {

// Per-pixel alpha of a remote-application window frame; defined with the alpha rendering.
struct AlphaPlane;

// Codec numbers shared by the stream configuration record, CompletedAccessUnit::codec and
// VideoDecoder::Configure. Stored in one byte.
enum class VideoCodec : uint8_t {
  H264 = 1,
  H265 = 2,
  AV1 = 3,
  PixelFrames = 4,  // window pixels in the record codec's window-pixel container
};

// Where a frame's pixels are. 1 and 2 are not used.
enum class VideoFrameKind : uint32_t {
  Texture = 0,  // a texture on the decoder's device
  Image = 3,    // a CPU image (`image`)
};
static_assert(sizeof(VideoFrameKind) == 4);

struct VideoFrame {
  VideoFrameKind kind = VideoFrameKind::Texture;
  // Window pixels from the pixel-frame decoder: alpha lives in the picture's own alpha
  // channel and presentation treats the frame apart.
  bool pixelFrame = false;
  uint64_t frameNumber = 0;  // the host's frame number of a pixel frame; 0 otherwise
  // The pixels are HDR values (linear extended-range scRGB half-float) rather than 8-bit SDR.
  bool hdr = false;
  std::shared_ptr<QImage> image;  // the picture of an Image frame
  QSize textureSize;              // size of the texture or image that holds the picture
  QSize contentSize;              // the picture inside it, anchored at the top-left corner
  ID3D11Texture2D* texture = nullptr;  // not owned; valid while `surface` is held
  // Keeps the decoder's pooled surface busy; the surface returns to its pool when the last
  // frame referring to it goes.
  std::shared_ptr<void> surface;
  std::shared_ptr<const AlphaPlane> alpha;  // null when the frame is opaque
  uint32_t streamId = 0;
  uint32_t generation = 0;  // the stream's decoder generation, stamped on delivery
  uint64_t pts = 0;         // presentation time in microseconds
  uint64_t deliveredAtUs = 0;  // steady clock: build time, then delivery time
};

// One encoded access unit handed to a decoder without a copy. `owner` keeps the bytes
// alive; a decoder may keep a copy of it for as long as it needs them.
struct AccessUnitBytes {
  const std::byte* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;
};

// Called once per decoded frame, in decode order: on the thread that called Decode before
// Decode returns, or, for a decoder that converts pictures on a thread of its own
// (SoftwareVideoDecoder), on that thread while the decode thread goes on with the next unit.
using VideoFrameCallback = std::function<void(std::shared_ptr<VideoFrame>)>;

// Steady clock in microseconds, the time base of frame timing.
uint64_t SteadyNowUs();

}  // namespace zorvanesse::media
