// The video surface drawn by Qt Quick's OpenGL renderer on a real display (Xvfb): every
// check reads pixels back from the window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFloat16>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "common/video/FrameDiscardCounters.h"
#include "media/video/AlphaPlane.h"
#include "media/video/AlphaRendering.h"
#include "media/video/LatestVideoFrameSlot.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoFrame.h"
#include "media/video/VideoSurface.h"
#include "support/CategoryLog.h"
#include "support/TestVideoStreams.h"

namespace zorvanesse::media {
namespace {

constexpr int kWaitMs = 20000;
constexpr int kTolerance = 2;
constexpr std::uint32_t kStream = 7;

std::shared_ptr<VideoFrame> ImageFrame(const QImage& image, bool pixelFrame = false,
                                       std::uint32_t generation = 0) {
  auto frame = std::make_shared<VideoFrame>();
  frame->kind = VideoFrameKind::Image;
  frame->pixelFrame = pixelFrame;
  frame->image = std::make_shared<QImage>(image);
  frame->textureSize = image.size();
  frame->contentSize = image.size();
  frame->streamId = kStream;
  frame->generation = generation;
  frame->deliveredAtUs = SteadyNowUs();
  return frame;
}

QImage Solid(QSize size, QColor color, QImage::Format format = QImage::Format_RGBA8888_Premultiplied) {
  QImage image(size, format);
  image.fill(color);
  return image;
}

::testing::AssertionResult Near(QRgb actual, QColor expected, int tolerance = kTolerance) {
  const int dr = std::abs(qRed(actual) - expected.red());
  const int dg = std::abs(qGreen(actual) - expected.green());
  const int db = std::abs(qBlue(actual) - expected.blue());
  if (dr <= tolerance && dg <= tolerance && db <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << qRed(actual) << ", " << qGreen(actual) << ", "
                                       << qBlue(actual) << ") expected (" << expected.red() << ", "
                                       << expected.green() << ", " << expected.blue() << ")";
}

// A shown window with one surface filling it, on the xcb platform with OpenGL.
class SurfaceWindow {
 public:
  SurfaceWindow(QSize size, QColor background) {
    window_.setColor(background);
    window_.resize(size);
    surface_ = new VideoSurface(window_.contentItem());
    surface_->setSize(size);
    surface_->setStreamId(kStream);
    window_.show();
  }

  ::testing::AssertionResult Ready() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      return ::testing::AssertionFailure()
             << "needs the xcb platform on a display (Xvfb), not " << QGuiApplication::platformName().toStdString();
    }
    if (!QTest::qWaitForWindowExposed(&window_, kWaitMs)) {
      return ::testing::AssertionFailure() << "the window was never exposed";
    }
    if (window_.rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL) {
      return ::testing::AssertionFailure() << "Qt Quick does not render with OpenGL here";
    }
    return ::testing::AssertionSuccess();
  }

  // Publishes frames, wakes the surface and waits until `count` more frames reached the
  // screen.
  ::testing::AssertionResult Show(std::vector<std::shared_ptr<VideoFrame>> frames, quint64 count = 1) {
    const quint64 before = surface_->presentedFrameCount();
    for (auto& frame : frames) slot_->Publish(std::move(frame));
    surface_->OnFrameAvailable(slot_);
    if (!QTest::qWaitFor([&] { return surface_->presentedFrameCount() >= before + count; }, kWaitMs)) {
      return ::testing::AssertionFailure() << "presented " << surface_->presentedFrameCount() - before
                                           << " of " << count << " frames";
    }
    return ::testing::AssertionSuccess();
  }

  // Reads the window back and keeps a screenshot beside the test program.
  QImage Grab(const char* name) {
    QImage image = window_.grabWindow().convertToFormat(QImage::Format_RGB32);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    image.save(dir + QStringLiteral("/video_surface_%1.png").arg(QLatin1String(name)));
    return image;
  }

  QQuickWindow& Window() { return window_; }
  VideoSurface& Surface() { return *surface_; }
  std::shared_ptr<LatestVideoFrameSlot>& Slot() { return slot_; }

 private:
  QQuickWindow window_;
  VideoSurface* surface_ = nullptr;
  std::shared_ptr<LatestVideoFrameSlot> slot_ = std::make_shared<LatestVideoFrameSlot>();
};

const QColor kBackground(10, 20, 30);
const QColor kFrameColor(200, 60, 120);

struct LayoutCase {
  const char* name;
  QSize textureSize;
  QSize planeSize;  // empty: no plane
  double ratio;
  QRectF expected;
};

class ContentRect : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ContentRect, PropertiesAndPixelsAgree) {
  const LayoutCase& c = GetParam();
  SurfaceWindow w(QSize(1000, 1000), kBackground);
  ASSERT_TRUE(w.Ready());
  if (c.ratio > 0) w.Surface().setDevicePixelRatio(c.ratio);

