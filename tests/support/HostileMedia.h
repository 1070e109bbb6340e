#pragma once
// Media of a hostile host, small on the wire and costly to take: a window-pixel key frame
// whose alpha is a one-pixel checkerboard (a window shape of side * side / 2 rectangles),
// and a PNG of one colour that decodes to many pixels from a few kilobytes. For the tests of
// the client's bounds and the local test host. Header-only (zlib); any thread.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "common/wire/WindowPixelsFixtures.h"

namespace zorvan::testing::hostile {

// The zlib container's largest inflation ratio the client accepts (window pixels).
inline constexpr std::uint64_t kMaxWindowPixelsDeflateRatio = 1032;

// A key frame of `side` x `side` pixels (one QOI tile) whose alpha alternates 255 and 0 from
// pixel to pixel, in a zlib container compressed as far as the client still accepts.
inline pixels::Bytes CheckerboardWindowPixels(std::uint32_t side, std::uint64_t frameNumber) {
  pixels::Bytes rgba(std::size_t(side) * side * 4);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t(y) * side + x) * 4;
      p[0] = 40;
      p[1] = 90;
      p[2] = 200;
      p[3] = (x + y) % 2 == 0 ? 255 : 0;
    }
  pixels::TileSpec spec;
  spec.frame_width = spec.width = side;
  spec.frame_height = spec.height = side;
  spec.frame_number = frameNumber;
  spec.reference_frame = 0;
  const pixels::Bytes tile = pixels::Tile(spec, pixels::EncodeQoi(rgba.data(), side, side));
  for (int level = 9; level >= 1; --level) {
    const pixels::Bytes stream = pixels::Deflate(tile, level);
    if (!stream.empty() && stream.size() * kMaxWindowPixelsDeflateRatio >= tile.size())
      return pixels::Container(static_cast<std::uint32_t>(tile.size()), stream);
  }
  return tile;  // no level keeps within the ratio: the tile as it is
}

// A PNG of `width` x `height` pixels of one colour (8-bit RGB, deflated at level 9): about
// 1 KB per megapixel, several bytes of pixels per byte on the wire.
inline std::vector<std::uint8_t> PlainPng(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&out](const char* type, const std::vector<std::uint8_t>& body) {
    pixels::PutBe32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    pixels::PutBe32(out, static_cast<std::uint32_t>(crc));
  };
  std::vector<std::uint8_t> header;
  pixels::PutBe32(header, width);
  pixels::PutBe32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  chunk("IHDR", header);
  // Rows of filter byte 0 and a grey pixel, deflated row by row.
  std::vector<std::uint8_t> row(1 + std::size_t(width) * 3, 0x80);
  row[0] = 0;
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<std::uint8_t> idat;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return out;
}

}  // namespace zorvan::testing::hostile
