// Remote application windows end to end: the controller, driven through its QML interface,
// against the local test service and the local test host's applications scenario, on a
// private X display with a window manager (openbox). The catalog arrives with its icons, a
// launched application becomes a local top-level window with the host's title, geometry,
// pixels (read back from the X server), shape (the transparent corner shows the root
// window) and WM_CLASS identity; a click activates the remote window and then reaches the
// host in host coordinates; local moves and resizes go to the host and come back as its
// state; minimize, maximize and close are the host's; a second window follows the host's
// z order; the host removing a window removes it here. Changes the host makes by itself
// (move, resize, minimize, maximize, restore, a move it asks the client to run) are
// followed on the X server and not sent back. Screenshots go to the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include "app/ApplicationController.h"
#include "common/records/RecordLayouts.h"
#include "input/InputRecords.h"
#include "rail/ApplicationsController.h"
#include "rail/RemoteWindow.h"
#include "rail/X11Windows.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/MemorySecretStore.h"
#include "support/TestService.h"
#include "support/X11Driver.h"

namespace zorvanesse::rail {
namespace {

using app::ApplicationController;
using Flags = zorvan::protocol::rail::WindowStateFlags;
constexpr int kWaitMs = 30000;
const QRgb kRoot = qRgb(255, 0, 255);

template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs = kWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

bool RunProgram(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool Xdotool(const QStringList& args) {
  return RunProgram(QStringLiteral("xdotool"), args);
}

QImage Screen() {
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
      QImage::Format_RGB32);
}

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 &&
         std::abs(qBlue(a) - qBlue(b)) < 24;
}

void SaveScreen(const char* name) {
  Screen().save(
      QStringLiteral(ZV_SCREENSHOT_DIR "/remote-windows-%1.png").arg(QLatin1String(name)));
}

RemoteWindow* FindWindow(const QString& title) {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->property("railWindow").toBool() && w->title() == title)
      return dynamic_cast<RemoteWindow*>(w);
  }
  return nullptr;
}

const WindowState* HostState(ApplicationsController& apps, std::uint64_t id) {
  for (const WindowState& s : apps.Windows())
    if (s.id == id) return &s;
  return nullptr;
}

using zorvan::test::HostEvents;

// The window commands the host logged: {action, x, y, width, height} per command.
std::vector<std::array<std::int64_t, 5>> HostCommands(const std::string& log,
                                                      std::uint64_t window) {
  std::vector<std::array<std::int64_t, 5>> out;
  for (const QJsonObject& e : HostEvents(log, QLatin1String("rail-command"))) {
    if (e.value("window").toInteger() != qint64(window)) continue;
    out.push_back({e.value("action").toInteger(),
                   std::int32_t(std::uint32_t(e.value("x").toInteger())),
                   std::int32_t(std::uint32_t(e.value("y").toInteger())),
                   e.value("width").toInteger(), e.value("height").toInteger()});
  }
  return out;
}

// The absolute pointer records the host logged on the mouse channel.
std::vector<zorvan::protocol::AbsolutePointerInput> HostPointerRecords(const std::string& log) {
  std::vector<zorvan::protocol::AbsolutePointerInput> out;
  for (const QJsonObject& e : HostEvents(log, QLatin1String("record"))) {
    if (e.value("label").toString() != QLatin1String("zorvanesse/mouse/1") ||
        e.value("type").toInt() != zorvan::protocol::MESSAGE_TYPE_ABSOLUTE_POINTER)
      continue;
    const QByteArray bytes = QByteArray::fromHex(e.value("hex").toString().toLatin1());
    if (std::size_t(bytes.size()) < sizeof(zorvan::protocol::AbsolutePointerInput)) continue;
    out.push_back(zorvan::protocol::LoadRecord<zorvan::protocol::AbsolutePointerInput>(
        reinterpret_cast<const std::uint8_t*>(bytes.constData())));
  }
  return out;
}