  // Inside the plane the frame colour; the rest of the texture must never show.
  QImage image = Solid(c.textureSize, Qt::yellow);
  const QSize content = c.planeSize.isEmpty() ? c.textureSize : c.planeSize;
  for (int y = 0; y < content.height(); ++y) {
    for (int x = 0; x < content.width(); ++x) image.setPixelColor(x, y, kFrameColor);
  }
  auto frame = ImageFrame(image);
  if (!c.planeSize.isEmpty()) {
    auto plane = std::make_shared<AlphaPlane>();
    plane->width = std::uint32_t(c.planeSize.width());
    plane->height = std::uint32_t(c.planeSize.height());
    frame->alpha = plane;
  }
  QSignalSpy rectChanged(&w.Surface(), &VideoSurface::ContentRectChanged);
  ASSERT_TRUE(w.Show({frame}));
  EXPECT_GE(rectChanged.count(), 1);

  const QRectF rect(w.Surface().contentX(), w.Surface().contentY(), w.Surface().contentWidth(),
                    w.Surface().contentHeight());
  EXPECT_EQ(rect, c.expected);

  const QImage grabbed = w.Grab(c.name);
  const QRect inside = c.expected.toAlignedRect().intersected(QRect(0, 0, 1000, 1000)).adjusted(2, 2, -2, -2);
  for (QPoint p : {inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight(), inside.center()}) {
    EXPECT_TRUE(Near(grabbed.pixel(p), kFrameColor)) << "inside at " << p.x() << "," << p.y();
  }
  const QRectF outsideProbe = c.expected.adjusted(-2, -2, 2, 2);
  for (QPointF p : {QPointF(outsideProbe.center().x(), outsideProbe.top()),
                    QPointF(outsideProbe.center().x(), outsideProbe.bottom()),
                    QPointF(outsideProbe.right(), outsideProbe.center().y())}) {
    const QPoint q = p.toPoint();
    if (q.x() < 0 || q.y() < 0 || q.x() >= 1000 || q.y() >= 1000) continue;
    EXPECT_TRUE(Near(grabbed.pixel(q), kBackground)) << "outside at " << q.x() << "," << q.y();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentRect,
    ::testing::Values(LayoutCase{"fit", QSize(1920, 1080), QSize(), 0, QRectF(0, 218.75, 1000, 562.5)},
                      LayoutCase{"ratio_1_5", QSize(1920, 1080), QSize(), 1.5, QRectF(0, 0, 1280, 720)},
                      LayoutCase{"plane_inside_texture", QSize(1024, 768), QSize(800, 600), 0,
                                 QRectF(0, 125, 1000, 750)}),
    [](const auto& info) { return std::string(info.param.name); });

// Three frames published before the node takes any: one per render frame, oldest first,
// none replaced, and one frame texture for all frames of a size.
TEST(VideoSurfaceFrames, ThreeQueuedFramesAreDrawnOldestFirst) {
  SurfaceWindow w(QSize(400, 400), kBackground);
  ASSERT_TRUE(w.Ready());
  // Every frame the surface reports, from the first: the report of a frame reaches the GUI
  // thread after its count went up on the render thread, so a listener connected once the
  // first frame counted as shown may still hear of it.
  std::vector<QSize> presented;
  QObject::connect(&w.Surface(), &VideoSurface::FramePresented,
                   [&](int, QSize size) { presented.push_back(size); });
  // A first frame builds the material's pipeline.
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(48, 48), Qt::white))}));
  // A new slot that the node does not know yet: it sees all three frames at once. Its clock
  // stands still, so that however slowly a loaded machine draws, the three never make a
  // backlog old enough to be cut (that cut is LatestVideoFrameSlot's own test).
  w.Slot() = std::make_shared<LatestVideoFrameSlot>([] { return int64_t{1}; });
  w.Surface().LogCadence();
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(64, 64), Qt::red)), ImageFrame(Solid(QSize(80, 80), Qt::green)),
                      ImageFrame(Solid(QSize(96, 96), Qt::blue))},
                     3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return presented.size() >= 4; }, kWaitMs));
  EXPECT_EQ(presented, (std::vector<QSize>{QSize(48, 48), QSize(64, 64), QSize(80, 80), QSize(96, 96)}));
  EXPECT_EQ(w.Surface().Cadence().selected.load(), 3u);
  EXPECT_EQ(w.Surface().Cadence().replaced.load(), 0u);
  EXPECT_EQ(w.Surface().presentedFrameCount(), 4u);
  EXPECT_TRUE(Near(w.Grab("three_frames").pixel(200, 200), Qt::blue));

  // Same size from now on: the texture is updated in place.
  const quint64 allocations = FrameTexture::TextureAllocations();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(96, 96), QColor(i * 30, 0, 0)))}));
  }
  EXPECT_EQ(FrameTexture::TextureAllocations(), allocations);
  EXPECT_TRUE(Near(w.Grab("reused_texture").pixel(200, 200), QColor(210, 0, 0)));
  EXPECT_EQ(w.Surface().Cadence().replaced.load(), 0u);
}

