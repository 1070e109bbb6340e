#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zorvanesse::diagnostics {
namespace {

// A writer output that records what is written and can be held shut, to stall the
// writer thread mid-line.
class Gate {
 public:
  void Close() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Called on the writer thread for each line.
  void Pass(const QByteArray& line) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.push_back(line.toStdString());
  }
  // False when they did not come within a deadline far beyond any sleep of the writer.
  bool WaitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int arrived_ = 0;
  std::vector<std::string> lines_;
};

// Enqueue only tries the lock once; the writer holds it for a moment while it takes a
// line, so a test that must not lose a line offers it again.
void EnqueueSurely(LogWorker& worker, const char* text) {
  while (!worker.Enqueue({text, true})) std::this_thread::yield();
}

struct StalledWorker {
  StalledWorker() {
    qputenv("ZORVANESSE_LOG_STDERR", "0");
    worker.SetWriteHookForTesting([this](const QByteArray& line) { gate.Pass(line); });
    gate.Close();
    worker.Start();
    // The first line reaches the writer, which then blocks inside its output.
    EnqueueSurely(worker, "first");
    gate.WaitForArrivals(1);
  }
  ~StalledWorker() {
    gate.Open();
    worker.Stop();
    qunsetenv("ZORVANESSE_LOG_STDERR");
  }
  Gate gate;
  LogWorker worker;
};

TEST(DebugRules, EnvironmentValues) {
  const struct {
    const char* value;
    const char* rules;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"video,  NET", "zorvanesse.video.debug=true\nzorvanesse.net.debug=true\n"},
      {" audio\tinput ", "zorvanesse.audio.debug=true\nzorvanesse.input.debug=true\n"},
      {"net all video", "zorvanesse.*.debug=true\n"},
      {"video,*", "zorvanesse.*.debug=true\n"},
      {",,stats,,", "zorvanesse.stats.debug=true\n"},
      {"unknown", "zorvanesse.unknown.debug=true\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DebugRulesFromEnvironment(c.value).toStdString(), c.rules) << c.value;
  }
}

TEST(LogWorker, BurstWhileWriterStalledKeeps256AndReportsTheExactLoss) {
  StalledWorker stalled;
  int queued = 0;
  for (int i = 0; i < 300; ++i) {
    queued += stalled.worker.Enqueue({QByteArray::number(i), true});
    // The caller wakes the writer once, when kLogWakeFillLevel lines wait.
    EXPECT_EQ(stalled.worker.CallerWakeUps(), i + 1 >= int{kLogWakeFillLevel} ? 1u : 0u) << i;
  }
  EXPECT_EQ(queued, 256);
  EXPECT_EQ(stalled.worker.DroppedLines(), 44u);

  stalled.gate.Open();
  stalled.gate.WaitForArrivals(1 + 1 + 256);
  EnqueueSurely(stalled.worker, "after");
  stalled.worker.Stop();
  const auto lines = stalled.gate.Lines();
  ASSERT_EQ(lines.size(), 1u + 1u + 256u + 1u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "Zorvanesse diagnostics dropped 44 lines while the log worker was busy");
  EXPECT_EQ(lines[2], "0");
  EXPECT_EQ(lines[257], "255");
  EXPECT_EQ(lines[258], "after");
}

TEST(LogWorker, CallerNeverWaitsForAStalledWriter) {
  StalledWorker stalled;
  // If Enqueue waited for the writer, this loop would never finish.
  for (int i = 0; i < 100000; ++i) stalled.worker.Enqueue({"x", false});
  EXPECT_EQ(stalled.worker.DroppedLines(), 100000u - 256u);
}

TEST(LogWorker, WaitedLineIsKeptEvenWhenTheQueueIsFull) {
  StalledWorker stalled;
  for (int i = 0; i < 256; ++i) stalled.worker.Enqueue({"filler", false});
  EXPECT_TRUE(stalled.worker.Enqueue({"fatal line", true}, /*wait=*/true));
  stalled.gate.Open();
  stalled.worker.Stop();
  EXPECT_EQ(stalled.gate.Lines().back(), "fatal line");
}