bool HostSaw(const std::string& log, std::uint64_t window, std::array<std::int64_t, 5> command) {
  const auto commands = HostCommands(log, window);
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

bool HostSawAction(const std::string& log, std::uint64_t window, std::int64_t action) {
  for (const auto& c : HostCommands(log, window))
    if (c[0] == action) return true;
  return false;
}

// A signed-in client in an applications session with the test host (started with
// `--applications` and `hostArguments`), on a display with a window manager and the root
// window painted kRoot.
class RemoteWindowsSession : public ::testing::Test {
 protected:
  void Connect(const std::vector<std::string>& hostArguments = {}) {
    const QString missing = testing::TestService::Missing();
    ASSERT_TRUE(missing.isEmpty()) << "the local test service is not reachable: "
                                   << missing.toStdString();
    ASSERT_TRUE(x11::Available()) << "the test needs an X display (tests/support/own-display --wm)";
    ASSERT_TRUE(x11::WindowManagerRunning())
        << "the test needs a window manager (own-display --wm)";
    ASSERT_TRUE(RunProgram(QStringLiteral("xsetroot"),
                           {QStringLiteral("-solid"), QStringLiteral("#ff00ff")}))
        << "xsetroot (x11-xserver-utils) is needed";
    ASSERT_TRUE(service.Reset());
    const std::string tag = std::to_string(getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    socketPath = "/tmp/zv-rail-host-" + std::to_string(getpid()) + ".sock";
    log = ::testing::TempDir() + "zv-rail-host-" + tag + ".log";
    std::vector<std::string> args = {ZV_TEST_HOST_PATH, "--control", socketPath, "--log", log,
                                     "--applications"};
    args.insert(args.end(), hostArguments.begin(), hostArguments.end());
    host = std::make_unique<zorvan::test::ChildProcess>(
        args, zorvan::test::ChildProcess::Output::Discard);
    ASSERT_TRUE(WaitFor([&] { return access(socketPath.c_str(), F_OK) == 0; }, 10000))
        << "the test host did not listen";
    ASSERT_TRUE(service.Configure(QJsonObject{
        {"host_control", QString::fromStdString(socketPath)}, {"ice_servers", QJsonArray{}}}));

    ApplicationController::TestOptions options;
    options.secretStore = std::make_unique<testing::MemorySecretStore>();
    client = std::make_unique<ApplicationController>(std::move(options), nullptr);
    ApplicationController& c = *client;
    c.Start();
    ASSERT_TRUE(WaitFor([&] { return c.page() == "signIn"; }));
    c.signInWithPassword("user@example.com", "correct horse battery");
    ASSERT_TRUE(WaitFor([&] { return c.page() == "hosts"; })) << c.error().toStdString();
    c.connectHost(0, "alice", "windows-password", "applications");
    ASSERT_TRUE(WaitFor([&] { return c.connectionState() != "connecting"; }));
    ASSERT_EQ(c.connectionState(), "connected") << c.error().toStdString();
  }

  void TearDown() override {
    client.reset();
    host.reset();
    if (!socketPath.empty()) unlink(socketPath.c_str());
    // The host's log stays for a failed test.
    if (!log.empty() && !HasFailure()) unlink(log.c_str());
  }

  testing::TestService service;
  std::string socketPath, log;
  std::unique_ptr<zorvan::test::ChildProcess> host;
  std::unique_ptr<ApplicationController> client;
};

TEST_F(RemoteWindowsSession, ApplicationsSessionWithTheTestHostUnderAWindowManager) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ApplicationController& c = *client;

  // The catalog, with its icons as PNG data URLs.
  ApplicationsController& apps = c.Applications();
  ASSERT_TRUE(WaitFor([&] { return apps.ready(); })) << apps.error().toStdString();
  const QVariantList entries = apps.entries();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].toMap().value("title").toString(), "Scratch Pad");
  for (const QVariant& entry : entries) {
    EXPECT_TRUE(entry.toMap().value("iconSource").toString().startsWith("data:image/png;base64,"));
    EXPECT_EQ(entry.toMap().value("icon").value<QImage>().size(), QSize(16, 16));
  }
  ASSERT_TRUE(WaitFor([&] { return apps.WindowsReady(); }));

  // Launch: a local window with the host's title, geometry, pixels, shape and identity.
  apps.launch("scratchpad");
  RemoteWindow* main = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (main = FindWindow("Scratch Pad - notes.txt")) && main->isExposed(); }));
  EXPECT_TRUE(WaitFor([&] { return main->geometry() == QRect(200, 150, 320, 240); }));
  ASSERT_TRUE(WaitFor([&] {
    const QImage s = Screen();
    return Near(s.pixel(260, 200), qRgb(255, 0, 0)) && Near(s.pixel(420, 200), qRgb(0, 200, 0)) &&
           Near(s.pixel(260, 330), qRgb(0, 0, 255)) && Near(s.pixel(420, 330), qRgb(255, 255, 0)) &&
           Near(s.pixel(205, 155), kRoot);
  })) << "pixels or shape not on screen";
  SaveScreen("launched");
  ASSERT_TRUE(main->AppliedMask().has_value());
  EXPECT_FALSE(main->AppliedMask()->contains(QPoint(5, 5)));
  EXPECT_TRUE(main->AppliedMask()->contains(QPoint(30, 5)));
  const QByteArray identity = x11::WindowClass(main->winId());
  EXPECT_TRUE(identity.startsWith("Zorvanesse.Remote.")) << identity.toStdString();
  EXPECT_TRUE(identity.endsWith(".scratchpad")) << identity.toStdString();
  EXPECT_EQ(identity.size(),
            qsizetype(std::strlen("Zorvanesse.Remote.") + 32 + std::strlen(".scratchpad")));

  // A click activates the remote window first, then reaches the host at host coordinates.
  ASSERT_TRUE(Xdotool({"mousemove", "430", "340", "click", "1"}));
  ASSERT_TRUE(WaitFor([&] { return HostSawAction(log, 101, 4); })) << "no ACTIVATE";
  // The host's desktop (its monitor stream 0) is 1280 x 1024 at 0,0.
  const std::uint16_t clickX = input::ScaleAbsolute(430, 1279);
  const std::uint16_t clickY = input::ScaleAbsolute(340, 1023);
  const auto released = [&] {
    for (const auto& r : HostPointerRecords(log))
      if (r.changed_buttons == 1 && r.buttons == 0) return std::optional(r);
    return std::optional<zorvan::protocol::AbsolutePointerInput>();
  };
  ASSERT_TRUE(WaitFor([&] { return released().has_value(); })) << "the click did not reach the host";
  EXPECT_EQ(released()->stream_id, 0u);
  EXPECT_EQ(released()->x, clickX);
  EXPECT_EQ(released()->y, clickY);

  // A local move and a local resize go to the host (as the outer rectangle: the host's frame
  // is 8 pixels wide) and its new state is applied.
  const QString id = QString::number(main->winId());
  ASSERT_TRUE(Xdotool({"windowmove", id, "260", "200"}));
  ASSERT_TRUE(WaitFor([&] {
    return HostSaw(log, 101, {6, 252, 192, 336, 256});
  })) << "no MOVE_RESIZE for the move";
  ASSERT_TRUE(WaitFor([&] {
    const WindowState* s = HostState(apps, 101);
    return s && s->bounds == WindowRect{260, 200, 320, 240} && !main->LocalGeometryPending();
  }));
  EXPECT_EQ(main->geometry(), QRect(260, 200, 320, 240));
  ASSERT_TRUE(Xdotool({"windowsize", id, "400", "300"}));
  ASSERT_TRUE(WaitFor([&] {
    return HostSaw(log, 101, {6, 252, 192, 416, 316});
  })) << "no MOVE_RESIZE for the resize";
  ASSERT_TRUE(WaitFor([&] {
    const QImage s = Screen();
    return !main->LocalGeometryPending() && main->geometry() == QRect(260, 200, 400, 300) &&
           Near(s.pixel(260 + 390, 200 + 290), qRgb(255, 255, 0)) && Near(s.pixel(265, 205), kRoot);
  })) << "the resized window's pixels and shape did not follow";
  SaveScreen("resized");

  // A second window opens above the first and follows the host's z order.
  apps.launch("palette");
  RemoteWindow* palette = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    return (palette = FindWindow("Palette")) && palette->Shown() && palette->isExposed();
  }));
  ASSERT_TRUE(WaitFor([&] { return x11::StackedAbove(palette->winId(), main->winId()) == true; }));
  // Raised locally behind the host's back, the first window goes back below the palette at
  // the next pass (here: the host's answer to a move of the palette).
  ASSERT_TRUE(Xdotool({"windowraise", id}));
  ASSERT_TRUE(WaitFor([&] { return x11::StackedAbove(main->winId(), palette->winId()) == true; }));
  ASSERT_TRUE(Xdotool({"windowmove", QString::number(palette->winId()), "320", "240"}));
  ASSERT_TRUE(WaitFor([&] { return HostSaw(log, 102, {6, 312, 232, 176, 136}); }));
  ASSERT_TRUE(WaitFor([&] { return x11::StackedAbove(palette->winId(), main->winId()) == true; }))
      << "the palette was not restacked above the first window";
  SaveScreen("two-windows");

  // Minimize and maximize are the host's: the local window follows its state. (The window
  // manager has iconified the window before it is maximized: under load, a maximize asked
  // for before that could leave the window minimized.)
  zorvan::test::X11Driver x;
  ASSERT_TRUE(x.Ok()) << "no X connection for the test driver";
  main->showMinimized();
  ASSERT_TRUE(WaitFor([&] { return HostSawAction(log, 101, 1); })) << "no MINIMIZE";
  ASSERT_TRUE(WaitFor([&] {
    const WindowState* s = HostState(apps, 101);
    return s && (s->flags & Flags::Minimized) != 0 && main->windowState() == Qt::WindowMinimized &&
           x.State(std::uint32_t(main->winId())).iconic;
  }));
  main->showMaximized();
  ASSERT_TRUE(WaitFor([&] { return HostSawAction(log, 101, 2); })) << "no MAXIMIZE";
  ASSERT_TRUE(WaitFor([&] {
    const WindowState* s = HostState(apps, 101);
    return s && (s->flags & Flags::Maximized) != 0 && main->windowState() == Qt::WindowMaximized &&
           main->geometry() == QRect(0, 0, 1280, 1024);
  })) << main->geometry().x()
      << "," << main->geometry().y() << " " << main->geometry().width() << "x"
      << main->geometry().height() << " state " << int(main->windowState()) << " host flags "
      << (HostState(apps, 101) ? HostState(apps, 101)->flags : 0) << " visible "
      << main->isVisible() << " commands " << [&] {
           std::string text;
           for (const auto& command : HostCommands(log, 101)) text += std::to_string(command[0]) + " ";
           return text;
         }();
  SaveScreen("maximized");

  // Closing sends CLOSE and keeps the window until the host removes it.
  palette->close();
  EXPECT_TRUE(palette->isVisible());
  ASSERT_TRUE(WaitFor([&] { return HostSawAction(log, 102, 0); })) << "no CLOSE";
  ASSERT_TRUE(WaitFor([&] { return FindWindow("Palette") == nullptr; }))
      << "the closed window stayed";
  EXPECT_NE(FindWindow("Scratch Pad - notes.txt"), nullptr);

  c.disconnectHost();
  EXPECT_TRUE(WaitFor([&] { return FindWindow("Scratch Pad - notes.txt") == nullptr; }));
}

