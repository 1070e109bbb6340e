#pragma once
// Categorised logging for the whole program: the categories, the filter rules, the
// message pattern and a message handler that never blocks the logging thread. Lines
// are formatted on the caller's thread and written by one writer thread to standard
// error and, when configured, to a log file.
#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zorvanesse::diagnostics {

const QLoggingCategory& AppLogCategory();
const QLoggingCategory& AudioLogCategory();
const QLoggingCategory& InputLogCategory();
const QLoggingCategory& NetLogCategory();
const QLoggingCategory& RecoveryLogCategory();
const QLoggingCategory& StatsLogCategory();
const QLoggingCategory& VideoLogCategory();

inline constexpr int kMaxLogLineBytes = 16384;
inline constexpr std::size_t kMaxQueuedLogLines = 256;
inline constexpr const char* kDefaultMessagePattern =
    "%{time yyyy-MM-dd HH:mm:ss.zzz} %{threadid} %{type} %{if-category}%{category} "
    "%{endif}%{message}";
inline constexpr const char* kDefaultFilterRules =
    "zorvanesse.*.debug=false\nzorvanesse.*.info=true\nzorvanesse.recovery.debug=true\n";

struct LogLine {
  QByteArray text;
  bool flush = false;
};

// The logging back end: a bounded queue and the writer thread that drains it.
class LogWorker {
 public:
  static LogWorker& Instance();

  LogWorker() = default;
  ~LogWorker();
  LogWorker(const LogWorker&) = delete;
  LogWorker& operator=(const LogWorker&) = delete;

  // Sets the log file path; takes effect when the writer starts.
  void SetFilePath(const QString& path) { filePath_ = path; }
  const QString& FilePath() const { return filePath_; }
  // Starts the writer thread.
  void Start();
  // Queues a formatted line without waiting. When `wait` is false (every ordinary
  // message) a busy lock, a full queue or a stopping writer drops and counts the line.
  // With `wait` (fatal messages) the lock is waited for, so the line is not lost to a
  // momentary contention; a full queue or a stopped writer still drops it.
  bool Enqueue(LogLine line, bool wait = false);
  // Requests the stop and joins the writer; the writer drains every queued line first.
  void Stop();
  // The writer thread's body.
  void Run();

  uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }

  // Extra output called on the writer thread for every written line (tests).
  void SetWriteHookForTesting(std::function<void(const QByteArray&)> hook) {
    testHook_ = std::move(hook);
  }

 private:
  void WriteOut(const QByteArray& bytes, bool flush, bool useStderr, void* file);

  QString filePath_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<LogLine> queue_;
  bool stop_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
  std::function<void(const QByteArray&)> testHook_;
};

void InstallLogging();
void LogStartupBanner();
void HandleLogMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);
QString DebugRulesFromEnvironment(const QByteArray& value);
void ShutdownLogging();

// Whether standard error may be written: not disabled by ZORVANESSE_LOG_STDERR=0 and
// open on a regular file, character device, pipe or socket.
bool StandardErrorUsable();

}  // namespace zorvanesse::diagnostics
