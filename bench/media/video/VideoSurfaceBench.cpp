// Presentation of a 1080p60 image stream under the xcb platform (run it on a display or
// under Xvfb): our VideoSurface fed through its latest-frame slot, against a bare Qt
// Quick item that uploads every image with createTextureFromImage into a plain texture
// node. Both get the same images, the same 60 Hz producer thread and the same GUI wake
// per frame, and use the threaded render loop.
//
// Reported per run: new frames presented per second, render-thread milliseconds (frame
// begin to frame end, every rendered frame) per presented frame, frames dropped
// (published but never drawn), and new texture objects made.
//
// Then the whole path from access unit to screen: an H.264 stream of the test pattern
// decoded at 60 Hz by the software decoder into the surface, once with the decoder's planes
// converted by the frame shader and once with the decoder made to convert every picture
// to an RGBA image (the earlier path), alternating. Reported per run: processor time of the
// whole process (decoding, conversion, rendering) per frame, render-thread time per frame
// and bytes handed to the graphics API per new frame.
//
// Last, a remote-application window of 1600x1000 whose host changes one 64x64 tile per
// frame, as pixel frames at 60 Hz: once with the changed rectangle the decoder knows (only
// it is premultiplied and uploaded) and once without it (the whole picture every frame,
// as before), alternating. Reported: render-thread time and bytes uploaded per frame.
//
// Usage: video_surface_bench [seconds per run, default 5] [width height, default 1920 1080]
//        [rounds of the decoded runs, default 3]
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QTimer>
#include <QtGui/private/qrhi_p.h>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/video/FrameDiscardCounters.h"
#include "media/video/AlphaRendering.h"
#include "media/video/LatestVideoFrameSlot.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoFrame.h"
#include "media/video/VideoSurface.h"
#include "support/TestVideoStreams.h"

namespace {

using namespace zorvanesse::media;
using Clock = std::chrono::steady_clock;

QSize kFrameSize(1920, 1080);
constexpr int kPoolImages = 6;  // like a decoder's pool
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
constexpr std::uint32_t kStream = 1;

std::vector<QImage> MakePool() {
  std::vector<QImage> pool;
  for (int i = 0; i < kPoolImages; ++i) {
    QImage image(kFrameSize, QImage::Format_RGBA8888);  // what the software decoder makes
    image.fill(QColor(40 * i, 255 - 40 * i, 128));
    pool.push_back(image);
  }
  return pool;
}

// Render-thread busy time from frame begin to frame end.
struct RenderTimer {
  std::atomic<std::int64_t> totalNs{0};
  std::atomic<std::uint64_t> frames{0};
  Clock::time_point begin;

