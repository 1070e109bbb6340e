// What a connected session costs the client process while it sits on screen, next to a
// plain Qt Quick window of the same size that scales a picture and animates a rectangle.
// The client is the real one: Main.qml with the application controller, signed in to the
// local test service and connected to the local test host's desktop session in the
// 1060x680 main window. Measured, one window at a time, for `seconds` each:
//   plain window        the plain Qt Quick window (a 320x180 picture scaled to fill it,
//                       a rectangle moving at the display's frame rate);
//   video               the host's moving pattern, the session overlay closed;
//   video, overlay      the same with the session overlay open;
//   still               the host's still picture (after the moving pattern), overlay closed;
//   still, overlay      the still picture with the overlay open.
// Reported for each: the process's processor time in percent of one core, the same per
// thread (threads of one kind, such as Mesa's rasteriser threads, summed), and the frames
// the window drew per second.
//
// Build: cmake --preset bench -D ZV_TESTS=ON (the test host is a test tool), then
//   cmake --build build/bench --target session_cost_bench
// Run (the service's namespace, a private display with a window manager, the test
// services' keyring and sound server):
//   scripts/with-test-services tests/service/run-in-namespace tests/support/own-display --wm \
//     build/bench/bench/session_cost_bench [seconds per measurement, default 8]
#include <QtQml/qqmlextensionplugin.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ApplicationController.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/QtWait.h"
#include "support/RealClient.h"
#include "support/TestService.h"

Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

namespace {

using namespace std::chrono_literals;
using zorvan::test::Find;
using zorvan::test::ProcessEventsUntil;
using zorvanesse::app::ApplicationController;

constexpr int kDefaultSeconds = 8;
constexpr int kSetupWaitMs = 60000;
// Moving units of the test host's pattern (30 a second): long enough for two measurements
// of up to 30 s each and the session's start.
constexpr int kMovingUnitsPerSecond = 30;
// Settling time before a measurement starts (the overlay's fade, the first frames).
constexpr int kSettleMs = 1500;

// Processor time in clock ticks of every thread of this process, by thread id, with its
// name; and the whole process's (including threads that have ended).
struct ThreadTimes {
  std::map<int, std::pair<std::string, long long>> threads;
  long long process = 0;
};

long long TicksOf(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

ThreadTimes Sample() {
  ThreadTimes times;
  times.process = TicksOf("/proc/self/stat");
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const std::string base = "/proc/self/task/" + tid.toStdString();
    std::ifstream commFile(base + "/comm");
    std::string name;
    std::getline(commFile, name);
    times.threads[tid.toInt()] = {name, TicksOf(base + "/stat")};
  }
  return times;
}

// Threads of one kind share a name up to a trailing number or index ("llvmpipe-3").
std::string Kind(std::string name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-' ||
                           name.back() == ':' || name.back() == '#'))
    name.pop_back();
  return name.empty() ? std::string("(unnamed)") : name;
}

struct Measurement {
  std::string label;
  double seconds = 0;
  double processPercent = 0;
  double framesPerSecond = 0;
  std::map<std::string, double> kindPercent;
};

// Runs the event loop for `seconds` and measures the process's and each thread's time
// and the frames `window` swapped.
Measurement Measure(const std::string& label, QQuickWindow* window, int seconds) {
  // Let the window settle (the overlay's fade, a page's first frames).
  QEventLoop settle;
  QTimer::singleShot(kSettleMs, &settle, &QEventLoop::quit);
  settle.exec();

  int frames = 0;
  const QMetaObject::Connection counting = QObject::connect(
      window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
  const ThreadTimes before = Sample();
  const auto start = std::chrono::steady_clock::now();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  const ThreadTimes after = Sample();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QObject::disconnect(counting);

  const double tick = double(sysconf(_SC_CLK_TCK));
  Measurement m;
  m.label = label;
  m.seconds = elapsed;
  m.processPercent = 100.0 * double(after.process - before.process) / tick / elapsed;
  m.framesPerSecond = frames / elapsed;
  for (const auto& [tid, entry] : after.threads) {
    const auto earlier = before.threads.find(tid);
    const long long used = entry.second - (earlier == before.threads.end() ? 0 : earlier->second.second);
    m.kindPercent[Kind(entry.first)] += 100.0 * double(used) / tick / elapsed;
  }
  return m;
}

void Print(const Measurement& m, double plainPercent) {
  std::printf("%-16s process %6.1f %% of a core (%5.2fx the plain window), %5.1f frames/s drawn\n",
              m.label.c_str(), m.processPercent,
              plainPercent > 0 ? m.processPercent / plainPercent : 0.0, m.framesPerSecond);
  std::vector<std::pair<double, std::string>> kinds;
  for (const auto& [kind, percent] : m.kindPercent)
    if (percent >= 0.05) kinds.emplace_back(percent, kind);
  std::sort(kinds.rbegin(), kinds.rend());
  for (const auto& [percent, kind] : kinds) std::printf("    %-20s %6.1f %%\n", kind.c_str(), percent);
  std::fflush(stdout);
}

// The plain window: a 320x180 picture scaled to fill 1060x680 and a rectangle animated at
// the display's frame rate.
Measurement MeasurePlainWindow(int seconds) {
  QTemporaryDir dir;
  QImage picture(320, 180, QImage::Format_RGB32);
  {
    QPainter painter(&picture);
    for (int i = 0; i < 8; ++i)
      painter.fillRect(i * 40, 0, 40, 180, QColor::fromHsv(i * 45, 200, 220));
  }
  const QString path = dir.filePath(QStringLiteral("picture.png"));
  picture.save(path);
  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("picturePath"),
                                           QUrl::fromLocalFile(path));
  engine.loadData(R"(
import QtQuick
Window {
    width: 1060; height: 680; visible: true; color: "black"
    Image { anchors.fill: parent; source: picturePath; fillMode: Image.PreserveAspectFit }
    Rectangle {
        width: 80; height: 80; y: 300; color: "white"
        NumberAnimation on x { from: 0; to: 980; duration: 2000; loops: Animation.Infinite }
    }
}
)");
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!window) {
    std::fprintf(stderr, "session cost bench: the plain window did not load\n");
    std::exit(1);
  }
  zorvan::test::ProcessEventsUntil([&] { return window->isExposed(); }, kSetupWaitMs);
  Measurement m = Measure("plain window", window, seconds);
  window->close();
  return m;
}

