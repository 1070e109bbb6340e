// The pixel-frame decoder on window-pixel tiles made by the record codec's fixtures:
// configuration limits, key and delta rules, pool exhaustion, and the partial copy of
// rectangles changed since a pool image's own frame.
#include "media/video/D3D11PixelDecoder.h"

#include <gtest/gtest.h>

#include "common/wire/WindowPixelsFixtures.h"

namespace zorvan {
namespace {

using namespace zorvan::testing::pixels;
using zorvanesse::media::AccessUnitBytes;
using zorvanesse::media::VideoCodec;
using zorvanesse::media::VideoFrame;

struct Harness {
  std::vector<std::shared_ptr<VideoFrame>> frames;
  D3D11PixelDecoder decoder{9, std::make_shared<zorvanesse::media::D3D11GraphicsContext>(),
                            [this](std::shared_ptr<VideoFrame> frame) {
                              frames.push_back(std::move(frame));
                            }};
  bool Feed(const Bytes& unit, bool key, uint64_t pts = 1) {
    return decoder.Decode(
        AccessUnitBytes{reinterpret_cast<const std::byte*>(unit.data()), unit.size(), nullptr},
        pts, key);
  }
};

// A solid tile of one colour.
Bytes SolidTile(TileSpec spec, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Bytes pixels(size_t{spec.width} * spec.height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = a;
  }
  return Tile(spec, EncodeQoi(pixels.data(), spec.width, spec.height));
}

TileSpec Spec(uint32_t frameW, uint32_t frameH, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
              uint64_t frame, uint64_t reference) {
  TileSpec spec;
  spec.frame_width = frameW;
  spec.frame_height = frameH;
  spec.x = x;
  spec.y = y;
  spec.width = w;
  spec.height = h;
  spec.frame_number = frame;
  spec.reference_frame = reference;
  return spec;
}

TEST(D3D11PixelDecoderTest, ConfigureLimits) {
  const struct {
    QSize size;
    bool ok;
  } rows[] = {{QSize(8192, 2056), true},  {QSize(8192, 2057), false}, {QSize(8193, 1), false},
              {QSize(0, 10), false},      {QSize(1, 1), true}};
  for (const auto& row : rows) {
    Harness harness;
    EXPECT_EQ(harness.decoder.Configure(VideoCodec::H264, row.size, 8, 30), row.ok)
        << row.size.width() << "x" << row.size.height();
  }
  D3D11PixelDecoder noContext(1, nullptr, nullptr);
  EXPECT_FALSE(noContext.Configure(VideoCodec::H264, QSize(64, 64), 8, 30));
}

TEST(D3D11PixelDecoderTest, KeyAndDeltaRules) {
  Harness harness;
  ASSERT_TRUE(harness.decoder.Configure(VideoCodec::H264, QSize(1920, 1080), 8, 30));
  const Bytes delta = SolidTile(Spec(800, 600, 0, 0, 16, 16, 2, 1), 1, 2, 3, 255);
  EXPECT_FALSE(harness.Feed(delta, false)) << "delta right after configuration";
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 16, 16, 1, 7), 1, 2, 3, 255), true))
      << "key flag with a reference";
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 16, 16, 1, 0), 1, 2, 3, 255), false))
      << "no key flag without a reference";
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(1921, 600, 0, 0, 16, 16, 1, 0), 1, 2, 3, 255), true))
      << "wider than configured";
  EXPECT_FALSE(harness.Feed(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, true)) << "not a pixel frame";

  ASSERT_TRUE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 800, 600, 1, 0), 10, 20, 30, 255), true, 100));
  ASSERT_EQ(harness.frames.size(), 1u);
  const VideoFrame& frame = *harness.frames[0];
  EXPECT_TRUE(frame.pixelFrame);
  EXPECT_EQ(frame.kind, zorvanesse::media::VideoFrameKind::Image);
  EXPECT_EQ(frame.frameNumber, 1u);
  EXPECT_EQ(frame.textureSize, QSize(1920, 1080));
  EXPECT_EQ(frame.contentSize, QSize(800, 600));
  EXPECT_EQ(frame.pts, 100u);
  EXPECT_EQ(frame.streamId, 9u);
  // Uncovered parts of a key frame are transparent black.
  EXPECT_EQ(frame.image->pixelColor(900, 10), QColor(0, 0, 0, 0));
  EXPECT_EQ(frame.image->pixelColor(10, 10), QColor(10, 20, 30, 255));

  EXPECT_FALSE(harness.Feed(SolidTile(Spec(801, 600, 0, 0, 16, 16, 2, 1), 1, 2, 3, 255), false))
      << "window size changed in a delta frame";
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 16, 16, 3, 2), 1, 2, 3, 255), false))
      << "reference is not the last frame";
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 16, 16, 2, 1), 200, 0, 0, 128), false));
  const QImage& second = *harness.frames.back()->image;
  EXPECT_EQ(second.pixelColor(5, 5), QColor(200, 0, 0, 128));
  EXPECT_EQ(second.pixelColor(20, 20), QColor(10, 20, 30, 255)) << "carried from frame 1";
  EXPECT_EQ(harness.frames[0]->image->pixelColor(5, 5), QColor(10, 20, 30, 255))
      << "a frame already handed out never changes";
  // The window's alpha plane follows the tiles: opaque after frame 1, 128 where frame 2
  // drew, and the plane handed out with frame 1 stays as it was.
  ASSERT_TRUE(harness.frames[0]->alpha && harness.frames.back()->alpha);
  EXPECT_TRUE(harness.frames[0]->alpha->bytes.empty());
  const auto& plane = *harness.frames.back()->alpha;
  ASSERT_EQ(plane.bytes.size(), 800u * 600u);
  EXPECT_EQ(plane.bytes[5 * 800 + 5], 128);
  EXPECT_EQ(plane.bytes[20 * 800 + 20], 255);
  harness.decoder.Flush();
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(800, 600, 0, 0, 16, 16, 3, 2), 1, 2, 3, 255), false));
}