  void Attach(QQuickWindow& window) {
    QObject::connect(&window, &QQuickWindow::beforeFrameBegin, &window,
                     [this] { begin = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(
        &window, &QQuickWindow::afterFrameEnd, &window,
        [this] {
          totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
          ++frames;
        },
        Qt::DirectConnection);
  }
};

struct Result {
  double seconds = 0;
  std::uint64_t published = 0;
  std::uint64_t presented = 0;
  std::uint64_t drawn = 0;
  double renderMs = 0;
  std::uint64_t renderedFrames = 0;
  std::uint64_t textures = 0;
};

void Print(const char* name, const Result& r) {
  std::printf("%-26s %7.1f fps presented  %6.2f ms render thread per presented frame  "
              "(%llu frames rendered, %.2f ms each)  dropped %llu of %llu  new textures %llu\n",
              name, r.presented / r.seconds, r.presented ? r.renderMs / r.presented : 0.0,
              static_cast<unsigned long long>(r.renderedFrames),
              r.renderedFrames ? r.renderMs / r.renderedFrames : 0.0,
              static_cast<unsigned long long>(r.published - r.drawn),
              static_cast<unsigned long long>(r.published), static_cast<unsigned long long>(r.textures));
}

// Runs `publish` at 60 Hz on its own thread for `seconds`, spinning the event loop.
std::uint64_t Produce(int seconds, const std::function<void(std::uint64_t)>& publish) {
  std::atomic<bool> done{false};
  std::uint64_t published = 0;
  std::thread producer([&] {
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    while (next < end) {
      publish(published++);
      next += kFrameInterval;
      std::this_thread::sleep_until(next);
    }
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  producer.join();
  // Let the last frames reach the screen.
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return published;
}

bool Expose(QQuickWindow& window, QSize size = kFrameSize) {
  window.resize(size);
  window.show();
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!window.isExposed() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const auto warm = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < warm) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return window.isExposed();
}

// A shown window of `size` with one surface filling it, its slot and its render timer.
struct SurfaceRig {
  explicit SurfaceRig(QSize size) {
    surface = new VideoSurface(window.contentItem());
    surface->setSize(size);
    surface->setStreamId(kStream);
    timer.Attach(window);
    exposed = Expose(window, size);
  }
  QQuickWindow window;
  VideoSurface* surface = nullptr;
  std::shared_ptr<LatestVideoFrameSlot> slot = std::make_shared<LatestVideoFrameSlot>();
  RenderTimer timer;
  bool exposed = false;
};

Result RunOurs(int seconds, const std::vector<QImage>& pool) {
  SurfaceRig rig(kFrameSize);
  if (!rig.exposed) return {};
  VideoSurface* surface = rig.surface;
  auto& slot = rig.slot;
  RenderTimer& timer = rig.timer;
  // Warm-up frame: pipeline and texture made before measuring.
  auto first = std::make_shared<VideoFrame>();
  first->kind = VideoFrameKind::Image;
  first->image = std::make_shared<QImage>(pool[0]);
  first->textureSize = first->contentSize = kFrameSize;
  first->streamId = kStream;
  slot->Publish(first);
  surface->OnFrameAvailable(slot);
  while (surface->presentedFrameCount() == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  surface->LogCadence();

  const std::uint64_t presentedBefore = surface->presentedFrameCount();
  const std::uint64_t texturesBefore = FrameTexture::TextureAllocations();
  timer.totalNs = 0;
  timer.frames = 0;
  const auto start = Clock::now();
  Result r;
  r.published = Produce(seconds, [&](std::uint64_t n) {
    auto frame = std::make_shared<VideoFrame>();
    frame->kind = VideoFrameKind::Image;
    frame->image = std::make_shared<QImage>(pool[n % pool.size()]);
    frame->textureSize = frame->contentSize = kFrameSize;
    frame->streamId = kStream;
    frame->pts = 1000 + n * 16667;
    frame->deliveredAtUs = SteadyNowUs();
    slot->Publish(std::move(frame));
    QMetaObject::invokeMethod(surface, [surface, slot] { surface->OnFrameAvailable(slot); },
                              Qt::QueuedConnection);
  });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.3;
  r.presented = surface->presentedFrameCount() - presentedBefore;
  r.drawn = surface->Cadence().selected.load();
  r.renderMs = timer.totalNs / 1e6;
  r.renderedFrames = timer.frames;
  r.textures = FrameTexture::TextureAllocations() - texturesBefore;
  return r;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct DecodedResult {
  double cpuMsPerFrame = 0;     // whole process, per presented frame
  double renderMsPerFrame = 0;  // render thread, per presented frame
  double bytesPerFrame = 0;     // handed to the graphics API, per presented frame
  double fps = 0;
};

// Runs `publish` at 60 Hz for `seconds` into `surface`: process and render-thread time and
// bytes handed to the graphics API, per presented frame.
DecodedResult Measure(int seconds, VideoSurface& surface, RenderTimer& timer,
                      const std::function<void(std::uint64_t)>& publish) {
  const std::uint64_t presentedBefore = surface.presentedFrameCount();
  const std::uint64_t bytesBefore = FrameTexture::BytesUploaded();
  timer.totalNs = 0;
  timer.frames = 0;
  const double cpuStart = ProcessCpuSeconds();
  const auto start = Clock::now();
  Produce(seconds, publish);
  DecodedResult r;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count() - 0.3;
  const double presented = double(surface.presentedFrameCount() - presentedBefore);
  if (presented > 0) {
    r.cpuMsPerFrame = (ProcessCpuSeconds() - cpuStart) * 1000 / presented;
    r.renderMsPerFrame = timer.totalNs / 1e6 / presented;
    r.bytesPerFrame = double(FrameTexture::BytesUploaded() - bytesBefore) / presented;
    r.fps = presented / elapsed;
  }
  return r;
}

// Access units decoded at 60 Hz into the surface; `rgbaImages` selects the earlier path.
DecodedResult RunDecoded(int seconds, const std::vector<zorvanesse::testing::TestAccessUnit>& units,
                         bool rgbaImages) {
  SoftwareVideoDecoder::ForceRgbaImages(rgbaImages);
  SurfaceRig rig(kFrameSize);
  if (!rig.exposed) return {};
  VideoSurface* surface = rig.surface;
  auto& slot = rig.slot;
  SoftwareVideoDecoder decoder(kStream, [&](std::shared_ptr<VideoFrame> frame) {
    slot->Publish(std::move(frame));
    QMetaObject::invokeMethod(surface, [surface, slot] { surface->OnFrameAvailable(slot); },
                              Qt::QueuedConnection);
  });
  decoder.Configure(VideoCodec::H264, kFrameSize, 8, 60);
  auto decode = [&](std::uint64_t n) {
    const auto& unit = units[n % units.size()];
    decoder.Decode(AccessUnitBytes{unit.bytes.data(), unit.bytes.size(), nullptr}, 1000 + n * 16667,
                   unit.key);
  };
  decode(0);  // warm-up: the shaders and textures are made before measuring
  while (surface->presentedFrameCount() == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  const DecodedResult r = Measure(seconds, *surface, rig.timer, [&](std::uint64_t n) { decode(n + 1); });
  decoder.Flush();
  SoftwareVideoDecoder::ForceRgbaImages(false);
  return r;
}

constexpr QSize kWindowSize(1600, 1000);
constexpr int kTileSide = 64;

// Pixel frames of a window whose host changes one tile per frame; `partial`: the frames
// name the rectangle and the frame it changes.
DecodedResult RunPixelFrames(int seconds, bool partial) {
  std::vector<QImage> pool;
  for (int i = 0; i < kPoolImages; ++i) {
    QImage image(kWindowSize, QImage::Format_RGBA8888);  // what the pixel decoder makes
    image.fill(QColor(40 * i, 255 - 40 * i, 128, 200));
    pool.push_back(image);
  }
  SurfaceRig rig(kWindowSize);
  if (!rig.exposed) return {};
  VideoSurface* surface = rig.surface;
  surface->setDevicePixelRatio(1.0);
  auto& slot = rig.slot;
  auto make = [&](std::uint64_t n) {
    auto frame = std::make_shared<VideoFrame>();
    frame->kind = VideoFrameKind::Image;
    frame->pixelFrame = true;
    frame->frameNumber = n + 1;
    frame->image = std::make_shared<QImage>(pool[n % pool.size()]);
    frame->textureSize = frame->contentSize = kWindowSize;
    frame->streamId = kStream;
    frame->pts = 1000 + n * 16667;
    frame->deliveredAtUs = SteadyNowUs();
    // As the pixel decoder lists them: the changes since each of the last eight frames.
    const int columns = kWindowSize.width() / kTileSide;
    const int rows = kWindowSize.height() / kTileSide;
    std::vector<QRect> rects;
    for (std::uint64_t back = 0; partial && back < 8 && back < n; ++back) {
      const std::uint64_t k = n - back;
      rects.push_back(QRect(int(k % columns) * kTileSide, int(k / columns % rows) * kTileSide,
                            kTileSide, kTileSide));
      frame->changes.push_back(PixelFrameChange{k, rects});
    }
    slot->Publish(std::move(frame));
    QMetaObject::invokeMethod(surface, [surface, slot] { surface->OnFrameAvailable(slot); },
                              Qt::QueuedConnection);
  };
  make(0);
  while (surface->presentedFrameCount() == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return Measure(seconds, *surface, rig.timer, [&](std::uint64_t n) { make(n + 1); });
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void CompareDecodedPaths(int seconds, int rounds) {
  zorvanesse::testing::TestStreamOptions options;
  options.width = kFrameSize.width();
  options.height = kFrameSize.height();
  options.fps = 60;
  options.frames = 120;
  options.gop = 120;
  options.slicedThreads = true;
  std::string error;
  const auto units = zorvanesse::testing::EncodeTestStream(options, &error);
  if (units.empty()) {
    std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
    return;
  }
  std::vector<double> cpu[2], render[2], bytes[2], fps[2];
  for (int round = 0; round < rounds; ++round) {
    for (int rgba = 0; rgba < 2; ++rgba) {
      const DecodedResult r = RunDecoded(seconds, units, rgba == 1);
      cpu[rgba].push_back(r.cpuMsPerFrame);
      render[rgba].push_back(r.renderMsPerFrame);
      bytes[rgba].push_back(r.bytesPerFrame);
      fps[rgba].push_back(r.fps);
    }
  }
  std::printf("\n%dx%d H.264 test pattern decoded at 60 Hz into the surface, %d s per run, "
              "%d rounds (medians)\n",
              kFrameSize.width(), kFrameSize.height(), seconds, rounds);
  const double pixels = double(kFrameSize.width()) * kFrameSize.height();
  const char* names[2] = {"planes, shader conversion", "RGBA images (earlier path)"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-27s %6.1f fps  cpu %6.2f ms/frame  render thread %6.2f ms/frame  "
                "uploaded %9.0f bytes/frame (%.2f per pixel)\n",
                names[i], Median(fps[i]), Median(cpu[i]), Median(render[i]), Median(bytes[i]),
                Median(bytes[i]) / pixels);
  }
  std::printf("  planes / RGBA: cpu %.2fx, render thread %.2fx, bytes %.2fx\n",
              Median(cpu[0]) / Median(cpu[1]), Median(render[0]) / Median(render[1]),
              Median(bytes[0]) / Median(bytes[1]));
}

void ComparePixelFrames(int seconds, int rounds) {
  std::vector<double> cpu[2], render[2], bytes[2], fps[2];
  for (int round = 0; round < rounds; ++round) {
    for (int full = 0; full < 2; ++full) {
      const DecodedResult r = RunPixelFrames(seconds, full == 0);
      cpu[full].push_back(r.cpuMsPerFrame);
      render[full].push_back(r.renderMsPerFrame);
      bytes[full].push_back(r.bytesPerFrame);
      fps[full].push_back(r.fps);
    }
  }
  std::printf("\n%dx%d window pixel frames at 60 Hz, one %dx%d tile changed per frame, %d s per "
              "run, %d rounds (medians)\n",
              kWindowSize.width(), kWindowSize.height(), kTileSide, kTileSide, seconds, rounds);
  const char* names[2] = {"changed rectangles only", "whole picture (earlier)"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-27s %6.1f fps  cpu %6.2f ms/frame  render thread %6.3f ms/frame  "
                "uploaded %9.0f bytes/frame\n",
                names[i], Median(fps[i]), Median(cpu[i]), Median(render[i]), Median(bytes[i]));
  }
}

// The plain way: the newest image goes to the item on the GUI thread, and every sync
// makes a texture from it.
class BareItem : public QQuickItem {
 public:
  explicit BareItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }
  void Push(const QImage& image) {
    pending_ = image;
    fresh_ = true;
    update();
  }
  std::atomic<std::uint64_t> drawn{0};
  std::atomic<std::uint64_t> textures{0};

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
    auto* node = static_cast<QSGSimpleTextureNode*>(old);
    if (!node && !fresh_) return nullptr;  // nothing to draw before the first image
    if (!node) {
      node = new QSGSimpleTextureNode;
      node->setOwnsTexture(true);
      node->setFiltering(QSGTexture::Linear);
    }
    if (fresh_) {
      fresh_ = false;
      node->setTexture(window()->createTextureFromImage(pending_));
      ++textures;
      ++drawn;
    }
    node->setRect(boundingRect());
    return node;
  }

 private:
  QImage pending_;
  bool fresh_ = false;
};

Result RunBare(int seconds, const std::vector<QImage>& pool) {
  QQuickWindow window;
  auto* item = new BareItem(window.contentItem());
  item->setSize(kFrameSize);
  RenderTimer timer;
  timer.Attach(window);
  std::atomic<std::uint64_t> swappedWithNew{0};
  std::uint64_t lastDrawn = 0;
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [&] {
        const std::uint64_t d = item->drawn.load();
        if (d != lastDrawn) {
          lastDrawn = d;
          ++swappedWithNew;
        }
      },
      Qt::DirectConnection);
  if (!Expose(window)) return {};
  item->Push(pool[0]);
  while (swappedWithNew.load() == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  const std::uint64_t presentedBefore = swappedWithNew.load();
  const std::uint64_t drawnBefore = item->drawn.load();
  const std::uint64_t texturesBefore = item->textures.load();
  timer.totalNs = 0;
  timer.frames = 0;
  const auto start = Clock::now();
  Result r;
  r.published = Produce(seconds, [&](std::uint64_t n) {
    QImage image = pool[n % pool.size()];
    QMetaObject::invokeMethod(item, [item, image] { item->Push(image); }, Qt::QueuedConnection);
  });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.3;
  r.presented = swappedWithNew.load() - presentedBefore;
  r.drawn = item->drawn.load() - drawnBefore;
  r.renderMs = timer.totalNs / 1e6;
  r.renderedFrames = timer.frames;
  r.textures = item->textures.load() - texturesBefore;
  return r;
}

// Which texture format Qt's own createTextureFromImage gives a half-float image.
void ProbeQtFloatUpload() {
  QQuickWindow window;
  if (!Expose(window)) return;
  QImage image(QSize(4, 4), QImage::Format_RGBA16FPx4);
  image.fill(QColor(255, 255, 255));
  std::atomic<int> format{-1};
  QObject::connect(
      &window, &QQuickWindow::beforeRendering, &window,
      [&] {
        if (format.load() != -1) return;
        auto* rhi = static_cast<QRhi*>(
            window.rendererInterface()->getResource(&window, QSGRendererInterface::RhiResource));
        QSGTexture* texture = window.createTextureFromImage(image);
        QRhiResourceUpdateBatch* batch = rhi->nextResourceUpdateBatch();
        texture->commitTextureOperations(rhi, batch);
        format = texture->rhiTexture() ? int(texture->rhiTexture()->format()) : 0;
        batch->release();
        delete texture;
      },
      Qt::DirectConnection);
  window.update();
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (format.load() == -1 && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const int f = format.load();
  std::printf("Qt createTextureFromImage(Format_RGBA16FPx4) makes QRhiTexture format %d (%s)\n", f,
              f == QRhiTexture::RGBA16F   ? "RGBA16F: float"
              : f == QRhiTexture::RGBA8   ? "RGBA8: values above 1.0 clip"
              : f == QRhiTexture::BGRA8   ? "BGRA8: values above 1.0 clip"
                                          : "other");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    std::fprintf(stderr, "needs the xcb platform on a display (Xvfb), not %s\n",
                 qPrintable(QGuiApplication::platformName()));
    return 1;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 3) kFrameSize = QSize(std::max(16, std::atoi(argv[2])), std::max(16, std::atoi(argv[3])));
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::vector<QImage> pool = MakePool();
  ProbeQtFloatUpload();
  std::printf("%dx%d RGBA images at 60 Hz for %d s each, render loop: %s\n", kFrameSize.width(),
              kFrameSize.height(), seconds,
              qgetenv("QSG_RENDER_LOOP").isEmpty() ? "default" : qgetenv("QSG_RENDER_LOOP").constData());
  const Result bare = RunBare(seconds, pool);
  Print("bare createTextureFromImage", bare);
  const Result ours = RunOurs(seconds, pool);
  Print("VideoSurface", ours);
  CompareDecodedPaths(seconds, rounds);
  ComparePixelFrames(seconds, rounds);
  return 0;
}