// Once a frame is on screen and no other is queued, the render loop rests until the next
// frame arrives: the window draws nothing more while the picture stands still. (Polling on
// for a second after every frame redrew the window 100 to 125 times a second on Xvfb.)
// Load can only make a busy loop draw fewer frames, never a resting one draw more.
TEST(VideoSurfaceFrames, TheRenderLoopRestsOnAStillPicture) {
  SurfaceWindow w(QSize(200, 200), kBackground);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(32, 32), Qt::white))}));
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(32, 32), Qt::red))}));
  int swapped = 0;
  QObject::connect(&w.Window(), &QQuickWindow::frameSwapped, &w.Window(), [&] { ++swapped; },
                   Qt::DirectConnection);
  QElapsedTimer still;
  still.start();
  while (still.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_LE(swapped, 1) << "frames drawn in 500 ms of a still picture";
  // The next frame wakes it.
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(32, 32), Qt::green))}));
  EXPECT_TRUE(Near(w.Grab("after_rest").pixel(100, 100), Qt::green));
}

TEST(VideoSurfaceFrames, PresentationAndCadenceLines) {
  zorvan::test::CategoryLog log("zorvanesse.video");
  SurfaceWindow w(QSize(200, 100), kBackground);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(400, 200), Qt::red))}));
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(400, 200), Qt::green))}));
  QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("stream 7 presentation: decoded QSize(400, 200) physical output "
                                     "QSize(200, 100) scale 0.5 display Hz 60 linear filtering, swap "
                                     "interval 1"));

  w.Surface().LogCadence();
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("stream 7 cadence: selected=2 replaced=0 renderGapMaxMs=")))
      << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" (render submission, not scan-out; idle gaps can be normal)")));
  EXPECT_EQ(w.Surface().Cadence().selected.load(), 0u);

  // Nothing selected since: no line.
  w.Surface().LogCadence();
  EXPECT_EQ(log.Lines().size(), 2);
}

TEST(VideoSurfaceFrames, BorderColoursFollowTheFrameKind) {
  SurfaceWindow w(QSize(200, 100), kBackground);
  ASSERT_TRUE(w.Ready());
  w.Surface().setShowFrameBorder(true);
  const QImage white = Solid(QSize(200, 100), Qt::white, QImage::Format_RGBA8888);

  ASSERT_TRUE(w.Show({ImageFrame(white, /*pixelFrame=*/true)}));
  QImage grabbed = w.Grab("border_pixel_frame");
  const QColor green(34, 197, 94);
  for (QPoint p : {QPoint(0, 50), QPoint(1, 50), QPoint(199, 50), QPoint(100, 0), QPoint(100, 99)}) {
    EXPECT_TRUE(Near(grabbed.pixel(p), green)) << p.x() << "," << p.y();
  }
  EXPECT_TRUE(Near(grabbed.pixel(2, 50), Qt::white));
  EXPECT_TRUE(w.Surface().pixelMode());

  QSignalSpy modeChanged(&w.Surface(), &VideoSurface::PresentationModeChanged);
  ASSERT_TRUE(w.Show({ImageFrame(white, /*pixelFrame=*/false)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Surface().pixelMode(); }, kWaitMs));
  EXPECT_EQ(modeChanged.count(), 1);
  grabbed = w.Grab("border_video_frame");
  const QColor blue(59, 130, 246);
  for (QPoint p : {QPoint(0, 50), QPoint(1, 50), QPoint(198, 50), QPoint(100, 1)}) {
    EXPECT_TRUE(Near(grabbed.pixel(p), blue)) << p.x() << "," << p.y();
  }
  EXPECT_TRUE(Near(grabbed.pixel(100, 50), Qt::white));
}