TEST(D3D11PixelDecoderTest, AllImagesBusyRefusesAndLeavesTheStateAlone) {
  Harness harness;
  ASSERT_TRUE(harness.decoder.Configure(VideoCodec::H264, QSize(64, 64), 8, 30));
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(64, 64, 0, 0, 64, 64, 1, 0), 1, 1, 1, 255), true));
  for (uint64_t frame = 2; frame <= 6; ++frame) {
    ASSERT_TRUE(harness.Feed(SolidTile(Spec(64, 64, 0, 0, 8, 8, frame, frame - 1), 2, 2, 2, 255), false));
  }
  // Six frames held by "the presentation" and one of them current: nothing free.
  EXPECT_FALSE(harness.Feed(SolidTile(Spec(64, 64, 0, 0, 8, 8, 7, 6), 3, 3, 3, 255), false));
  harness.frames.erase(harness.frames.begin());  // frame 1's image comes free
  EXPECT_TRUE(harness.Feed(SolidTile(Spec(64, 64, 0, 0, 8, 8, 7, 6), 3, 3, 3, 255), false))
      << "the refused frame can be decoded once an image is free";
}

// Pool images of all streams share one budget: a stream that would need an image beyond it
// fails its unit (the controller asks for a key frame) until another stream lets images go.
TEST(D3D11PixelDecoderTest, PoolImagesOfAllStreamsShareOneBudget) {
  constexpr size_t kImageBytes = 64 * 64 * 4;
  ASSERT_EQ(D3D11PixelDecoder::PooledBytes(), 0u);
  D3D11PixelDecoder::OverridePoolBudget(3 * kImageBytes);
  {
    Harness first, second;
    ASSERT_TRUE(first.decoder.Configure(VideoCodec::H264, QSize(64, 64), 8, 30));
    ASSERT_TRUE(second.decoder.Configure(VideoCodec::H264, QSize(64, 64), 8, 30));
    ASSERT_TRUE(first.Feed(SolidTile(Spec(64, 64, 0, 0, 64, 64, 1, 0), 1, 1, 1, 255), true));
    ASSERT_TRUE(first.Feed(SolidTile(Spec(64, 64, 0, 0, 8, 8, 2, 1), 2, 2, 2, 255), false));
    ASSERT_TRUE(second.Feed(SolidTile(Spec(64, 64, 0, 0, 64, 64, 1, 0), 1, 1, 1, 255), true));
    EXPECT_EQ(D3D11PixelDecoder::PooledBytes(), 3 * kImageBytes);
    // The second stream's frame 1 is still shown: its next frame needs a fourth image.
    const Bytes delta = SolidTile(Spec(64, 64, 0, 0, 8, 8, 2, 1), 3, 3, 3, 255);
    EXPECT_FALSE(second.Feed(delta, false)) << "an image beyond the shared budget was made";
    EXPECT_EQ(D3D11PixelDecoder::PooledBytes(), 3 * kImageBytes);
    first.frames.clear();
    first.decoder.Flush();  // the first stream's images go
    EXPECT_EQ(D3D11PixelDecoder::PooledBytes(), kImageBytes);
    EXPECT_TRUE(second.Feed(delta, false)) << "budget given back by one stream serves another";
  }
  EXPECT_EQ(D3D11PixelDecoder::PooledBytes(), 0u);
  D3D11PixelDecoder::OverridePoolBudget(0);
}

