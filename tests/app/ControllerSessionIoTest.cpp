// The session's input, clipboard, audio and microphone through the application
// controller, end to end with the local test service and test host on a display of the
// test's own: keys and pointer events made with XTest in the session window arrive at the
// host as keyboard and pointer records, the overlay hotkey stays local, text copied here
// reaches the host and text the host offers lands on the X clipboard, a paste types its V
// only once the host has the clipboard; the host's tone is heard at the null sink's
// monitor and a captured sine reaches the host at its frequency; after a disconnect, and
// after the host vanishes, no input grab, clipboard transfer, playback or capture is left
// running.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QProcess>
#include <QRasterWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/ControllerSessionFixture.h"
#include "common/records/RecordLayouts.h"
#include "support/AudioDevices.h"
#include "support/X11Driver.h"
#include "support/TestAudio.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {
namespace {

using zorvan::protocol::AbsolutePointerInput;
using zorvan::protocol::KeyboardInput;
using zorvan::protocol::RelativePointerSync;

const QString kHostText = QStringLiteral("Text from the host \u00e9");
const QString kLocalText = QStringLiteral("Copied here \u00fc");
constexpr const char* kKeyboardLabel = "zorvanesse/keyboard/1";
constexpr const char* kMouseLabel = "zorvanesse/mouse/1";
constexpr int kRate = 48000;
constexpr double kToneHz = 440;         // the test host's tone
constexpr double kToneAmplitude = 0.5;  // its peak
constexpr int kMicrophoneHz = 1000;     // the sine source the microphone captures
// What is measured of the tone at the monitor: its last two seconds. Its frequency is the
// median of four half-second estimates, so that a jump in the tone's phase (a packet the
// client dropped as late) moves one estimate, not the result.
constexpr size_t kToneWindowSamples = 2 * kRate;
constexpr size_t kFrequencyParts = 4;
// Share of the window that must be loud: a 440 Hz sine at 0.5 is below the silence level
// for 2.5 % of its samples; the rest allows short underruns.
constexpr double kMinLoudShare = 0.9;

// The session window as the workspace's video item drives App.input: mouse positions and
// buttons of the window go to App.input.absolutePointer, scaled to its size; in relative
// mode its buttons and wheel steps go to App.input.relativeButtons.
class SessionWindow : public QRasterWindow {
 public:
  explicit SessionWindow(QObject* input) : input_(input) {}

 protected:
  void paintEvent(QPaintEvent*) override {}
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!Relative()) Forward(e, 0);
  }
  void mousePressEvent(QMouseEvent* e) override { Forward(e, int(e->button())); }
  void mouseReleaseEvent(QMouseEvent* e) override { Forward(e, int(e->button())); }
  void wheelEvent(QWheelEvent* e) override {
    if (Relative()) {
      QMetaObject::invokeMethod(input_, "relativeButtons", Q_ARG(int, int(e->buttons()) & 31), Q_ARG(int, 0),
                                Q_ARG(int, e->angleDelta().y()), Q_ARG(int, e->angleDelta().x()));
    }
  }

 private:
  bool Relative() const { return input_->property("relativeMode").toBool(); }
  void Forward(QMouseEvent* e, int changed) {
    if (Relative()) {
      QMetaObject::invokeMethod(input_, "relativeButtons", Q_ARG(int, int(e->buttons()) & 31),
                                Q_ARG(int, changed & 31), Q_ARG(int, 0), Q_ARG(int, 0));
      return;
    }
    QMetaObject::invokeMethod(
        input_, "absolutePointer", Q_ARG(qulonglong, 0), Q_ARG(double, e->position().x()),
        Q_ARG(double, e->position().y()), Q_ARG(double, width() - 1), Q_ARG(double, height() - 1),
        Q_ARG(int, int(e->buttons()) & 31), Q_ARG(int, changed & 31), Q_ARG(int, 0), Q_ARG(int, 0));
  }
  QObject* input_;
};

