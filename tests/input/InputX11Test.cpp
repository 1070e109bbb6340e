// Real X events under Xvfb, made with XTest through xdotool, reach the record sink as the
// right records: keys with their set-1 codes, prefixes and virtual keys (F11 never), the
// releases on focus loss, relative motion from XInput2 raw events with exact sums, raw
// buttons and wheel, and absolute positions scaled from the window's mouse events.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QProcess>
#include <QRasterWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWheelEvent>

#include <set>
#include <thread>

#include "input/FakeInputSink.h"
#include "input/InputController.h"
#include "support/PrivateSettings.h"
#include "support/QtWait.h"
#include "support/X11Driver.h"

namespace zorvanesse::input {
namespace {

using test::FakeInputSink;
using zorvan::protocol::AbsolutePointerInput;
using zorvan::protocol::KeyboardInput;
using zorvan::protocol::RelativePointerSync;

using zorvan::test::ProcessEventsUntil;

// Runs xdotool with `arguments`; fails the test when it is missing or fails.
void Xdo(const QStringList& arguments) {
  const QString program = QStandardPaths::findExecutable("xdotool");
  ASSERT_FALSE(program.isEmpty()) << "xdotool is not installed (scripts/packages-check.txt lists it)";
  QProcess process;
  process.start(program, arguments);
  ASSERT_TRUE(process.waitForFinished(20000)) << arguments.join(' ').toStdString();
  ASSERT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString() << process.readAllStandardError().toStdString();
}

// Key presses through XTest on a connection of the test's own, by X keycode: xdotool
// would add modifiers of its own to reach some keysyms (Shift_R comes with Shift_L).
using XTestKeyboard = zorvan::test::X11Driver;

// A session window the way the video items feed the controller: mouse positions within
// 0..width-1 map onto the host's 0..65535; in relative mode its presses, releases and
// wheel steps go to relativeButtons, as the video items' are.
class SessionWindow : public QRasterWindow {
 public:
  static constexpr qulonglong kStream = 1;
  explicit SessionWindow(InputController& input) : input_(input) { setProperty("streamId", kStream); }

 protected:
  void paintEvent(QPaintEvent*) override {}
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!input_.relativeMode()) Forward(e, 0);
  }
  void mousePressEvent(QMouseEvent* e) override { Forward(e, static_cast<int>(e->button())); }
  void mouseReleaseEvent(QMouseEvent* e) override { Forward(e, static_cast<int>(e->button())); }
  void wheelEvent(QWheelEvent* e) override {
    const int buttons = static_cast<int>(e->buttons()) & 31;
    if (input_.relativeMode()) {
      input_.relativeButtons(buttons, 0, e->angleDelta().y(), e->angleDelta().x());
      return;
    }
    input_.absolutePointer(kStream, e->position().x(), e->position().y(), width() - 1, height() - 1, buttons, 0,
                           e->angleDelta().y(), e->angleDelta().x());
  }

 private:
  void Forward(QMouseEvent* e, int changed) {
    const int buttons = static_cast<int>(e->buttons()) & 31;
    if (input_.relativeMode()) {
      input_.relativeButtons(buttons, changed & 31);
      return;
    }
    input_.absolutePointer(kStream, e->position().x(), e->position().y(), width() - 1, height() - 1, buttons,
                           changed & 31);
  }
  InputController& input_;
};

class InputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the X11 input test needs the xcb platform (Xvfb)";
    input = std::make_unique<InputController>(&sink);
    input->setSendRateHz(0);
    input->setRemoteSystemShortcuts(true);
    window = std::make_unique<SessionWindow>(*input);
    window->setGeometry(100, 100, 401, 301);
    window->show();
    input->SetCaptureWindow(window.get());
    Activate(window.get());
    input->ResetSession();
    sink.batches.clear();
  }
  void TearDown() override {
    input->ResetSession();  // as the application controller does before it goes
    input.reset();
    window.reset();
  }
  void Activate(QWindow* w) {
    w->requestActivate();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QGuiApplication::focusWindow() == w && w->isExposed(); }))
        << "the window did not get the focus";
  }
  std::vector<KeyboardInput> Keys() const { return sink.RecordsOf<KeyboardInput>(); }

  FakeInputSink sink;
  std::unique_ptr<InputController> input;
  std::unique_ptr<SessionWindow> window;
};

