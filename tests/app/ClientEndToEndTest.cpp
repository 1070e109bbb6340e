// The real client binary end to end, driven as a person would: XTest keys and clicks on a
// private display with a window manager and a tray host, the local test service as the
// real API origin (tests/service/run-in-namespace), the local test host behind it, the
// session's keyring, bus and sound server of scripts/with-test-services. What the test
// sees comes from outside the client: pixels read back from the X server, the keyring,
// the service's recorded requests, the host's log, the process's exit, and the client's
// own log file for the page it shows. Every step saves a screenshot of the client's windows
// into the build folder (<build>/e2e-screenshots/<scenario>-<step>.png; the whole screen
// at a failure) and a failure names its step.
//   Journey: sign in by typing, the token lands in the keyring; an applications session
//   from the host list, the main window steps aside, the tray icon appears and the
//   applications overlay opens over everything; an application launched from it shows
//   its window with the host's pixels and shape; the overlay's close button dismisses it
//   and the client quits from the tray icon's menu; a restart signs in from the keyring without
//   typing; a desktop session with the host's test pattern on screen and its tone at
//   the null sink's monitor; a typed key and pointer moves at the host as records; the clipboard both
//   ways; the overlay with live figures and its disconnect dialog.
//   Variants, leaner (sign-in, connection, picture): random loss and added delay between
//   client and host; relay-only through a private coturn.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "rtc/peers/TurnServer.h"
#include "support/AudioDevices.h"
#include "support/TestAudio.h"
#include "support/ChildProcess.h"
#include "support/HostEvents.h"
#include "support/TestService.h"
#include "support/Wait.h"
#include "support/X11Driver.h"