// A record the host logged, read back from its hex.
template <typename Record>
Record HostRecord(const QJsonObject& event) {
  const QByteArray bytes = QByteArray::fromHex(event.value("hex").toString().toLatin1());
  if (size_t(bytes.size()) < sizeof(Record)) return Record{};
  return zorvan::protocol::LoadRecord<Record>(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()));
}

class ControllerSessionIo : public ControllerSession {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb")
        << "the session input test needs the xcb platform (Xvfb)";
    xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
    ASSERT_FALSE(xclip.isEmpty()) << "xclip is not installed (scripts/packages-check.txt lists it)";
    ASSERT_TRUE(xtest.Ok()) << "no X connection for XTest";
  }
  void TearDown() override {
    window.reset();
    ControllerSession::TearDown();
  }

  // The controller with its session window shown at 100,100 (401 x 301) and focused.
  void ShowSessionWindow() {
    window = std::make_unique<SessionWindow>(controller->input());
    window->setGeometry(100, 100, 401, 301);
    controller->SetMainWindow(window.get());
    window->show();
    window->requestActivate();
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return QGuiApplication::focusWindow() == window.get() && window->isExposed(); },
        20000))
        << "the session window did not get the focus";
  }

  std::vector<QJsonObject> RecordsOn(const char* label, int type) const {
    std::vector<QJsonObject> out;
    for (const auto& e : HostEvents("record"))
      if (e.value("label").toString() == QLatin1String(label) && e.value("type").toInt() == type)
        out.push_back(e);
    return out;
  }

  // What another X client reads from the clipboard (this process may own it and must
  // serve the request, so the event loop runs meanwhile).
  QByteArray Paste() {
    QProcess reader;
    reader.start(xclip,
                 {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    EXPECT_TRUE(reader.waitForStarted(20000));
    QByteArray out;
    EXPECT_TRUE(ProcessEventsUntil([&] {
      out += reader.readAllStandardOutput();
      return reader.state() == QProcess::NotRunning;
    }, kSessionWaitMs));
    return out + reader.readAllStandardOutput();
  }

  // Nothing of the session's input, clipboard, playback or capture runs any more.
  void ExpectSessionIoStopped() {
    ApplicationController& c = *controller;
    EXPECT_EQ(c.connectionState(), "disconnected");
    EXPECT_FALSE(c.input()->property("relativeMode").toBool());
    EXPECT_TRUE(c.Input().KeysDownOnHost().isEmpty());
    EXPECT_FALSE(c.Input().PasteActive());
    EXPECT_TRUE(ProcessEventsUntil([&] { return xtest.KeyboardFree(); }, 10000))
        << "the keyboard is still grabbed";
    EXPECT_FALSE(c.clipboard()->property("ready").toBool());
    EXPECT_FALSE(c.Clipboard().Engine().Sending());
    EXPECT_FALSE(c.Clipboard().PastePending());
    EXPECT_EQ(c.AudioPlayback().State(), media::AudioPlayer::PlaybackState::Stopped);
    EXPECT_FALSE(MicrophoneRunning());
  }

  // The host's audio events (its records, the start and end of its tone), for messages.
  std::string PlaybackEvents() const {
    std::string out;
    for (const auto& e : HostEvents()) {
      const QString name = e.value("event").toString();
      if (name.startsWith("playback") || name == "audio-records")
        out += QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString() + ' ';
    }
    return out;
  }

  // Whether the microphone captures or waits out its stop grace (read on its thread).
  bool MicrophoneRunning() {
    media::MicrophoneCapture& microphone = controller->Microphone();
    bool running = true;
    QMetaObject::invokeMethod(
        &microphone, [&] { running = microphone.Capturing() || microphone.StopPending(); },
        Qt::BlockingQueuedConnection);
    return running;
  }

  QString xclip;
  zorvan::test::X11Driver xtest;
  std::unique_ptr<SessionWindow> window;
};

TEST_F(ControllerSessionIo, InputAndClipboardReachTheHostAndStopWithTheSession) {
  const QByteArray hostText = kHostText.toUtf8();
  ASSERT_NO_FATAL_FAILURE(
      StartHost({"--video", "30", "--sessions", "2", "--clipboard-text", hostText.toStdString()}));
  MakeController();
  ApplicationController& c = *controller;
  EXPECT_EQ(c.Microphone().thread()->objectName(), "Zorvanesse microphone capture");
  ASSERT_NO_FATAL_FAILURE(ShowSessionWindow());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(window->isActive());

  // The host's text lands on the X clipboard once the clipboard channel is ready.
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.clipboard()->property("lastText").toString() == kHostText; }, kSessionWaitMs))
      << "the host's text did not arrive";
  EXPECT_EQ(Paste(), hostText);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !HostEvents("clipboard-result").empty(); }, kSessionWaitMs));
  EXPECT_EQ(HostEvents("clipboard-result")[0].value("status").toInt(), 0);

  // Text copied here reaches the host.
  QGuiApplication::clipboard()->setText(kLocalText);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !HostEvents("clipboard-item").empty(); }, kSessionWaitMs))
      << "the local text did not arrive";
  EXPECT_EQ(HostEvents("clipboard-item")[0].value("text").toString(), kLocalText);

  // Keys typed in the session window arrive as keyboard records, in order; the overlay
  // hotkey is announced on App.input and its Q never reaches the host.
  QSignalSpy overlay(c.input(), SIGNAL(overlayRequested()));
  struct Key {
    std::uint8_t keycode;
    std::uint16_t scan;
    std::uint8_t extended;
  };
  const Key keys[] = {{38, 0x1E, 0}, {105, 0x1D, 1}, {110, 0x47, 1}};  // a, Control_R, Home
  for (const Key& key : keys) xtest.Tap(key.keycode);
  xtest.Key(37, true);  // Control_L
  xtest.Key(50, true);  // Shift_L
  xtest.Tap(24);        // q
  xtest.Key(50, false);
  xtest.Key(37, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return overlay.count() == 1; }, kSessionWaitMs)) << "no overlay request";
  const int typed = 2 * int(std::size(keys)) + 4;  // the taps and both modifiers, down and up
  ASSERT_TRUE(ProcessEventsUntil([&] { return int(RecordsOn(kKeyboardLabel, 0x202).size()) >= typed; }, kSessionWaitMs))
      << RecordsOn(kKeyboardLabel, 0x202).size() << " keyboard records";
  const auto records = RecordsOn(kKeyboardLabel, 0x202);
  ASSERT_EQ(int(records.size()), typed);
  for (size_t i = 0; i < std::size(keys); ++i) {
    for (int down = 0; down < 2; ++down) {
      const auto k = HostRecord<KeyboardInput>(records[2 * i + size_t(down)]);
      EXPECT_EQ(k.scan_code, keys[i].scan) << i;
      EXPECT_EQ(k.extended, keys[i].extended) << i;
      EXPECT_EQ(k.pressed, down == 0 ? 1 : 0) << i;
    }
  }
  for (const auto& record : records)
    EXPECT_NE(HostRecord<KeyboardInput>(record).scan_code, 0x10) << "Q reached the host";

  // Paste: Ctrl+V sends the local clipboard again, and its V reaches the host only after
  // the host has taken the clipboard.
  xtest.Key(37, true);  // Control_L
  xtest.Tap(55);        // v
  xtest.Key(37, false);
  const auto pastedAfterItem = [&] {
    int items = 0;
    for (const auto& e : HostEvents()) {
      if (e.value("event").toString() == "clipboard-item") ++items;
      if (e.value("event").toString() == "record" &&
          e.value("label").toString() == QLatin1String(kKeyboardLabel) &&
          e.value("type").toInt() == 0x202) {
        const auto k = HostRecord<KeyboardInput>(e);
        if (k.scan_code == 0x2F && k.pressed) return items >= 2 ? 1 : -1;
      }
    }
    return 0;
  };
  ASSERT_TRUE(ProcessEventsUntil([&] { return pastedAfterItem() != 0; }, kSessionWaitMs)) << "the pasted V did not arrive";
  EXPECT_EQ(pastedAfterItem(), 1) << "V was typed before the host had the clipboard";
  EXPECT_EQ(HostEvents("clipboard-item").back().value("text").toString(), kLocalText);
  EXPECT_FALSE(c.Input().PasteActive());

  // A pointer move and a click in the window arrive as absolute pointer records scaled to
  // 0..65535: the window's centre is the host's centre.
  xtest.MoveTo(300, 250);
  xtest.Button(1, true);
  xtest.Button(1, false);
  auto clicks = [&] {
    std::vector<AbsolutePointerInput> out;
    for (const auto& e : RecordsOn(kMouseLabel, 0x201)) {
      const auto p = HostRecord<AbsolutePointerInput>(e);
      if (p.changed_buttons == 1) out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(ProcessEventsUntil([&] { return clicks().size() >= 2; }, kSessionWaitMs))
      << RecordsOn(kMouseLabel, 0x201).size() << " pointer records";
  const auto click = clicks();
  EXPECT_EQ(click[0].buttons, 1);
  EXPECT_EQ(click[1].buttons, 0);
  for (const auto& p : click) {
    EXPECT_EQ(p.stream_id, 0u);
    EXPECT_NEAR(p.x, 32768, 1);
    EXPECT_NEAR(p.y, 32768, 1);
  }

  // Relative mode: a click and a wheel step reach the host once each, as relative syncs
  // (the window sees the same press, release and step as the raw input). Two moves after
  // them, the second made once the first has arrived, mark the end.
  c.Input().setRelativeMode(true);
  xtest.Button(1, true);
  xtest.Button(1, false);
  xtest.Button(4, true);
  xtest.Button(4, false);
  auto syncs = [&] {
    std::vector<RelativePointerSync> out;
    for (const auto& e : RecordsOn(kMouseLabel, 0x200)) out.push_back(HostRecord<RelativePointerSync>(e));
    while (!out.empty() && out.front().mode_epoch != out.back().mode_epoch) out.erase(out.begin());
    return out;
  };
  for (int marker = 1; marker <= 2; ++marker) {
    xtest.MoveBy(3, 0);
    ASSERT_TRUE(ProcessEventsUntil([&] {
      const auto s = syncs();
      return !s.empty() && s.back().total_dx == 3 * marker;
    }, kSessionWaitMs)) << "move " << marker << " did not arrive";
  }
  std::vector<RelativePointerSync> steps;
  for (const auto& s : syncs())
    if (s.changed_buttons != 0 || s.wheel_y != 0) steps.push_back(s);
  ASSERT_EQ(steps.size(), 3u) << "a press, a release and a wheel step";
  EXPECT_EQ(steps[0].buttons, 1);
  EXPECT_EQ(steps[0].changed_buttons, 1);
  EXPECT_EQ(steps[1].buttons, 0);
  EXPECT_EQ(steps[1].changed_buttons, 1);
  EXPECT_EQ(steps[2].wheel_y, 120);
  c.Input().setRelativeMode(false);

  // The user disconnects: nothing of the session's input, clipboard or audio runs on.
  c.disconnectHost();
  ExpectSessionIoStopped();
  const QStringList history = c.clipboard()->property("textHistory").toStringList();
  EXPECT_TRUE(history.contains(kHostText) && history.contains(kLocalText)) << history.join('|').toStdString();

  // A second session ends with the host process: the same. The copied texts are still
  // offered in it; signing out forgets them.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.clipboard()->property("ready").toBool(); }, kSessionWaitMs))
      << "the clipboard did not start";
  EXPECT_TRUE(c.clipboard()->property("textHistory").toStringList().contains(kLocalText));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !xtest.KeyboardFree(); }, 10000))
      << "the keyboard was not taken for the session";
  // The log shows the session's end as an ICE failure: expected here, not a fault.
  std::printf("test: the host process is ended now; the ICE failure that follows is expected\n");
  host->Stop(std::chrono::milliseconds(0));
  host.reset();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() == "disconnected"; }, 90000))
      << Dump(c).toStdString();
  EXPECT_FALSE(c.error().isEmpty());
  ExpectSessionIoStopped();
  EXPECT_FALSE(c.clipboard()->property("textHistory").toStringList().isEmpty());
  c.signOut();
  EXPECT_TRUE(c.clipboard()->property("textHistory").toStringList().isEmpty());
}

