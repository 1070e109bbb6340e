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
// that the alpha plane leaves opaque: nearest-neighbour sampled, cut to the window, rows as
// runs merged into rectangles (the fewest such a region can have, as Qt's own region
// operations store it), at most kMaxShapeRectangles of them. Empty when the plane's byte count
// does not match its size. Time linear in the sampled grid inside the window (times the
// coarsening steps).
QRegion AlphaRegion(const media::AlphaPlane& plane, QSize size, qreal ratio);

// Whether two regions cover the same pixels. QRegion's == compares how the rectangles are
// stored: one area may be stored as different lists of rectangles (rows Qt would merge, kept
// apart), which == calls different. Time linear in the rectangles.
bool SameArea(const QRegion& a, const QRegion& b);

// `region` with every edge multiplied by `ratio` and rounded half away from zero, in time
// linear in its rectangles (the window shape in device pixels).
QRegion ScaledRegion(const QRegion& region, qreal ratio);

}  // namespace zorvanesse::rail
