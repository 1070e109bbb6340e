#pragma once
// The shape of a remote application window from its alpha plane: the opaque region in
// window pixels, at most kMaxShapeRectangles rectangles, and its scaling to device pixels.
// Both run on Qt's global thread pool for the window (any thread; no shared state).
#include <QRegion>
#include <QSize>

namespace zorvanesse::media {
struct AlphaPlane;
}

namespace zorvanesse::rail {

// A window shape is at most this many rectangles (64 KiB of X request each for the bounding
// and the input shape). A plane whose shape needs more (a host can draw a one-pixel
// checkerboard) is sampled in square cells of 2, 4, 8 ... pixels instead, a cell opaque when
// any pixel in it is, until the shape fits: coarser, never smaller.
inline constexpr int kMaxShapeRectangles = 8192;

// The region of a window of `size` (device-independent pixels) at device pixel ratio `ratio`
// that the alpha plane leaves opaque: nearest-neighbour sampled, rows as runs merged into
// rectangles, at most kMaxShapeRectangles of them. Empty when the plane's byte count does not
// match its size. Time linear in the sampled grid (times the coarsening steps).
QRegion AlphaRegion(const media::AlphaPlane& plane, QSize size, qreal ratio);

// `region` with every edge multiplied by `ratio` and rounded half away from zero, in time
// linear in its rectangles (the window shape in device pixels).
QRegion ScaledRegion(const QRegion& region, qreal ratio);

}  // namespace zorvanesse::rail
