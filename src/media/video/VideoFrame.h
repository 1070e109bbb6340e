#pragma once
// What every video decoder produces and what presentation draws: the decoded frame, its
// kind, the codec numbers, the borrowed bytes of an access unit and the frame callback.
//
// Threads: a decoder fills a VideoFrame on the video-decode thread and hands it to its
// callback; the delivery step writes `generation` and `deliveredAtUs` there too, before the
// frame is published. From publication on a frame is read-only and may be read on any
// thread (Qt Quick's render thread draws it). Frames are always held by std::shared_ptr.
#include <QImage>
#include <QRect>
#include <QSize>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
  Planes = 4,   // the software decoder's Y'CbCr planes (`planes`), converted when drawn
};
static_assert(sizeof(VideoFrameKind) == 4);

// The matrix from Y'CbCr to R'G'B' a picture was coded with.
enum class YuvMatrix : uint8_t { Bt601, Bt709, Bt2020 };

// Where a 4:2:0 picture's chroma samples sit against its luma samples.
enum class ChromaSiting : uint8_t {
  Left,     // horizontally on the even luma column, vertically between two rows
  Center,   // between two columns and two rows
  TopLeft,  // on the even column and the even row
  Top,      // between two columns, on the even row
};

// A decoded picture as the decoder's three planes (Y', Cb, Cr), held without a copy:
// `owner` keeps the decoder's buffers; they return to its pool when the last holder of
// the planes lets go. 8-bit samples are bytes; deeper ones are 16-bit little-endian words
// holding `bitDepth` significant low bits.
struct VideoPlanes {
  static constexpr int kCount = 3;
  int width = 0;   // of the luma plane, in pixels
  int height = 0;
  bool subsampled = true;  // 4:2:0 (chroma planes half size, rounded up); false: 4:4:4
  int bitDepth = 8;        // 8 or 10
  YuvMatrix matrix = YuvMatrix::Bt709;
  bool fullRange = false;
  ChromaSiting siting = ChromaSiting::Left;
  const uint8_t* data[kCount] = {};
  int stride[kCount] = {};  // bytes from one row to the next
  std::shared_ptr<const void> owner;

  int BytesPerSample() const { return bitDepth > 8 ? 2 : 1; }
  int PlaneWidth(int plane) const { return plane > 0 && subsampled ? (width + 1) / 2 : width; }
  int PlaneHeight(int plane) const { return plane > 0 && subsampled ? (height + 1) / 2 : height; }
};

// A pixel frame's picture differs from the host's frame `since` only inside `rects`.
struct PixelFrameChange {
  uint64_t since = 0;
  std::vector<QRect> rects;
};

struct VideoFrame {
  VideoFrameKind kind = VideoFrameKind::Texture;
  // Window pixels from the pixel-frame decoder: alpha lives in the picture's own alpha
  // channel and presentation treats the frame apart.
  bool pixelFrame = false;
  uint64_t frameNumber = 0;  // the host's frame number of a pixel frame; 0 otherwise
  // Pixel frames: where the picture differs from each of a few earlier host frames, the
  // nearest first; empty when the whole picture is new.
  std::vector<PixelFrameChange> changes;
  // The pixels are HDR values (linear extended-range scRGB half-float) rather than 8-bit SDR.
  bool hdr = false;
  std::shared_ptr<QImage> image;  // the picture of an Image frame
  std::shared_ptr<const VideoPlanes> planes;  // the picture of a Planes frame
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
// (SoftwareVideoDecoder), on that thread while the decode thread goes on with the next unit
// (such a decoder may deliver pictures that need no conversion within Decode).
using VideoFrameCallback = std::function<void(std::shared_ptr<VideoFrame>)>;

// Steady clock in microseconds, the time base of frame timing.
uint64_t SteadyNowUs();

}  // namespace zorvanesse::media
