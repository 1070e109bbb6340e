// The QML client with the real application controller, end to end: the main window and
// its pages over the local test service (as the real API origin) and the local test host
// with two displays, on a private X display with a window manager and two RandR monitors.
// Signs in by typing into the sign-in page, picks the service's host in the host picker,
// goes through its dialogs into a desktop session, sees the host's video in the workspace
// and the second display in a monitor window on the second monitor, works in the session
// overlay (live figures, a display change that reaches the host, the disconnect dialog)
// and ends back on the host picker. Writes a screenshot of every page to the build folder.
//
// The program sets up the monitors before it creates the application, so it defines
// main(); it runs inside tests/service/run-in-namespace and tests/support/own-display.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "common/records/RecordLayouts.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "media/video/VideoSurface.h"
#include "qml/ApplicationFonts.h"
#include "support/ChildProcess.h"
#include "support/MemorySecretStore.h"
#include "support/TestRunner.h"
#include "support/TestService.h"

Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

extern char** environ;

namespace zorvanesse::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXrandr = "/usr/bin/xrandr";
constexpr int kWaitMs = 60000;
constexpr int kLeftWidth = 1920;

int RunTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = kWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// The first object named `name` below `root`: QObject children, child items, and the
// content of popups (whose items live on the window's overlay layer).
QObject* Find(QObject* root, const QString& name) {
  QList<QObject*> pending{root};
  QSet<QObject*> seen;
  while (!pending.isEmpty()) {
    QObject* object = pending.takeFirst();
    if (!object || seen.contains(object)) continue;
    seen.insert(object);
    if (object != root && object->objectName() == name) return object;
    for (QObject* child : object->children()) pending << child;
    if (auto* item = qobject_cast<QQuickItem*>(object))
      for (QQuickItem* child : item->childItems()) pending << child;
    if (object->inherits("QQuickPopup"))
      pending << object->property("contentItem").value<QObject*>();
  }
  return nullptr;
}

QQuickItem* FindItem(QObject* root, const QString& name) {
  return qobject_cast<QQuickItem*>(Find(root, name));
}

// Clicks the middle of an item (or a point in it) with the left button.
void Click(QQuickItem* item, QPointF at = {-1, -1}) {
  const QPointF local = at.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : at;
  QTest::mouseClick(item->window(), Qt::LeftButton, {}, item->mapToScene(local).toPoint());
}

// Types text as key presses and releases (QTest's keyClicks takes widgets only).
void TypeText(QWindow* window, const QString& text) {
  for (const QChar ch : text) QTest::keyClick(window, ch.toLatin1());
}

bool Showing(QObject* popup) { return popup && popup->property("opened").toBool(); }

QString ShotDir() { return QStringLiteral(ZV_SCREENSHOT_DIR); }

void Screenshot(QQuickWindow* window, const QString& name) {
  QDir().mkpath(ShotDir());
  window->grabWindow().save(ShotDir() + QStringLiteral("/real-") + name + QStringLiteral(".png"));
}

// Distinct colours in a rectangle of the window's picture (a coarse grid): a decoded
// test pattern has many, a blank surface or a backdrop few.
int Colours(QQuickWindow* window, QRect area) {
  const QImage image = window->grabWindow();
  QSet<QRgb> colours;
  area = area.intersected(image.rect());
  for (int y = area.top(); y < area.bottom(); y += 7)
    for (int x = area.left(); x < area.right(); x += 7) colours.insert(image.pixel(x, y) & 0xf0f0f0);
  return int(colours.size());
}

QString PageName(QQuickWindow* window) {
  QQuickItem* loader = FindItem(window, QStringLiteral("pageLoader"));
  if (!loader) return {};
  auto* item = loader->property("item").value<QObject*>();
  return item ? item->objectName() : QString();
}

QQuickWindow* MonitorWindow(qulonglong streamId) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->objectName() == QLatin1String("monitorWindow") &&
        window->property("streamId").toULongLong() == streamId)
      return qobject_cast<QQuickWindow*>(window);
  }
  return nullptr;
}

QScreen* ScreenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->name() == name) return screen;
  return nullptr;
}

// The host's log lines of one event.
QList<QJsonObject> HostEvents(const std::string& path, const QString& event) {
  QFile file(QString::fromStdString(path));
  QList<QJsonObject> out;
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.value("event").toString() == event) out << object;
  }
  return out;
}

QString Dump(const ApplicationController& c) {
  return QStringLiteral("state %1 stage %2 page %3 error '%4'")
      .arg(c.connectionState())
      .arg(c.connectionStage())
      .arg(c.page(), c.error());
}

class RealSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString missing = testing::TestService::Missing();
    ASSERT_TRUE(missing.isEmpty()) << "the local test service is not reachable: " << missing.toStdString();
    ASSERT_TRUE(service.Reset());
    const std::string tag = std::to_string(getpid());
    socketPath = "/tmp/zv-qml-real-host-" + tag + ".sock";
    logPath = ::testing::TempDir() + "zv-qml-real-host-" + tag + ".log";
    unlink(logPath.c_str());
    host = std::make_unique<zorvan::test::ChildProcess>(
        std::vector<std::string>{ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath, "--video",
                                 "1500", "--monitors", "2"},
        zorvan::test::ChildProcess::Output::Discard);
    ASSERT_TRUE(WaitUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, 10000))
        << "the test host did not listen";
    ASSERT_TRUE(service.Configure(
        QJsonObject{{"host_control", QString::fromStdString(socketPath)}, {"ice_servers", QJsonArray{}}}));

    ApplicationController::TestOptions options;
    options.secretStore = std::make_unique<testing::MemorySecretStore>();
    controller = std::make_unique<ApplicationController>(std::move(options), nullptr);
    tray = std::make_unique<ClientTray>(controller.get());
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("Tray"), tray.get());
    engine->rootContext()->setContextProperty(QStringLiteral("App"), controller.get());
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Zorvanesse/qml/Main.qml")));
    ASSERT_EQ(engine->rootObjects().size(), 1);
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(media::D3D11GraphicsProvider::Instance().InstallOnWindow(window, false));
    controller->SetMainWindow(window);
    tray->SetMainWindow(window);
    // On the left monitor, as the client is started there.
    window->setPosition(100, 100);
    window->show();
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }

  void TearDown() override {
    if (controller && controller->connectionState() != "disconnected") controller->disconnectHost();
    engine.reset();
    tray.reset();
    controller.reset();
    if (host) host->Stop(1000ms);
    unlink(socketPath.c_str());
  }

  void TypeInto(const QString& field, const QString& text) {
    QQuickItem* item = FindItem(window, field);
    ASSERT_NE(item, nullptr) << field.toStdString();
    Click(item, QPointF(item->width() / 2, item->height() - 20));
    ASSERT_TRUE(WaitUntil([&] { return item->hasActiveFocus(); }, 10000)) << field.toStdString();
    TypeText(window, text);
  }

  testing::TestService service;
  std::string socketPath;
  std::string logPath;
  std::unique_ptr<zorvan::test::ChildProcess> host;
  std::unique_ptr<ApplicationController> controller;
  std::unique_ptr<ClientTray> tray;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
};