// The plane of a remote window through its life, drawn pixel for pixel over black: white
// colour (premultiplied) with the plane's alpha.
TEST(VideoSurfaceAlpha, PlaneShapesReachTheScreen) {
  SurfaceWindow w(QSize(200, 100), Qt::black);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  std::vector<std::shared_ptr<const AlphaPlane>> presentedPlanes;
  QObject::connect(&w.Surface(), &VideoSurface::PresentedAlpha,
                   [&](std::shared_ptr<const AlphaPlane> plane) { presentedPlanes.push_back(plane); });

  AlphaMergeState state;
  auto show = [&](QSize size, std::uint64_t number, QRect rect, std::uint8_t alpha) {
    zorvan::protocol::rail::PixelTile tile;
    tile.frame_width = std::uint32_t(size.width());
    tile.frame_height = std::uint32_t(size.height());
    tile.x = std::uint32_t(rect.x());
    tile.y = std::uint32_t(rect.y());
    tile.width = std::uint32_t(rect.width());
    tile.height = std::uint32_t(rect.height());
    tile.frame_number = number;
    tile.pixels.assign(std::size_t(rect.width()) * rect.height() * 4, alpha);
    std::vector<zorvan::protocol::rail::PixelTile> tiles{tile};
    auto frame = ImageFrame(Solid(size, Qt::white));
    frame->alpha = MergeAlphaTiles(state, tiles);
    return w.Show({frame});
  };

  ASSERT_TRUE(show(QSize(100, 50), 1, QRect(0, 0, 100, 50), 255));
  QImage grabbed = w.Grab("alpha_opaque");
  EXPECT_TRUE(Near(grabbed.pixel(9, 7), Qt::white));
  EXPECT_TRUE(Near(grabbed.pixel(99, 49), Qt::white));
  EXPECT_TRUE(Near(grabbed.pixel(100, 49), Qt::black));

  ASSERT_TRUE(show(QSize(100, 50), 2, QRect(9, 7, 1, 1), 128));
  grabbed = w.Grab("alpha_128");
  EXPECT_TRUE(Near(grabbed.pixel(9, 7), QColor(128, 128, 128)));
  EXPECT_TRUE(Near(grabbed.pixel(10, 7), Qt::white));

  ASSERT_TRUE(show(QSize(100, 50), 3, QRect(9, 7, 1, 1), 0));
  grabbed = w.Grab("alpha_hole");
  EXPECT_TRUE(Near(grabbed.pixel(9, 7), Qt::black));
  EXPECT_TRUE(Near(grabbed.pixel(8, 7), Qt::white));

  ASSERT_TRUE(show(QSize(100, 50), 4, QRect(9, 7, 1, 1), 255));
  grabbed = w.Grab("alpha_closed");
  EXPECT_TRUE(Near(grabbed.pixel(9, 7), Qt::white));

  ASSERT_TRUE(show(QSize(120, 50), 5, QRect(0, 0, 120, 50), 255));
  grabbed = w.Grab("alpha_resized");
  EXPECT_TRUE(Near(grabbed.pixel(119, 49), Qt::white));
  EXPECT_TRUE(Near(grabbed.pixel(120, 49), Qt::black));

  ASSERT_TRUE(QTest::qWaitFor([&] { return presentedPlanes.size() >= 5; }, kWaitMs));
  EXPECT_EQ(presentedPlanes.back(), state.plane);
}

// One convention end to end: colour textures are premultiplied. A straight-alpha pixel
// frame is premultiplied once on upload, an already premultiplied one is taken as it is,
// and both blend to the same pixel over white.
TEST(VideoSurfaceAlpha, TranslucentPixelIsBlendedOnce) {
  SurfaceWindow w(QSize(64, 64), Qt::white);
  ASSERT_TRUE(w.Ready());
  // Straight (102, 204, 51) at alpha 128 over white: 0.2 + 0.498, 0.4 + 0.498, 0.1 + 0.498.
  const QColor expected(178, 229, 153);

  QImage straight(QSize(64, 64), QImage::Format_RGBA8888);
  straight.fill(QColor(102, 204, 51, 128));
  ASSERT_TRUE(w.Show({ImageFrame(straight, /*pixelFrame=*/true)}));
  EXPECT_TRUE(Near(w.Grab("translucent_straight").pixel(32, 32), expected));

  QImage premultiplied(QSize(64, 64), QImage::Format_RGBA8888_Premultiplied);
  premultiplied.fill(QColor(102, 204, 51, 128));
  ASSERT_TRUE(w.Show({ImageFrame(premultiplied, /*pixelFrame=*/true)}));
  EXPECT_TRUE(Near(w.Grab("translucent_premultiplied").pixel(32, 32), expected));

  // A video frame takes its alpha from the plane (opaque here): the image's own alpha
  // channel is never read, so the decoder's straight RGBA is drawn as it is.
  QImage video(QSize(64, 64), QImage::Format_RGBA8888);
  video.fill(QColor(102, 204, 51, 0));
  ASSERT_TRUE(w.Show({ImageFrame(video, /*pixelFrame=*/false)}));
  EXPECT_TRUE(Near(w.Grab("video_ignores_image_alpha").pixel(32, 32), QColor(102, 204, 51)));
}