TEST_F(InputX11Test, KeysArriveWithSet1CodesPrefixesAndVirtualKeys) {
  struct Case {
    const char* key;
    std::uint8_t keycode;
    std::uint16_t scan;
    std::uint8_t extended;
    std::uint16_t vk;
  };
  const Case cases[] = {
      {"a", 38, 0x1E, 0, 'A'},          {"z", 52, 0x2C, 0, 'Z'},
      {"Shift_L", 50, 0x2A, 0, 0xA0},   {"Shift_R", 62, 0x36, 0, 0xA1},
      {"Control_L", 37, 0x1D, 0, 0xA2}, {"Control_R", 105, 0x1D, 1, 0xA3},
      {"Alt_L", 64, 0x38, 0, 0xA4},     {"Alt_R", 108, 0x38, 1, 0xA5},
      {"Super_L", 133, 0x5B, 1, 0x5B},  {"Home", 110, 0x47, 1, 0x24},
      {"Up", 111, 0x48, 1, 0x26},       {"Next", 117, 0x51, 1, 0x22},
      {"Delete", 119, 0x53, 1, 0x2E},   {"Insert", 118, 0x52, 1, 0x2D},
      {"KP_Enter", 104, 0x1C, 1, 0x0D}, {"KP_Divide", 106, 0x35, 1, 0x6F},
      {"KP_Home", 79, 0x47, 0, 0x24},   {"KP_Add", 86, 0x4E, 0, 0x6B},
      {"Pause", 127, 0x45, 2, 0x13},    {"Tab", 23, 0x0F, 0, 0x09},
      {"Escape", 9, 0x01, 0, 0x1B},
  };
  XTestKeyboard xtest;
  ASSERT_TRUE(xtest.Ok()) << "no X connection for XTest";
  for (const Case& c : cases) {
    sink.batches.clear();
    xtest.Tap(c.keycode);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Keys().size() >= 2; })) << c.key << " did not arrive";
    const auto keys = Keys();
    ASSERT_EQ(keys.size(), 2u) << c.key;
    EXPECT_EQ(+keys[0].scan_code, c.scan) << c.key;
    EXPECT_EQ(+keys[0].extended, c.extended) << c.key;
    EXPECT_EQ(+keys[0].virtual_key, c.vk) << c.key;
    EXPECT_EQ(+keys[0].pressed, 1) << c.key;
    EXPECT_EQ(+keys[1].scan_code, c.scan) << c.key;
    EXPECT_EQ(+keys[1].pressed, 0) << c.key;
  }
  // F11 stays local: it is never sent. The key after it proves the events were seen.
  sink.batches.clear();
  xtest.Tap(95);  // F11
  xtest.Tap(56);  // b
  ASSERT_TRUE(ProcessEventsUntil([&] { return Keys().size() >= 2; }));
  for (const auto& key : Keys()) EXPECT_EQ(+key.scan_code, 0x30);
}

TEST_F(InputX11Test, FocusLossReleasesTheKeysTheHostHolds) {
  XTestKeyboard xtest;
  ASSERT_TRUE(xtest.Ok()) << "no X connection for XTest";
  xtest.Key(105, true);  // Control_R
  xtest.Key(38, true);   // a
  ASSERT_TRUE(ProcessEventsUntil([&] { return Keys().size() >= 2; }));
  QRasterWindow other;
  other.setGeometry(600, 100, 100, 100);
  other.show();
  sink.batches.clear();
  Activate(&other);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Keys().size() >= 2; }));
  std::set<std::uint32_t> released;
  for (const auto& key : Keys()) {
    EXPECT_EQ(+key.pressed, 0);
    EXPECT_EQ(+key.virtual_key, 0);
    released.insert(KeyId(static_cast<std::uint8_t>(key.scan_code), key.extended));
  }
  EXPECT_EQ(released, (std::set<std::uint32_t>{0x1E, 0x1001D}));
  // The keys' own releases, seen by another window, are not sent again.
  xtest.Key(38, false);
  xtest.Key(105, false);
  xtest.Tap(56);  // b, seen by the other window: not sent either
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Keys().size(), 2u);
}

TEST_F(InputX11Test, RemoteSystemShortcutsTakeTheKeyboardWhileTheWindowHasFocus) {
  XTestKeyboard other;
  ASSERT_TRUE(other.Ok()) << "no X connection for XTest";
  EXPECT_FALSE(other.KeyboardFree());  // window-manager shortcuts reach the session window
  input->setRemoteSystemShortcuts(false);
  EXPECT_TRUE(other.KeyboardFree());
  input->setRemoteSystemShortcuts(true);
  EXPECT_FALSE(other.KeyboardFree());
  QRasterWindow local;
  local.setGeometry(600, 100, 100, 100);
  local.show();
  Activate(&local);
  EXPECT_TRUE(other.KeyboardFree());  // released on focus loss
}