namespace {

using namespace std::chrono_literals;
using zorvan::test::ChildProcess;
using zorvan::test::ColourDistance;
using zorvan::test::WaitFor;
using zorvan::test::X11Driver;
using zorvan::test::X11Window;

constexpr auto kStartTimeout = 60s;     // the client's first window (ASan build, loaded CI)
constexpr auto kPageTimeout = 45s;      // a page change after a request to the service
constexpr auto kConnectTimeout = 90s;   // offer, answer, ICE, DTLS, hello
constexpr auto kPictureTimeout = 60s;   // the test pattern on screen
constexpr auto kGrabInterval = 100ms;   // between screen grabs while waiting
constexpr auto kExitTimeout = 30s;      // the client ends after "Exit"
constexpr int kVideoFrames = 150;       // 5 s of the host's test pattern at 30 fps, then its last picture
// The largest mean channel difference between the picture on screen and the host's frame
// (about 1 when shown right; the same picture converted with the BT.709 matrix instead of
// the BT.601 one its stream names differs by about 8).
constexpr double kPatternTolerance = 5;
constexpr char kWindowTitle[] = "Zorvanesse Client";
constexpr char kAppsOverlayTitle[] = "Zorvanesse \u00b7 Apps";  // "·", UTF-8
// The test host's first published application: its icon's left half and its window.
constexpr QRgb kFirstAppIcon = 0xffe62828;
constexpr char kFirstAppWindowTitle[] = "Scratch Pad - notes.txt";
constexpr char kKeyringTarget[] = "Zorvanesse/Desktop/RefreshToken";
constexpr char kKeyringUser[] = "Zorvanesse user session";
constexpr char kEmail[] = "user@example.com";
constexpr char kPassword[] = "correct horse battery";
constexpr char kHostText[] = "Text from the host";     // offered by the host's clipboard
constexpr char kLocalText[] = "Copied on this desktop";  // copied here by another program
constexpr char kKeyboardLabel[] = "zorvanesse/keyboard/1";
constexpr char kMouseLabel[] = "zorvanesse/mouse/1";
constexpr int kKeyboardRecord = 0x202, kAbsolutePointerRecord = 0x201;
constexpr double kToneHz = 440;  // the host's tone
// The session's background (WorkspacePage) around the letterboxed picture.
constexpr QRgb kSessionBackground = 0xff111012;

// The build's folder, or ZV_E2E_OUTPUT_DIR from the environment (runs side by side).
std::string OutputDir() {
  const char* chosen = std::getenv("ZV_E2E_OUTPUT_DIR");
  const std::string dir = chosen && *chosen ? chosen : ZV_E2E_OUTPUT_DIR;
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The host's log: one JSON object per line.
using zorvan::test::HostEvents;
int CountHostEvents(const std::string& path, const QString& event) { return int(HostEvents(path, event).size()); }

// A record the host logged, from its bytes.
template <typename Record>
Record HostRecord(const QJsonObject& event) {
  const QByteArray bytes = QByteArray::fromHex(event.value("hex").toString().toLatin1());
  if (size_t(bytes.size()) < sizeof(Record)) return Record{};
  return zorvan::protocol::LoadRecord<Record>(reinterpret_cast<const std::uint8_t*>(bytes.constData()));
}

// Runs a program to its end (no shell) and returns what it wrote; nothing when it failed.
std::optional<std::string> RunTool(const QString& program, const QStringList& arguments) {
  QProcess tool;
  tool.start(program, arguments);
  if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
    return std::nullopt;
  return tool.readAllStandardOutput().toStdString();
}

// The refresh token the client keeps in the keyring (never printed by the test).
std::string KeyringToken() {
  const auto out = RunTool("/usr/bin/secret-tool", {"lookup", "target", kKeyringTarget, "user", kKeyringUser});
  return out ? *out : std::string();
}

void ClearKeyring() {
  (void)RunTool("/usr/bin/secret-tool", {"clear", "target", kKeyringTarget, "user", kKeyringUser});
}

// The client process with its own log file and settings folder.
class Client {
 public:
  Client(const std::string& logPath, const std::string& home) : logPath_(logPath) {
    // The test program itself runs on Qt's offscreen platform; the client on the display.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ZORVANESSE_LOG_FILE", logPath.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    // libxkbcommon-x11 reads past a string's end under strict string checks, and the GL
    // driver leaves allocations at exit that no suppression can name (as for the display
    // tests); an error report goes to a file beside the log.
    const std::string asan = "detect_leaks=0:detect_stack_use_after_return=0:log_path=" + logPath + ".asan";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{ZV_CLIENT_BINARY},
                                              ChildProcess::Output::Discard);
  }

  bool running() const { return process_ && process_->running(); }
  ChildProcess& process() { return *process_; }

  // The page the client shows now, from its log ("Page "a" -> "b"").
  std::string Page() const {
    static const QRegularExpression kPageLine(QStringLiteral("Page \"[^\"]*\" -> \"([^\"]*)\""));
    std::string page;
    for (const std::string& line : ReadLines(logPath_)) {
      const auto match = kPageLine.match(QString::fromStdString(line));
      if (match.hasMatch()) page = match.captured(1).toStdString();
    }
    return page;
  }
  bool LogHas(const std::string& text) const {
    for (const std::string& line : ReadLines(logPath_))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  bool WaitPage(const std::string& page, std::chrono::milliseconds timeout = kPageTimeout) const {
    return WaitFor([&] { return Page() == page; }, timeout, kGrabInterval);
  }
  std::string Describe() const { return "client page '" + Page() + "', log " + logPath_; }

 private:
  std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
};

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no DISPLAY: run under tests/support/own-display --wm";
    const QString missing = zorvanesse::testing::TestService::Missing();
    ASSERT_TRUE(missing.isEmpty()) << "the local test service is not reachable (tests/service/run-in-namespace): "
                                   << missing.toStdString();
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus for the keyring: run under scripts/with-test-services";
    x_ = std::make_unique<X11Driver>();
    ASSERT_TRUE(x_->Ok()) << "no X connection to " << std::getenv("DISPLAY");
    ASSERT_TRUE(service_.Reset());
    scenario_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string tag = std::to_string(getpid()) + "-" + scenario_;
    work_ = ::testing::TempDir() + "zv-e2e-" + tag;
    mkdir(work_.c_str(), 0700);
    hostSocket_ = "/tmp/zv-e2e-" + std::to_string(getpid()) + ".sock";
    hostLog_ = OutputDir() + "/" + scenario_ + "-host.log";
    unlink(hostLog_.c_str());
    ClearKeyring();
    // A tray host on this display: the client's tray icon docks there.
    tray_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "200", "--heighttype", "pixel", "--height", "24"},
        ChildProcess::Output::Discard);
    ASSERT_TRUE(WaitFor([&] { return !x_->FindByClass("trayer").empty(); }, 20s, kGrabInterval))
        << "the tray host (trayer) did not map its panel";
  }

  void TearDown() override {
    if (client_) client_->process().Stop(0ms);
    client_.reset();
    if (host_) host_->Stop(0ms);
    host_.reset();
    tray_.reset();
    unlink(hostSocket_.c_str());
    ClearKeyring();
  }

  // One step: failures inside name it, and the screen is saved after it.
  template <typename Body>
  bool Step(const std::string& name, Body&& body) {
    {
      SCOPED_TRACE("step '" + name + "' of " + scenario_);
      body();
    }
    const std::string shot = OutputDir() + "/" + scenario_ + "-" + name + ".png";
    // The client's windows; at a failure, or without a client window, the whole screen.
    if (HasFailure() || !client_) {
      x_->SaveScreenshot(shot);
    } else {
      x_->SaveScreenshot(shot, x_->WindowsOfProcess(client_->process().pid()));
    }
    if (HasFailure()) {
      ADD_FAILURE() << "failed step '" << name << "' of " << scenario_ << " (screenshot " << shot << ")"
                    << (client_ ? "; " + client_->Describe() : std::string()) << "; host log " << hostLog_;
      return false;
    }
    return true;
  }

  void StartHost(int sessions, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ZV_TEST_HOST_PATH, "--control", hostSocket_, "--log", hostLog_,
                                     "--video", std::to_string(kVideoFrames), "--sessions", std::to_string(sessions)};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(args, ChildProcess::Output::Discard);
    ASSERT_TRUE(WaitFor([&] { return access(hostSocket_.c_str(), F_OK) == 0; }, 20s)) << "the test host did not listen";
  }

  void ConfigureService(const QJsonArray& iceServers) {
    ASSERT_TRUE(service_.Configure(
        QJsonObject{{"host_control", QString::fromStdString(hostSocket_)}, {"ice_servers", iceServers}}));
  }

  void StartClient(const std::string& name) {
    const std::string log = OutputDir() + "/" + scenario_ + "-" + name + ".log";
    unlink(log.c_str());
    client_ = std::make_unique<Client>(log, work_);
    ASSERT_TRUE(client_->running()) << "the client binary did not start: " << ZV_CLIENT_BINARY;
    ASSERT_TRUE(WaitFor([&] { return MainWindow().has_value(); }, kStartTimeout, kGrabInterval))
        << "the client's window '" << kWindowTitle << "' was not mapped; " << client_->Describe();
  }

  std::optional<X11Window> MainWindow() {
    for (const X11Window& w : x_->FindWindows(kWindowTitle))
      if (w.width >= 400 && w.height >= 300) return w;
    return std::nullopt;
  }

  // Clicks a spot of the main window given relative to its client area.
  void ClickIn(const X11Window& window, int x, int y, int button = 1) {
    x_->Click(window.x + x, window.y + y, button);
  }

  // Step: the sign-in page, the e-mail and password typed, the host list.
  void SignInByTyping() {
    ASSERT_TRUE(client_->WaitPage("signIn")) << client_->Describe();
    const auto window = MainWindow();
    ASSERT_TRUE(window);
    // Activates the window on the picture pane (nothing there reacts to a click), then
    // Tab gives the first field the focus; Return moves on and finally submits.
    ClickIn(*window, window->width - 60, window->height / 2);
    ASSERT_TRUE(WaitFor([&] { return x_->FocusWindow() == window->id; }, 20s)) << "the window did not take the focus";
    ASSERT_TRUE(x_->Chord({"Tab"}));
    ASSERT_TRUE(x_->Type(kEmail));
    ASSERT_TRUE(x_->Chord({"Return"}));
    ASSERT_TRUE(x_->Type(kPassword));
    ASSERT_TRUE(x_->Chord({"Return"}));
    ASSERT_TRUE(client_->WaitPage("hosts")) << client_->Describe();
    std::string token;
    WaitFor([&] { return !(token = KeyringToken()).empty(); }, 20s, kGrabInterval);
    // The service issues "refresh-<n>"; the value itself is never printed.
    EXPECT_EQ(token.rfind("refresh-", 0), 0u) << "the keyring holds no refresh token of the service";
  }

  // Step: the host list shows the test host's row; it is picked and connected.
  void ConnectFromHostList(const std::string& mode) {
    ASSERT_TRUE(client_->WaitPage("hosts")) << client_->Describe();
    const auto window = MainWindow();
    ASSERT_TRUE(window);
    // The first device row: its "server" icon sits at the row's left, below the header.
    ASSERT_TRUE(WaitFor([&] { return RowIconShown(*window); }, 20s, kGrabInterval))
        << "the host list shows no device row";
    const QImage list = x_->GrabWindow(*window);
    ClickIn(*window, kRowX, kRowY);
    // The session type ("Desktop" / "Apps") over the dimmed page, then the Windows
    // credentials, whose user field takes the focus once the dialog has opened. The row
    // first shows a "Please wait" dialog that fades out as the session type fades in; a
    // click during that hand-over can be lost. So the tile is clicked once the session
    // type dialog is fully shown and still, and again (bounded) until the credentials
    // dialog is the one on screen.
    ASSERT_TRUE(WaitSettled(*window, list)) << "the session type dialog did not open";
    ASSERT_TRUE(PageDimmed(*window)) << "no dialog over the host list";
    bool credentialsShown = false;
    for (int attempt = 0; attempt < 3 && !credentialsShown; ++attempt) {
      ASSERT_TRUE(WaitFor([&] { return SessionTypeShown(*window); }, kPageTimeout, kGrabInterval))
          << "the session type dialog is not fully shown";
      ASSERT_TRUE(WaitSettled(*window, list)) << "the session type dialog did not settle";
      ASSERT_TRUE(SessionTypeShown(*window)) << "the session type dialog went away on its own";
      const QImage types = x_->GrabWindow(*window);
      ClickIn(*window, mode == "desktop" ? kDesktopTileX : kAppsTileX, kTileY);
      credentialsShown = WaitFor([&] { return CredentialsShown(*window); }, 10s, kGrabInterval) &&
                         WaitSettled(*window, types) && CredentialsShown(*window);
    }
    ASSERT_TRUE(credentialsShown) << "the credentials dialog did not open after three clicks on the session type";
    ASSERT_TRUE(PageDimmed(*window)) << "no dialog over the host list";
    // The user field takes the focus once the dialog's opening transition has ended:
    // typing waits for its caret.
    ASSERT_TRUE(WaitFor([&] { return CaretInUserField(*window); }, kPageTimeout, kGrabInterval))
        << "the Windows user field did not take the focus";
    ASSERT_TRUE(x_->Type("alice"));
    ASSERT_TRUE(x_->Chord({"Return"}));
    ASSERT_TRUE(x_->Type("windows-password"));
    ASSERT_TRUE(x_->Chord({"Return"}));
    ASSERT_TRUE(WaitFor([&] { return client_->LogHas("Connecting to host"); }, 20s)) << client_->Describe();
  }

  // Step: the host's test pattern fills the session view: once the host has sent every
  // frame of its moving pattern, the picture on screen becomes its last frame (made here
  // with the same FFmpeg source), scaled to the view, which the host then holds still.
  // A unit lost on the way is recovered: the host answers the client's key-frame requests
  // with a key unit, however late they come.
  void ExpectTestPattern() {
    ASSERT_TRUE(client_->WaitPage("workspace", kConnectTimeout)) << client_->Describe();
    const std::vector<QImage> references = ReferenceFrames();
    ASSERT_EQ(references.size(), 1u) << "ffmpeg did not make the reference frame";
    // The current session's video: every session the host answered sends its frames.
    ASSERT_TRUE(WaitFor(
        [&] { return CountHostEvents(hostLog_, "video-done") >= CountHostEvents(hostLog_, "answered"); },
        kPictureTimeout, kGrabInterval))
        << "the host did not send its video";
    std::string why;
    const bool shown = WaitFor([&] { return PatternShown(references, &why); }, kPictureTimeout, kGrabInterval);
    ASSERT_TRUE(shown) << "the test pattern is not on screen: " << why;
    // Every key-frame request of the client so far was answered by a later key unit.
    const auto lastMs = [&](const QString& event) {
      const auto events = HostEvents(hostLog_, event);
      return events.empty() ? qint64(-1) : events.back().value("ms").toInteger();
    };
    ASSERT_TRUE(WaitFor([&] { return lastMs("key-answer") >= lastMs("key-request"); }, kPageTimeout, kGrabInterval))
        << "the host did not answer the client's last key-frame request";
    std::printf("the client asked for %d key frames, the host answered %d times\n",
                CountHostEvents(hostLog_, "key-request"), CountHostEvents(hostLog_, "key-answer"));
  }

  // The host's last frame: testsrc2 at the host's size and rate, through 4:2:0 with the
  // BT.601 matrix as the host encodes it (and says in its stream) and back to RGB with the
  // same matrix, as the client shows a stream that says so.
  std::vector<QImage> ReferenceFrames() {
    const QString pattern = QString::fromStdString(work_ + "/reference-%02d.png");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=320x180:rate=30", "-vf",
                            QStringLiteral("trim=start_frame=%1,format=yuv420p,scale=in_color_matrix=bt601,format=rgb24")
                                .arg(kVideoFrames - 1),
                            "-frames:v", "1", pattern});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return {};
    const QImage frame(QString::fromStdString(work_) + "/reference-01.png");
    if (frame.isNull()) return {};
    return {frame.convertToFormat(QImage::Format_RGB32)};
  }

  // The picture is found between the view's dark bars (a column at a quarter of the
  // width) and compared on a grid: the mean channel difference stays small (the host's
  // coding loss, 4:2:0 and scaling) where another frame or no picture differs widely.
  bool PatternShown(const std::vector<QImage>& references, std::string* why) {
    const auto window = MainWindow();
    const QImage image = window ? x_->GrabWindow(*window) : QImage();
    if (image.isNull()) {
      *why = "no window or no pixels";
      return false;
    }
    const QImage& first = references.front();
    const int column = image.width() / 4;
    int top = 0, bottom = image.height() - 1;
    while (top < image.height() && ColourDistance(image.pixel(column, top), kSessionBackground) < 24) ++top;
    while (bottom > top && ColourDistance(image.pixel(column, bottom), kSessionBackground) < 24) --bottom;
    const int height = bottom - top + 1;
    const int width = std::min(image.width(), height * first.width() / first.height());
    if (height < first.height() / 2) {
      *why = "no picture in the view (height " + std::to_string(height) + ")";
      return false;
    }
    const int left = (image.width() - width) / 2;
    double best = 255;
    size_t bestFrame = 0;
    for (size_t i = 0; i < references.size(); ++i) {
      const QImage scaled = references[i].scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      double sum = 0;
      int samples = 0;
      for (int y = 4; y < height - 4; y += 6) {
        for (int x = 4; x < width - 4; x += 6) {
          const QRgb a = image.pixel(left + x, top + y), b = scaled.pixel(x, y);
          sum += (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b))) / 3.0;
          ++samples;
        }
      }
      const double mean = samples > 0 ? sum / samples : 255;
      if (mean < best) {
        best = mean;
        bestFrame = i;
      }
    }
    const int frame = kVideoFrames - int(references.size()) + 1 + int(bestFrame);
    if (best > kPatternTolerance) {
      *why = "mean difference " + std::to_string(best) + " from the host's frame (" +
             std::to_string(frame) + ") in " + std::to_string(width) + "x" + std::to_string(height) + " at " +
             std::to_string(left) + "," + std::to_string(top);
      return false;
    }
    std::printf("the picture matches the host's frame %d: mean channel difference %.1f\n", frame, best);
    return true;
  }

  // Fixed spots of the 1060x680 main window's layout (the page and dialog geometry of the
  // QML; the fonts are the application's own).
  static constexpr int kRowX = 220, kRowY = 111;

  bool RowIconShown(const X11Window& window) {
    const QImage row = x_->Grab(window.x + 20, window.y + kRowY - 20, 40, 40);
    for (int y = 0; y < row.height(); ++y)
      for (int x = 0; x < row.width(); ++x)
        if (ColourDistance(row.pixel(x, y), 0xff66788d) < 30) return true;
    return false;
  }

  // Where the credentials dialog's Windows user field starts its text.
  static constexpr int kUserTextX = 376, kUserTextY = 329;

  // The caret (the field's text colour, #23364c) at the start of the empty user field;
  // the placeholder there is lighter in every channel (#647184).
  bool CaretInUserField(const X11Window& window) {
    const QImage strip = x_->Grab(window.x + kUserTextX - 8, window.y + kUserTextY - 10, 16, 20);
    for (int y = 0; y < strip.height(); ++y)
      for (int x = 0; x < strip.width(); ++x) {
        const QRgb p = strip.pixel(x, y);
        if (qRed(p) < 0x40 && qGreen(p) < 0x50 && qBlue(p) < 0x70) return true;
      }
    return false;
  }
  // The session type dialog's two tiles.
  static constexpr int kDesktopTileX = 394, kAppsTileX = 662, kTileY = 352;
  // A spot of the device list that is white unless a dialog dims the page.
  static constexpr int kListSpotX = 60, kListSpotY = 560;

  // The session type dialog is 580 wide, the credentials dialog 440, both centred on the
  // window: a spot this far left of the centre, at the user field's height, is the
  // session type dialog's white margin, or the dimmed page beside the credentials dialog.
  static constexpr int kDialogSpotFromCentre = 255;

  // The spot's colour; nothing when the grab failed.
  std::optional<QRgb> DialogSpot(const X11Window& window) {
    const QImage spot = x_->Grab(window.x + window.width / 2 - kDialogSpotFromCentre, window.y + kUserTextY, 1, 1);
    if (spot.isNull()) return std::nullopt;
    return spot.pixel(0, 0);
  }
  // The session type dialog at full opacity over the dimmed page (while it fades in or
  // out the spot is greyer than its white).
  bool SessionTypeShown(const X11Window& window) {
    const auto spot = DialogSpot(window);
    return spot && ColourDistance(*spot, 0xffffffff) < 8 && PageDimmed(window);
  }
  // The credentials dialog, narrower: the page beside it is dimmed at the spot.
  bool CredentialsShown(const X11Window& window) {
    const auto spot = DialogSpot(window);
    return spot && ColourDistance(*spot, 0xffffffff) > 40 && PageDimmed(window);
  }

  bool PageDimmed(const X11Window& window) {
    const QImage spot = x_->Grab(window.x + kListSpotX, window.y + kListSpotY, 1, 1);
    return !spot.isNull() && ColourDistance(spot.pixel(0, 0), 0xffffffff) > 40;
  }

  // Waits until the window shows something else than `before` and then holds still
  // between two grabs (a dialog's opening transition has ended).
  bool WaitSettled(const X11Window& window, const QImage& before) {
    return WaitGrabSettled([&] { return x_->GrabWindow(window); }, before);
  }
  template <typename GrabFn>
  bool WaitGrabSettled(GrabFn&& grab, const QImage& before) {
    QImage last;
    return WaitFor(
        [&] {
          const QImage now = grab();
          const bool settled = !now.isNull() && now != before && now == last;
          last = now;
          return settled;
        },
        kPageTimeout, kGrabInterval);
  }

  // The client's icon in the tray host's panel: a mapped window of icon size inside it
  // (the panel's own windows are wider, its helper windows smaller).
  std::optional<X11Window> TrayIcon() {
    for (const X11Window& w : x_->FindByClass("trayer"))
      if (w.width >= 12 && w.width <= 64 && w.height >= 12 && w.height <= 64) return w;
    return std::nullopt;
  }

  // Step: an applications session; the main window steps aside and the tray icon appears.
  void ApplicationsSession() {
    ASSERT_TRUE(client_->WaitPage("applications", kConnectTimeout)) << client_->Describe();
    ASSERT_TRUE(WaitFor([&] { return !MainWindow().has_value(); }, 20s, kGrabInterval))
        << "the main window stayed on screen during the applications session";
    ASSERT_TRUE(WaitFor([&] { return TrayIcon().has_value(); }, 20s, kGrabInterval))
        << "no tray icon in the tray host's panel";
  }

  // The applications overlay's own window, while it is shown.
  // (Qt adds the application's display name to its title.)
  std::optional<X11Window> AppsOverlay() { return x_->FindWindow(kAppsOverlayTitle, false); }

  // Step: the first published application is launched from the overlay's applications
  // page (its tile found by the icon the host sent); its window comes up as a local
  // window of the remote application's identity with the host's pixels, and its shape
  // lets the root window show through the picture's transparent corner.
  void RemoteApplicationWindow() {
    ASSERT_TRUE(RunTool("/usr/bin/xsetroot", {"-solid", "#ff00ff"})) << "xsetroot (x11-xserver-utils) is needed";
    ASSERT_TRUE(WaitFor([&] { return AppsOverlay().has_value(); }, kPageTimeout, kGrabInterval))
        << "the applications overlay did not open at the session's start";
    std::optional<QPoint> tile;
    const auto findTile = [&] {
      return WaitFor([&] { return (tile = FindColour(x_->GrabScreen(), kFirstAppIcon)).has_value(); }, kPageTimeout,
                     kGrabInterval);
    };
    ASSERT_TRUE(findTile()) << "the applications page shows no tile with the first application's icon";
    // The tile is enabled once the host's window list has arrived; the click waits for a
    // settled page.
    ASSERT_TRUE(WaitGrabSettled([&] { return x_->GrabScreen(); }, QImage())) << "the applications page did not settle";
    // A click that lands before the page takes input is lost: the tile is clicked again
    // until the host has seen the launch. The overlay slides to its applications page as it
    // opens (a stalled frame can look settled): each click goes where the tile is shown now.
    bool launched = false;
    for (int attempt = 0; attempt < 3 && !launched; ++attempt) {
      ASSERT_TRUE(findTile()) << "the applications page no longer shows the first application's tile";
      x_->Click(tile->x() + 4, tile->y() + 4);
      launched = WaitFor([&] { return CountHostEvents(hostLog_, "rail-launch") > 0; }, 10s, kGrabInterval);
    }
    ASSERT_TRUE(launched) << "the host saw no launch after three clicks on the application's tile";
    std::optional<X11Window> window;
    ASSERT_TRUE(WaitFor([&] { return (window = x_->FindWindow(kFirstAppWindowTitle, false)).has_value(); }, kPageTimeout,
                        kGrabInterval))
        << "no local window for the launched application";
    const auto identity = RunTool("/usr/bin/xprop", {"-id", QString::number(window->id), "WM_CLASS"});
    ASSERT_TRUE(identity) << "xprop could not read the window's WM_CLASS";
    EXPECT_NE(identity->find("\"Zorvanesse.Remote."), std::string::npos) << *identity;
    EXPECT_NE(identity->find(".scratchpad\""), std::string::npos) << *identity;
    EXPECT_EQ(x_->FocusWindow(), window->id) << "the new application window did not take the focus";
    DismissAppsOverlay();
    // The host's picture: four coloured quadrants, the top-left corner transparent.
    std::string why;
    const bool shown = WaitFor(
        [&] {
          const auto at = x_->Geometry(window->id);
          if (!at) {
            why = "the window is gone";
            return false;
          }
          const QImage s = x_->Grab(at->x, at->y, at->width, at->height);
          if (s.width() < 64 || s.height() < 64) {
            why = "no pixels";
            return false;
          }
          const int w = s.width(), h = s.height();
          const std::pair<QPoint, QRgb> expected[] = {
              {{w / 4, h / 4}, qRgb(255, 0, 0)},        {{3 * w / 4, h / 4}, qRgb(0, 200, 0)},
              {{w / 4, 3 * h / 4}, qRgb(0, 0, 255)},    {{3 * w / 4, 3 * h / 4}, qRgb(255, 255, 0)},
              {{5, 5}, qRgb(255, 0, 255)},  // the root window through the transparent corner
          };
          for (const auto& [point, colour] : expected) {
            if (ColourDistance(s.pixel(point), colour) > 40) {
              why = "pixel (" + std::to_string(point.x()) + "," + std::to_string(point.y()) + ") of the window is #" +
                    QString::number(s.pixel(point) & 0xffffff, 16).toStdString();
              return false;
            }
          }
          return true;
        },
        kPictureTimeout, kGrabInterval);
    ASSERT_TRUE(shown) << "the application's pixels or shape are not on screen: " << why;
  }

  // The first pixel of `image` near `colour`, scanning rows.
  static std::optional<QPoint> FindColour(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (ColourDistance(image.pixel(x, y), colour) < 12) return QPoint(x, y);
    return std::nullopt;
  }

  // The applications overlay, which the session opens full screen on top of everything
  // (the tray host's panel too), is dismissed by its close button (top right of its
  // header). Escape would not do: the window manager gives the focus to each new
  // application window, and the overlay, still on top, keeps no keyboard focus then.
  void DismissAppsOverlay() {
    std::optional<X11Window> overlay;
    ASSERT_TRUE(WaitFor([&] { return (overlay = AppsOverlay()).has_value(); }, kPageTimeout, kGrabInterval))
        << "the applications overlay is not open";
    x_->Click(overlay->x + overlay->width - kOverlayCloseFromRight, overlay->y + kOverlayCloseY);
    ASSERT_TRUE(WaitFor([&] { return !AppsOverlay().has_value(); }, 20s, kGrabInterval))
        << "the applications overlay stayed on screen after its close button (the focus is on window 0x"
        << std::hex << x_->FocusWindow() << ")";
  }
  static constexpr int kOverlayCloseFromRight = 44, kOverlayCloseY = 50;

  // Step: the tray icon's menu, its last entry ("Exit Zorvanesse") by the keyboard; the
  // client ends on its own with status 0.
  void QuitFromTray() {
    const auto icon = TrayIcon();
    ASSERT_TRUE(icon) << "no tray icon";
    const int areaX = std::max(0, icon->x - 300), areaY = 0;
    const auto grabArea = [&] { return x_->Grab(areaX, areaY, 600, 400); };
    const QImage before = grabArea();
    x_->Click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(WaitGrabSettled(grabArea, before)) << "the tray icon's menu did not open";
    // Up from no entry selects the last one.
    ASSERT_TRUE(x_->Chord({"Up"}));
    ASSERT_TRUE(x_->Chord({"Return"}));
    const auto status = client_->process().WaitExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the client did not end after Exit; " << client_->Describe();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the client ended with wait status " << *status;
  }

  // Step: a new start signs in with the keyring's token, without any typing: the host
  // list comes back and the service saw a renewal, no password sign-in.
  void RestoredSignIn() {
    const int logins = CountRequests("/v1/native-auth/login");
    StartClient("restart");
    ASSERT_TRUE(client_->WaitPage("hosts")) << client_->Describe();
    EXPECT_EQ(CountRequests("/v1/native-auth/login"), logins) << "the restarted client signed in with a password";
    EXPECT_GE(CountRequests("/v1/native-auth/refresh"), 1) << "the restarted client did not renew its token";
    const auto window = MainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(WaitFor([&] { return RowIconShown(*window); }, 20s, kGrabInterval))
        << "the host list shows no device row";
  }

  // Step: the host's tone is heard at the null sink's monitor, at its frequency.
  void ExpectTone(zorvanesse::testing::MonitorRecorder& monitor) {
    ASSERT_TRUE(WaitFor(
        [&] { return CountHostEvents(hostLog_, "playback-done") >= CountHostEvents(hostLog_, "answered"); },
        kPictureTimeout, kGrabInterval))
        << "the host's tone did not end";
    // The null sink delivers in bursts: read until the tone has been heard and no more
    // loud samples come.
    size_t loud = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          QCoreApplication::processEvents();
          monitor.Drain();
          const size_t now = monitor.LoudSamples();
          // A quarter of a second of the two-second tone is plenty for its frequency.
          const bool settled = now > size_t(zorvanesse::testing::MonitorRecorder::kRate / 4) && now == loud;
          loud = now;
          return settled;
        },
        kPictureTimeout, 250ms))
        << "no tone at the null sink's monitor (" << monitor.LoudSamples() << " loud samples)";
    const auto tone = monitor.Tone();
    EXPECT_NEAR(zorvanesse::testing::DominantFrequency(tone, zorvanesse::testing::MonitorRecorder::kRate, kToneHz - 40,
                                                       kToneHz + 40),
                kToneHz, 2.0);
  }

  // Step: a key typed and pointer moves in the session view arrive at the host as
  // keyboard and absolute pointer records; the view's centre is the host's centre.
  void InputReachesHost() {
    const auto window = MainWindow();
    ASSERT_TRUE(window);
    x_->MoveTo(window->x + window->width / 2, window->y + window->height / 2);
    x_->MoveBy(8, 0);
    x_->MoveBy(-8, 0);
    ASSERT_TRUE(x_->TapKeysym('a'));
    const auto records = [&](const char* label, int type) {
      std::vector<QJsonObject> out;
      for (const QJsonObject& e : HostEvents(hostLog_, "record"))
        if (e.value("label").toString() == QLatin1String(label) && e.value("type").toInt() == type) out.push_back(e);
      return out;
    };
    ASSERT_TRUE(WaitFor([&] { return records(kKeyboardLabel, kKeyboardRecord).size() >= 2; }, 20s, kGrabInterval))
        << "the typed key did not reach the host";
    const auto keys = records(kKeyboardLabel, kKeyboardRecord);
    const auto down = HostRecord<zorvan::protocol::KeyboardInput>(keys[keys.size() - 2]);
    const auto up = HostRecord<zorvan::protocol::KeyboardInput>(keys.back());
    EXPECT_EQ(down.scan_code, 0x1E);  // "a", set 1
    EXPECT_EQ(down.pressed, 1);
    EXPECT_EQ(up.scan_code, 0x1E);
    EXPECT_EQ(up.pressed, 0);
    ASSERT_TRUE(WaitFor([&] { return !records(kMouseLabel, kAbsolutePointerRecord).empty(); }, 20s, kGrabInterval))
        << "the pointer moves did not reach the host";
    const auto last = HostRecord<zorvan::protocol::AbsolutePointerInput>(records(kMouseLabel, kAbsolutePointerRecord).back());
    EXPECT_NEAR(last.x, 32768, 800);
    EXPECT_NEAR(last.y, 32768, 800);
  }

  // Step: the host's text is on the X clipboard; text another program copies here
  // reaches the host.
  void ClipboardBothWays() {
    const auto paste = [] {
      const auto out = RunTool("/usr/bin/xclip", {"-o", "-selection", "clipboard"});
      return out ? *out : std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return paste() == kHostText; }, 20s, kGrabInterval))
        << "the host's text is not on the X clipboard: '" << paste() << "'";
    // xclip stays the clipboard's owner in the foreground (-quiet) until it is stopped.
    QProcess copy;
    copy.start("/usr/bin/xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(copy.waitForStarted(20000)) << "xclip did not start";
    copy.write(kLocalText);
    copy.waitForBytesWritten(20000);  // the test's waits run no event loop to flush it
    copy.closeWriteChannel();
    const bool arrived = WaitFor(
        [&] {
          for (const QJsonObject& e : HostEvents(hostLog_, "clipboard-item"))
            if (e.value("text").toString() == QLatin1String(kLocalText)) return true;
          return false;
        },
        20s, kGrabInterval);
    const std::string onClipboard = paste();
    copy.kill();
    copy.waitForFinished(5000);
    ASSERT_TRUE(arrived) << "the text copied here did not reach the host (the X clipboard holds '" << onClipboard
                         << "')";
  }

  int CountRequests(const QString& path) {
    int n = 0;
    for (const QJsonValue& r : service_.Requests())
      if (r.toObject().value("raw_path").toString() == path) ++n;
    return n;
  }

  // Step: the overlay opens with its hotkey over the session, its figures change while
  // it is open, and its disconnect button and confirmation end the session.
  void OverlayAndDisconnect() {
    const auto window = MainWindow();
    ASSERT_TRUE(window);
    const QImage session = x_->GrabWindow(*window);
    ClickIn(*window, window->width / 2, window->height / 2);
    ASSERT_TRUE(x_->Chord({"ctrl", "shift", "q"}));
    ASSERT_TRUE(WaitSettled(*window, session)) << "the overlay did not open";
    const QImage opened = x_->GrabWindow(*window);
    ASSERT_TRUE(WaitFor([&] { return x_->GrabWindow(*window) != opened; }, 20s, kGrabInterval))
        << "the overlay shows no live figure (nothing changed on it)";
    const QImage live = x_->GrabWindow(*window);
    ClickIn(*window, kDisconnectX, kDisconnectY);
    ASSERT_TRUE(WaitSettled(*window, live)) << "the disconnect dialog did not open";
    ClickIn(*window, kConfirmX, kConfirmY);
    ASSERT_TRUE(client_->WaitPage("hosts")) << "the session did not end; " << client_->Describe();
    ASSERT_TRUE(WaitFor([&] { return CountHostEvents(hostLog_, "session-ended") >= 1; }, kPageTimeout, kGrabInterval))
        << "the host's session did not end";
  }
  // The overlay's disconnect button (its header, centred above the page) and the
  // confirmation's "Disconnect" (the dialog is centred in the window).
  static constexpr int kDisconnectX = 356, kDisconnectY = 50;
  static constexpr int kConfirmX = 669, kConfirmY = 375;

  zorvanesse::testing::TestService service_;
  std::unique_ptr<X11Driver> x_;
  std::unique_ptr<ChildProcess> tray_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<Client> client_;
  std::string scenario_, work_, hostSocket_, hostLog_;
};