// Images whose rows are longer than their pixels (the decoder's pooled images align rows to
// 64 bytes, so a 1060-pixel row of 4240 bytes takes 4288): each row is read from its own
// start, for every format uploaded as it is and for a straight pixel frame. Vertical bars
// 20 pixels wide (their colours swapped from case to case) would drift by 12 pixels a row
// if the padding were read as pixels.
TEST(VideoSurfaceFrames, ImagesWithPaddedRowsAreUploadedRowByRow) {
  constexpr int kWidth = 1060;
  constexpr int kHeight = 64;
  constexpr qsizetype kBytesPerLine = 4288;
  constexpr int kBar = 20;
  const QColor colours[2] = {QColor(220, 40, 40), QColor(40, 40, 220)};
  const struct {
    QImage::Format format;
    bool pixelFrame;
  } kCases[] = {
      {QImage::Format_RGBA8888, false},
      {QImage::Format_RGBA8888, true},
      {QImage::Format_RGBA8888_Premultiplied, false},
      {QImage::Format_RGBX8888, false},
      {QImage::Format_ARGB32_Premultiplied, false},
  };
  // The images' bytes outlive the window and every copy of the images it may hold.
  std::vector<std::vector<uchar>> buffers(std::size(kCases),
                                          std::vector<uchar>(std::size_t(kBytesPerLine) * kHeight));
  SurfaceWindow w(QSize(kWidth, kHeight), kBackground);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(::testing::Message() << "format " << c.format << (c.pixelFrame ? " pixel frame" : ""));
    QImage image(buffers[i].data(), kWidth, kHeight, kBytesPerLine, c.format);
    ASSERT_EQ(image.bytesPerLine(), kBytesPerLine);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) image.setPixelColor(x, y, colours[(x / kBar + i) % 2]);
    }
    ASSERT_TRUE(w.Show({ImageFrame(image, c.pixelFrame)}));
    const QImage grabbed = w.Grab("padded_rows");
    for (int y : {0, kHeight / 2, kHeight - 1}) {
      for (int x : {10, 270, 540, 790, 1050}) {
        EXPECT_TRUE(Near(grabbed.pixel(x, y), colours[(x / kBar + i) % 2])) << x << "," << y;
      }
    }
  }
}

// Pixel frames that name the rectangles changed since earlier frames: when the texture
// holds one of those frames only the rectangles are premultiplied and uploaded, and the
// texture must then hold exactly the host's picture, also when the slot dropped a frame in
// between (its tiles come with the next frame's changes since the frame before it).
TEST(VideoSurfaceAlpha, PixelFramesUploadOnlyTheirChangedRectangles) {
  constexpr int kSide = 64;
  SurfaceWindow w(QSize(256, 256), Qt::white);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  QImage picture(QSize(256, 256), QImage::Format_RGBA8888);
  picture.fill(QColor(200, 60, 120, 255));
  std::uint64_t number = 0;
  std::vector<QRect> recent;  // the tile of each frame since the first, newest last
  // The next host frame: `tile` (column, row of 64x64 tiles) painted `colour`, with its
  // changes since the two frames before it.
  auto next = [&](QPoint tile, QColor colour) {
    const QRect rect(tile * kSide, QSize(kSide, kSide));
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      for (int x = rect.left(); x <= rect.right(); ++x) picture.setPixelColor(x, y, colour);
    }
    auto frame = ImageFrame(picture.copy(), /*pixelFrame=*/true);
    frame->frameNumber = ++number;
    recent.push_back(rect);
    frame->changes.push_back(PixelFrameChange{number - 1, {rect}});
    if (recent.size() >= 2) {
      frame->changes.push_back(PixelFrameChange{number - 2, {rect, recent[recent.size() - 2]}});
    }
    return frame;
  };
  auto first = ImageFrame(picture.copy(), /*pixelFrame=*/true);
  first->frameNumber = ++number;
  ASSERT_TRUE(w.Show({first}));

  // One tile, straight alpha 128 over white: premultiplied once.
  const quint64 before = FrameTexture::BytesUploaded();
  ASSERT_TRUE(w.Show({next(QPoint(1, 1), QColor(102, 204, 51, 128))}));
  EXPECT_EQ(FrameTexture::BytesUploaded() - before, quint64(kSide * kSide * 4));
  QImage grabbed = w.Grab("pixel_tile");
  EXPECT_TRUE(Near(grabbed.pixel(96, 96), QColor(178, 229, 153)));
  EXPECT_TRUE(Near(grabbed.pixel(32, 32), QColor(200, 60, 120)));
  EXPECT_TRUE(Near(grabbed.pixel(160, 96), QColor(200, 60, 120)));

  // Four frames at once: the slot keeps three, so the first of them is never drawn and
  // the next one brings its tile along.
  w.Surface().LogCadence();
  const quint64 presented = w.Surface().presentedFrameCount();
  ASSERT_TRUE(w.Show({next(QPoint(2, 0), Qt::blue), next(QPoint(3, 0), Qt::green),
                      next(QPoint(0, 3), Qt::black), next(QPoint(3, 3), Qt::yellow)}));
  const PresentationCadence& cadence = w.Surface().Cadence();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return cadence.selected.load() + cadence.replaced.load() >= 4 &&
           w.Surface().presentedFrameCount() > presented;
  }, kWaitMs));
  grabbed = w.Grab("pixel_tiles_after_a_dropped_frame");
  EXPECT_TRUE(Near(grabbed.pixel(160, 32), Qt::blue)) << "the dropped frame's tile";
  EXPECT_TRUE(Near(grabbed.pixel(224, 32), Qt::green));
  EXPECT_TRUE(Near(grabbed.pixel(32, 224), Qt::black));
  EXPECT_TRUE(Near(grabbed.pixel(224, 224), Qt::yellow));
  EXPECT_TRUE(Near(grabbed.pixel(96, 96), QColor(178, 229, 153)));
  EXPECT_TRUE(Near(grabbed.pixel(128, 160), QColor(200, 60, 120)));
}

