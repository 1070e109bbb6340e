// The QML client with the real application controller, end to end: the main window and
// its pages over the local test service (as the real API origin) and the local test host
// with two displays, on a private X display with a window manager and two RandR monitors.
// Signs in by typing into the sign-in page, picks the service's host in the host picker,
// goes through its dialogs into a desktop session, sees the host's video in the workspace
// and the second display in a monitor window on the second monitor, works in the session
// overlay (opened with the hotkey as real X key events and by the input service's
// request: the security card, live figures, a display arrangement that reaches the host
// as the right record, the disconnect dialog), then opens an applications session, whose
// overlay window covers the screen and comes back through the tray. Every page, dialog and
// overlay page it shows is reviewed: each visible text must be drawn in the application's
// families at a size of its own (not the system's family or Qt's default size), and a
// screenshot of the window goes to the build folder (qml-screenshots/real-*.png); at a
// failure one of every window shown (real-failure-*.png).
//
// The program sets up the monitors before it creates the application, so it defines
// main(); it runs inside tests/service/run-in-namespace and tests/support/own-display.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <memory>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "common/records/RecordLayouts.h"
#include "qml/ApplicationFonts.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/QtWait.h"
#include "support/RandrDisplay.h"
#include "support/RealClient.h"
#include "support/TestRunner.h"
#include "support/TestService.h"

Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

