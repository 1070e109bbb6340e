/*
 * Tests for the tray icon that ClientTray keeps beside an ApplicationController. The fixture gives
 * the tray a controller whose connection can be set directly and a plain QWindow as its main
 * window, then drives the controller's state, the icon's activated signal and the menu's
 * aboutToShow by hand. The icon is expected to show only for a connected applications session.
 * Only some activation reasons ask for the overlay, and showWindow restores a minimized window.
 * The menu is expected to be rebuilt on each opening, and Exit to disconnect before the event loop
 * ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"

namespace zorvanesse::app {
namespace {

// Re-declares SetConnection as public so the tests can set state, host and mode without any
// network.
class FakeController : public ApplicationController {
 public:
  using ApplicationController::SetConnection;
};

// Members are destroyed in reverse order: the window goes first, then the tray, then the
// controller the tray was given a pointer to.
struct TrayFixture : ::testing::Test {
  FakeController controller;
  ClientTray tray{&controller};
  QWindow window;

  void SetUp() override { tray.SetMainWindow(&window); }
  void Activate(QSystemTrayIcon::ActivationReason reason) {
    // Icon() hands out a const reference, so the cast is needed to emit activated as if the user
    // had clicked the icon.
    Q_EMIT const_cast<QSystemTrayIcon&>(tray.Icon()).activated(reason);
  }
};

TEST_F(TrayFixture, IconOnlyForAConnectedApplicationsSession) {
  const struct {
    const char* state;
    const char* mode;
    bool visible;
  } cases[] = {
      {"connected", "applications", true},   {"connected", "desktop", false},
      {"connecting", "applications", false}, {"disconnected", "applications", false},
      {"Connected", "applications", false},  {"connected", "Applications", false},
  };
  // Each row changes one thing from the visible case. The capitalised "Connected" and
  // "Applications" rows expect a hidden icon, so both state and mode must match exactly, including
  // case.
  for (const auto& c : cases) {
    controller.SetConnection(QString::fromLatin1(c.state), QStringLiteral("studio-pc"),
                             QString::fromLatin1(c.mode));
    EXPECT_EQ(tray.Icon().isVisible(), c.visible) << c.state << " " << c.mode;
    // The tooltip is the same for every row, even when the icon is hidden.
    EXPECT_EQ(tray.Icon().toolTip(), QStringLiteral("Zorvanesse \u00b7 studio-pc \u00b7 Apps"));
    // Resets to a disconnected desktop session so that each row starts from the same state.
    controller.SetConnection(QStringLiteral("disconnected"), {}, QStringLiteral("desktop"));
  }
}

TEST_F(TrayFixture, ClickInApplicationsSessionRequestsTheOverlay) {
  controller.SetConnection(QStringLiteral("connected"), QStringLiteral("h"),
                           QStringLiteral("applications"));
  QSignalSpy overlay(&tray, &ClientTray::overlayRequested);
  Activate(QSystemTrayIcon::Trigger);
  Activate(QSystemTrayIcon::DoubleClick);
  Activate(QSystemTrayIcon::Context);
  Activate(QSystemTrayIcon::MiddleClick);
  // Of the four reasons only two may request the overlay. Context and MiddleClick request nothing,
  // and no activation shows the window in this mode.
  EXPECT_EQ(overlay.count(), 2);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(TrayFixture, ShowWindowOutsideApplicationsSessionRestoresTheWindow) {
  controller.SetConnection(QStringLiteral("connected"), QStringLiteral("h"),
                           QStringLiteral("desktop"));
  QSignalSpy overlay(&tray, &ClientTray::overlayRequested);
  window.showMinimized();
  // In a desktop session showWindow must raise the window out of its minimized state instead of
  // asking for the overlay.
  tray.showWindow();
  EXPECT_TRUE(window.isVisible());
  EXPECT_NE(window.windowState(), Qt::WindowMinimized);
  EXPECT_EQ(overlay.count(), 0);
}

TEST(ClientTray, ShowWindowAfterTheWindowIsGoneDoesNothing) {
  FakeController controller;
  ClientTray tray(&controller);
  {
    QWindow window;
    tray.SetMainWindow(&window);
  }
  // The window was destroyed at the end of the inner scope, so the tray must notice it is gone
  // rather than use the stale pointer.
  tray.showWindow();  // must not touch the destroyed window
}

TEST_F(TrayFixture, MenuIsRebuiltWithTheCurrentHostEachTimeItOpens) {
  controller.SetConnection(QStringLiteral("connected"), QStringLiteral("first"),
                           QStringLiteral("applications"));
  Q_EMIT tray.Menu().aboutToShow();
  controller.SetConnection(QStringLiteral("connected"), QStringLiteral("second"),
                           QStringLiteral("applications"));
  // After two openings the menu must still hold five entries, not ten. The old entries are dropped
  // and the host label shows the latest host.
  Q_EMIT tray.Menu().aboutToShow();
  const auto actions = tray.Menu().actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("second"));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Open Apps overlay"));
  EXPECT_EQ(actions[2]->text(), QStringLiteral("Disconnect session"));
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_EQ(actions[4]->text(), QStringLiteral("Exit Zorvanesse"));

  actions[2]->trigger();
  EXPECT_EQ(controller.connectionState(), QStringLiteral("disconnected"));
  // The icon hides because the state is no longer "connected", which shows the menu action went
  // through the controller.
  EXPECT_FALSE(tray.Icon().isVisible());
}

TEST_F(TrayFixture, ExitDisconnectsAndEndsTheEventLoop) {
  controller.SetConnection(QStringLiteral("connected"), QStringLiteral("h"),
                           QStringLiteral("applications"));
  QString stateWhenQuitting;
  // Records the state at the moment the loop is told to quit, so the check below proves the
  // disconnect came first.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                   [&] { stateWhenQuitting = controller.connectionState(); });
  Q_EMIT tray.Menu().aboutToShow();
  // The zero-delay timer queues the trigger so that it runs only once exec() has started the loop
  // that Exit must end.
  QTimer::singleShot(0, tray.Menu().actions()[4], &QAction::trigger);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(stateWhenQuitting, QStringLiteral("disconnected"));
}

}  // namespace
}  // namespace zorvanesse::app