// The GUI-stall watchdog's release, from a thread of its own while the GUI thread waits:
// the keyboard is free at once, and the rules take it back when the GUI runs again.
TEST_F(InputX11Test, AReleaseFromAnotherThreadFreesTheKeyboardUntilTheCaptureIsRestored) {
  XTestKeyboard other;
  ASSERT_TRUE(other.Ok()) << "no X connection for XTest";
  ASSERT_FALSE(other.KeyboardFree());
  bool held = false;
  std::thread watchdog([&] { held = input->ReleaseCaptureFromAnyThread(); });
  watchdog.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(other.KeyboardFree());
  input->RestoreCapture();
  EXPECT_FALSE(other.KeyboardFree());
}

TEST_F(InputX11Test, OverlayHotkeyWorksFromAnyWindowInAnApplicationsSession) {
  window->setProperty("railWindow", true);
  input->SetApplicationsSession(true);
  QSignalSpy overlay(input.get(), &InputController::overlayRequested);
  QRasterWindow local;
  local.setGeometry(600, 100, 100, 100);
  local.show();
  Activate(&local);
  XTestKeyboard xtest;
  ASSERT_TRUE(xtest.Ok()) << "no X connection for XTest";
  xtest.Key(37, true);  // Control_L
  xtest.Key(50, true);  // Shift_L
  xtest.Tap(24);        // q
  xtest.Key(50, false);
  xtest.Key(37, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return overlay.count() == 1; })) << "Ctrl+Shift+Q did not reach the controller";
  EXPECT_TRUE(Keys().empty());  // the focus is no session window: nothing is sent
}

TEST_F(InputX11Test, RelativeMotionFromRawEventsSumsExactly) {
  input->setRelativeMode(true);
  sink.batches.clear();
  const int moves[][2] = {{10, 20}, {-3, 7}, {25, -40}, {1, 1}, {-8, 0}};
  std::int64_t dx = 0, dy = 0;
  for (const auto& m : moves) {
    Xdo({"mousemove_relative", "--", QString::number(m[0]), QString::number(m[1])});
    dx += m[0];
    dy += m[1];
  }
  ASSERT_TRUE(ProcessEventsUntil([&] {
    const auto records = sink.RecordsOf<RelativePointerSync>();
    return !records.empty() && records.back().total_dx == dx && records.back().total_dy == dy;
  })) << "raw motion did not sum to " << dx << "," << dy;
  auto records = sink.RecordsOf<RelativePointerSync>();
  EXPECT_EQ(records.size(), std::size(moves));
  // The pointer stays inside the window however far it moves; the sums stay exact.
  Xdo({"mousemove_relative", "--", "3000", "2000"});
  dx += 3000;
  dy += 2000;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    const auto r = sink.RecordsOf<RelativePointerSync>();
    return !r.empty() && r.back().total_dx == dx && r.back().total_dy == dy;
  }));
  EXPECT_TRUE(window->geometry().contains(QCursor::pos())) << QCursor::pos().x() << "," << QCursor::pos().y();
  records = sink.RecordsOf<RelativePointerSync>();
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(+records[i].sequence, i + 1);
  // Buttons and the wheel arrive as syncs, each once: the window sees the same press,
  // release and wheel step as the raw events. A move after them marks the end (the
  // window's events of one read of the X connection are handled before the next).
  sink.batches.clear();
  Xdo({"click", "3", "click", "4", "mousemove_relative", "--", "5", "0"});
  dx += 5;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    const auto r = sink.RecordsOf<RelativePointerSync>();
    return !r.empty() && r.back().total_dx == dx;
  })) << "the move after the clicks did not arrive";
  const auto syncs = sink.RecordsOf<RelativePointerSync>();
  ASSERT_EQ(syncs.size(), 4u) << "a press, a release, a wheel step and a move";
  EXPECT_EQ(+syncs[0].buttons, 2);
  EXPECT_EQ(+syncs[0].changed_buttons, 2);
  EXPECT_EQ(+syncs[1].buttons, 0);
  EXPECT_EQ(+syncs[1].changed_buttons, 2);
  EXPECT_EQ(+syncs[2].wheel_y, 120);
  EXPECT_EQ(+syncs[2].total_dx, dx - 5);
}