// The writer's rounds against a steady stream, from idle, as on a machine that gives the
// writer the processor as soon as its sleep ends: the lines that come while it sleeps
// wake it when they reach kLogWakeFillLevel; from the second round on they never do, at
// any rate from one line a microsecond (100 lines in its shortest sleep) to one line in
// more than its period. (A writer that slept its whole period every round was woken on
// every round by each stream faster than 192 lines in 10 ms.)
TEST(LogWorker, SteadyStreamNeverMakesTheCallerWakeTheWriter) {
  using std::chrono::microseconds;
  const microseconds intervals[] = {microseconds(1),    microseconds(5),    microseconds(20),
                                    microseconds(50),   microseconds(100),  microseconds(1000),
                                    microseconds(8000), microseconds(20000)};
  for (const microseconds interval : intervals) {
    microseconds sleep = LogWriterSleep(microseconds(0), 0);  // idle
    int wakeUps = 0;  // after the first round
    for (int round = 0; round < 20; ++round) {
      std::size_t lines = static_cast<std::size_t>(sleep / interval);
      microseconds elapsed = sleep;
      if (lines >= kLogWakeFillLevel) {
        wakeUps += round > 0;
        lines = kLogWakeFillLevel;
        elapsed = interval * static_cast<int64_t>(lines);
      }
      sleep = LogWriterSleep(elapsed, lines);
    }
    EXPECT_EQ(wakeUps, 0) << "a line every " << interval.count() << " us";
  }
}

// With no caller to wake it, the writer still writes a lone line to the file on its own
// (within its period) and, after a busy stream, goes on doing so.
TEST(LogWorker, LoneLineReachesTheFileWithoutAWakeUp) {
  QTemporaryDir dir;
  const QString path = dir.filePath("client.log");
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  Gate written;
  LogWorker worker;
  worker.SetFilePath(path);
  worker.SetWriteHookForTesting([&](const QByteArray& line) { written.Pass(line); });
  worker.Start();
  EnqueueSurely(worker, "lone line");
  ASSERT_TRUE(written.WaitForArrivals(1));
  for (int i = 0; i < 200; ++i) EnqueueSurely(worker, "busy");
  ASSERT_TRUE(written.WaitForArrivals(201));
  EnqueueSurely(worker, "after the stream");
  ASSERT_TRUE(written.WaitForArrivals(202));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray contents = file.readAll();
  EXPECT_TRUE(contents.startsWith("lone line\nbusy\n"));
  EXPECT_TRUE(contents.endsWith("busy\nafter the stream\n"));
  worker.Stop();
  qunsetenv("ZORVANESSE_LOG_STDERR");
}

// Logging threads that outrun the writer lose lines only to a full ring, and every lost
// line is counted: the written lines and the reported losses add up to what was logged,
// and each thread's lines keep their order.
TEST(LogWorker, EveryLineIsWrittenOrCountedAsDropped) {
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  Gate written;
  LogWorker worker;
  worker.SetPattern(QStringLiteral("%{message}"));
  worker.SetWriteHookForTesting([&](const QByteArray& line) { written.Pass(line); });
  worker.Start();
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&worker, t] {
      const QMessageLogContext context(nullptr, 0, nullptr, "zorvanesse.net");
      for (int i = 0; i < kLinesEach; ++i) {
        worker.Capture(QtInfoMsg, context, QStringLiteral("%1 %2").arg(t).arg(i));
        if (i % 500 == 499) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  worker.Stop();
  qunsetenv("ZORVANESSE_LOG_STDERR");
  const std::string report = "Zorvanesse diagnostics dropped ";
  uint64_t reported = 0;
  uint64_t lines = 0;
  int last[kThreads] = {-1, -1, -1, -1};
  for (const auto& line : written.Lines()) {
    if (line.rfind(report, 0) == 0) {
      reported += std::stoull(line.substr(report.size()));
      continue;
    }
    ++lines;
    const auto space = line.find(' ');
    const int thread = std::stoi(line.substr(0, space));
    const int index = std::stoi(line.substr(space + 1));
    EXPECT_GT(index, last[thread]) << line;
    last[thread] = index;
  }
  EXPECT_EQ(lines + reported + worker.DroppedLines(), uint64_t{kThreads * kLinesEach});
}

TEST(LogWorker, NothingIsWrittenAfterStop) {
  LogWorker worker;
  std::vector<std::string> lines;
  worker.SetWriteHookForTesting([&](const QByteArray& line) { lines.push_back(line.toStdString()); });
  worker.Start();
  EnqueueSurely(worker, "before");
  worker.Stop();
  EXPECT_FALSE(worker.Enqueue({"after", true}));
  worker.Stop();  // a second stop finds nothing to join
  EXPECT_EQ(lines, std::vector<std::string>{"before"});
}

TEST(LogWorker, WritesAppendedLinesToTheLogFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath("client.log");
  {
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("earlier run\n");
  }
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  LogWorker worker;
  worker.SetFilePath(path);
  worker.Start();
  while (!worker.Enqueue({"debug line", false})) std::this_thread::yield();
  EnqueueSurely(worker, "info line");
  worker.Stop();
  qunsetenv("ZORVANESSE_LOG_STDERR");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(), "earlier run\ndebug line\ninfo line\n");
}