TEST_F(ClientEndToEnd, Journey) {
  // The applications session has a host of its own (its scenario serves every session
  // of a host); the desktop session's host follows once the first run has ended.
  const std::string desktopLog = hostLog_;
  hostLog_ = OutputDir() + "/" + scenario_ + "-applications-host.log";
  unlink(hostLog_.c_str());
  StartHost(1, {"--applications"});
  ConfigureService(QJsonArray{});
  StartClient("first-run");
  if (!Step("1-sign-in", [&] { SignInByTyping(); })) return;
  if (!Step("6-applications-session", [&] {
        ConnectFromHostList("applications");
        ApplicationsSession();
      }))
    return;
  if (!Step("6-remote-application-window", [&] { RemoteApplicationWindow(); })) return;
  if (!Step("7-quit-from-tray", [&] { QuitFromTray(); })) return;
  host_->Stop(0ms);
  unlink(hostSocket_.c_str());
  hostLog_ = desktopLog;
  StartHost(2, {"--clipboard-text", kHostText, "--audio", "--audio-seconds", "2"});
  if (!Step("7-restart-restores-sign-in", [&] { RestoredSignIn(); })) return;
  zorvanesse::testing::MonitorRecorder monitor;
  ASSERT_TRUE(monitor.Start()) << "parec could not read the null sink's monitor (scripts/with-test-services)";
  if (!Step("2-connect-desktop", [&] { ConnectFromHostList("desktop"); })) return;
  if (!Step("3-test-pattern", [&] { ExpectTestPattern(); })) return;
  if (!Step("3-tone", [&] { ExpectTone(monitor); })) return;
  if (!Step("4-keys-and-pointer", [&] { InputReachesHost(); })) return;
  if (!Step("4-clipboard", [&] { ClipboardBothWays(); })) return;
  if (!Step("5-overlay-disconnect", [&] { OverlayAndDisconnect(); })) return;
}