// The window's client area on the X server, as a rectangle; empty while it is not mapped.
QRect OnServer(zorvan::test::X11Driver& x, WId window) {
  const auto g = x.Geometry(std::uint32_t(window));
  return g ? QRect(g->x, g->y, g->width, g->height) : QRect();
}

// Changes the host makes by itself, one at a time: the local window follows each on the X
// server (host pixels are local pixels, and the frameless window is the host's client
// rectangle), and none comes back to the host as a command. Then the host asks for a move
// while the left button is down: the window manager moves the window under the pointer and
// the result goes to the host.
TEST_F(RemoteWindowsSession, TheHostMovesResizesMinimizesMaximizesAndRestoresAWindow) {
  const std::string steps =
      ::testing::TempDir() + "zv-rail-steps-" + std::to_string(getpid()) + ".txt";
  std::ofstream(steps, std::ios::trunc).close();
  ASSERT_NO_FATAL_FAILURE(Connect({"--applications-steps", steps}));
  zorvan::test::X11Driver x;
  ASSERT_TRUE(x.Ok()) << "no X connection for the test driver";
  ApplicationsController& apps = client->Applications();
  ASSERT_TRUE(WaitFor([&] { return apps.ready() && apps.WindowsReady(); }))
      << apps.error().toStdString();
  apps.launch("scratchpad");
  RemoteWindow* main = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    return (main = FindWindow("Scratch Pad - notes.txt")) && main->Shown() && main->isExposed();
  }));
  const WId id = main->winId();
  ASSERT_TRUE(WaitFor([&] { return OnServer(x, id) == QRect(200, 150, 320, 240); }));

  // Each line of steps is sent once the host logged the ones before it (the host takes the
  // lines written at once together).
  std::size_t sent = 0;
  const auto step = [&](const std::string& line) {
    std::ofstream(steps, std::ios::app) << line << '\n';
    sent += std::size_t(std::count(line.begin(), line.end(), '\n')) + 1;
    return WaitFor([&] {
      return HostEvents(log, QLatin1String("rail-step")).size() == sent ||
             !HostEvents(log, QLatin1String("rail-step-invalid")).empty();
    }) && HostEvents(log, QLatin1String("rail-step-invalid")).empty();
  };
  // The commands the client sent for the window besides activations: none of the host's own
  // changes may come back.
  const auto echoes = [&] {
    std::string text;
    for (const auto& c : HostCommands(log, 101))
      if (c[0] != 4)
        text += "action " + std::to_string(c[0]) + " " + std::to_string(c[1]) + "," +
                std::to_string(c[2]) + " " + std::to_string(c[3]) + "x" + std::to_string(c[4]) +
                "; ";
    return text;
  };
  const auto pixelsAt = [&](const QRect& r) {
    const QImage s = x.GrabScreen();
    return Near(s.pixel(r.x() + 40, r.y() + 40), qRgb(255, 0, 0)) &&
           Near(s.pixel(r.right() - 10, r.bottom() - 10), qRgb(255, 255, 0)) &&
           Near(s.pixel(r.x() + 5, r.y() + 5), kRoot);
  };

  // A move, then a move with a new size (a new stream generation): the window goes where the
  // host put it, with the pixels of its new size and its shape.
  ASSERT_TRUE(step("101 move 300 200 320 240"));
  ASSERT_TRUE(WaitFor([&] { return OnServer(x, id) == QRect(300, 200, 320, 240); }))
      << "the host's move was not followed; the client sent: " << echoes();
  // Moves in quick succession (the host's own drag): the client follows to the last one and
  // takes the window manager's reports on the ones before it for what they are.
  ASSERT_TRUE(step("101 glide 400 260 40"));
  ASSERT_TRUE(WaitFor([&] { return OnServer(x, id) == QRect(400, 260, 320, 240); }))
      << "the host's moves were not followed; the client sent: " << echoes();
  ASSERT_TRUE(step("101 move 260 180 400 300"));
  const QRect restored(260, 180, 400, 300);
  ASSERT_TRUE(WaitFor([&] { return OnServer(x, id) == restored && pixelsAt(restored); }))
      << "the host's resize was not followed; the client sent: " << echoes();
  EXPECT_FALSE(main->LocalGeometryPending());
  EXPECT_EQ(echoes(), "");

  // Minimized by the host: iconic on the server (and so for the client); restored: back where
  // it was.
  const auto minimized = [&] {
    return x.State(std::uint32_t(id)).iconic && OnServer(x, id).isNull() &&
           main->windowState() == Qt::WindowMinimized;
  };
  ASSERT_TRUE(step("101 minimize"));
  ASSERT_TRUE(WaitFor(minimized)) << "the host's minimize was not followed; the client sent: "
                                  << echoes();
  ASSERT_TRUE(step("101 restore"));
  ASSERT_TRUE(WaitFor([&] {
    return !x.State(std::uint32_t(id)).iconic && main->windowState() == Qt::WindowNoState &&
           OnServer(x, id) == restored && pixelsAt(restored);
  })) << "the host's restore from minimized was not followed; the client sent: " << echoes();
  EXPECT_EQ(echoes(), "");

  // Maximized by the host: the window manager's maximized state over the host's work area.
  // Minimized from there and restored, it is maximized again; restored once more, it is back
  // at its normal rectangle.
  const auto maximized = [&] {
    const zorvan::test::X11WindowState state = x.State(std::uint32_t(id));
    return state.maximized && !state.iconic && main->windowState() == Qt::WindowMaximized &&
           OnServer(x, id) == QRect(0, 0, 1280, 1024);
  };
  ASSERT_TRUE(step("101 maximize"));
  ASSERT_TRUE(WaitFor(maximized)) << "the host's maximize was not followed; the client sent: "
                                  << echoes();
  ASSERT_TRUE(step("101 minimize"));
  ASSERT_TRUE(WaitFor(minimized))
      << "the host's minimize of the maximized window was not followed; the client sent: "
      << echoes();
  ASSERT_TRUE(step("101 restore"));
  ASSERT_TRUE(WaitFor(maximized))
      << "the host's restore to maximized was not followed; the client sent: " << echoes();
  ASSERT_TRUE(step("101 restore"));
  ASSERT_TRUE(WaitFor([&] {
    return !x.State(std::uint32_t(id)).maximized && main->windowState() == Qt::WindowNoState &&
           OnServer(x, id) == restored && pixelsAt(restored);
  })) << "the host's restore from maximized was not followed; the client sent: " << echoes();
  x.SaveScreenshot(ZV_SCREENSHOT_DIR "/remote-windows-host-restored.png");

  // The window manager's late reports on those changes settle within this time; whatever
  // the client sent by then is in the log.
  QElapsedTimer settle;
  settle.start();
  WaitFor([&] { return settle.elapsed() > kHostStateSettleMs + 500; }, kHostStateSettleMs + 1000);
  EXPECT_EQ(echoes(), "");
  EXPECT_EQ(OnServer(x, id), restored);
  const WindowState* s = HostState(apps, 101);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bounds, (WindowRect{260, 180, 400, 300}));
  EXPECT_EQ(s->flags & (Flags::Minimized | Flags::Maximized), 0u);

  // A move or a resize the host asks for while the left button is down (pressed at `from`):
  // the window manager moves or resizes the window with the pointer (taken to `to`), and the
  // new rectangle goes to the host (with the host's frame), whose state the window keeps.
  const auto presses = [&] {
    const auto records = HostPointerRecords(log);
    return std::count_if(records.begin(), records.end(),
                         [](const auto& r) { return r.buttons == 1 && r.changed_buttons == 1; });
  };
  const auto drag = [&](QPoint from, int kind, QPoint to, QRect expected) {
    const auto before = presses();
    x.MoveTo(from.x(), from.y());
    x.Button(1, true);
    ASSERT_TRUE(WaitFor([&] { return presses() > before; })) << "the press did not reach the host";
    ASSERT_TRUE(step("101 movesize " + std::to_string(kind)));
    const bool started = WaitFor([&] { return main->LocalGeometryPending(); });
    // The window manager follows the pointer from when it has the request: the pointer keeps
    // moving (by one pixel, back and forth) until the window is where the drag puts it.
    const bool followed = started && WaitFor([&] {
      x.MoveTo(to.x() + 1, to.y());
      x.MoveTo(to.x(), to.y());
      return OnServer(x, id) == expected;
    });
    x.Button(1, false);
    ASSERT_TRUE(started) << "the host's request " << kind << " did not start a local move";
    ASSERT_TRUE(followed) << "the window manager did not follow the pointer for " << kind;
    ASSERT_TRUE(WaitFor([&] {
      return HostSaw(log, 101,
                     {6, expected.x() - 8, expected.y() - 8, expected.width() + 16,
                      expected.height() + 16});
    })) << "the rectangle of request " << kind << " did not reach the host: " << echoes();
    ASSERT_TRUE(WaitFor([&] {
      const WindowState* now = HostState(apps, 101);
      return now && !main->LocalGeometryPending() && OnServer(x, id) == expected &&
             now->bounds == WindowRect{expected.x(), expected.y(), std::uint32_t(expected.width()),
                                       std::uint32_t(expected.height())} &&
             pixelsAt(expected);
    })) << "the window did not keep the host's answer to request " << kind;
  };
  const QRect dragged = restored.translated(100, 80);
  ASSERT_NO_FATAL_FAILURE(drag({460, 330}, 9, {560, 410}, dragged));
  ASSERT_NO_FATAL_FAILURE(drag({600, 450}, 8, {660, 490}, dragged.adjusted(0, 0, 60, 40)));
  client->disconnectHost();
  unlink(steps.c_str());
}

}  // namespace
}  // namespace zorvanesse::rail
