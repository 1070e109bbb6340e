/*
 * Merges the alpha bytes of decoded pixel tiles into a copy-on-write plane kept in
 * AlphaMergeState. The shared plane is copied only when a pixel actually differs, or replaced by a
 * fresh one when the frame size changes. The count of non-opaque pixels is kept alongside the
 * plane, so a plane that becomes fully opaque can drop its bytes.
 */
#include "media/video/AlphaPlane.h"

namespace zorvanesse::media {

namespace {
constexpr std::size_t kBytesPerTilePixel = 4;
constexpr std::size_t kAlphaByteOfPixel = 3;
}  // namespace

std::shared_ptr<const AlphaPlane> MergeAlphaTiles(
    AlphaMergeState& state, std::span<const zorvan::protocol::rail::PixelTile> tiles) {
  // No tiles leave the plane and the count as they are.
  if (tiles.empty()) return state.plane;

  const auto& first = tiles.front();
  // The frame size comes from the first tile.
  const std::uint32_t width = first.frame_width;
  const std::uint32_t height = first.frame_height;

  // `building` is the plane being written: the shared current plane until the first
  // change, then a private copy (or a fresh plane after a size change).
  std::shared_ptr<AlphaPlane> fresh;
  const AlphaPlane* building = state.plane.get();
  std::uint64_t count = state.nonOpaquePixels;
  bool shapeChanged = false;
  // A fresh plane starts with empty bytes, meaning fully opaque, a count of 0, and a changed
  // shape.
  if (!building || building->width != width || building->height != height) {
    fresh = std::make_shared<AlphaPlane>();
    fresh->width = width;
    fresh->height = height;
    building = fresh.get();
    count = 0;
    shapeChanged = true;
  }

  for (const auto& tile : tiles) {
    const std::uint8_t* row = tile.pixels.data();
    for (std::uint32_t i = 0; i < tile.height; ++i, row += std::size_t{tile.width} * kBytesPerTilePixel) {
      const std::size_t base = (std::size_t{tile.y} + i) * width + tile.x;
      for (std::uint32_t j = 0; j < tile.width; ++j) {
        const std::uint8_t next = row[std::size_t{j} * kBytesPerTilePixel + kAlphaByteOfPixel];
        const std::uint8_t old = building->bytes.empty() ? kAlphaOpaque : building->bytes[base + j];
        if (next == old) continue;
        // Only a change into or out of full transparency changes the shape; 255 to 128 does not.
        if ((next == kAlphaTransparent) != (old == kAlphaTransparent)) shapeChanged = true;
        // The copy is made at the first differing pixel only, so unchanged tiles return the same
        // shared plane.
        if (!fresh) {
          fresh = std::make_shared<AlphaPlane>(*building);
          building = fresh.get();
        }
        // An all-opaque plane is expanded to full bytes only when a pixel differs.
        if (fresh->bytes.empty()) fresh->bytes.assign(std::size_t{width} * height, kAlphaOpaque);
        fresh->bytes[base + j] = next;
        if (old != kAlphaOpaque) --count;
        if (next != kAlphaOpaque) ++count;
      }
    }
  }

  if (fresh) {
    const std::uint64_t previousShape = state.plane ? state.plane->shapeFrameNumber : 0;
    fresh->frameNumber = first.frame_number;
    fresh->shapeFrameNumber = shapeChanged ? first.frame_number : previousShape;
    // When no pixel is left non-opaque, the bytes are freed so the plane reads as fully opaque
    // again.
    if (count == 0) {
      fresh->bytes.clear();
      fresh->bytes.shrink_to_fit();
    }
    state.plane = std::move(fresh);
  }
  state.nonOpaquePixels = count;
  return state.plane;
}

}  // namespace zorvanesse::media