// Linear scRGB half-float frames: uploaded as float textures (a value above 1.0 survives)
// and mapped to SDR by the shader's shoulder and sRGB encoding; the processor fallback
// gives the same bytes.
TEST(VideoSurfaceAlpha, ScrgbFramesMapToSdr) {
  SurfaceWindow w(QSize(64, 32), Qt::black);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  QImage image(QSize(64, 32), QImage::Format_RGBA16FPx4_Premultiplied);
  for (int y = 0; y < 32; ++y) {
    auto* p = reinterpret_cast<qfloat16*>(image.scanLine(y));
    for (int x = 0; x < 64; ++x, p += 4) {
      const float v = x < 32 ? 2.5375f : 0.5f;  // 203 nits, then 40 nits
      p[0] = p[1] = p[2] = qfloat16(v);
      p[3] = qfloat16(1.0f);
    }
  }
  auto frame = ImageFrame(image);
  frame->hdr = true;
  ASSERT_TRUE(w.Show({frame}));
  const QImage grabbed = w.Grab("scrgb");
  // 203 nits: 1.0 before the shoulder, 0.875 after it, 0.943 in sRGB.
  EXPECT_TRUE(Near(grabbed.pixel(10, 10), QColor(240, 240, 240)));
  // 40 nits: 0.197 passes linearly, 0.481 in sRGB.
  EXPECT_TRUE(Near(grabbed.pixel(50, 10), QColor(123, 123, 123)));

  QImage converted;
  ConvertScrgbToSdr(image, converted);
  EXPECT_TRUE(Near(converted.pixel(10, 10), QColor(240, 240, 240)));
  EXPECT_TRUE(Near(converted.pixel(50, 10), QColor(123, 123, 123)));
}

// Frames of another generation: kept out with retainLastFrame (the old frame stays), the
// content cleared without it; a texture frame (the Direct3D kind, which has no device
// here) is refused once per episode and counted per frame.
TEST(VideoSurfaceFrames, GenerationsAndRefusedFrames) {
  SurfaceWindow w(QSize(64, 64), kBackground);
  ASSERT_TRUE(w.Ready());
  w.Surface().setGeneration(5);
  w.Surface().setRetainLastFrame(true);
  ASSERT_TRUE(w.Show({ImageFrame(Solid(QSize(64, 64), Qt::red), false, 5)}));
  EXPECT_TRUE(Near(w.Grab("generation_5").pixel(32, 32), Qt::red));

  w.Slot()->Publish(ImageFrame(Solid(QSize(64, 64), Qt::green), false, 6));
  w.Surface().update();
  EXPECT_TRUE(Near(w.Grab("generation_6_retained").pixel(32, 32), Qt::red));
  w.Surface().setGeneration(6);
  ASSERT_TRUE(w.Show({}, 1));
  EXPECT_TRUE(Near(w.Grab("generation_6").pixel(32, 32), Qt::green));

  w.Surface().setRetainLastFrame(false);
  w.Slot()->Publish(ImageFrame(Solid(QSize(64, 64), Qt::blue), false, 7));
  w.Surface().OnFrameAvailable(w.Slot());  // ignored: not the surface's generation
  w.Surface().update();
  EXPECT_TRUE(Near(w.Grab("generation_7_cleared").pixel(32, 32), kBackground));

  auto& counters = zorvan::FrameDiscardCounters::Instance();
  const auto before = counters.WindowTotals(zorvan::FrameDiscardCounters::NowMs());
  QSignalSpy failed(&w.Surface(), &VideoSurface::PresentationFailed);
  w.Surface().setGeneration(0);
  for (int i = 0; i < 2; ++i) {
    auto texture = std::make_shared<VideoFrame>();
    texture->kind = VideoFrameKind::Texture;
    texture->textureSize = texture->contentSize = QSize(64, 64);
    texture->streamId = kStream;
    texture->generation = 8;
    w.Slot()->Publish(texture);
    w.Surface().OnFrameAvailable(w.Slot());
    w.Grab("texture_frame");
  }
  ASSERT_TRUE(failed.wait(kWaitMs) || failed.count() > 0);
  QTest::qWait(50);
  EXPECT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromLatin1(VideoSurface::kPresentationFailedText));
  const auto after = counters.WindowTotals(zorvan::FrameDiscardCounters::NowMs());
  EXPECT_GE(after[zorvan::ClientDecodedTextureImportFailed] - before[zorvan::ClientDecodedTextureImportFailed], 2u);
}