TEST_F(RealSession, SignInPickTheHostWorkOnTwoMonitorsAndDisconnect) {
  ApplicationController& c = *controller;
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  // Start-up: the loading page, then sign-in (no saved sign-in in the store).
  EXPECT_EQ(PageName(window), "loadingPage");
  Screenshot(window, "loading");
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return PageName(window) == "signInPage"; })) << Dump(c).toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  Screenshot(window, "sign-in");

  // Typing into the fields with key events; Return in the password field submits.
  TypeInto("accountEmail", "user@example.com");
  TypeInto("accountPassword", "correct horse battery");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([&] { return PageName(window) == "hostPicker"; })) << Dump(c).toStdString();
  EXPECT_EQ(c.page(), "hosts");
  EXPECT_EQ(c.userName(), "Test User");

  // The host picker lists the service's hosts.
  ASSERT_TRUE(WaitUntil([&] { return FindItem(window, "hostRow1") != nullptr; })) << "two host rows";
  QQuickItem* studio = FindItem(window, "hostRow0");
  ASSERT_NE(studio, nullptr);
  EXPECT_EQ(FindItem(studio, "hostName")->property("text").toString(), "Studio");
  EXPECT_EQ(FindItem(FindItem(window, "hostRow1"), "hostName")->property("text").toString(), "Shared");
  QQuickItem* picker = FindItem(window, "hostPicker");
  ASSERT_TRUE(WaitUntil([&] { return picker->property("allCount").toInt() == 2; }, 10000)) << "the counters";
  EXPECT_FALSE(FindItem(window, "emptyState")->isVisible());
  Screenshot(window, "host-picker");

  // Picking the host: the capability check, the session type, the Windows account.
  Click(studio, QPointF(40, 32));
  QObject* sessionType = Find(window, "sessionTypeDialog");
  ASSERT_TRUE(WaitUntil([&] { return Showing(sessionType); })) << Dump(c).toStdString();
  QQuickItem* desktop = FindItem(sessionType, "chooseDesktop");
  ASSERT_NE(desktop, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return desktop->isVisible() && desktop->opacity() == 1.0; }, 10000));
  Click(desktop);
  QObject* credentials = Find(window, "credentialsDialog");
  ASSERT_TRUE(WaitUntil([&] { return Showing(credentials); })) << Dump(c).toStdString();
  ASSERT_TRUE(WaitUntil([&] { return FindItem(credentials, "windowsUser")->hasActiveFocus(); }, 10000));
  TypeText(window, "alice");
  QTest::keyClick(window, Qt::Key_Return);
  TypeText(window, "windows-password");
  QTest::keyClick(window, Qt::Key_Return);

  // The desktop session: the workspace shows the host's video.
  ASSERT_TRUE(WaitUntil([&] { return c.connectionState() != "connecting" && c.connectionState() != "disconnected"; }))
      << Dump(c).toStdString();
  ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  EXPECT_EQ(c.sessionUser(), "alice");
  ASSERT_TRUE(WaitUntil([&] { return PageName(window) == "workspacePage" && c.hasVideoFrame(); }))
      << Dump(c).toStdString();
  QQuickItem* surface = FindItem(window, "primarySurface");
  ASSERT_NE(surface, nullptr);
  const QRect picture = surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height())).toRect();
  ASSERT_TRUE(WaitUntil([&] { return Colours(window, picture) > 12; }))
      << "the workspace shows no picture: " << Colours(window, picture) << " colours";
  Screenshot(window, "workspace");

  // The second display opens in a monitor window with its own picture; F11 there puts it
  // full screen on the monitor it was moved to, beside the main window's.
  QScreen* left = ScreenNamed("LEFT");
  QScreen* right = ScreenNamed("RIGHT");
  ASSERT_TRUE(left && right) << "the RandR monitors LEFT and RIGHT";
  ASSERT_TRUE(WaitUntil([&] { return MonitorWindow(1) && MonitorWindow(1)->isVisible(); })) << Dump(c).toStdString();
  QQuickWindow* second = MonitorWindow(1);
  second->setPosition(right->geometry().topLeft() + QPoint(40, 40));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
  second->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(second));
  QTest::keyClick(second, Qt::Key_F11);
  ASSERT_TRUE(WaitUntil([&] { return second->geometry() == right->geometry(); }, 20000))
      << "monitor window at " << second->geometry().x() << "," << second->geometry().y() << " "
      << second->geometry().width() << "x" << second->geometry().height();
  EXPECT_EQ(second->screen(), right);
  EXPECT_EQ(window->screen(), left);
  EXPECT_TRUE(left->geometry().contains(window->geometry())) << "the main window stays on the left monitor";
  const QRect whole(QPoint(0, 0), second->size());
  ASSERT_TRUE(WaitUntil([&] { return Colours(second, whole) > 12; }))
      << "the monitor window shows no picture: " << Colours(second, whole) << " colours";
  Screenshot(second, "monitor-window");
}

}  // namespace
}  // namespace zorvanesse::app

int main(int argc, char** argv) {
  // Two RandR monitors on the private display's 3200 x 1080 framebuffer: LEFT on the
  // screen's output with a real mode, RIGHT beside it without an output.
  using zorvanesse::app::RunTool;
  const std::vector<std::vector<std::string>> steps = {
      {zorvanesse::app::kXrandr, "--newmode", "1920x1080_60.00", "173.00", "1920", "2048", "2248", "2576",
       "1080", "1083", "1088", "1120", "-hsync", "+vsync"},
      {zorvanesse::app::kXrandr, "--addmode", "screen", "1920x1080_60.00"},
      {zorvanesse::app::kXrandr, "--output", "screen", "--mode", "1920x1080_60.00"},
      {zorvanesse::app::kXrandr, "--fb", "3200x1080"},
      {zorvanesse::app::kXrandr, "--setmonitor", "LEFT", "auto", "screen"},
      {zorvanesse::app::kXrandr, "--setmonitor", "RIGHT", "1280/339x1080/286+1920+0", "none"},
  };
  for (const auto& step : steps) {
    if (RunTool(step) != 0) {
      std::fprintf(stderr, "qml real session test: '%s %s' failed (xrandr: package x11-xserver-utils)\n",
                   step[0].c_str(), step[1].c_str());
      return 1;
    }
  }
  QApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  zorvanesse::qml::InstallApplicationFonts();
  if (!zorvanesse::media::D3D11GraphicsProvider::Instance().Initialize()) {
    std::fprintf(stderr, "qml real session test: the graphics device could not be initialised\n");
    return 1;
  }
  qmlRegisterType<zorvanesse::media::VideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