// The hidden pointer of relative mode stays inside the window where the window is now:
// after a move, a resize and a move that also resizes, it is placed at the window's centre
// and motion far past the window's corner stops at that corner.
TEST_F(InputX11Test, RelativeModeKeepsThePointerInsideTheMovedWindow) {
  input->setRelativeMode(true);
  ASSERT_TRUE(window->geometry().contains(QCursor::pos()));
  const QRect places[] = {{700, 500, 401, 301}, {700, 500, 201, 151}, {150, 620, 521, 341}};
  for (const QRect& place : places) {
    window->setGeometry(place);
    // The pointer is placed at the centre of the window's new rectangle with the barriers.
    const QPoint centre = place.topLeft() + QPoint(place.width() / 2, place.height() / 2);
    ASSERT_TRUE(ProcessEventsUntil([&] { return QCursor::pos() == centre; }, 10000))
        << "the pointer was not placed in the window at " << place.x() << "," << place.y() << ": it is at "
        << QCursor::pos().x() << "," << QCursor::pos().y();
    Xdo({"mousemove_relative", "--", "3000", "3000"});
    EXPECT_EQ(QCursor::pos(), place.bottomRight())
        << "window at " << place.x() << "," << place.y() << " " << place.width() << "x" << place.height()
        << ", pointer at " << QCursor::pos().x() << "," << QCursor::pos().y();
  }
}

// A key the local system keeps (Super with the system shortcuts left local) hands the
// pointer back to the local system in relative mode: it can leave the window.
TEST_F(InputX11Test, ALocalSystemShortcutReleasesThePointer) {
  input->setRemoteSystemShortcuts(false);
  input->setRelativeMode(true);
  Xdo({"mousemove_relative", "--", "3000", "2000"});
  ASSERT_TRUE(window->geometry().contains(QCursor::pos())) << "relative mode holds the pointer";
  sink.batches.clear();
  XTestKeyboard xtest;
  ASSERT_TRUE(xtest.Ok()) << "no X connection for XTest";
  xtest.Tap(133);  // Super_L
  xtest.Tap(56);   // b goes to the host once Super has been handled
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Keys().empty(); }));
  EXPECT_EQ(+Keys().front().scan_code, 0x30) << "Super stays local";
  Xdo({"mousemove_relative", "--", "3000", "2000"});
  EXPECT_FALSE(window->geometry().contains(QCursor::pos()))
      << "the pointer stays trapped at " << QCursor::pos().x() << "," << QCursor::pos().y();
}

TEST_F(InputX11Test, AbsolutePositionsScaleToTheHostRange) {
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  struct Case {
    int x, y;
    std::uint16_t sx, sy;
  };
  // Qt drops a move to the global position of its last mouse event (and merges queued
  // moves): start from a point that no case uses and wait for it.
  Xdo({"mousemove", QString::number(origin.x() + 7), QString::number(origin.y() + 9)});
  ASSERT_TRUE(ProcessEventsUntil([&] { return !sink.RecordsOf<AbsolutePointerInput>().empty(); }));
  const Case cases[] = {{400, 300, 65535, 65535}, {200, 150, 32768, 32768}, {0, 0, 0, 0}, {100, 75, 16384, 16384}};
  for (const Case& c : cases) {
    sink.batches.clear();
    Xdo({"mousemove", QString::number(origin.x() + c.x), QString::number(origin.y() + c.y)});
    ASSERT_TRUE(ProcessEventsUntil([&] {
      const auto records = sink.RecordsOf<AbsolutePointerInput>();
      return !records.empty() && records.back().x == c.sx && records.back().y == c.sy;
    })) << c.x << "," << c.y << " records " << sink.RecordsOf<AbsolutePointerInput>().size() << " pointer at "
        << QCursor::pos().x() << "," << QCursor::pos().y();
  }
  sink.batches.clear();
  Xdo({"click", "1", "click", "5"});
  ASSERT_TRUE(ProcessEventsUntil([&] { return sink.RecordsOf<AbsolutePointerInput>().size() >= 3; }));
  const auto records = sink.RecordsOf<AbsolutePointerInput>();
  EXPECT_EQ(+records[0].buttons, 1);
  EXPECT_EQ(+records[0].changed_buttons, 1);
  EXPECT_EQ(+records[1].buttons, 0);
  EXPECT_EQ(+records[1].changed_buttons, 1);
  EXPECT_EQ(+records[2].wheel_y, -120);
}

}  // namespace
}  // namespace zorvanesse::input