// QML sees the element with its properties, as the client registers it at start-up. The
// stream id is bound, as the pages do: Qt 6.4 refuses a literal for a quint64 property.
TEST(VideoSurfaceQml, ElementOfTheModule) {
  qmlRegisterType<VideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import Zorvanesse 1.0\nVideoSurface { property int stream: 3; width: 100; height: 50; streamId: stream }", QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  auto* surface = qobject_cast<VideoSurface*>(object.get());
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->streamId(), 3u);
  EXPECT_TRUE(object->property("pixelMode").toBool());
  EXPECT_EQ(object->property("contentWidth").toReal(), 100.0);
  EXPECT_EQ(object->property("contentHeight").toReal(), 50.0);
  EXPECT_TRUE(surface->flags() & QQuickItem::ItemHasContents);
}

// End to end: an H.264 test pattern made by FFmpeg's encoder (BT.709, limited range),
// decoded by the software decoder into the slot and drawn pixel for pixel: the bars on
// screen have the colours they were coded from.
TEST(VideoSurfaceDecoded, TestPatternReachesTheScreen) {
  constexpr int kCodingTolerance = 10;
  testing::TestStreamOptions options;
  options.frames = 5;
  std::string error;
  const auto units = testing::EncodeTestStream(options, &error);
  ASSERT_FALSE(units.empty()) << "test stream could not be made: " << error;

  SurfaceWindow w(QSize(options.width, options.height), kBackground);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  std::vector<std::shared_ptr<VideoFrame>> decoded;
  SoftwareVideoDecoder decoder(kStream, [&](std::shared_ptr<VideoFrame> frame) { decoded.push_back(std::move(frame)); });
  ASSERT_TRUE(decoder.Configure(VideoCodec::H264, QSize(options.width, options.height), 8, options.fps));
  for (const auto& unit : units) {
    ASSERT_TRUE(decoder.Decode(AccessUnitBytes{unit.bytes.data(), unit.bytes.size(), nullptr}, unit.ptsUs, unit.key));
  }
  decoder.WaitForDelivery();
  ASSERT_FALSE(decoded.empty());
  ASSERT_TRUE(w.Show({decoded.back()}));

  const QImage grabbed = w.Grab("decoded_pattern");
  for (int bar = 0; bar < 4; ++bar) {
    const auto& expected = testing::kTestBars[static_cast<std::size_t>(bar)];
    EXPECT_TRUE(Near(grabbed.pixel(bar * options.width / 4 + options.width / 8, options.height / 4),
                     QColor(expected.r, expected.g, expected.b), kCodingTolerance))
        << "bar " << bar;
  }
  EXPECT_TRUE(Near(grabbed.pixel(20, options.height * 7 / 12), QColor(128, 128, 128), kCodingTolerance));
}

struct ConversionCase {
  const char* name;
  testing::TestMatrix matrix;
  bool fullRange;
  testing::TestSampling sampling = testing::TestSampling::Yuv420;
};

class PlanarConversion : public ::testing::TestWithParam<ConversionCase> {};

