#pragma once
// Decodes H.264, H.265 and AV1 on the processor with libavcodec. SDR pictures of 8 or 10
// bits in 4:2:0 or 4:4:4 with the BT.601, BT.709 or BT.2020 matrix (the streams hosts
// send) are handed over as the decoder's own planes with their colour description, without
// a copy; presentation converts them when it draws. Other pictures are converted with
// libswscale into a QImage: 8-bit RGBA for SDR pictures, linear scRGB half-float for HDR10
// (PQ transfer, BT.2020) pictures, with the stream's matrix and range applied per frame.
// The codec's planes (where the codec takes buffers from outside, as H.264 and H.265 do)
// and the images live in buffers of the PictureBufferPool that every decoder shares, so
// neither a steady stream nor a reconfigured one decodes into memory the kernel must map
// afresh.
//
// Threads: created, used and destroyed on the video-decode thread; libavcodec adds up to 8
// slice threads. Conversion runs on the decoder's own conversion thread (with libswscale's
// slice threads and at most 4 pool threads for PQ), so that converting a picture overlaps
// decoding the next one: the frame callback runs there, once per picture and in decode
// order, during or shortly after the Decode call that produced the picture. Planes need no
// conversion: while no picture waits for the conversion thread they are delivered on the
// video-decode thread within Decode, still in decode order. Flush waits
// until every picture handed over has been delivered; a new Configure and destruction wait
// for the picture being converted and drop the ones still waiting.
//
// A host states the picture's size twice: in its stream configuration and in the stream's
// parameter sets, whose coded picture may be far larger than the part it shows (H.264 and
// H.265 crop it). Buffers are allocated at the coded size, so that is the size checked:
// when libavcodec chooses the format of a new sequence and again for every picture's
// buffers, before anything is allocated for the picture. AV1 pictures come from libdav1d's
// own allocator, which checks each at its frame size (not the smaller render size it may
// announce) against the configured area before allocating, and keeps at most 8 references.
#include <QSize>
#include <cstddef>
#include <memory>

#include "media/video/VideoDecoder.h"

class QImage;
class QThreadPool;

namespace zorvanesse::media {

class PictureBufferPool;

class SoftwareVideoDecoder : public VideoDecoder {
 public:
  static constexpr int kMaxSide = 16384;
  // A picture may be larger than the configured size by the codec's alignment: each side
  // of the coded picture up to the configured side rounded up to a multiple of this many
  // pixels. A larger picture (a host can announce any size in its stream), however little
  // of it the stream shows, fails its unit before the decoder allocates for it; the caller
  // counts the failure and asks for a key frame.
  static constexpr int kPictureAlignmentPx = 64;
  // The pictures one stream may hold at once (its references, the picture being decoded
  // and those handed over and not yet let go), counted as pictures of the largest size a
  // configuration accepts in 4:4:4 at its bit depth: the 16 references H.264 and H.265
  // keep at most, the picture being decoded, the conversion queue's and presentation's
  // few, and room to spare. A picture whose buffers would take the stream past that
  // (deeper samples than configured, or more references at that size) fails its unit;
  // its buffers go back unused.
  static constexpr int kMaxHeldPictures = 32;
  static constexpr int kMaxCodecThreads = 8;
  static constexpr int kMaxPoolThreads = 4;
  // Decoded pictures waiting for the conversion thread before Decode waits for it.
  static constexpr size_t kMaxQueuedPictures = 2;

  SoftwareVideoDecoder(uint32_t streamId, VideoFrameCallback callback);
  ~SoftwareVideoDecoder() override;

  bool Configure(VideoCodec codec, QSize size, int bitDepth, int frameRate) override;
  bool Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) override;
  void Flush() override;
  bool SupportsReferenceInvalidation() const override { return false; }
  // Waits until every picture decoded so far has been converted and delivered (or has
  // failed); for tests and benchmarks that read frames right after Decode.
  void WaitForDelivery();

  // Replaces the hardware thread count the next configurations use (0 restores it);
  // benchmarks pin the decoder to a known number of threads, the fuzz target to one.
  static void OverrideThreadCount(int threads);
  // The largest picture a configuration of `size` accepts.
  static QSize PictureLimit(QSize size);
  // The bytes of picture buffers a configuration of `size` and `bitDepth` may hold at once.
  static size_t HeldPictureLimitBytes(QSize size, int bitDepth);
  // Makes every SDR picture an RGBA image, as before planes were handed over (benchmarks
  // compare the two paths); false restores planes.
  static void ForceRgbaImages(bool force);

 private:
  struct State;
  bool ReceiveFrames();

  std::unique_ptr<State> state_;
  uint32_t streamId_;
  VideoFrameCallback callback_;
  VideoFrameCallback deliver_;  // calls callback_ while it is set
};

// Converts planes to 8-bit RGBA with libswscale, as the decoder converts the pictures it
// does not hand over as planes (tests and tools that read pixels). Null on failure.
QImage ConvertPlanesToRgba(const VideoPlanes& planes);

// Converts an RGBA64 image of PQ-coded BT.2020 values to linear scRGB half floats
// (BT.709 primaries, 1.0 = 80 cd/m²), splitting rows over `pool`, into a buffer of
// `buffers` when given (else a new image). Null on failure.
QImage ConvertPqToScRgb(const QImage& source, QThreadPool& pool,
                        PictureBufferPool* buffers = nullptr);

}  // namespace zorvanesse::media
