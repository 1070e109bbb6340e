// The controller against a hostile host: for each of the test host's --hostile scenarios a
// desktop session with the local test service and host, the attack, and then the checks a
// user's desktop needs: the process lives on (a crash ends this program); its resident
// memory stays within kMemoryBoundBytes above what it held before the session; the GUI
// thread's longest stretch of its own processor time between two turns of its event loop
// is printed (a 5 ms timer measures each gap in wall time and in the thread's processor
// time; the processor time is what the client spent, the rest is the loaded machine's
// scheduling) and held to kStallBoundMs in the optimised build, to a freeze's seconds in
// the others (support/TimeBound.h); the session either goes on working (a frame of
// the host's video decoded after the attack and a clipboard copy that reaches the host) or
// ended with an error text for the user; and neither keyboard nor pointer is left grabbed.
// Where the client's own counts show what it made of an attack, they are checked too: the
// huge key frames, and the pictures coded huge and cropped to the configured size, reach
// their stream's decoder and are refused there; the flood of stream configurations is
// refused past the session's stream ids, counted and logged once; the packets of the
// made-up stream ids are refused, counted and logged once. A burst that a healthy host may
// send (the cursor burst) must leave the session working.
// Runs on a private display (clipboard, grabs) inside tests/service/run-in-namespace.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "app/ControllerSessionFixture.h"
#include "app/ControllerTestAccess.h"
#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/CoreLogBridge.h"
#include "media/video/VideoPipeline.h"
#include "support/CategoryLog.h"
#include "support/GuiTurnWatch.h"
#include "support/TimeBound.h"
#include "support/X11Driver.h"