namespace zorvanesse::app {
namespace {

using namespace std::chrono_literals;
using zorvan::test::Find;
using zorvan::test::FindItem;
using zorvan::test::ProcessEventsUntil;

// Every wait, for the network as for the GUI's own reactions: with several of these tests
// and the build beside it, the GUI thread was measured standing still for up to 18 s at a
// time (Mesa's rasteriser, QML compilation under the address sanitizer).
constexpr int kWaitMs = 60000;

// Clicks the middle of an item (or a point in it) with the left button.
void Click(QQuickItem* item, QPointF at = {-1, -1}) {
  const QPointF local = at.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : at;
  QTest::mouseClick(item->window(), Qt::LeftButton, {}, item->mapToScene(local).toPoint());
}

// Types text as key presses and releases (QTest's keyClicks takes widgets only).
void TypeText(QWindow* window, const QString& text) {
  for (const QChar ch : text) QTest::keyClick(window, ch.toLatin1());
}

// Runs xdotool (real X input through XTest); fails the test when it is missing or fails.
void Xdo(const QStringList& arguments) {
  const QString program = QStandardPaths::findExecutable("xdotool");
  ASSERT_FALSE(program.isEmpty()) << "xdotool is not installed (scripts/packages-check.txt lists it)";
  QProcess process;
  process.start(program, arguments);
  ASSERT_TRUE(process.waitForFinished(kWaitMs)) << arguments.join(' ').toStdString();
  ASSERT_EQ(process.exitCode(), 0)
      << arguments.join(' ').toStdString() << process.readAllStandardError().toStdString();
}

bool Showing(QObject* popup) {
  return popup && popup->property("opened").toBool();
}

QString ShotDir() {
  return QStringLiteral(ZV_SCREENSHOT_DIR);
}

void Screenshot(QQuickWindow* window, const QString& name) {
  QDir().mkpath(ShotDir());
  window->grabWindow().save(ShotDir() + QStringLiteral("/real-") + name + QStringLiteral(".png"));
}

// The families the client draws its texts in (the substitutes stand in for every family
// the pages name).
QSet<QString> ApplicationFamilies() {
  QSet<QString> families{QStringLiteral("JetBrains Mono")};
  for (const auto& entry : zorvanesse::qml::kFontSubstitutes)
    families << QString::fromLatin1(entry.substitute);
  return families;
}

// Every visible, non-empty text of the window (popups and the overlay layer included):
// one drawn in a family outside the application's or at Qt's default size (a text that
// names no pixel size) is listed.
QStringList StrayTexts(QQuickWindow* window) {
  static const QSet<QString> families = ApplicationFamilies();
  QStringList stray;
  QList<QQuickItem*> pending{window->contentItem()->parentItem() ? window->contentItem()->parentItem()
                                                                : window->contentItem()};
  while (!pending.isEmpty()) {
    QQuickItem* item = pending.takeFirst();
    if (!item->isVisible()) continue;
    pending << item->childItems();
    if (!item->inherits("QQuickText") && !item->inherits("QQuickTextInput") &&
        !item->inherits("QQuickTextEdit"))
      continue;
    const QString text = item->property("text").toString();
    if (text.isEmpty()) continue;
    const QFont font = item->property("font").value<QFont>();
    const QString family = QFontInfo(font).family();
    if (families.contains(family) && font.pixelSize() > 0) continue;
    QString name = item->objectName();
    for (QQuickItem* up = item->parentItem(); name.isEmpty() && up; up = up->parentItem())
      if (!up->objectName().isEmpty()) name = QStringLiteral("in ") + up->objectName();
    stray << QStringLiteral("'%1' (%2): %3 %4")
                 .arg(text.left(40), name, family,
                      font.pixelSize() > 0 ? QStringLiteral("%1 px").arg(font.pixelSize())
                                           : QStringLiteral("%1 pt (default size)").arg(font.pointSizeF()));
  }
  return stray;
}

// Reviews what the window shows: its texts' typeface, and a screenshot named `name`.
void Review(QQuickWindow* window, const QString& name) {
  Screenshot(window, name);
  const QStringList stray = StrayTexts(window);
  EXPECT_TRUE(stray.isEmpty()) << name.toStdString() << ": " << stray.size()
                               << " texts outside the application's typeface:\n  "
                               << stray.join(QStringLiteral("\n  ")).toStdString();
}

// Distinct colours in a rectangle of the window's picture (a coarse grid): a decoded
// test pattern has many, a blank surface or a backdrop few.
int Colours(QQuickWindow* window, QRect area) {
  const QImage image = window->grabWindow();
  QSet<QRgb> colours;
  area = area.intersected(image.rect());
  for (int y = area.top(); y < area.bottom(); y += 7)
    for (int x = area.left(); x < area.right(); x += 7)
      colours.insert(image.pixel(x, y) & 0xf0f0f0);
  return int(colours.size());
}

// The host picker's illustration is loaded and drawn: many colours where it stands.
bool IllustrationShown(QQuickWindow* window) {
  QQuickItem* image = FindItem(window, QStringLiteral("readyIllustration"));
  if (!image || !image->isVisible() || image->property("status").toInt() != 1 /* Ready */ ||
      image->property("paintedWidth").toReal() <= 0)
    return false;
  return Colours(window, image->mapRectToScene(QRectF(0, 0, image->width(), image->height()))
                             .toRect()) > 12;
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

using zorvan::test::HostEvents;

QString Dump(const ApplicationController& c) {
  return QStringLiteral("state %1 stage %2 page %3 error '%4'")
      .arg(c.connectionState())
      .arg(c.connectionStage())
      .arg(c.page(), c.error());
}

// On the session-type dialog a host row opened: waits until the chosen button has faded
// in, clicks it, and signs in to the host's Windows account on the credentials dialog.
// With `review`, both dialogs and the connection dialog that follows them are reviewed.
void ChooseSessionAndSignIn(QQuickWindow* window, const ApplicationController& c,
                            const QString& choice, bool review = false) {
  QObject* sessionType = Find(window, "sessionTypeDialog");
  ASSERT_TRUE(ProcessEventsUntil([&] { return Showing(sessionType); }, kWaitMs))
      << Dump(c).toStdString();
  QQuickItem* button = FindItem(sessionType, choice);
  ASSERT_NE(button, nullptr) << choice.toStdString();
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return button->isVisible() && button->opacity() == 1.0; }, kWaitMs));
  if (review) Review(window, "dialog-session-type");
  Click(button);
  QObject* credentials = Find(window, "credentialsDialog");
  ASSERT_TRUE(ProcessEventsUntil([&] { return Showing(credentials); }, kWaitMs))
      << Dump(c).toStdString();
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return FindItem(credentials, "windowsUser")->hasActiveFocus(); }, kWaitMs));
  TypeText(window, "alice");
  QTest::keyClick(window, Qt::Key_Return);
  TypeText(window, "windows-password");
  if (review) Review(window, "dialog-credentials");
  QTest::keyClick(window, Qt::Key_Return);
  if (!review) return;
  // The connection dialog shows while the session starts; a fast start may end it first.
  QObject* connecting = Find(window, "connectionDialog");
  ASSERT_NE(connecting, nullptr);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Showing(connecting) || c.connectionState() != "connecting"; }, kWaitMs));
  if (Showing(connecting)) Review(window, "dialog-connecting");
}

class RealSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString missing = testing::TestService::Missing();
    ASSERT_TRUE(missing.isEmpty())
        << "the local test service is not reachable: " << missing.toStdString();
    ASSERT_TRUE(service.Reset());
    const std::string tag = std::to_string(getpid());
    socketPath = "/tmp/zv-qml-real-host-" + tag + ".sock";
    logPath = ::testing::TempDir() + "zv-qml-real-host-" + tag + ".log";
    unlink(logPath.c_str());
    host = std::make_unique<zorvan::test::ChildProcess>(
        std::vector<std::string>{ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath,
                                 "--video", "1500", "--monitors", "2", "--sessions", "2"},
        zorvan::test::ChildProcess::Output::Discard);
    ASSERT_TRUE(ProcessEventsUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, kWaitMs))
        << "the test host did not listen";
    ASSERT_TRUE(service.Configure(QJsonObject{{"host_control", QString::fromStdString(socketPath)},
                                              {"ice_servers", QJsonArray{}}}));

    client = std::make_unique<zorvan::test::RealClient>();
    controller = client->controller.get();
    tray = client->tray.get();
    window = client->window;
    ASSERT_NE(window, nullptr) << "the main window did not load";
    // On the left monitor, as the client is started there.
    window->setPosition(100, 100);
    window->show();
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
  }

  void TearDown() override {
    // A failure leaves a picture of every window it saw, and the controller's state.
    if (HasFailure()) {
      int index = 0;
      for (QWindow* shown : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(shown); quick && quick->isVisible())
          Screenshot(quick, QStringLiteral("failure-%1").arg(index++));
      if (controller) std::fprintf(stderr, "at the failure: %s\n", qPrintable(Dump(*controller)));
    }
    if (controller && controller->connectionState() != "disconnected") controller->disconnectHost();
    client.reset();
    if (host) host->Stop(1000ms);
    unlink(socketPath.c_str());
  }

  void TypeInto(const QString& field, const QString& text) {
    QQuickItem* item = FindItem(window, field);
    ASSERT_NE(item, nullptr) << field.toStdString();
    Click(item, QPointF(item->width() / 2, item->height() - 20));
    ASSERT_TRUE(ProcessEventsUntil([&] { return item->hasActiveFocus(); }, kWaitMs))
        << field.toStdString();
    TypeText(window, text);
  }

  testing::TestService service;
  std::string socketPath;
  std::string logPath;
  std::unique_ptr<zorvan::test::ChildProcess> host;
  std::unique_ptr<zorvan::test::RealClient> client;
  ApplicationController* controller = nullptr;
  ClientTray* tray = nullptr;
  QQuickWindow* window = nullptr;
};

