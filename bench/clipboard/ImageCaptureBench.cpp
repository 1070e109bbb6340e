// A 4K image copied to the clipboard during a session: how long until the host has it, and
// the longest time the GUI thread was unavailable meanwhile (a 1 ms timer measures the gaps
// between its wake-ups). Encoding and hashing run on the controller's worker; for
// comparison the bench also times the same PNG encoding done directly on the GUI thread.
#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <random>

#include "clipboard/ClipboardController.h"
#include "clipboard/TransferEngine.h"

namespace {

using zorvan::protocol::clipboard::Format;
using zorvan::protocol::clipboard::TransferEngine;
using zorvanesse::clipboard::ClipboardController;

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  QTimer wake;
  wake.start(5);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

QImage Screenshot(int width, int height) {
  // Flat areas with some noise, like a desktop: neither trivially compressible nor random.
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int band = (x / 240 + y / 135) % 5;
      line[x] = (x % 97 < 3 || random() % 16 == 0) ? qRgb(random() & 255, random() & 255, 90)
                                                   : qRgb(30 + band * 40, 60, 200 - band * 30);
    }
  }
  return image;
}

// Times every event delivered on the GUI thread: the longest one is the longest time the
// thread could not react, whatever the machine's scheduling adds.
class TimedApplication : public QGuiApplication {
 public:
  using QGuiApplication::QGuiApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    QElapsedTimer timer;
    timer.start();
    const bool result = QGuiApplication::notify(receiver, event);
    const qint64 us = timer.nsecsElapsed() / 1000;
    longestEventUs = std::max(longestEventUs, us);
    if (receiver != records) longestCaptureEventUs = std::max(longestCaptureEventUs, us);
    return result;
  }
  // Record deliveries of the simulated link go to this object; the capture path's events
  // (clipboard change, debounce, the worker's result) go elsewhere.
  QObject* records = nullptr;
  qint64 longestEventUs = 0;
  qint64 longestCaptureEventUs = 0;
};

// The longest gap between the ticks of a 1 ms precise timer on the GUI thread, from
// construction until the timer is stopped.
struct TickGaps {
  QElapsedTimer sinceTick;
  qint64 maxGapUs = 0;
  QTimer timer;

  TickGaps() {
    sinceTick.start();
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      maxGapUs = std::max(maxGapUs, sinceTick.nsecsElapsed() / 1000);
      sinceTick.restart();
    });
    timer.start(1);
  }
  TickGaps(const TickGaps&) = delete;
  TickGaps& operator=(const TickGaps&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TimedApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("ZorvanesseBench"));

  TransferEngine host;
  QObject context;
  app.records = &context;
  ClipboardController controller;
  std::size_t receivedBytes = 0;
  controller.SetRecordSender([&](QByteArray record) {
    QMetaObject::invokeMethod(
        &context,
        [&, record] {
          host.HandleRecord(std::as_bytes(std::span<const char>(record.constData(), record.size())));
        },
        Qt::QueuedConnection);
    return true;
  });
  host.SetOddIds(true);
  host.send = [&](const std::vector<std::byte>& record) {
    const QByteArray bytes(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()));
    QMetaObject::invokeMethod(&context, [&, bytes] { controller.HandleRecord(bytes); },
                              Qt::QueuedConnection);
    return true;
  };
  host.apply = [&](Format, const std::vector<std::byte>& item) {
    receivedBytes = item.size();
    return true;
  };
  controller.OnSessionConnected();
  host.Reset();
  host.Activate(true);
  host.SendHello(false);
  if (!WaitUntil([&] { return controller.ready() && !controller.CaptureScheduled(); }, 10000)) {
    std::fprintf(stderr, "the controller did not become ready\n");
    return 1;
  }

  const QImage image = Screenshot(3840, 2160);
  {
    QElapsedTimer direct;
    direct.start();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::printf("PNG encoding of a 3840x2160 image on the calling thread: %lld ms (%lld bytes)\n",
                direct.elapsed(), static_cast<long long>(png.size()));
  }

  {
    // The same measurement with nothing to do: what the machine itself adds.
    TickGaps gaps;
    QElapsedTimer idle;
    idle.start();
    WaitUntil([&] { return idle.elapsed() >= 1000; }, 5000);
    std::printf("idle for 1 s: longest GUI-thread gap %.2f ms\n", gaps.maxGapUs / 1000.0);
  }

  for (int round = 0; round < 5; ++round) {
    receivedBytes = 0;
    QImage copy = image.copy();
    copy.setPixel(round, 0, qRgb(round, round, round));  // a new item each round
    QGuiApplication::clipboard()->setImage(copy);

    QElapsedTimer total;
    total.start();
    TickGaps gaps;
    app.longestEventUs = 0;
    app.longestCaptureEventUs = 0;
    if (!WaitUntil([&] { return receivedBytes != 0 && !host.Sending(); }, 60000)) {
      std::fprintf(stderr, "the image did not arrive\n");
      return 1;
    }
    gaps.timer.stop();
    std::printf("round %d: host has the PNG (%zu bytes) after %lld ms; GUI thread: longest event "
                "%.2f ms (capture path %.2f ms, the rest record deliveries of both ends), longest "
                "gap between 1 ms timer ticks %.2f ms\n",
                round, receivedBytes, total.elapsed(), app.longestEventUs / 1000.0,
                app.longestCaptureEventUs / 1000.0, gaps.maxGapUs / 1000.0);
  }
  return 0;
}