// The log carries host names, service texts and timings: a file it creates is its
// owner's alone, whatever the process's umask.
TEST(LogWorker, CreatesTheLogFileReadableByItsOwnerOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("new.log");
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  const mode_t previousMask = ::umask(0022);
  LogWorker worker;
  worker.SetFilePath(path);
  worker.Start();
  EnqueueSurely(worker, "line");
  worker.Stop();
  ::umask(previousMask);
  qunsetenv("ZORVANESSE_LOG_STDERR");
  EXPECT_EQ(QFile(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
            QFile::ReadOwner | QFile::WriteOwner);
}

// The writer formats what callers captured with the same pattern language as Qt: for
// every pattern without a time, our line equals Qt's own formatting on the same thread.
TEST(LogPattern, FormatsLikeQt) {
  const char* patterns[] = {
      "%{type} %{if-category}%{category} %{endif}%{message}",
      "[%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}%{if-critical}C%{endif}] "
      "%{message}",
      "%{file}:%{line} %{function}: %{message}",
      "%{pid} %{threadid} <%{appname}> %{message} 100% done",
      "%{message}%{if-category} (%{category})%{endif}",
  };
  const struct {
    QtMsgType type;
    const char* category;
    const char* function;
  } calls[] = {
      {QtDebugMsg, "zorvanesse.net", "void ns::Widget::paint(QPainter*, int) const"},
      {QtInfoMsg, "default", "int main(int, char**)"},
      {QtWarningMsg, "zorvanesse.video", "static QString Foo::Bar<int, char>::name()"},
      {QtCriticalMsg, "qt.core", "Thing::Thing()"},
  };
  const QString message = QStringLiteral("route \u00e9t\u00e9 \U0001F600 ready");
  for (const char* pattern : patterns) {
    qSetMessagePattern(QString::fromLatin1(pattern));
    const LogPattern ours(QString::fromLatin1(pattern), 0);
    for (const auto& call : calls) {
      const QMessageLogContext context("src/net/Api.cpp", 42, call.function, call.category);
      const QByteArray utf8 = message.toUtf8();
      LogFacts facts;
      facts.type = call.type;
      facts.threadId = static_cast<int64_t>(::syscall(SYS_gettid));
      facts.line = 42;
      facts.category = call.category;
      facts.file = "src/net/Api.cpp";
      facts.function = call.function;
      facts.message = {utf8.constData(), static_cast<size_t>(utf8.size())};
      QByteArray line;
      ours.Format(facts, line);
      EXPECT_EQ(line.toStdString(), qFormatLogMessage(call.type, context, message).toStdString())
          << pattern << " / " << call.function;
    }
  }
  qSetMessagePattern(QString::fromLatin1(kDefaultMessagePattern));
}

TEST(LogPattern, TimesAreTheCallersAndUnknownPlaceholdersStay) {
  const LogPattern pattern(
      QStringLiteral("%{time yyyy-MM-dd HH:mm:ss.zzz}|%{time process}|%{backtrace}|%{nope}"),
      1'000'000'000);
  LogFacts facts;
  facts.wallNs = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)).toMSecsSinceEpoch() * 1'000'000;
  facts.monotonicNs = 3'500'000'000;
  QByteArray line;
  pattern.Format(facts, line);
  EXPECT_EQ(line.toStdString(), "2026-03-04 05:06:07.089|     2.500||%{nope}");
}

