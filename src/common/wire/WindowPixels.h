#pragma once
// Window pixel frames of remote application windows.
//
// A frame is one tile ("ZVQ1" with a QOI image, "ZVJ1" with a JPEG image), a batch
// of tiles ("ZVB1"), or either of those compressed with zlib ("ZVZ1"). Every byte
// comes from the host: sizes are checked before anything is allocated, inflation
// never writes past the declared size, and JPEG images are decoded only when their
// header matches the tile. The functions never throw and never log.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvan::protocol::rail {

// One decoded tile: 8-bit RGBA, rows top to bottom without padding.
struct PixelTile {
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_number = 0;
  // 0: the tile is the complete frame; else the frame this tile updates.
  std::uint64_t reference_frame = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, R G B A
};

inline constexpr std::size_t kPixelTileHeaderBytes = 44;
inline constexpr std::size_t kMinPixelTileBytes = 66;
inline constexpr std::size_t kMaxPixelFrameBytes = 83886208;
inline constexpr std::size_t kMinPixelFrameBytes = 8;
inline constexpr std::uint32_t kMaxPixelFrameSide = 8192;
inline constexpr std::uint64_t kMaxPixelFrameArea = 16777216;
inline constexpr std::uint32_t kMinTilesPerBatch = 2;
inline constexpr std::uint32_t kMaxTilesPerBatch = 256;

// Decodes one complete frame. On success `tiles` holds the frame's tiles in
// container order; on failure it is left as it was.
bool DecodeWindowPixels(std::span<const std::uint8_t> frame, std::vector<PixelTile>& tiles);

// Decodes a single "ZVQ1" or "ZVJ1" tile (catalog icons use this directly). `tile`
// is written only on success.
bool DecodePixelTile(std::span<const std::uint8_t> bytes, PixelTile& tile);

}  // namespace zorvan::protocol::rail