namespace zorvanesse::app {
namespace {

constexpr qint64 kStallBoundMs = 500;
constexpr quint64 kMemoryBoundBytes = 512ull << 20;
constexpr int kOutcomeWaitMs = 60000;
// slow-keyframes(-deltas): the last key frames are still on their way and being decoded
// when the attack is over; after this long, those that have not come were dropped on the
// way.
constexpr int kSlowKeyFramesWaitMs = 20000;

using zorvan::test::GuiTurnWatch;
using zorvan::test::ResidentBytes;

class HostileHost : public ControllerSession, public ::testing::WithParamInterface<const char*> {
 protected:
  // The controller's main window, shown before the session as the real client shows its own
  // from its start: the Qt Quick render loop and OpenGL are then set up once per process by
  // it, not by the first window a host makes the client open.
  void ShowMainWindow() {
    mainWindow = std::make_unique<QQuickWindow>();
    bool swapped = false;
    QObject::connect(mainWindow.get(), &QQuickWindow::frameSwapped, [&swapped] { swapped = true; });
    mainWindow->resize(320, 240);
    mainWindow->show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return swapped; }, kOutcomeWaitMs)) << "the main window never drew";
    QObject::disconnect(mainWindow.get(), &QQuickWindow::frameSwapped, nullptr, nullptr);
    mainWindow->requestActivate();
    ASSERT_TRUE(ProcessEventsUntil([&] { return QGuiApplication::focusWindow() == mainWindow.get(); }, kOutcomeWaitMs))
        << "the main window never took the focus";
    controller->SetMainWindow(mainWindow.get());
  }

  // After the attack: the session goes on (`pictured` comes true: a frame decoded after
  // the attack, then a clipboard copy reaches the host) or it ended with a text for the
  // user; then the bounds and the grabs. True when the session went on.
  bool CheckOutcome(const std::string& scenario, const GuiTurnWatch& watch, quint64 baseline,
                    const std::function<bool()>& pictured) {
    ApplicationController& c = *controller;
    bool working = false;
    if (c.connectionState() == "connected") {
      const bool framed =
          ProcessEventsUntil([&] { return pictured() || c.connectionState() != "connected"; }, kOutcomeWaitMs);
      if (framed && c.connectionState() == "connected") {
        const QString copy = QStringLiteral("copied after %1").arg(QString::fromStdString(scenario));
        QGuiApplication::clipboard()->setText(copy);
        auto arrived = [&] {
          for (const QJsonObject& item : HostEvents("clipboard-item"))
            if (item.value("text").toString() == copy) return true;
          return false;
        };
        working =
            ProcessEventsUntil([&] { return arrived() || c.connectionState() != "connected"; }, kOutcomeWaitMs) &&
            arrived();
      }
    }
    if (!working) {
      // Not working is only right when the session ended with a text for the user.
      ProcessEventsUntil([&] { return c.connectionState() == "disconnected"; }, 5000);
      EXPECT_EQ(c.connectionState(), "disconnected") << "the session neither works nor ended: " << Dump(c).toStdString();
      EXPECT_FALSE(c.error().isEmpty()) << Dump(c).toStdString();
    }
    const quint64 peak = watch.PeakBytes();
    std::printf("[hostile %s] %s; GUI thread: worst %lld ms processor time in a %lld ms gap, worst gap %lld ms; "
                "resident %llu MiB before the session, peak %llu MiB; %s\n",
                scenario.c_str(),
                working ? "session goes on" : c.connectionState() == "disconnected" ? "session ended" : "session stuck",
                watch.WorstCpuMs(), watch.WorstCpuWallMs(), watch.WorstWallMs(), baseline >> 20, peak >> 20,
                Dump(c).toStdString().c_str());
    EXPECT_TRUE(zorvan::test::WithinTimeBound(watch.WorstCpuMs(), kStallBoundMs)) << "the GUI thread stalled";
    EXPECT_LE(peak, baseline + kMemoryBoundBytes) << "resident memory grew past its bound";
    // Once the session is over, nothing of the user's desktop stays grabbed.
    c.disconnectHost();
    ProcessEventsUntil([&] { return c.connectionState() == "disconnected"; }, 5000);
    zorvan::test::X11Driver x11;
    if (!x11.Ok()) {
      ADD_FAILURE() << "no X11 connection to check the grabs";
      return working;
    }
    EXPECT_TRUE(ProcessEventsUntil([&] { return x11.KeyboardFree(); }, 5000)) << "the keyboard is still grabbed";
    EXPECT_TRUE(ProcessEventsUntil([&] { return x11.PointerFree(); }, 5000)) << "the pointer is still grabbed";
    return working;
  }

  // huge-keyframe, cropped-picture: the units coded at 8192x8192 of the stream configured
  // as 1920x1080 (whatever part of the picture they show) reach the stream's decoder, which
  // refuses them without a picture and asks for a key frame; the session's own video goes
  // on (CheckOutcome).
  void CheckHugeKeyFramesRefused(const std::string& scenario) {
    ApplicationController& c = *controller;
    constexpr uint32_t kHugeStream = 1;
    auto rejected = [] {
      return zorvan::FrameDiscardCounters::Instance().WindowTotals(
          zorvan::FrameDiscardCounters::NowMs())[zorvan::ClientAuDecoderRejected];
    };
    auto asked = [&] {
      for (const QJsonObject& request : HostEvents("key-request-ignored"))
        if (request.value("stream").toInt() == int(kHugeStream)) return true;
      return false;
    };
    const bool seen = ProcessEventsUntil(
        [&] {
          return (c.Pipeline().Counters(kHugeStream).droppedUnits > 0 && rejected() > 0 && asked()) ||
                 c.connectionState() != "connected";
        },
        kOutcomeWaitMs);
    const VideoPipeline::StreamCounters huge = c.Pipeline().Counters(kHugeStream);
    std::printf("[hostile %s] stream %u: %llu units received, %llu dropped, %llu decoded; "
                "%llu refused by the decoder\n",
                scenario.c_str(), kHugeStream, (unsigned long long)huge.receivedUnits,
                (unsigned long long)huge.droppedUnits, (unsigned long long)huge.decodedFrames,
                (unsigned long long)rejected());
    ASSERT_TRUE(seen && c.connectionState() == "connected") << Dump(c).toStdString();
    EXPECT_GT(huge.receivedUnits, 0u) << "no key unit of the huge stream reached the pipeline";
    EXPECT_GT(huge.droppedUnits, 0u);
    EXPECT_EQ(huge.decodedFrames, 0u) << "a picture coded at 8192x8192 was decoded on a 1920x1080 stream";
  }

  // slow-keyframes, slow-keyframes-deltas: the display whose key frames each take long to
  // decode, and whose first unit made the client ask for one. The outage ends with the
  // first key frame's picture, no request goes out while that key unit is on its way to
  // it (`log`: the recovery category's lines, whose request counts say so), and every key
  // frame that starts a recovery ends it with its picture. With the units that follow each
  // key frame at 30 fps, those that come while it decodes are kept: the pictures go on
  // past the first key frame's units. How many of the later units are shown is printed,
  // not asserted: a machine loaded far enough decodes a key frame slower than they come
  // (2.6 s for the optimised build with a busy loop on every processor, against 2.5 s
  // between them), and then a key frame that waits behind another past its deadline is
  // refused, or the expiry costs the units up to the next one. On a quiet machine every
  // unit but the first is shown.
  void CheckSlowKeyFramesShown(const std::string& scenario, zorvan::test::CategoryLog& log) {
    ApplicationController& c = *controller;
    constexpr uint32_t kSlowStream = 1;
    std::vector<int> keyFrames;  // frame numbers of the key units sent
    int units = 0;
    for (const QJsonObject& e : HostEvents(QStringLiteral("hostile-unit"))) {
      if (e.value("stream").toInt() != int(kSlowStream)) continue;
      ++units;
      if (e.value("key").toInt() == 1) keyFrames.push_back(e.value("frame").toInt());
    }
    int asked = 0;
    for (const QJsonObject& e : HostEvents(QStringLiteral("key-request-ignored")))
      if (e.value("stream").toInt() == int(kSlowStream)) ++asked;
    auto lines = [&](const QString& what) {
      QStringList found;
      for (const QString& line : log.Lines())
        if (line.startsWith(QStringLiteral("stream %1 ").arg(kSlowStream)) && line.contains(what)) found << line;
      return found;
    };
    auto figure = [](const QString& line, const QString& name) {
      const auto match = QRegularExpression(name + QStringLiteral("=(-?\\d+)")).match(line);
      return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    };
    auto counters = [&] { return c.Pipeline().Counters(kSlowStream); };
    // Every unit that arrived shown or dropped; the pacer may have dropped some on the way
    // (handed to it before the attack ended, they cannot come any more).
    ProcessEventsUntil(
        [&] { return counters().receivedUnits >= uint64_t(units) || c.connectionState() != "connected"; },
        kSlowKeyFramesWaitMs);
    ProcessEventsUntil(
        [&] { return counters().decodedFrames + counters().droppedUnits >= counters().receivedUnits; },
        kOutcomeWaitMs);
    const VideoPipeline::StreamCounters slow = counters();
    const QStringList armed = lines(QStringLiteral("key unit ARMED"));
    const QStringList recovered = lines(QStringLiteral("RECOVERED"));
    const long long asksBefore = armed.isEmpty() ? -1 : figure(armed.first(), QStringLiteral("idrRequests"));
    const long long asksByEnd = recovered.isEmpty() ? -1 : figure(recovered.first(), QStringLiteral("idrRequests"));
    int dropped = 0;
    for (const QJsonObject& e : HostEvents(QStringLiteral("pacer-discard"))) dropped += e.value("units").toInt();
    std::printf("[hostile %s] stream %u: %d units sent, %d of them key frames (the host's pacer dropped %d units "
                "of any stream), %llu arrived, %llu shown, %llu dropped; requests for it: %d seen by the host, %lld "
                "before the first key frame that arrived, %lld while it was on its way; %d key frames armed a "
                "recovery, %d outages ended; from the first one's arrival to its picture: %lld ms\n",
                scenario.c_str(), kSlowStream, units, int(keyFrames.size()), dropped,
                (unsigned long long)slow.receivedUnits, (unsigned long long)slow.decodedFrames,
                (unsigned long long)slow.droppedUnits, asked, asksBefore,
                recovered.isEmpty() ? -1 : asksByEnd - asksBefore, int(armed.size()), int(recovered.size()),
                recovered.isEmpty() ? -1 : figure(recovered.first(), QStringLiteral("keyToPictureMs")));
    ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
    ASSERT_GE(slow.receivedUnits, 2u) << "no key frame arrived: the host's pacer dropped them all";
    EXPECT_GE(slow.decodedFrames, 1u) << "no key frame of the slow display was shown";
    ASSERT_FALSE(recovered.isEmpty()) << "the outage never ended:\n" << log.Lines().join('\n').toStdString();
    EXPECT_EQ(asksByEnd, asksBefore) << "requests went out while the key unit was on its way:\n"
                                     << armed.first().toStdString() << "\n" << recovered.first().toStdString();
    EXPECT_EQ(recovered.size(), armed.size()) << "a key frame that armed a recovery did not end it:\n"
                                              << log.Lines().join('\n').toStdString();
    if (scenario == "slow-keyframes") return;
    ASSERT_GE(keyFrames.size(), 2u);
    const uint64_t firstGroup = uint64_t(keyFrames[1] - keyFrames[0]);
    EXPECT_GT(slow.decodedFrames, firstGroup) << "no picture past the first key frame's units";
  }

  // stream-flood: the configurations past the session's stream ids are refused and
  // counted, with one warning while the session runs (`log`) and the total at its end.
  void CheckStreamFloodRefused(zorvan::test::CategoryLog& log) {
    ApplicationController& c = *controller;
    ApplicationControllerTestAccess access(c);
    // Stream ids 1 to 1000; a desktop session takes 0 to 3.
    constexpr quint64 kRefused = 1000 - 3;
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return access.RefusedStreamConfigurations() >= kRefused || c.connectionState() != "connected"; },
        kOutcomeWaitMs))
        << Dump(c).toStdString() << "; refused " << access.RefusedStreamConfigurations() << "; "
        << log.Lines().join('\n').toStdString();
    EXPECT_EQ(access.RefusedStreamConfigurations(), kRefused);
    EXPECT_LE(access.StreamCount(), 4);
    EXPECT_EQ(log.Lines().filter(QStringLiteral("Rejecting invalid monitor configuration")).size(), 1)
        << log.Lines().join('\n').toStdString();
  }

  // clipboard-bomb: the client answered both of the host's items before it copied anything
  // itself; the text, newer than the image, was applied.
  void CheckClipboardBombAnswered(GuiTurnWatch& watch) {
    constexpr int kBombImageId = 0x7001, kBombTextId = 0x7003;
    watch.Turn();
    std::map<int, int> answers;
    for (const QJsonObject& answer : HostEvents("hostile-clipboard-answer"))
      answers[answer.value("id").toInt()] = answer.value("status").toInt();
    const auto status = [&](int id) { return answers.count(id) ? std::to_string(answers[id]) : "none"; };
    std::printf("[hostile clipboard-bomb] the host's image answered %s, its 16 MiB text %s; GUI thread "
                "while they were taken up: worst %lld ms processor time in a %lld ms gap\n",
                status(kBombImageId).c_str(), status(kBombTextId).c_str(), watch.WorstCpuMs(),
                watch.WorstCpuWallMs());
    if (controller->connectionState() != "connected") return;
    EXPECT_EQ(status(kBombTextId), "0") << "the host's text was not applied";
    EXPECT_NE(status(kBombImageId), "none") << "the host's image was never answered";
  }

  std::unique_ptr<QQuickWindow> mainWindow;
};