TEST(D3D11PixelDecoderTest, FreeImageCatchesUpWithTheChangedRectanglesOnly) {
  Harness harness;
  ASSERT_TRUE(harness.decoder.Configure(VideoCodec::H264, QSize(256, 256), 8, 30));
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, 0, 0, 256, 256, 1, 0), 9, 9, 9, 255), true));
  // Frames 2..4 each change one 16x16 box; with frame 1 still shown, each lands in a new
  // image (B, C, D).
  for (uint64_t frame = 2; frame <= 4; ++frame) {
    ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, uint32_t(frame) * 16, 0, 16, 16, frame, frame - 1),
                                       uint8_t(frame), 0, 0, 255),
                             false));
  }
  // All come free; the first is A, at frame 1: frames 2, 3 and 4 link it to the newest.
  harness.frames.clear();
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, 200, 200, 16, 16, 5, 4), 50, 50, 50, 255), false));
  EXPECT_EQ(harness.decoder.lastCopy(), D3D11PixelDecoder::CopyKind::Partial);
  EXPECT_EQ(harness.decoder.lastCopiedBoxes(), 3u);
  const QImage& image = *harness.frames.back()->image;
  for (int frame = 2; frame <= 4; ++frame) {
    EXPECT_EQ(image.pixelColor(frame * 16 + 1, 1), QColor(frame, 0, 0, 255)) << frame;
  }
  EXPECT_EQ(image.pixelColor(100, 100), QColor(9, 9, 9, 255));
  EXPECT_EQ(image.pixelColor(201, 201), QColor(50, 50, 50, 255));
}

// Each frame lists the rectangles changed since each earlier frame back to the last key
// frame (at most eight), so that presentation can catch up from whichever frame it drew.
TEST(D3D11PixelDecoderTest, FramesListWhatChangedSinceEachEarlierFrame) {
  Harness harness;
  ASSERT_TRUE(harness.decoder.Configure(VideoCodec::H264, QSize(256, 256), 8, 30));
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, 0, 0, 256, 256, 1, 0), 9, 9, 9, 255), true));
  EXPECT_TRUE(harness.frames.back()->changes.empty()) << "a key frame is new everywhere";
  for (uint64_t frame = 2; frame <= 11; ++frame) {
    harness.frames.clear();
    ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, uint32_t(frame) * 16, 0, 16, 16, frame, frame - 1),
                                       1, 2, 3, 255),
                             false));
  }
  const auto& changes = harness.frames.back()->changes;
  ASSERT_EQ(changes.size(), D3D11PixelDecoder::kMaxChangeDepth);
  for (size_t back = 0; back < changes.size(); ++back) {
    EXPECT_EQ(changes[back].since, 10u - back);
    ASSERT_EQ(changes[back].rects.size(), back + 1);
    EXPECT_EQ(changes[back].rects.back(), QRect(int(11 - back) * 16, 0, 16, 16));
  }
  // A key frame starts the list again.
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, 0, 0, 256, 256, 12, 0), 9, 9, 9, 255), true));
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(256, 256, 0, 0, 16, 16, 13, 12), 9, 9, 9, 255), false));
  ASSERT_EQ(harness.frames.back()->changes.size(), 1u);
  EXPECT_EQ(harness.frames.back()->changes[0].since, 12u);
}

TEST(D3D11PixelDecoderTest, TooManyChangedRectanglesCopyTheWholePicture) {
  Harness harness;
  ASSERT_TRUE(harness.decoder.Configure(VideoCodec::H264, QSize(512, 512), 8, 30));
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(512, 512, 0, 0, 512, 512, 1, 0), 9, 9, 9, 255), true));
  harness.frames.clear();
  // Frame 2: a batch of 129 one-pixel tiles.
  std::vector<Bytes> tiles;
  for (uint32_t i = 0; i < 129; ++i) {
    tiles.push_back(SolidTile(Spec(512, 512, i * 2, 10, 1, 1, 2, 1), 1, 1, 1, 255));
  }
  // Batches hold at most 256 tiles: 129 fit.
  ASSERT_TRUE(harness.Feed(Batch(tiles), false));
  harness.frames.clear();
  ASSERT_TRUE(harness.Feed(SolidTile(Spec(512, 512, 0, 0, 4, 4, 3, 2), 7, 7, 7, 255), false));
  // The next free image is A (frame 1): 129 boxes behind, more than 128.
  EXPECT_EQ(harness.decoder.lastCopy(), D3D11PixelDecoder::CopyKind::Full);
  EXPECT_EQ(harness.frames.back()->image->pixelColor(4, 10), QColor(1, 1, 1, 255));
}

}  // namespace
}  // namespace zorvan
