// A remote window's shape from a hostile host's alpha plane. Input: the plane's width and
// height, the window's width and height (two bytes each: the first times 4 plus the low two
// bits of the second, plus 1: 1..1024), one byte choosing the device pixel ratio (its high
// bit adds one byte to the plane: a plane of the wrong size), then the alpha bytes, repeated
// to fill the plane (no bytes: a fully opaque plane).
// The shape must have at most kMaxShapeRectangles rectangles, stay inside the window, cover
// every opaque sample (coarser, never smaller), be stored as the fewest rectangles of its
// bands and scale to device pixels as a valid region. Regions are compared by the pixels they
// cover: QRegion's == compares how they are stored.
#include <QRegion>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "media/video/AlphaPlane.h"
#include "rail/WindowShape.h"

namespace {

constexpr double kRatios[] = {1.0, 2.0, 1.5, 1.25, 0.0, 0.5};

int Side(const std::uint8_t* p) {
  return 1 + ((int(p[0]) << 2) | (p[1] & 3));
}

// No two runs of a band touch and no two bands that touch have the same runs: either pair
// would be one rectangle.
bool FewestRectangles(const QRegion& region) {
  std::vector<std::pair<int, int>> above, band;
  int aboveBottom = INT_MIN, top = INT_MIN, bottom = INT_MIN;
  const auto close = [&] {
    if (top == aboveBottom + 1 && band == above) return false;
    above.swap(band);
    band.clear();
    aboveBottom = bottom;
    return true;
  };
  for (const QRect& r : region) {
    if (r.top() != top && top != INT_MIN && !close()) return false;
    if (r.top() == top && r.left() <= band.back().second + 1) return false;
    top = r.top();
    bottom = r.bottom();
    band.emplace_back(r.left(), r.right());
  }
  return top == INT_MIN || close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvanesse;
  if (size < 9) return 0;
  media::AlphaPlane plane;
  plane.width = std::uint32_t(Side(data));
  plane.height = std::uint32_t(Side(data + 2));
  const QSize window(Side(data + 4), Side(data + 6));
  const double ratio = kRatios[(data[8] & 0x7F) % std::size(kRatios)];
  const bool wrongSize = (data[8] & 0x80) != 0;
  const std::uint8_t* alpha = data + 9;
  const std::size_t alphaBytes = size - 9;
  if (alphaBytes > 0) {
    plane.bytes.resize(std::size_t(plane.width) * plane.height + (wrongSize ? 1 : 0));
    for (std::size_t i = 0; i < plane.bytes.size(); ++i) plane.bytes[i] = alpha[i % alphaBytes];
  }
  const QRegion region = rail::AlphaRegion(plane, window, ratio);
  if (region.rectCount() > rail::kMaxShapeRectangles) std::abort();
  if (!QRect(QPoint(0, 0), window).contains(region.boundingRect()) && !region.isEmpty())
    std::abort();
  if (wrongSize && alphaBytes > 0 && !region.isEmpty()) std::abort();
  if (!FewestRectangles(region)) std::abort();

  // Every opaque sample of the grid is inside the shape (ratio > 0: the grid starts at the
  // window's corner and is clipped by it).
  if (ratio > 0 && !plane.bytes.empty() && !wrongSize) {
    const int w = std::max(1, int(std::lround(plane.width / ratio)));
    const int h = std::max(1, int(std::lround(plane.height / ratio)));
    const int cw = std::min(w, window.width()), ch = std::min(h, window.height());
    std::vector<std::uint8_t> covered(std::size_t(cw) * ch);
    for (const QRect& r : region)
      for (int y = std::max(0, r.top()); y <= std::min(ch - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(cw - 1, r.right()); ++x)
          covered[std::size_t(y) * cw + x] = 1;
    for (int y = 0; y < ch; ++y) {
      const std::uint64_t sy =
          std::min<std::uint64_t>(std::uint64_t(plane.height) * y / h, plane.height - 1);
      for (int x = 0; x < cw; ++x) {
        const std::uint64_t sx =
            std::min<std::uint64_t>(std::uint64_t(plane.width) * x / w, plane.width - 1);
        if (plane.bytes[sy * plane.width + sx] != 0 && !covered[std::size_t(y) * cw + x])
          std::abort();
      }
    }
  }

  // Scaled to device pixels: no more rectangles, none empty, and the same region Qt builds
  // when it unites them one by one (checked on small shapes, where that is cheap).
  if (ratio > 0) {
    const QRegion device = rail::ScaledRegion(region, ratio);
    if (device.rectCount() > region.rectCount()) std::abort();
    for (const QRect& r : device)
      if (r.isEmpty()) std::abort();
    if (device.rectCount() <= 64) {
      QRegion united;
      for (const QRect& r : device) united += r;
      if (!rail::SameArea(united, device)) std::abort();
    }
  }
  return 0;
}
