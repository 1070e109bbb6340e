#include "rail/WindowShape.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "media/video/AlphaPlane.h"

namespace zorvanesse::rail {
namespace {

int RoundHalfAway(double v) {
  return int(std::lround(v));
}

// The rectangles of the sampled grid (`columns` maps each grid column to its plane column,
// `h` is the grid's height) inside its top-left `visible` part, with cells of `cell` x `cell`
// grid pixels, `cell` a power of two: a cell is inside when any of its samples is (those past
// the visible part included), and its run is cut at the visible part's edge. Rows of runs are
// merged into rectangles while consecutive rows have the same runs after that cut, so the
// rectangles are the fewest a region of these bands can have. False (and `rects` incomplete)
// as soon as more than `limit` rectangles are needed.
bool GridRects(const media::AlphaPlane& plane, const std::vector<std::uint32_t>& columns, int h,
               QSize visible, int cell, std::size_t limit, std::vector<QRect>& rects) {
  const int w = int(columns.size());
  const int vw = std::min(w, visible.width());
  const int vh = std::min(h, visible.height());
  int shift = 0;
  while ((1 << shift) < cell) ++shift;
  const int cellColumns = ((vw - 1) >> shift) + 1;
  const int cellRows = ((vh - 1) >> shift) + 1;
  const int sampledColumns = std::min(w, cellColumns << shift);
  std::vector<std::uint8_t> marks(static_cast<std::size_t>(cellColumns));
  std::vector<std::pair<int, int>> open, row;
  int blockStart = 0;
  rects.clear();
  for (int cy = 0; cy <= cellRows; ++cy) {
    row.clear();
    if (cy < cellRows) {
      std::fill(marks.begin(), marks.end(), 0);
      const int yEnd = std::min(h, (cy + 1) << shift);
      for (int y = cy << shift; y < yEnd; ++y) {
        const std::uint64_t sy =
            std::min<std::uint64_t>(std::uint64_t(plane.height) * y / h, plane.height - 1);
        const std::uint8_t* src = plane.bytes.data() + sy * plane.width;
        for (int x = 0; x < sampledColumns; ++x)
          if (src[columns[std::size_t(x)]] != 0) marks[std::size_t(x >> shift)] = 1;
      }
      int start = -1;
      for (int cx = 0; cx <= cellColumns; ++cx) {
        const bool inside = cx < cellColumns && marks[std::size_t(cx)] != 0;
        if (inside && start < 0) start = cx;
        if (!inside && start >= 0) {
          const int x0 = start << shift;
          row.emplace_back(x0, std::min(vw, cx << shift) - x0);
          start = -1;
        }
      }
      if (row == open) continue;
    }
    const int y0 = blockStart << shift;
    const int y1 = std::min(vh, cy << shift);
    for (const auto& [start, length] : open) rects.emplace_back(start, y0, length, y1 - y0);
    if (rects.size() > limit) return false;
    open.swap(row);
    blockStart = cy;
  }
  return true;
}

}  // namespace

QRegion AlphaRegion(const media::AlphaPlane& plane, QSize size, qreal ratio) {
  if (size.isEmpty() || plane.width == 0 || plane.height == 0) return {};
  const double a = ratio > 0 ? 1.0 / ratio
                             : std::min(double(size.height()) / plane.height,
                                        double(size.width()) / plane.width);
  const int w = std::max(1, RoundHalfAway(plane.width * a));
  const int h = std::max(1, RoundHalfAway(plane.height * a));
  const QPoint offset =
      ratio > 0 ? QPoint() : QPoint((size.width() - w) / 2, (size.height() - h) / 2);
  const QRegion clip(0, 0, size.width(), size.height());
  if (plane.bytes.empty()) return QRegion(QRect(offset, QSize(w, h))).intersected(clip);
  if (plane.bytes.size() != std::size_t(plane.width) * plane.height) return {};
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x)
    columns[std::size_t(x)] = std::uint32_t(
        std::min<std::uint64_t>(std::uint64_t(plane.width) * x / w, plane.width - 1));
  // The part of the grid inside the window (the grid starts at `offset`, which is never
  // negative). Pixel cells first; a shape that needs too many rectangles is drawn again with
  // cells of twice the size until it fits (one cell covering the grid needs one rectangle at
  // most).
  const QSize visible(size.width() - offset.x(), size.height() - offset.y());
  std::vector<QRect> rects;
  for (int cell = 1;; cell *= 2) {
    if (GridRects(plane, columns, h, visible, cell, std::size_t(kMaxShapeRectangles), rects)) break;
  }
  QRegion region;
  region.setRects(rects.data(), int(rects.size()));
  return region.translated(offset);
}

bool SameArea(const QRegion& a, const QRegion& b) {
  return a == b || a.xored(b).isEmpty();
}

QRegion ScaledRegion(const QRegion& region, qreal ratio) {
  if (ratio == 1.0) return region;
  std::vector<QRect> rects;
  rects.reserve(std::size_t(region.rectCount()));
  const auto scale = [ratio](int v) {
    return int(std::clamp<double>(std::round(v * ratio), INT_MIN / 2, INT_MAX / 2));
  };
  // Every edge is scaled on its own: rounding keeps edges in order, so the bands stay bands
  // and the rectangles stay apart (a band or run that rounds to nothing is dropped).
  for (const QRect& r : region) {
    const int x0 = scale(r.x()), x1 = scale(r.x() + r.width());
    const int y0 = scale(r.y()), y1 = scale(r.y() + r.height());
    if (x1 > x0 && y1 > y0) rects.emplace_back(x0, y0, x1 - x0, y1 - y0);
  }
  QRegion scaled;
  scaled.setRects(rects.data(), int(rects.size()));
  return scaled;
}

}  // namespace zorvanesse::rail