TEST(LogWorker, CapturedLineKeepsTheCallersThreadAndCutsLongMessages) {
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  LogWorker worker;
  worker.SetPattern(QStringLiteral("%{threadid} %{type} %{category}: %{message}"));
  std::mutex mutex;
  std::vector<std::string> lines;
  worker.SetWriteHookForTesting([&](const QByteArray& line) {
    std::lock_guard guard(mutex);
    lines.push_back(line.toStdString());
  });
  worker.Start();
  int64_t callerId = 0;
  std::thread caller([&] {
    callerId = static_cast<int64_t>(::syscall(SYS_gettid));
    const QMessageLogContext context(nullptr, 0, nullptr, "zorvanesse.audio");
    EXPECT_TRUE(worker.Capture(QtWarningMsg, context, QStringLiteral("device lost")));
    EXPECT_TRUE(worker.Capture(QtInfoMsg, context, QString(20000, u'\u00e9')));
    // A host's or service's text cannot forge a line or steer a terminal.
    EXPECT_TRUE(worker.Capture(QtInfoMsg, context, QStringLiteral("Host A\n0 warning zorvanesse.app: forged\r\x1b[2J\tend")));
  });
  caller.join();
  worker.Stop();
  qunsetenv("ZORVANESSE_LOG_STDERR");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::to_string(callerId) + " warning zorvanesse.audio: device lost");
  EXPECT_EQ(lines[1].size(), 16384u);
  EXPECT_EQ(lines[2], std::to_string(callerId) +
                          " info zorvanesse.audio: Host A\\n0 warning zorvanesse.app: forged\\r\\x1b[2J\tend");
}

// The process-wide handler: rules, the line cut and the fatal path.
class InstalledLogging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qunsetenv("ZORVANESSE_LOG");
    qunsetenv("QT_LOGGING_RULES");
    qputenv("ZORVANESSE_LOG_STDERR", "0");
    LogWorker::Instance().SetWriteHookForTesting([](const QByteArray& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(line.toStdString());
    });
    InstallLogging();
  }
  // Lines are written asynchronously and a line that meets the writer at the lock is
  // dropped, so a test logs until its line shows up, then takes what was written.
  static std::vector<std::string> LogUntilWritten(const std::function<void()>& log,
                                                  const std::string& expected) {
    std::vector<std::string> written;
    for (int attempt = 0; attempt < 50; ++attempt) {
      log();
      for (int poll = 0; poll < 100; ++poll) {
        {
          std::lock_guard guard(mutex_);
          written.insert(written.end(), lines_.begin(), lines_.end());
          lines_.clear();
        }
        for (const auto& line : written) {
          if (line.find(expected) != std::string::npos) return written;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return written;
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

TEST_F(InstalledLogging, DefaultRulesEnableRecoveryDebugOnly) {
  EXPECT_TRUE(RecoveryLogCategory().isDebugEnabled());
  for (auto* category : {&AppLogCategory, &AudioLogCategory, &InputLogCategory, &NetLogCategory,
                         &StatsLogCategory, &VideoLogCategory}) {
    EXPECT_FALSE(category().isDebugEnabled()) << category().categoryName();
    EXPECT_TRUE(category().isInfoEnabled()) << category().categoryName();
    EXPECT_TRUE(category().isWarningEnabled()) << category().categoryName();
  }
  const auto lines = LogUntilWritten(
      [] {
        qCDebug(NetLogCategory) << "hidden";
        qCDebug(RecoveryLogCategory) << "shown";
      },
      "debug zorvanesse.recovery shown");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("debug zorvanesse.recovery shown"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
}

TEST_F(InstalledLogging, LongMessageIsCutTo16384Bytes) {
  const auto lines = LogUntilWritten(
      [] { qCWarning(AppLogCategory).noquote() << QString(20000, u'a'); }, "aaaa");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().size(), 16384u);
}

TEST(FatalMessage, IsWrittenToTheFileBeforeTheProcessAborts) {
  // A fresh process: the writer thread of this one does not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the path in its environment.
  QTemporaryDir dir;
  if (!qEnvironmentVariableIsSet("ZV_TEST_FATAL_LOG")) {
    qputenv("ZV_TEST_FATAL_LOG", dir.filePath("fatal.log").toLocal8Bit());
  }
  const QString path = qEnvironmentVariable("ZV_TEST_FATAL_LOG");
  EXPECT_DEATH(
      {
        qputenv("ZORVANESSE_LOG_FILE", path.toLocal8Bit());
        InstallLogging();
        qFatal("the last words");
      },
      "");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("the last words"));
}

}  // namespace
}  // namespace zorvanesse::diagnostics
