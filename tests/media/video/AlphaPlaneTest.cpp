/*
 * Exercises MergeAlphaTiles, which folds the alpha bytes of RGBA tiles into one per-window
 * AlphaMergeState and returns the state's current plane. A fully opaque plane carries empty bytes.
 * Any alpha below 255 makes the plane hold one byte per pixel in row-major order, and
 * nonOpaquePixels counts those pixels. Each change yields a new plane object, while planes already
 * returned stay as they were. shapeFrameNumber moves when a zero-alpha hole opens or closes or the
 * plane starts over, but not for a translucent value. A new frame size or Reset starts again from
 * an empty, opaque plane.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/video/AlphaPlane.h"

namespace zorvanesse::media {
namespace {

using zorvan::protocol::rail::PixelTile;

// A tile of one colour and alpha covering (x, y, width, height) of a plane.
PixelTile Tile(std::uint32_t planeWidth, std::uint32_t planeHeight, std::uint32_t x,
               std::uint32_t y, std::uint32_t width, std::uint32_t height,
               std::uint64_t frameNumber, std::uint8_t alpha) {
  PixelTile tile;
  tile.frame_width = planeWidth;
  tile.frame_height = planeHeight;
  tile.x = x;
  tile.y = y;
  tile.width = width;
  tile.height = height;
  tile.frame_number = frameNumber;
  // Each pixel takes four bytes, all set to 0x40; the loop then overwrites every fourth byte from
  // index 3, the alpha channel.
  tile.pixels.resize(std::size_t{width} * height * 4, 0x40);
  for (std::size_t i = 3; i < tile.pixels.size(); i += 4) tile.pixels[i] = alpha;
  return tile;
}

// Taking the vector by value lets tests pass brace lists of tiles.
std::shared_ptr<const AlphaPlane> Merge(AlphaMergeState& state, std::vector<PixelTile> tiles) {
  return MergeAlphaTiles(state, tiles);
}

constexpr std::uint32_t kWidth = 100;
constexpr std::uint32_t kHeight = 50;
// Row-major index of pixel (9, 7): 7 * 100 + 9 = 709.
constexpr std::size_t kPixel = 7 * kWidth + 9;  // (9, 7)

TEST(AlphaPlane, NoTilesKeepsTheCurrentPlane) {
  AlphaMergeState state;
  // With no tiles and no plane yet, nothing is returned.
  EXPECT_EQ(Merge(state, {}), nullptr);
  const auto plane = Merge(state, {Tile(kWidth, kHeight, 0, 0, kWidth, kHeight, 3, 255)});
  EXPECT_EQ(Merge(state, {}), plane);
}

// The life of one window's plane: opaque start, a translucent pixel, a hole, the hole
// closed, and a resize. Every plane handed out stays as it was.
TEST(AlphaPlane, ChainOfSnapshots) {
  AlphaMergeState state;
  // Columns 0-59 and 60-99 together cover the whole 100x50 plane at alpha 255, so no bytes are
  // kept.
  const auto opaque = Merge(state, {Tile(kWidth, kHeight, 0, 0, 60, kHeight, 4, 255),
                                    Tile(kWidth, kHeight, 60, 0, 40, kHeight, 4, 255)});
  ASSERT_NE(opaque, nullptr);
  EXPECT_EQ(opaque->width, kWidth);
  EXPECT_EQ(opaque->height, kHeight);
  EXPECT_TRUE(opaque->bytes.empty());
  EXPECT_EQ(opaque->frameNumber, 4u);
  EXPECT_EQ(opaque->shapeFrameNumber, 4u);
  EXPECT_EQ(state.nonOpaquePixels, 0u);

  // Unchanged alpha: the same object again, nothing copied.
  EXPECT_EQ(Merge(state, {Tile(kWidth, kHeight, 0, 0, 10, 10, 5, 255)}), opaque);

  const auto translucent = Merge(state, {Tile(kWidth, kHeight, 9, 7, 1, 1, 6, 128)});
  ASSERT_NE(translucent, opaque);
  ASSERT_EQ(translucent->bytes.size(), std::size_t{kWidth} * kHeight);
  for (std::size_t i = 0; i < translucent->bytes.size(); ++i) {
    ASSERT_EQ(translucent->bytes[i], i == kPixel ? 128 : 255) << i;
  }
  EXPECT_EQ(state.nonOpaquePixels, 1u);
  EXPECT_EQ(translucent->frameNumber, 6u);
  EXPECT_EQ(translucent->shapeFrameNumber, 4u);  // 128 is not a hole
  EXPECT_TRUE(opaque->bytes.empty());            // the earlier plane did not change

  // The pixel was already non-opaque, so the count stays 1; turning it to 0 opens a hole and moves
  // the shape frame to 8.
  const auto hole = Merge(state, {Tile(kWidth, kHeight, 9, 7, 1, 1, 8, 0)});
  EXPECT_EQ(hole->bytes[kPixel], 0);
  EXPECT_EQ(hole->shapeFrameNumber, 8u);
  EXPECT_EQ(state.nonOpaquePixels, 1u);
  EXPECT_EQ(translucent->bytes[kPixel], 128);

  // Back at 255, the count drops to 0 and the bytes are dropped; the closed hole moves both frame
  // numbers to 9.
  const auto closed = Merge(state, {Tile(kWidth, kHeight, 9, 7, 1, 1, 9, 255)});
  EXPECT_TRUE(closed->bytes.empty());
  EXPECT_EQ(closed->shapeFrameNumber, 9u);
  EXPECT_EQ(closed->frameNumber, 9u);
  EXPECT_EQ(state.nonOpaquePixels, 0u);
  EXPECT_EQ(hole->bytes[kPixel], 0);

  // A resize starts over, whatever the old plane held.
  Merge(state, {Tile(kWidth, kHeight, 0, 0, 2, 1, 10, 17)});
  // A 2x1 tile at alpha 17 makes two non-opaque pixels.
  EXPECT_EQ(state.nonOpaquePixels, 2u);
  // Width 120 differs from 100, so the old plane is discarded before merging.
  const auto resized = Merge(state, {Tile(120, kHeight, 0, 0, 120, kHeight, 11, 255)});
  EXPECT_EQ(resized->width, 120u);
  EXPECT_TRUE(resized->bytes.empty());
  EXPECT_EQ(resized->shapeFrameNumber, 11u);
  EXPECT_EQ(state.nonOpaquePixels, 0u);
}

TEST(AlphaPlane, CountFollowsEveryPixelOfSeveralTiles) {
  AlphaMergeState state;
  Merge(state, {Tile(kWidth, kHeight, 0, 0, 10, 10, 1, 200), Tile(kWidth, kHeight, 5, 5, 10, 10, 1, 0)});
  EXPECT_EQ(state.nonOpaquePixels, 175u);  // 100 + 100 - 25 counted twice
  const auto plane = state.plane;
  EXPECT_EQ(plane->bytes[0], 200);
  // Tiles apply in order, so the overlap from (5, 5) to (14, 14) takes the second tile's 0, while
  // (15, 15) lies outside both tiles.
  EXPECT_EQ(plane->bytes[5 * kWidth + 5], 0);
  EXPECT_EQ(plane->bytes[14 * kWidth + 14], 0);
  EXPECT_EQ(plane->bytes[15 * kWidth + 15], 255);
  EXPECT_EQ(plane->shapeFrameNumber, 1u);

  // A 20x20 opaque tile covers both earlier tiles, whose rows and columns reach only 14.
  Merge(state, {Tile(kWidth, kHeight, 0, 0, 20, 20, 2, 255)});
  EXPECT_EQ(state.nonOpaquePixels, 0u);
  EXPECT_TRUE(state.plane->bytes.empty());
}

TEST(AlphaPlane, ResetStartsAnOpaquePlane) {
  AlphaMergeState state;
  Merge(state, {Tile(kWidth, kHeight, 0, 0, 1, 1, 1, 0)});
  state.Reset();
  // Reset drops the plane and the count, so the next merge starts opaque and its shape frame is 2.
  EXPECT_EQ(state.plane, nullptr);
  EXPECT_EQ(state.nonOpaquePixels, 0u);
  const auto plane = Merge(state, {Tile(kWidth, kHeight, 0, 0, 1, 1, 2, 255)});
  EXPECT_TRUE(plane->bytes.empty());
  EXPECT_EQ(plane->shapeFrameNumber, 2u);
}

}  // namespace
}  // namespace zorvanesse::media