TEST_F(ControllerSessionIo, AudioBothWaysThroughTheController) {
  ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
      << "needs the test sound server's null sink (run under scripts/with-test-services)";
  testing::SineSource sine;
  ASSERT_TRUE(sine.Load(kMicrophoneHz)) << "pactl could not load module-sine-source";
  testing::MonitorRecorder monitor;
  ASSERT_TRUE(monitor.Start()) << "parec could not read ci_sink.monitor";
  // The host plays its tone until the session ends.
  ASSERT_NO_FATAL_FAILURE(StartHost({"--video", "30", "--audio"}));
  MakeController();
  ApplicationController& c = *controller;
  // The user shares the microphone, captured from the sine source.
  c.setProperty("inputDevice",
                QString::fromLatin1(QByteArray(testing::SineSource::kName).toBase64()));
  c.setProperty("microphoneEnabled", true);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(Connect());

  // The host's tone is heard at the null sink's monitor at its frequency and level: the
  // last two seconds the monitor delivered are the tone. (When the tone arrives depends on
  // how both processes are scheduled, and a stall delivers it late, in a burst the client
  // drops down to its short queue: the test waits for the tone itself rather than for the
  // host's end of sending.)
  std::vector<float> tone;
  const auto heardTheTone = [&] {
    if (monitor.Drain() < kToneWindowSamples) return false;
    const auto& samples = monitor.Samples();
    tone.assign(samples.end() - ptrdiff_t(kToneWindowSamples), samples.end());
    const auto loud = std::count_if(tone.begin(), tone.end(),
                                    [](float x) { return std::fabs(x) >= testing::kSilentLevel; });
    return double(loud) >= kMinLoudShare * double(kToneWindowSamples);
  };
  ASSERT_TRUE(ProcessEventsUntil(heardTheTone, kSessionWaitMs))
      << "no tone at the monitor: " << monitor.Samples().size() << " samples read, "
      << monitor.LoudSamples() << " loud; the host: " << PlaybackEvents() << "; playback "
      << media::AudioPlayer::StateName(c.AudioPlayback().State()) << " '"
      << c.AudioPlayback().Detail().toStdString() << "'; " << Dump(c).toStdString();
  std::vector<double> frequencies;
  const size_t part = tone.size() / kFrequencyParts;
  for (size_t i = 0; i < kFrequencyParts; ++i) {
    const std::vector<float> samples(tone.begin() + ptrdiff_t(i * part),
                                     tone.begin() + ptrdiff_t((i + 1) * part));
    frequencies.push_back(testing::DominantFrequency(samples, kRate, kToneHz - 40, kToneHz + 40));
  }
  std::sort(frequencies.begin(), frequencies.end());
  const double frequency =
      (frequencies[kFrequencyParts / 2 - 1] + frequencies[kFrequencyParts / 2]) / 2;
  EXPECT_NEAR(frequency, kToneHz, 2.0)
      << "half-second estimates " << frequencies.front() << " to " << frequencies.back() << " Hz";
  EXPECT_NEAR(20 * std::log10(testing::Rms(tone) / (kToneAmplitude / std::sqrt(2.0))), 0.0, 3.0);

  // The host asked for the microphone and an application records: the sine arrives there.
  ASSERT_TRUE(ProcessEventsUntil([&] { return HostEvents("microphone-audio").size() >= 2; }, kSessionWaitMs))
      << "no microphone audio at the host";
  const QJsonObject heard = HostEvents("microphone-audio").back();
  EXPECT_GT(heard.value("frames").toInteger(), 0);
  EXPECT_EQ(heard.value("decode_errors").toInteger(), 0);
  EXPECT_NEAR(heard.value("frequency_hz").toDouble(), kMicrophoneHz, 2.0);

  // The user disconnects: playback and capture stop.
  EXPECT_EQ(c.AudioPlayback().State(), media::AudioPlayer::PlaybackState::Ready);
  EXPECT_TRUE(MicrophoneRunning());
  c.disconnectHost();
  ExpectSessionIoStopped();
}

}  // namespace
}  // namespace zorvanesse::app
