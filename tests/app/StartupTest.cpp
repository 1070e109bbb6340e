// Each start-up scenario is one whole process life, so the test program runs itself as
// a child with ZV_STARTUP_SCENARIO naming the scenario.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "app/Startup.h"
#include "diagnostics/Logging.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "support/TestRunner.h"
#include "support/Wait.h"

namespace {

using zorvanesse::app::RunClient;
using zorvanesse::app::StartupOptions;
using zorvanesse::diagnostics::LogWorker;
using zorvanesse::media::D3D11GraphicsProvider;

class ScriptedDevice : public zorvanesse::platform::GraphicsDevice {
 public:
  explicit ScriptedDevice(bool attachSucceeds) : attachSucceeds_(attachSucceeds) {}
  bool Create(QString* description) override {
    *description = QStringLiteral("scripted device");
    return true;
  }
  bool Attach(QQuickWindow*, bool) override { return attachSucceeds_; }

 private:
  bool attachSucceeds_;
};

int RunScenario(const QByteArray& scenario, int argc, char** argv) {
  StartupOptions options;
  // A log writer that falls behind, as on a busy machine: after its first line it waits
  // until the log is stopped, so every later line is written by the stop.
  if (qEnvironmentVariableIsSet("ZV_LOG_WRITER_BEHIND")) {
    LogWorker::Instance().SetWriteHookForTesting([held = true](const QByteArray&) mutable {
      while (held && !LogWorker::Instance().StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      held = false;
    });
  }
  auto& provider = D3D11GraphicsProvider::Instance();
  if (scenario == "device-fails") {
    provider.SetDeviceFactoryForTesting([] { return nullptr; });
  } else if (scenario == "bind-fails") {
    provider.SetDeviceFactoryForTesting([] { return std::make_unique<ScriptedDevice>(false); });
  } else if (scenario == "root-from-file") {
    options.rootUrl = QUrl::fromLocalFile(qEnvironmentVariable("ZV_ROOT_QML"));
  } else if (scenario == "normal") {
    options.afterStart = [](QQuickWindow& window) {
      std::printf("window visible=%d\n", window.isVisible() ? 1 : 0);
      std::fflush(stdout);
      QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
    };
  }
  return RunClient(argc, argv, options);
}

struct Outcome {
  int exitCode = -1;
  QString out;
  QString err;
  QString logFile;
};

class Startup : public ::testing::Test {
 protected:
  Outcome Run(const QString& scenario, const QStringList& extraEnv = {},
              const QString& program = QCoreApplication::applicationFilePath(),
              const QStringList& args = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZV_STARTUP_SCENARIO"), scenario);
    env.insert(QStringLiteral("ZORVANESSE_LOG_FILE"), dir_.filePath(QStringLiteral("client.log")));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.remove(QStringLiteral("QT_D3D_MAX_FRAME_LATENCY"));
    for (const QString& entry : extraEnv) {
      env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    }
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (whileRunning_) whileRunning_(process);
    EXPECT_TRUE(process.waitForFinished(60000)) << scenario.toStdString();
    Outcome outcome;
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    QFile log(dir_.filePath(QStringLiteral("client.log")));
    if (log.open(QIODevice::ReadOnly)) outcome.logFile = QString::fromUtf8(log.readAll());
    log.remove();
    return outcome;
  }

  QString WriteQml(const char* name, const char* text) {
    const QString path = dir_.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
  }

  // The log file as written so far.
  QString LogSoFar() {
    QFile log(dir_.filePath(QStringLiteral("client.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }

  struct EarlyExit {
    QString scenario;
    QString rootFile;
    int exitCode;
    const char* message;
  };

  // Each way the client ends before its event loop runs.
  std::vector<EarlyExit> EarlyExits() {
    const QString broken = WriteQml("Broken.qml", "import QtQuick\nItem { this is not qml");
    const QString item = WriteQml("NotAWindow.qml", "import QtQuick\nItem {}\n");
    return {
        {QStringLiteral("device-fails"), {}, 2,
         "D3D11 initialization failed; the client cannot decode or present"},
        {QStringLiteral("bind-fails"), {}, 3,
         "The main window could not be bound to the D3D11 device"},
        {QStringLiteral("root-from-file"), broken, 1, "The QML root object failed to load"},
        {QStringLiteral("root-from-file"), item, 1, "The QML root object is not a window"},
    };
  }

  QTemporaryDir dir_;
  std::function<void(QProcess&)> whileRunning_;  // runs once the child has started
};

TEST_F(Startup, NormalRunLogsTheBannerAndExitsWithTheEventLoopStatus) {
  const Outcome run = Run(QStringLiteral("normal"));
  EXPECT_EQ(run.exitCode, 7) << run.err.toStdString();
  EXPECT_TRUE(run.out.contains(u"window visible=1"));
  EXPECT_TRUE(run.err.contains(uR"(DXGI maximum frame latency: "1" ; VSync enabled)"));
  for (const QString& text :
       {QStringLiteral("Zorvanesse Desktop starting: pid "), QStringLiteral("runtime,"),
        QStringLiteral("Diagnostics: log file "), QStringLiteral("Executable build"),
        QStringLiteral("presentation=render-latest recovery=completed-frame workers=async"),
        QStringLiteral("D3D11 adapter"), QStringLiteral("Event loop finished with status 7"),
        QStringLiteral("Zorvanesse Desktop stopping")}) {
    EXPECT_TRUE(run.err.contains(text)) << text.toStdString();
    EXPECT_TRUE(run.logFile.contains(text)) << text.toStdString();
  }
}

// Without a log file the banner says the log goes to standard error alone.
TEST_F(Startup, PresetFrameLatencyIsKeptAndALogOnStandardErrorIsNamed) {
  const Outcome run = Run(QStringLiteral("normal"),
                          {QStringLiteral("QT_D3D_MAX_FRAME_LATENCY=3"), QStringLiteral("ZORVANESSE_LOG_FILE=")});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_TRUE(run.err.contains(uR"(DXGI maximum frame latency: "3" ; VSync enabled)"));
  EXPECT_TRUE(run.err.contains(u"Diagnostics: log file <none: standard error only>")) << run.err.toStdString();
}

TEST_F(Startup, EarlyExitCodesAndTheirMessages) {
  for (const auto& c : EarlyExits()) {
    const Outcome run = Run(c.scenario, {QStringLiteral("ZV_ROOT_QML=") + c.rootFile});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message << "\n" << run.err.toStdString();
    // The log's stop on the way out still writes every queued line.
    EXPECT_TRUE(run.logFile.contains(QString::fromLatin1(c.message))) << c.message;
    EXPECT_TRUE(run.logFile.contains(u"Zorvanesse Desktop starting: pid ")) << c.message;
    EXPECT_FALSE(run.logFile.contains(u"Zorvanesse Desktop stopping")) << c.message;
  }
}

// A writer that is behind when the client ends still writes every line, each with its time
// stamp: the client stops it while the Qt data the writer formats with is whole. Left running
// into exit(), it formatted the lines after the calendar of the time stamps was destroyed
// (a line without its date), or while it was being destroyed (a crash on the writer thread).
TEST_F(Startup, ABehindLogWriterIsStoppedBeforeTheProcessTearsDown) {
  std::vector<EarlyExit> exits = EarlyExits();
  exits.push_back({QStringLiteral("normal"), {}, 7, "Zorvanesse Desktop stopping"});
  const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ )"));
  for (const auto& c : exits) {
    SCOPED_TRACE(c.message);
    const Outcome run = Run(c.scenario, {QStringLiteral("ZV_ROOT_QML=") + c.rootFile,
                                         QStringLiteral("ZV_LOG_WRITER_BEHIND=1")});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    EXPECT_TRUE(run.logFile.contains(QString::fromLatin1(c.message))) << run.logFile.toStdString();
    const QStringList lines = run.logFile.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_GE(lines.size(), 7) << run.logFile.toStdString();
    for (const QString& line : lines) EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
  }
}

TEST_F(Startup, ClientHelpAndVersion) {
  const Outcome version = Run({}, {}, QStringLiteral(ZV_CLIENT_BINARY), {QStringLiteral("--version")});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.trimmed(), QStringLiteral("Zorvanesse Desktop 0.1.5"));
  EXPECT_FALSE(version.err.contains(u"Zorvanesse Desktop starting"));

  const Outcome help = Run({}, {}, QStringLiteral(ZV_CLIENT_BINARY), {QStringLiteral("--help")});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.contains(u"Zorvanesse Desktop"));
  EXPECT_TRUE(help.out.contains(u"--version"));
  // Logging never started: no line of it, with or without a time stamp.
  for (const Outcome* printed : {&version, &help})
    EXPECT_FALSE(printed->err.contains(u"DXGI")) << printed->err.toStdString();

  const Outcome unknown =
      Run({}, {}, QStringLiteral(ZV_CLIENT_BINARY), {QStringLiteral("--no-such-option")});
  EXPECT_NE(unknown.exitCode, 0);
}

// A person ends the client with a signal (Ctrl+C, kill, a closed terminal): it ends as
// the tray's Exit does, with the event loop's orderly end and the log's last lines. A
// signal the client was started with ignored (a background job of a script, nohup) stays
// ignored, and the start-up line names the signals of each kind.
TEST_F(Startup, TerminationSignalsEndTheClientInOrder) {
  const struct {
    const char* ignored;  // by the shell that starts the client, which inherits it
    int number;
    const char* name;
    const char* line;
  } rows[] = {
      {"", SIGTERM, "SIGTERM", "SIGTERM, SIGINT and SIGHUP end the session and exit in order\n"},
      {"", SIGINT, "SIGINT", "SIGTERM, SIGINT and SIGHUP end the session and exit in order\n"},
      {"", SIGHUP, "SIGHUP", "SIGTERM, SIGINT and SIGHUP end the session and exit in order\n"},
      {"INT HUP", SIGTERM, "SIGTERM",
       "SIGTERM ends the session and exits in order; SIGINT and SIGHUP were ignored at start and "
       "stay ignored\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " with ignored: " + row.ignored);
    const bool ignores = *row.ignored != 0;
    whileRunning_ = [&](QProcess& process) {
      ASSERT_TRUE(zorvan::test::WaitFor([&] { return LogSoFar().contains(u"in order"); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(50)))
          << LogSoFar().toStdString();
      // An ignored SIGINT does nothing: the signal after it is the one that ends the client.
      if (ignores) ::kill(pid_t(process.processId()), SIGINT);
      ::kill(pid_t(process.processId()), row.number);
    };
    const QString script = ignores ? QStringLiteral("trap '' %1; exec \"$0\"").arg(QLatin1String(row.ignored))
                                   : QStringLiteral("exec \"$0\"");
    const Outcome run = Run({}, {}, QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), script, QStringLiteral(ZV_CLIENT_BINARY)});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.logFile.contains(QLatin1String(row.line))) << run.logFile.toStdString();
    for (const QString& text : {QStringLiteral("Signal %1 received: ending the session and exiting")
                                    .arg(QLatin1String(row.name)),
                                QStringLiteral("Event loop finished with status 0"),
                                QStringLiteral("Zorvanesse Desktop stopping")}) {
      EXPECT_TRUE(run.logFile.contains(text)) << text.toStdString();
    }
  }
}

// Without a display the client says so in one line and exits 1; help and version still
// print.
TEST_F(Startup, WithoutADisplayOneLineAndExitOne) {
  for (const char* display : {"", ":1999"}) {
    const Outcome run = Run({}, {QStringLiteral("DISPLAY=") + display}, QStringLiteral(ZV_CLIENT_BINARY));
    EXPECT_EQ(run.exitCode, 1) << display << "\n" << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(u"Zorvanesse Client: no X display was found (DISPLAY ")) << run.err.toStdString();
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    const Outcome version =
        Run({}, {QStringLiteral("DISPLAY=") + display}, QStringLiteral(ZV_CLIENT_BINARY), {QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_EQ(version.out.trimmed(), QStringLiteral("Zorvanesse Desktop 0.1.5"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const QByteArray scenario = qgetenv("ZV_STARTUP_SCENARIO");
  if (!scenario.isEmpty()) return RunScenario(scenario, argc, argv);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
