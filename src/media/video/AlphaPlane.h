#pragma once
// Per-pixel alpha of a remote-application window, and the merge of pixel-frame tiles
// into it.
//
// An AlphaPlane is immutable once published: it is built on the video-decode thread and
// then read without locks by the render thread, the GUI thread and the window-shape
// computation, always through std::shared_ptr<const AlphaPlane>. MergeAlphaTiles never
// changes a plane it has handed out: a frame that changes alpha gets a copy.
// AlphaMergeState belongs to one pixel-frame decoder and is used on its thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/wire/WindowPixels.h"

namespace zorvanesse::media {

inline constexpr std::uint8_t kAlphaOpaque = 255;
inline constexpr std::uint8_t kAlphaTransparent = 0;

struct AlphaPlane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Frame number of the tiles or surface frame that last changed the plane.
  std::uint64_t frameNumber = 0;
  // Alpha per pixel, row-major, `width` bytes a row, 255 opaque. Empty: fully opaque;
  // otherwise exactly width * height bytes.
  std::vector<std::uint8_t> bytes;
  // Frame number at which the set of fully transparent pixels last changed; 0 for
  // planes made from surface frames.
  std::uint64_t shapeFrameNumber = 0;
};

struct AlphaMergeState {
  std::shared_ptr<const AlphaPlane> plane;  // current plane, empty before the first
  std::uint64_t nonOpaquePixels = 0;        // pixels of `plane` whose alpha is not 255

  void Reset() {
    plane.reset();
    nonOpaquePixels = 0;
  }
};

// Merges the alpha channel of a pixel frame's decoded tiles into the window's plane and
// returns the current plane (empty if there has never been one). The tiles are trusted:
// the record codec has checked that each lies inside its plane and carries
// width * height * 4 bytes.
std::shared_ptr<const AlphaPlane> MergeAlphaTiles(
    AlphaMergeState& state, std::span<const zorvan::protocol::rail::PixelTile> tiles);

}  // namespace zorvanesse::media