// The shader's conversion of the decoder's planes against libswscale's conversion of the
// same planes (the images the decoder made before), per matrix and range, on the test
// pattern drawn pixel for pixel. Away from colour edges the two differ by rounding only; at
// a colour edge they differ in how chroma is brought to every pixel: libswscale repeats
// each chroma sample over two columns, the shader interpolates between samples at their
// sited positions, which at the corner of a bar mixes two bars' chroma into one pixel. So
// the mean difference is small, flat areas agree closely and only edge pixels, a small
// share of them, differ more. A wrong matrix or range moves every coloured pixel by far
// more than the flat bound (about 8 for BT.601 read as BT.709).
TEST_P(PlanarConversion, MatchesLibswscale) {
  constexpr double kMaxMeanDifference = 1.5;
  // libswscale's own conversion of 10-bit planes lands 2 to 3 below the coded colours on
  // every pixel (the shader's meets them, checked below), which moves the mean.
  constexpr double kMaxMeanDifferenceTenBit = 3.0;
  constexpr int kMaxFlatDifference = 4;    // where the reference is uniform around a pixel
  constexpr int kMaxPixelDifference = 160;  // at a bar's corner, chroma of two bars mixed
  constexpr int kEdgeDifference = 6;        // above this a pixel counts as an edge pixel
  constexpr double kMaxEdgeShare = 0.02;
  constexpr int kCodingTolerance = 4;
  testing::TestStreamOptions options;
  options.frames = 2;
  options.matrix = GetParam().matrix;
  options.fullRange = GetParam().fullRange;
  options.sampling = GetParam().sampling;
  const bool ten = options.sampling == testing::TestSampling::Yuv420Ten;
  // x264 codes 10-bit pictures only where it was built for them; x265 always can.
  options.codec = ten ? testing::TestCodec::H265 : testing::TestCodec::H264;
  std::string error;
  const auto units = testing::EncodeTestStream(options, &error);
  ASSERT_FALSE(units.empty()) << "test stream could not be made: " << error;
  std::vector<std::shared_ptr<VideoFrame>> decoded;
  SoftwareVideoDecoder decoder(kStream, [&](std::shared_ptr<VideoFrame> frame) { decoded.push_back(std::move(frame)); });
  ASSERT_TRUE(decoder.Configure(static_cast<VideoCodec>(options.codec),
                                QSize(options.width, options.height), ten ? 10 : 8, options.fps));
  for (const auto& unit : units) {
    ASSERT_TRUE(decoder.Decode(AccessUnitBytes{unit.bytes.data(), unit.bytes.size(), nullptr}, unit.ptsUs, unit.key));
  }
  decoder.WaitForDelivery();
  ASSERT_FALSE(decoded.empty());
  const std::shared_ptr<VideoFrame> frame = decoded.back();
  ASSERT_EQ(frame->kind, VideoFrameKind::Planes);
  const QImage reference = ConvertPlanesToRgba(*frame->planes).convertToFormat(QImage::Format_RGB32);

  SurfaceWindow w(QSize(options.width, options.height), kBackground);
  ASSERT_TRUE(w.Ready());
  w.Surface().setDevicePixelRatio(1.0);
  ASSERT_TRUE(w.Show({frame}));
  const QImage grabbed = w.Grab(GetParam().name);
  ASSERT_EQ(grabbed.size(), reference.size());

  // A pixel is flat when the reference is the same within 2 around it (5x5).
  auto flat = [&](int x, int y) {
    const QRgb centre = reference.pixel(x, y);
    for (int j = std::max(0, y - 2); j <= std::min(reference.height() - 1, y + 2); ++j) {
      for (int i = std::max(0, x - 2); i <= std::min(reference.width() - 1, x + 2); ++i) {
        const QRgb p = reference.pixel(i, j);
        if (std::abs(qRed(p) - qRed(centre)) > 2 || std::abs(qGreen(p) - qGreen(centre)) > 2 ||
            std::abs(qBlue(p) - qBlue(centre)) > 2) {
          return false;
        }
      }
    }
    return true;
  };
  double sum[3] = {};
  int worst = 0;
  int worstFlat = 0;
  QPoint worstAt;
  QPoint worstFlatAt;
  qsizetype edges = 0;
  for (int y = 0; y < reference.height(); ++y) {
    for (int x = 0; x < reference.width(); ++x) {
      const QRgb a = grabbed.pixel(x, y);
      const QRgb b = reference.pixel(x, y);
      const int d[3] = {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))};
      for (int c = 0; c < 3; ++c) sum[c] += d[c];
      const int most = std::max({d[0], d[1], d[2]});
      edges += most > kEdgeDifference;
      if (most > worst) {
        worst = most;
        worstAt = QPoint(x, y);
      }
      if (most > worstFlat && flat(x, y)) {
        worstFlat = most;
        worstFlatAt = QPoint(x, y);
      }
    }
  }
  const double pixels = double(reference.width()) * reference.height();
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(sum[c] / pixels, ten ? kMaxMeanDifferenceTenBit : kMaxMeanDifference)
        << "channel " << c;
  }
  EXPECT_LE(worstFlat, kMaxFlatDifference) << "at " << worstFlatAt.x() << "," << worstFlatAt.y();
  EXPECT_LE(worst, kMaxPixelDifference) << "at " << worstAt.x() << "," << worstAt.y();
  EXPECT_LE(double(edges) / pixels, kMaxEdgeShare);
  // The bars on screen have the colours they were coded from.
  for (int bar = 0; bar < 4; ++bar) {
    const auto& expected = testing::kTestBars[static_cast<std::size_t>(bar)];
    EXPECT_TRUE(Near(grabbed.pixel(bar * options.width / 4 + options.width / 8, options.height / 4),
                     QColor(expected.r, expected.g, expected.b), kCodingTolerance))
        << "bar " << bar;
  }
  std::printf("%s: mean %.3f %.3f %.3f, flat worst %d, worst %d at %d,%d, %.2f%% of pixels "
              "above %d\n",
              GetParam().name, sum[0] / pixels, sum[1] / pixels, sum[2] / pixels, worstFlat,
              worst, worstAt.x(), worstAt.y(), 100.0 * double(edges) / pixels, kEdgeDifference);
}

INSTANTIATE_TEST_SUITE_P(
    MatricesAndRanges, PlanarConversion,
    ::testing::Values(ConversionCase{"Bt601Limited", testing::TestMatrix::Bt601, false},
                      ConversionCase{"Bt601Full", testing::TestMatrix::Bt601, true},
                      ConversionCase{"Bt709Limited", testing::TestMatrix::Bt709, false},
                      ConversionCase{"Bt709Full", testing::TestMatrix::Bt709, true},
                      ConversionCase{"Bt2020Limited", testing::TestMatrix::Bt2020, false},
                      ConversionCase{"Bt2020Full", testing::TestMatrix::Bt2020, true},
                      ConversionCase{"Bt709Limited444", testing::TestMatrix::Bt709, false,
                                     testing::TestSampling::Yuv444},
                      ConversionCase{"Bt709Limited10Bit", testing::TestMatrix::Bt709, false,
                                     testing::TestSampling::Yuv420Ten}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvanesse::media