// 3 % random loss on every UDP datagram the namespace receives (nftables: these kernels
// have no netem; the test runs alone) and 40 ms added by the host to its video packets.
TEST_F(ClientEndToEnd, LossAndDelay) {
  const std::string table = "zv_e2e_" + std::to_string(getpid());
  const auto nft = [](const QStringList& arguments) { return RunTool("/usr/sbin/nft", arguments); };
  ASSERT_TRUE(nft({"add", "table", "inet", QString::fromStdString(table)}))
      << "nft could not add a table (nftables is in scripts/packages-check.txt; the test needs the namespace's "
         "network administration)";
  struct DropTable {
    std::string name;
    ~DropTable() { (void)RunTool("/usr/sbin/nft", {"delete", "table", "inet", QString::fromStdString(name)}); }
  } dropTable{table};
  const QString t = QString::fromStdString(table);
  ASSERT_TRUE(nft({"add", "chain", "inet", t, "input", "{ type filter hook input priority 0; }"}));
  ASSERT_TRUE(nft({"add", "rule", "inet", t, "input", "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
                   "<", "3", "counter", "drop"}));
  StartHost(1, {"--delay", "40"});
  ConfigureService(QJsonArray{});
  StartClient("run");
  if (!Step("1-sign-in", [&] { SignInByTyping(); })) return;
  if (!Step("2-connect-desktop", [&] { ConnectFromHostList("desktop"); })) return;
  if (!Step("3-test-pattern", [&] { ExpectTestPattern(); })) return;
  Step("datagrams-dropped", [&] {
    const auto listing = nft({"list", "table", "inet", t});
    ASSERT_TRUE(listing);
    static const QRegularExpression kCounter(QStringLiteral("counter packets (\\d+)"));
    const auto match = kCounter.match(QString::fromStdString(*listing));
    ASSERT_TRUE(match.hasMatch()) << *listing;
    EXPECT_GT(match.captured(1).toInt(), 0) << "the loss rule dropped nothing";
  });
}

// Relay-only: the host gathers relay candidates only, through a private coturn on the
// namespace's own address (the peer layer reaches a TURN server from a host address),
// handed to both sides by the service's network configuration.
TEST_F(ClientEndToEnd, RelayOnly) {
  const char* address = std::getenv("ZV_TEST_ADDR_A");
  ASSERT_NE(address, nullptr) << "needs the test namespace's veth pair (scripts/with-test-services)";
  rtc::test::TurnServer turn(address);
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  StartHost(1, {"--relay-only"});
  ConfigureService(QJsonArray{QJsonObject{{"urls", QJsonArray{QString::fromStdString(turn.url())}},
                                          {"username", rtc::test::TurnServer::kUser},
                                          {"credential", rtc::test::TurnServer::kPassword}}});
  StartClient("run");
  if (!Step("1-sign-in", [&] { SignInByTyping(); })) return;
  if (!Step("2-connect-desktop", [&] { ConnectFromHostList("desktop"); })) return;
  if (!Step("3-test-pattern", [&] { ExpectTestPattern(); })) return;
  // The pair the client's ICE agent selected ends at the relay's candidate.
  EXPECT_TRUE(client_->LogHas("typ relay")) << "the session did not run through the relay; " << client_->Describe();
}

}  // namespace
