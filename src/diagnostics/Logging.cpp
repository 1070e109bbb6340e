#include "diagnostics/Logging.h"

#include "diagnostics/CoreLogBridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLibraryInfo>
#include <QSysInfo>
#include <cstdio>
#include <cstdlib>

namespace zorvanesse::diagnostics {

#define ZV_DEFINE_CATEGORY(accessor, name)        \
  const QLoggingCategory& accessor() {            \
    static const QLoggingCategory category(name); \
    return category;                              \
  }

ZV_DEFINE_CATEGORY(AppLogCategory, "zorvanesse.app")
ZV_DEFINE_CATEGORY(AudioLogCategory, "zorvanesse.audio")
ZV_DEFINE_CATEGORY(InputLogCategory, "zorvanesse.input")
ZV_DEFINE_CATEGORY(NetLogCategory, "zorvanesse.net")
ZV_DEFINE_CATEGORY(RecoveryLogCategory, "zorvanesse.recovery")
ZV_DEFINE_CATEGORY(StatsLogCategory, "zorvanesse.stats")
ZV_DEFINE_CATEGORY(VideoLogCategory, "zorvanesse.video")

#undef ZV_DEFINE_CATEGORY

LogWorker& LogWorker::Instance() {
  static LogWorker worker;
  return worker;
}

LogWorker::~LogWorker() { Stop(); }

void LogWorker::Start() {
  std::lock_guard guard(mutex_);
  if (writer_.joinable() || stop_) return;
  writer_ = std::thread([this] { Run(); });
}

bool LogWorker::Enqueue(LogLine line, bool wait) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // A waited-for (fatal) line may exceed the bound by one: it is the last word of the
  // process and must not be lost to a burst that filled the queue.
  if (stop_ || (!wait && queue_.size() >= kMaxQueuedLogLines)) {
    lock.unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queue_.push_back(std::move(line));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void LogWorker::Stop() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool StandardErrorUsable() {
  if (qgetenv("ZORVANESSE_LOG_STDERR") == "0") return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) ||
         S_ISSOCK(info.st_mode);
}

void LogWorker::WriteOut(const QByteArray& bytes, bool flush, bool useStderr, void* file) {
  if (useStderr) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fputc('\n', stderr);
    if (flush) std::fflush(stderr);
  }
  // There is no debugger channel on this platform: without standard error the line
  // goes only to the file.
  if (auto* out = static_cast<FILE*>(file)) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
    std::fputc('\n', out);
    if (flush) std::fflush(out);
  }
  if (testHook_) testHook_(bytes);
}

void LogWorker::Run() {
  FILE* file = nullptr;
  if (!filePath_.isEmpty()) file = std::fopen(QFile::encodeName(filePath_).constData(), "a");
  const bool useStderr = StandardErrorUsable();

  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
    if (queue_.empty()) {  // stop requested and everything written
      lock.unlock();
      if (file) {
        std::fflush(file);
        std::fclose(file);
      }
      return;
    }
    LogLine line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();

    if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
      const QByteArray report = "Zorvanesse diagnostics dropped " + QByteArray::number(dropped) +
                                " lines while the log worker was busy";
      WriteOut(report, true, useStderr, file);
    }
    WriteOut(line.text, line.flush, useStderr, file);
  }
}

QString DebugRulesFromEnvironment(const QByteArray& value) {
  const QString simplified = QString::fromLatin1(value).simplified().replace(u' ', u',');
  QString rules;
  for (const QString& raw : simplified.split(u',')) {
    const QString piece = raw.trimmed().toLower();
    if (piece.isEmpty()) continue;
    if (piece == u"all" || piece == u"*") return QStringLiteral("zorvanesse.*.debug=true\n");
    rules += QStringLiteral("zorvanesse.%1.debug=true\n").arg(piece);
  }
  return rules;
}

void HandleLogMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
  if (text.size() > kMaxLogLineBytes) text.truncate(kMaxLogLineBytes);
  const bool fatal = type == QtFatalMsg;
  LogWorker& worker = LogWorker::Instance();
  worker.Enqueue(LogLine{std::move(text), type != QtDebugMsg}, fatal);
  if (fatal) {
    worker.Stop();
    std::abort();
  }
}

void InstallLogging() {
  if (!qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN")) qSetMessagePattern(kDefaultMessagePattern);
  QLoggingCategory::setFilterRules(QString::fromLatin1(kDefaultFilterRules) +
                                   DebugRulesFromEnvironment(qgetenv("ZORVANESSE_LOG")));
  LogWorker& worker = LogWorker::Instance();
  worker.SetFilePath(qEnvironmentVariable("ZORVANESSE_LOG_FILE"));
  worker.Start();
  qInstallMessageHandler(&HandleLogMessage);
  InstallCoreLogBridge();
}

void LogStartupBanner() {
  const auto& category = AppLogCategory();
  qCInfo(category).nospace() << "Zorvanesse Desktop starting: pid "
                             << QCoreApplication::applicationPid();
  qCInfo(category) << "Qt" << QString::fromLatin1(qVersion()) << "runtime,"
                   << QStringLiteral(QT_VERSION_STR) << "headers; plugins"
                   << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  qCInfo(category) << "Host" << QSysInfo::prettyProductName()
                   << QSysInfo::currentCpuArchitecture() << "kernel"
                   << QSysInfo::kernelVersion();
  const auto valueOr = [](const char* name, const char* fallback) {
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name)
                                           : QString::fromLatin1(fallback);
  };
  const QString& path = LogWorker::Instance().FilePath();
  qCInfo(category).noquote() << "Diagnostics: log file"
                             << (path.isEmpty() ? QStringLiteral("<debugger only>") : path)
                             << "; ZORVANESSE_LOG" << valueOr("ZORVANESSE_LOG", "<unset>")
                             << "; QT_LOGGING_RULES" << valueOr("QT_LOGGING_RULES", "<unset>");
}

void ShutdownLogging() {
  qCInfo(AppLogCategory) << "Zorvanesse Desktop stopping";
  LogWorker::Instance().Stop();
}

}  // namespace zorvanesse::diagnostics
