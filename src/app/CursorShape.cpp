/*
 * Turns the cursor figures and trailing bytes of a cursor-state record into Qt images once all
 * figures agree. Type 1 becomes one premultiplied ARGB image; type 2 becomes a one-bit colour
 * image and a one-bit mask that share a white/black table.
 */
#include "app/CursorShape.h"

#include <QList>
#include <algorithm>

namespace zorvanesse::app {

std::optional<CursorShapeImages> CursorShapeFromRecord(const zorvan::protocol::CursorStateEvent& c,
                                                       std::span<const std::uint8_t> trailing) {
  const quint32 width = c.width, height = c.height, pitch = c.pitch;
  // Each row must hold width four-byte pixels, and pitch times height rows must fit inside both
  // shape_size and the trailing bytes. The products are taken in 64 bits because a 32-bit pitch
  // times a height of up to 512 can exceed 32 bits.
  const bool usable =
      c.shape_size != 0 && width != 0 && height != 0 && width <= kMaxCursorSide &&
      height <= kMaxCursorSide && pitch >= 4 * width && quint64(c.shape_size) >= quint64(pitch) * height &&
      (c.shape_type == 1 || c.shape_type == 2) && quint64(c.shape_size) <= trailing.size();
  if (!usable) return std::nullopt;
  const std::uint8_t* shape = trailing.data();
  CursorShapeImages out;
  // The hotspot is pulled inside the picture; for example, a hotspot_x of 40 on a 32-pixel-wide
  // shape becomes 31.
  out.hotspot = QPoint(std::min<int>(c.hotspot_x, int(width) - 1), std::min<int>(c.hotspot_y, int(height) - 1));
  if (c.shape_type == 1) {
    QImage image(int(width), int(height), QImage::Format_ARGB32_Premultiplied);
    for (quint32 y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
      const std::uint8_t* row = shape + size_t(y) * pitch;
      for (quint32 x = 0; x < width; ++x) {
        const std::uint8_t b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2], a = row[4 * x + 3];
        // Source bytes are in B, G, R, A order. Each colour channel is capped at alpha so the
        // result stays valid premultiplied data; for example, a=128 with r=200 stores r as 128.
        // Fully transparent pixels become 0.
        line[x] = a == 0 ? 0u
                         : (quint32(a) << 24) | (quint32(std::min(r, a)) << 16) |
                               (quint32(std::min(g, a)) << 8) | quint32(std::min(b, a));
      }
    }
    out.colour = std::move(image);
    return out;
  }
  QImage colour(int(width), int(height), QImage::Format_Mono);
  QImage mask(int(width), int(height), QImage::Format_Mono);
  // Index 0 is white and index 1 is black. After the fills, every colour pixel starts white and
  // every mask pixel starts at 0.
  const QList<QRgb> table{0xFFFFFFFFu, 0xFF000000u};
  colour.setColorTable(table);
  mask.setColorTable(table);
  colour.fill(0);
  mask.fill(0);
  for (quint32 y = 0; y < height; ++y) {
    const std::uint8_t* row = shape + size_t(y) * pitch;
    for (quint32 x = 0; x < width; ++x) {
      const int b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2], a = row[4 * x + 3];
      // For alpha 0, the mask bit is set, and the colour bit is black when r+g+b is below 384; for
      // example, (100, 100, 100) sums to 300 and sets it.
      if (a == 0) {
        if (r + g + b < 384) colour.setPixel(int(x), int(y), 1);
        mask.setPixel(int(x), int(y), 1);
      } else if (r != 0 || g != 0 || b != 0) {
        colour.setPixel(int(x), int(y), 1);
      }
    }
  }
  out.colour = std::move(colour);
  out.mask = std::move(mask);
  return out;
}

}  // namespace zorvanesse::app