TEST_F(RealSession, SignInPickTheHostWorkOnTwoMonitorsAndDisconnect) {
  ApplicationController& c = *controller;
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, kWaitMs));

  // Start-up: the loading page, then sign-in (no saved sign-in in the store).
  EXPECT_EQ(PageName(window), "loadingPage");
  Screenshot(window, "loading");
  c.Start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return PageName(window) == "signInPage"; }, kWaitMs))
      << Dump(c).toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
  Review(window, "sign-in");

  // Typing into the fields with key events; Return in the password field submits.
  TypeInto("accountEmail", "user@example.com");
  TypeInto("accountPassword", "correct horse battery");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(ProcessEventsUntil([&] { return PageName(window) == "hostPicker"; }, kWaitMs))
      << Dump(c).toStdString();
  EXPECT_EQ(c.page(), "hosts");
  EXPECT_EQ(c.userName(), "Test User");

  // The host picker lists the service's hosts.
  ASSERT_TRUE(ProcessEventsUntil([&] { return FindItem(window, "hostRow1") != nullptr; }, kWaitMs))
      << "two host rows";
  QQuickItem* studio = FindItem(window, "hostRow0");
  ASSERT_NE(studio, nullptr);
  EXPECT_EQ(FindItem(studio, "hostName")->property("text").toString(), "Studio");
  EXPECT_EQ(FindItem(FindItem(window, "hostRow1"), "hostName")->property("text").toString(),
            "Shared");
  QQuickItem* picker = FindItem(window, "hostPicker");
  ASSERT_TRUE(ProcessEventsUntil([&] { return picker->property("allCount").toInt() == 2; }, kWaitMs))
      << "the counters";
  EXPECT_FALSE(FindItem(window, "emptyState")->isVisible());
  EXPECT_TRUE(ProcessEventsUntil([&] { return IllustrationShown(window); }, kWaitMs))
      << "the host picker's illustration";
  Review(window, "host-picker");

  // Picking the host: the capability check, the session type, the Windows account.
  Click(studio, QPointF(40, 32));
  ASSERT_NO_FATAL_FAILURE(ChooseSessionAndSignIn(window, c, "chooseDesktop", true));

  // The desktop session: the workspace shows the host's video.
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return c.connectionState() != "connecting" && c.connectionState() != "disconnected"; },
      kWaitMs))
      << Dump(c).toStdString();
  ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  EXPECT_EQ(c.sessionUser(), "alice");
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return PageName(window) == "workspacePage" && c.hasVideoFrame(); }, kWaitMs))
      << Dump(c).toStdString();
  QQuickItem* surface = FindItem(window, "primarySurface");
  ASSERT_NE(surface, nullptr);
  const QRect picture =
      surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height())).toRect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Colours(window, picture) > 12; }, kWaitMs))
      << "the workspace shows no picture: " << Colours(window, picture) << " colours";
  Review(window, "workspace");

  // The second display opens in a monitor window with its own picture; F11 there puts it
  // full screen on the monitor it was moved to, beside the main window's.
  QScreen* left = ScreenNamed("LEFT");
  QScreen* right = ScreenNamed("RIGHT");
  ASSERT_TRUE(left && right) << "the RandR monitors LEFT and RIGHT";
  ASSERT_TRUE(ProcessEventsUntil([&] { return MonitorWindow(1) && MonitorWindow(1)->isVisible(); },
                                 kWaitMs))
      << Dump(c).toStdString();
  QQuickWindow* second = MonitorWindow(1);
  second->setPosition(right->geometry().topLeft() + QPoint(40, 40));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second, kWaitMs));
  second->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(second, kWaitMs));
  QTest::keyClick(second, Qt::Key_F11);
  ASSERT_TRUE(ProcessEventsUntil([&] { return second->geometry() == right->geometry(); }, kWaitMs))
      << "monitor window at " << second->geometry().x() << "," << second->geometry().y() << " "
      << second->geometry().width() << "x" << second->geometry().height();
  EXPECT_EQ(second->screen(), right);
  EXPECT_EQ(window->screen(), left);
  EXPECT_TRUE(left->geometry().contains(window->geometry()))
      << "the main window stays on the left monitor";
  const QRect whole(QPoint(0, 0), second->size());
  ASSERT_TRUE(ProcessEventsUntil([&] { return Colours(second, whole) > 12; }, kWaitMs))
      << "the monitor window shows no picture: " << Colours(second, whole) << " colours";
  Review(second, "monitor-window");

  // The session overlay over the running session: Ctrl+Shift+Q, as real X key events,
  // opens it and closes it again; then the input service's overlay request opens it.
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, kWaitMs));
  QQuickItem* overlay = FindItem(window, "sessionOverlay");
  ASSERT_NE(overlay, nullptr);
  ASSERT_NO_FATAL_FAILURE(Xdo({"key", "--clearmodifiers", "ctrl+shift+q"}));
  ASSERT_TRUE(ProcessEventsUntil([&] { return overlay->property("opened").toBool(); }, kWaitMs))
      << "the hotkey did not open the overlay";
  ASSERT_NO_FATAL_FAILURE(Xdo({"key", "--clearmodifiers", "Escape"}));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !overlay->property("opened").toBool(); }, kWaitMs))
      << "Escape closes it";
  ASSERT_TRUE(QMetaObject::invokeMethod(c.input(), "overlayRequested"))
      << "App.input has no overlayRequested";
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return overlay->property("opened").toBool() && overlay->opacity() == 1.0; }, kWaitMs))
      << "the overlay did not open";
  EXPECT_EQ(FindItem(overlay, "sessionUser")->property("text").toString(), "alice");

  // Live figures: the round-trip time, the frame rates and the frame time come from the
  // running stream and move with it.
  QQuickItem* metrics = FindItem(overlay, "performanceMetrics");
  ASSERT_NE(metrics, nullptr);
  auto figure = [&](int tile) {
    return FindItem(FindItem(metrics, QStringLiteral("metricTile%1").arg(tile)), "metricValue")
        ->property("text")
        .toString();
  };
  QQuickItem* frameTime = FindItem(overlay, "frameTimeNow");
  QSet<QString> rates, frameTimes;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        rates.insert(figure(1));
        frameTimes.insert(frameTime->property("text").toString());
        return figure(0) != QStringLiteral("—") && rates.size() >= 2 && frameTimes.size() >= 2;
      },
      kWaitMs))
      << "latency '" << figure(0).toStdString() << "', " << rates.size() << " frame rates, "
      << frameTimes.size() << " frame times";
  EXPECT_GE(figure(0).toInt(), 0);
  EXPECT_NE(figure(1), QStringLiteral("—"));
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return figure(1).split(" / ").value(0).toInt() > 0; }, kWaitMs))
      << figure(1).toStdString();
  // The security card states what the transport established.
  QQuickItem* security = FindItem(overlay, "securityCard");
  ASSERT_NE(security, nullptr);
  EXPECT_EQ(security->property("value").toString(), "Encrypted");
  EXPECT_TRUE(security->property("detail").toString().startsWith("Host identity verified"))
      << security->property("detail").toString().toStdString();
  Review(window, "overlay-session");

  // The display card grows into the display settings; Back returns to the cards.
  Click(FindItem(overlay, "displaysCard"));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        return overlay->property("detail").toString() == "displays" &&
               overlay->property("morphProgress").toReal() == 1.0;
      },
      kWaitMs))
      << "the display settings did not open";
  Review(window, "overlay-display-settings");
  Click(FindItem(overlay, "detailBack"));
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return overlay->property("detail").toString().isEmpty(); }, kWaitMs))
      << "Back did not return to the cards";

  // The network page: the statistics of the same stream.
  Click(FindItem(overlay, "overlayTab2"));
  QQuickItem* received = FindItem(FindItem(overlay, "statistic8"), "statisticValue");
  ASSERT_NE(received, nullptr);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return received->property("text").toString().endsWith(" fps"); }, kWaitMs))
      << received->property("text").toString().toStdString();
  Review(window, "overlay-network");

  // The display arrangement: the second display dragged below the first and applied
  // reaches the host as a move of that display (a reconfiguration with only the
  // position marked), which the host accepts and reports back.
  Click(FindItem(overlay, "overlayTab1"));
  QQuickItem* topology = FindItem(overlay, "displayTopology");
  ASSERT_NE(topology, nullptr);
  QQuickItem* moving = nullptr;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        moving = FindItem(topology, "topologyDisplay1");
        return moving && moving->isVisible() && moving->width() > 0;
      },
      kWaitMs))
      << "the arrangement shows no second display";
  // The page slides in: drag only once it has arrived (its left edge on the pager's) and
  // the display stands still inside the window.
  QQuickItem* pages = FindItem(overlay, "overlayPages");
  ASSERT_NE(pages, nullptr);
  auto arrived = [&] {
    auto* page = pages->property("currentItem").value<QQuickItem*>();
    return page && page->isAncestorOf(topology) && page->mapToItem(pages, QPointF(0, 0)).x() == 0;
  };
  QPoint from(-1, -1);
  QElapsedTimer still;
  still.start();
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const QPoint now =
            moving->mapToScene(QPointF(moving->width() / 2, moving->height() / 2)).toPoint();
        if (now != from || !arrived()) {
          from = now;
          still.restart();
        }
        return still.elapsed() >= 300 && QRect(QPoint(0, 0), window->size()).contains(now);
      },
      kWaitMs))
      << "the arrangement's second display did not come to rest inside the window";
  const QPoint to = from + QPoint(-int(moving->width() / 2), int(moving->height()));
  QTest::mousePress(window, Qt::LeftButton, {}, from);
  for (int step = 1; step <= 8; ++step) QTest::mouseMove(window, from + (to - from) * step / 8);
  QTest::mouseRelease(window, Qt::LeftButton, {}, to);
  ASSERT_TRUE(topology->property("dirty").toBool()) << "the drag moved nothing";
  const QVariantMap target = topology->property("positions").toMap().value("1").toMap();
  const int targetX = target.value("x").toInt(), targetY = target.value("y").toInt();
  Review(window, "overlay-arrangement");
  const size_t recordsBefore = HostEvents(logPath, "record").size();
  // The host may answer while the click is still being delivered (QTest processes events
  // after the release, and a loaded machine can hold the GUI thread there for seconds), so
  // the applying state is followed through its change signal: on, then off again.
  QSignalSpy applyingChanges(topology, SIGNAL(applyingChanged()));
  Click(FindItem(topology, "applyTopology"));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return applyingChanges.count() >= 2 && !topology->property("applying").toBool(); },
      kWaitMs))
      << "applying changed " << applyingChanges.count() << " times";
  EXPECT_FALSE(topology->property("dirty").toBool()) << "the host reported the requested position";
  const std::vector<QJsonObject> records = HostEvents(logPath, "record");
  const QJsonObject* move = nullptr;
  for (size_t i = recordsBefore; i < records.size(); ++i)
    if (records[i].value("type").toInt() == zorvan::protocol::MESSAGE_TYPE_RECONFIGURE_MONITOR)
      move = &records[i];
  ASSERT_NE(move, nullptr) << "no display change reached the host";
  EXPECT_EQ(move->value("label").toString(), "zorvanesse/control/1");
  const QByteArray bytes = QByteArray::fromHex(move->value("hex").toString().toLatin1());
  ASSERT_EQ(bytes.size(), qsizetype(sizeof(zorvan::protocol::ReconfigureMonitorRequest)));
  const auto request = zorvan::protocol::LoadRecord<zorvan::protocol::ReconfigureMonitorRequest>(
      reinterpret_cast<const uint8_t*>(bytes.constData()));
  EXPECT_EQ(request.stream_id, 1u);
  EXPECT_EQ(request.change_mask, 0x04u);
  EXPECT_EQ(request.configuration.desktop_x, targetX);
  EXPECT_EQ(request.configuration.desktop_y, targetY);
  EXPECT_EQ(request.configuration.width, c.StreamConfiguration(1)->configuration.width);

  // Disconnecting through the overlay's dialog.
  Click(FindItem(overlay, "disconnectButton"));
  QObject* confirm = Find(overlay, "disconnectConfirm");
  ASSERT_TRUE(ProcessEventsUntil([&] { return Showing(confirm); }, kWaitMs));
  Review(window, "overlay-disconnect");
  Click(FindItem(confirm, "confirmDisconnect"));
  // The host picker comes back with its illustration drawn from its first frame (its
  // status as the page appears), as before the session.
  int illustrationStatus = -1;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        if (PageName(window) != "hostPicker") return false;
        if (illustrationStatus < 0)
          if (QQuickItem* image = FindItem(window, "readyIllustration"))
            illustrationStatus = image->property("status").toInt();
        return c.connectionState() == "disconnected";
      },
      kWaitMs))
      << Dump(c).toStdString();
  EXPECT_EQ(illustrationStatus, 1 /* Ready */)
      << "the host picker's illustration was not ready when the page came back";
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return MonitorWindow(1) == nullptr || !MonitorWindow(1)->isVisible(); }, kWaitMs))
      << "the monitor window closes with the session";
  EXPECT_FALSE(c.transportEncrypted());
  ASSERT_TRUE(ProcessEventsUntil([&] { return window->isVisible(); }, kWaitMs));
  EXPECT_TRUE(ProcessEventsUntil([&] { return IllustrationShown(window); }, kWaitMs))
      << "the host picker's illustration after the session";
  Review(window, "host-picker-after-session");

  // An applications session: the main window steps aside for the overlay's own window,
  // which opens on the published applications; the tray brings the overlay back.
  QQuickItem* row = nullptr;
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return (row = FindItem(window, "hostRow0")) != nullptr; }, kWaitMs));
  Click(row, QPointF(40, 32));
  ASSERT_NO_FATAL_FAILURE(ChooseSessionAndSignIn(window, c, "chooseApps"));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return c.connectionState() == "connected" || !c.error().isEmpty(); }, kWaitMs))
      << Dump(c).toStdString();
  ASSERT_EQ(c.sessionMode(), "applications") << Dump(c).toStdString();
  QQuickWindow* appsWindow = nullptr;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
          if (w->objectName() == QLatin1String("appsOverlayWindow"))
            appsWindow = qobject_cast<QQuickWindow*>(w);
        return appsWindow && appsWindow->isVisible();
      },
      kWaitMs))
      << "the applications overlay window did not show";
  EXPECT_FALSE(window->isVisible()) << "the main window steps aside";
  QQuickItem* appsOverlay = FindItem(appsWindow, "sessionOverlay");
  ASSERT_TRUE(ProcessEventsUntil([&] { return appsOverlay->property("opened").toBool(); }, kWaitMs));
  EXPECT_EQ(appsOverlay->property("currentPage").toInt(), 1) << "the published applications";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(appsWindow, kWaitMs));
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return appsWindow->geometry() == QGuiApplication::screens().value(0)->geometry(); },
      kWaitMs))
      << "the overlay window covers the first screen: " << appsWindow->geometry().width() << "x"
      << appsWindow->geometry().height();
  Review(appsWindow, "apps-overlay");
  // Keys reach the overlay only once the window manager has activated its window.
  ASSERT_TRUE(ProcessEventsUntil([&] { return appsOverlay->hasActiveFocus(); }, kWaitMs))
      << "the overlay window did not take the keyboard focus";
  QTest::keyClick(appsWindow, Qt::Key_Escape);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !appsWindow->isVisible(); }, kWaitMs))
      << "the overlay window hides when it closes";
  ASSERT_TRUE(QMetaObject::invokeMethod(tray, "overlayRequested"));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return appsWindow->isVisible() && appsOverlay->property("opened").toBool(); }, kWaitMs))
      << "the tray's overlay request";
  Click(FindItem(appsOverlay, "disconnectButton"));
  confirm = Find(appsOverlay, "disconnectConfirm");
  ASSERT_TRUE(ProcessEventsUntil([&] { return Showing(confirm); }, kWaitMs));
  Click(FindItem(confirm, "confirmDisconnect"));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return c.connectionState() == "disconnected" && window->isVisible(); }, kWaitMs))
      << Dump(c).toStdString();
  EXPECT_EQ(PageName(window), "hostPicker");
}

}  // namespace
}  // namespace zorvanesse::app

int main(int argc, char** argv) {
  // Two RandR monitors on the private display's 3200 x 1080 framebuffer: LEFT on the
  // screen's output with a real mode, RIGHT beside it without an output.
  if (!zorvan::test::AddTwoRandrMonitors("qml real session test",
                                         zorvan::test::kRightMonitor1080)) {
    return 1;
  }
  QApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  if (!zorvan::test::PrepareClientQml()) {
    std::fprintf(stderr, "qml real session test: the graphics device could not be initialised\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