TEST_P(HostileHost, TheClientSurvivesAndGoesOnOrEndsWithAnError) {
  const std::string scenario = GetParam();
  // The lines of one category, for the scenarios whose check reads them; the session
  // library's lines reach the categories as in the client.
  diagnostics::InstallCoreLogBridge();
  std::optional<zorvan::test::CategoryLog> log;
  if (scenario == "stream-flood") log.emplace("zorvanesse.video");
  if (scenario == "unknown-streams") log.emplace("zorvanesse.net");
  if (scenario == "slow-keyframes" || scenario == "slow-keyframes-deltas") log.emplace("zorvanesse.recovery");
  ASSERT_NO_FATAL_FAILURE(StartHost({"--video", "60", "--clipboard", "--hostile", scenario}));
  MakeController();
  ApplicationController& c = *controller;
  ASSERT_NO_FATAL_FAILURE(ShowMainWindow());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const quint64 baseline = ResidentBytes();
  GuiTurnWatch watch;
  ASSERT_NO_FATAL_FAILURE(Connect());
  // clipboard-bomb: what the GUI thread spends while the client takes up the host's items
  // (the host waits for the client's answers before the test copies anything itself).
  std::optional<GuiTurnWatch> bombWatch;
  if (scenario == "clipboard-bomb") bombWatch.emplace();
  {
    // The desktop session takes the keyboard, so that the check after it means something.
    zorvan::test::X11Driver x11;
    ASSERT_TRUE(x11.Ok());
    EXPECT_TRUE(ProcessEventsUntil([&] { return !x11.KeyboardFree() || c.connectionState() != "connected"; },
                                   kOutcomeWaitMs))
        << "the desktop session never grabbed the keyboard";
  }
  // The attack is sent; the session then either goes on or ends.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !HostEvents("hostile-done").empty() || c.connectionState() != "connected"; },
                                 kOutcomeWaitMs))
      << Dump(c).toStdString();
  if (scenario == "huge-keyframe" || scenario == "cropped-picture")
    ASSERT_NO_FATAL_FAILURE(CheckHugeKeyFramesRefused(scenario));
  if (scenario == "stream-flood") ASSERT_NO_FATAL_FAILURE(CheckStreamFloodRefused(*log));
  if (bombWatch) CheckClipboardBombAnswered(*bombWatch);
  if (scenario == "slow-keyframes" || scenario == "slow-keyframes-deltas")
    ASSERT_NO_FATAL_FAILURE(CheckSlowKeyFramesShown(scenario, *log));
  const quint64 decoded = c.Pipeline().Counters(0).decodedFrames;
  const bool working =
      CheckOutcome(scenario, watch, baseline, [&] { return c.Pipeline().Counters(0).decodedFrames > decoded; });
  if (scenario == "cursor-burst") EXPECT_TRUE(working) << "a burst a healthy host may send ended the session";
  if (scenario == "unknown-streams") {
    // The session library's receiver refuses the packets of the made-up stream ids: one
    // line for the first while the session runs, the total when the session's track goes
    // (not every packet of the bursts arrives on a loaded machine).
    auto total = [&] {
      const QStringList lines = log->Lines().filter(QStringLiteral("packets of the track"));
      return lines.isEmpty() ? QString() : lines.first();
    };
    EXPECT_TRUE(ProcessEventsUntil([&] { return !total().isEmpty(); }, 5000));
    std::printf("[hostile unknown-streams] %s; %llu units of unannounced streams dropped\n", qPrintable(total()),
                (unsigned long long)c.Transport().UnannouncedUnits());
    // The first that arrived: stream ids 1000 and up (a burst may lose its first packets).
    EXPECT_EQ(log->Lines().filter(QRegularExpression(QStringLiteral("native video: refused a packet \\(stream id "
                                                                    "[1-9][0-9]{3,4} in its header\\)")))
                  .size(),
              1)
        << log->Lines().join('\n').toStdString();
    // The ids a host may use but this session never announced (4 to 31) pass the receiver
    // and are dropped by the transport before a reorder buffer is made: counted, one line.
    EXPECT_GT(c.Transport().UnannouncedUnits(), 0u);
    EXPECT_LE(c.Transport().UnannouncedUnits(), 28u);
    EXPECT_EQ(log->Lines().filter(QStringLiteral("Dropping video units of stream")).size(), 1)
        << log->Lines().join('\n').toStdString();
  }
  if (scenario == "stream-flood") {
    EXPECT_EQ(log->Lines().filter(QStringLiteral("Refused 997 stream configurations in the session")).size(), 1)
        << log->Lines().join('\n').toStdString();
  }
}

