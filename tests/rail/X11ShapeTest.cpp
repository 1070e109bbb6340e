// The window shape on the test display's X server: a shape longer than one request carries
// reaches it in parts (one setting request, then unions), each within the 16-bit request
// length (a shape sent as a big request left the window without a shape), and the
// connection lives (a shape longer than the largest big request closed it).
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QRegion>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rail/X11Windows.h"

namespace zorvanesse::rail {
namespace {

// One-pixel squares of a checkerboard, row after row, until there are `count` of them.
QRegion Checkerboard(std::size_t count, int width) {
  std::vector<QRect> rects;
  rects.reserve(count);
  for (int y = 0; rects.size() < count; ++y)
    for (int x = y % 2; x < width && rects.size() < count; x += 2) rects.emplace_back(x, y, 1, 1);
  QRegion region;
  region.setRects(rects.data(), int(rects.size()));
  return region;
}

TEST(X11Shape, AShapeLongerThanTheLargestRequestArrivesInParts) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr) << "needs an X display";
  xcb_connection_t* connection = x11->connection();
  const std::size_t perRequest =
      x11::ShapeRectsPerRequest(xcb_get_maximum_request_length(connection));
  QWindow window;
  window.resize(64, 64);
  window.create();
  // The last rows are only in the union requests: the shape's extents show they arrived.
  const QRegion region = Checkerboard(perRequest + 4096, 2048);
  ASSERT_GT(std::size_t(region.rectCount()), perRequest);
  ASSERT_TRUE(x11::SetShape(&window, region));
  std::unique_ptr<xcb_shape_query_extents_reply_t, decltype(&std::free)> extents(
      xcb_shape_query_extents_reply(
          connection, xcb_shape_query_extents(connection, xcb_window_t(window.winId())), nullptr),
      &std::free);
  ASSERT_EQ(xcb_connection_has_error(connection), 0) << "the X connection broke";
  ASSERT_NE(extents, nullptr);
  EXPECT_TRUE(extents->bounding_shaped);
  const QRect bounds = region.boundingRect();
  EXPECT_EQ(QRect(extents->bounding_shape_extents_x, extents->bounding_shape_extents_y,
                  extents->bounding_shape_extents_width, extents->bounding_shape_extents_height),
            bounds);
}

}  // namespace
}  // namespace zorvanesse::rail