[[noreturn]] void Fail(const char* what, const ApplicationController& c) {
  std::fprintf(stderr, "session cost bench: %s (state %s, page %s, error '%s')\n", what,
               qPrintable(c.connectionState()), qPrintable(c.page()), qPrintable(c.error()));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultSeconds;
  if (!zorvan::test::PrepareClientQml()) {
    std::fprintf(stderr, "session cost bench: the graphics device could not be initialised\n");
    return 1;
  }
  const QString missing = zorvanesse::testing::TestService::Missing();
  if (!missing.isEmpty()) {
    std::fprintf(stderr, "session cost bench: the local test service is not reachable: %s\n",
                 qPrintable(missing));
    return 1;
  }

  const Measurement plain = MeasurePlainWindow(seconds);
  Print(plain, 0);

  // The test host: its moving pattern lasts for the session's start and two measurements.
  zorvanesse::testing::TestService service;
  service.Reset();
  const std::string tag = std::to_string(getpid());
  const std::string socketPath = "/tmp/zv-session-cost-host-" + tag + ".sock";
  const std::string logPath = QDir::tempPath().toStdString() + "/zv-session-cost-host-" + tag + ".log";
  unlink(logPath.c_str());
  const int movingUnits = kMovingUnitsPerSecond * (2 * (seconds + 2) + 20);
  zorvan::test::ChildProcess host({ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath,
                                   "--video", std::to_string(movingUnits), "--sessions", "1"},
                                  zorvan::test::ChildProcess::Output::Discard);
  if (!ProcessEventsUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, kSetupWaitMs)) {
    std::fprintf(stderr, "session cost bench: the test host did not listen\n");
    return 1;
  }
  service.Configure(QJsonObject{{"host_control", QString::fromStdString(socketPath)},
                                {"ice_servers", QJsonArray{}}});

  auto client = std::make_unique<zorvan::test::RealClient>();
  ApplicationController& c = *client->controller;
  QQuickWindow* window = client->window;
  if (!window) Fail("the main window did not load", c);
  window->show();
  c.Start();
  if (!ProcessEventsUntil([&] { return c.page() == "signIn"; }, kSetupWaitMs)) Fail("no sign-in page", c);
  c.signInWithPassword(QStringLiteral("user@example.com"), QStringLiteral("correct horse battery"));
  if (!ProcessEventsUntil([&] { return c.page() == "hosts"; }, kSetupWaitMs)) Fail("no host list", c);
  if (!ProcessEventsUntil([&] { return Find(window, QStringLiteral("hostRow0")) != nullptr; }, kSetupWaitMs))
    Fail("no host rows", c);
  c.connectHost(0, QStringLiteral("alice"), QStringLiteral("windows-password"));
  if (!ProcessEventsUntil([&] { return c.connectionState() == "connected" && c.hasVideoFrame(); },
                          kSetupWaitMs))
    Fail("the session did not show video", c);
  if (window->size() != QSize(1060, 680)) window->resize(1060, 680);
  auto* overlay = qobject_cast<QQuickItem*>(Find(window, QStringLiteral("sessionOverlay")));
  if (!overlay) Fail("no session overlay", c);
  const auto setOverlay = [&](bool open) {
    QMetaObject::invokeMethod(overlay, open ? "openOverlay" : "closeOverlay");
    ProcessEventsUntil([&] { return overlay->property("opened").toBool() == open; }, kSetupWaitMs);
  };
  const auto stillShown = [&] { return !zorvan::test::HostEvents(logPath, "video-done").empty(); };

  std::vector<Measurement> session;
  session.push_back(Measure("video", window, seconds));
  setOverlay(true);
  session.push_back(Measure("video, overlay", window, seconds));
  setOverlay(false);
  const bool stillInTime = stillShown();
  if (stillInTime) std::fprintf(stderr, "session cost bench: the moving pattern ended early\n");
  if (!ProcessEventsUntil(stillShown, 3 * 60000)) Fail("the host's picture did not come to rest", c);
  session.push_back(Measure("still", window, seconds));
  setOverlay(true);
  session.push_back(Measure("still, overlay", window, seconds));
  setOverlay(false);
  for (const Measurement& m : session) Print(m, plain.processPercent);

  c.disconnectHost();
  client.reset();
  host.Stop(1000ms);
  unlink(socketPath.c_str());
  return 0;
}