// An applications session whose launched window is 2048x2048 with every second pixel
// transparent: its shape is one rectangle per opaque pixel (run it at QT_SCALE_FACTOR=2
// too: hostile_host_scaled_test).
TEST_F(HostileHost, ACheckerboardWindowShape) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"--clipboard", "--hostile", "shape-checkerboard"}));
  MakeController();
  ApplicationController& c = *controller;
  ASSERT_NO_FATAL_FAILURE(ShowMainWindow());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const quint64 baseline = ResidentBytes();
  GuiTurnWatch watch;
  ASSERT_NO_FATAL_FAILURE(Connect(QStringLiteral("applications")));
  QObject* applications = c.applications();
  ASSERT_TRUE(ProcessEventsUntil([&] { return applications->property("ready").toBool(); }, kOutcomeWaitMs))
      << Dump(c).toStdString();
  ASSERT_TRUE(QMetaObject::invokeMethod(applications, "launch", Q_ARG(QString, QStringLiteral("scratchpad"))));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !HostEvents("rail-launch").empty(); }, kOutcomeWaitMs));
  CheckOutcome("shape-checkerboard", watch, baseline, [&] { return c.Pipeline().Counters(4).decodedFrames > 0; });
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileHost,
                         ::testing::Values("stream-flood", "unknown-streams", "record-flood", "cursor-burst",
                                           "huge-keyframe", "clipboard-bomb", "transfer-id-max",
                                           "cropped-picture", "slow-keyframes", "slow-keyframes-deltas"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace zorvanesse::app
