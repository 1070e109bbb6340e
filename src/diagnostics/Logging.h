#pragma once
// Categorised logging for the whole program: the categories, the filter rules, the
// message pattern and a message handler that never blocks the logging thread.
//
// A log call captures its facts (time, thread id, type, category, source position and
// the message as UTF-8) into a slot of a fixed ring with no lock, no system call and no
// heap buffer of its own; one writer thread formats the captured records with the
// message pattern and writes them to standard error and, when configured, to a log
// file. The writer paces itself: while lines keep coming it sleeps about as long as a
// quarter of the ring takes to fill, so a steady stream never needs the calling thread to
// wake it (a wake-up is a system call of microseconds). A caller wakes the writer only
// when three quarters of the ring wait, after a sudden burst. A line waits at most
// kLogWriterPeriod before the writer takes it, plus the writing of the lines ahead of it.
//
// Thread contract: Capture and Enqueue may be called from any thread at any time and
// never wait (except a fatal message, which waits for the writer to drain); Start,
// SetPattern, SetFilePath and Stop belong to the thread that sets logging up;
// StopRequested may be read from any thread.
#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "diagnostics/LogPattern.h"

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

// The writer's longest sleep, and so the longest a line waits for it (when idle).
inline constexpr std::chrono::milliseconds kLogWriterPeriod{10};
// Its shortest sleep, however fast lines come.
inline constexpr std::chrono::microseconds kLogWriterShortestSleep{100};
// While lines come, the writer sleeps about as long as this many take to arrive.
inline constexpr std::size_t kLogWriterPacedLines = kMaxQueuedLogLines / 4;
// A caller wakes the writer early once this many records wait.
inline constexpr std::size_t kLogWakeFillLevel = kMaxQueuedLogLines * 3 / 4;

// How long the writer sleeps after a round that wrote `lines` lines, which came over
// `elapsed`: about as long as kLogWriterPacedLines take at that rate, so that it finds a
// quarter of the ring filled; the whole period when none came.
std::chrono::microseconds LogWriterSleep(std::chrono::microseconds elapsed, std::size_t lines);

// A line that is already formatted (reports, tests).
struct LogLine {
  QByteArray text;
  bool flush = false;
};

// The logging back end: the ring of captured records and the writer thread that
// formats and writes them.
class LogWorker {
 public:
  static LogWorker& Instance();

  LogWorker();
  ~LogWorker();
  LogWorker(const LogWorker&) = delete;
  LogWorker& operator=(const LogWorker&) = delete;

  // Sets the log file path; takes effect when the writer starts.
  void SetFilePath(const QString& path) { filePath_ = path; }
  const QString& FilePath() const { return filePath_; }
  // Sets the message pattern; call before Start (default: kDefaultMessagePattern).
  void SetPattern(const QString& pattern);
  // Starts the writer thread.
  void Start();
  // Captures one log call. Without `wait` (every ordinary message) a full ring or a
  // stopping writer drops and counts the line. With `wait` (fatal messages) the line is
  // kept even when the ring is full, in a slot of its own that is written last.
  bool Capture(QtMsgType type, const QMessageLogContext& context, const QString& message,
               bool wait = false);
  // Queues a formatted line, with the same rules.
  bool Enqueue(LogLine line, bool wait = false);
  // Requests the stop and joins the writer; the writer drains every queued line first.
  void Stop();

  // Whether Stop was called: from then on the writer drains what is queued and ends.
  bool StopRequested() const { return stopping_.load(); }

  uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }
  // How many times a logging thread has woken the writer (each a system call).
  uint64_t CallerWakeUps() const { return callerWakeUps_.load(std::memory_order_relaxed); }

  // Extra output called on the writer thread for every written line (tests).
  void SetWriteHookForTesting(std::function<void(const QByteArray&)> hook) {
    testHook_ = std::move(hook);
  }

 private:
  struct Record;
  struct Slot;

  Record* Acquire(bool wait, uint64_t& position);
  void Publish(uint64_t position);
  void Run();
  std::size_t DrainOnce(bool useStderr, void* file, bool& empty);
  void FormatRecord(const Record& record);
  void WriteFormatted(bool flush, bool useStderr, void* file);
  void WriteOut(const QByteArray& bytes, bool flush, bool useStderr, void* file);

  QString filePath_;
  std::unique_ptr<LogPattern> pattern_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Record> lastWords_;  // the fatal line that found the ring full
  std::atomic<int> lastWordsState_{0};   // 0 free, 1 being written, 2 ready
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wakePending_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> callerWakeUps_{0};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  QByteArray formatted_;  // the writer's line buffer
  QByteArray escaped_;    // the writer's copy of a message whose control characters it escaped
  std::thread writer_;
  std::function<void(const QByteArray&)> testHook_;
};

void InstallLogging();
void LogStartupBanner();
void HandleLogMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);
QString DebugRulesFromEnvironment(const QByteArray& value);
// Writes every queued line and joins the writer; a line logged later is dropped and
// counted. Call it on every way out of the process after InstallLogging, before exit():
// the writer formats with Qt's static data (the calendar of the time stamps), some of it
// made on first use by the writer itself and so torn down by exit() before the worker's
// own destructor would join the writer.
void StopLogging();
// Logs that the client is stopping, then StopLogging.
void ShutdownLogging();

// Whether standard error may be written: not disabled by ZORVANESSE_LOG_STDERR=0 and
// open on a regular file, character device, pipe or socket.
bool StandardErrorUsable();

}  // namespace zorvanesse::diagnostics
