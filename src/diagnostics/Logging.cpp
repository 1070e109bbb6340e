/*
 * Captures Qt log calls into a fixed ring of records and has one writer thread format and write
 * them. A call goes through HandleLogMessage to Capture, which claims a slot in Acquire, fills it,
 * and marks it ready in Publish. Publish wakes the writer only when the ring is nearly full. The
 * writer loop in Run calls DrainOnce, which takes ready slots in position order, formats each with
 * FormatRecord, hands the slot back and writes the line through WriteFormatted and WriteOut. A
 * fatal line that finds the ring full goes to a separate last-words record, which is written once
 * the ring has drained. SetFilePath and SetPattern must run before Start, and Stop drains the ring
 * and joins the writer.
 */
#include "diagnostics/Logging.h"

#include "diagnostics/CoreLogBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLibraryInfo>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorvanesse::diagnostics {

// Each accessor holds a function-local static, so its category is built on the first call, and C++
// makes that first construction thread-safe.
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

namespace {

// A category name longer than this is cut to this many bytes by CopyBounded; file and function
// names are cut to kSourceBytes the same way.
constexpr std::size_t kCategoryBytes = 64;
constexpr std::size_t kSourceBytes = 256;
// A sentinel position: Publish sends it to the last-words record instead of a ring slot.
constexpr uint64_t kLastWordsPosition = ~uint64_t{0};
// The last-words record moves Free to Writing when a fatal caller wins the compare-exchange in
// Acquire, Writing to Ready in Publish, and Ready back to Free after the writer has formatted it.
enum LastWordsState : int { kLastWordsFree = 0, kLastWordsWriting = 1, kLastWordsReady = 2 };

int64_t ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);  // served by the vDSO: no system call
  // For example, tv_sec 2 and tv_nsec 5 give 2'000'000'005 ns.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The kernel's id of the calling thread, asked once per thread.
int64_t CurrentThreadId() {
  // The thread_local is initialised on the thread's first call, so each thread makes the gettid
  // system call only once.
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

// Copies at most `capacity` bytes of `text` and returns how many.
uint16_t CopyBounded(const char* text, std::size_t capacity, char* out) {
  // A null pointer gives an empty field. strnlen stops at the terminator or at `capacity`, so no
  // terminator is copied and a longer text is cut at `capacity` bytes; both capacities in use fit
  // uint16_t.
  if (!text) return 0;
  const std::size_t n = strnlen(text, capacity);
  std::memcpy(out, text, n);
  return static_cast<uint16_t>(n);
}

// UTF-16 to UTF-8 into a fixed buffer, cut before the first character that does not
// fit. An unpaired surrogate becomes U+FFFD.
uint32_t Utf16ToUtf8(const char16_t* in, std::size_t size, char* out, std::size_t capacity) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < size; ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Only a high surrogate followed by a low one forms a pair: D83D DE00 gives 0x10000 + (0x3D
      // << 10) + 0x200 = 0x1F600, a 4-byte sequence.
      if (c <= 0xDBFF && i + 1 < size && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        // A lone low surrogate, or a high one at the end or before a non-low unit, becomes U+FFFD,
        // which takes 3 bytes.
        c = 0xFFFD;
      }
    }
    const std::size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // The loop stops at the first character that does not fit, even if a shorter one after it
    // would, so no partial UTF-8 sequence is written. With 16383 of 16384 bytes used, a 3-byte
    // character ends the message there.
    if (o + need > capacity) break;
    switch (need) {
      case 1: out[o++] = static_cast<char>(c); break;
      case 2:
        out[o++] = static_cast<char>(0xC0 | (c >> 6));
        out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        break;
      case 3:
        out[o++] = static_cast<char>(0xE0 | (c >> 12));
        out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        break;
      default:
        out[o++] = static_cast<char>(0xF0 | (c >> 18));
        out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        break;
    }
  }
  return static_cast<uint32_t>(o);
}

}  // namespace

std::chrono::microseconds LogWriterSleep(std::chrono::microseconds elapsed, std::size_t lines) {
  // With no lines in the round, the writer sleeps the whole period.
  if (lines == 0) return kLogWriterPeriod;
  // For example, 128 lines over 2000 us give 2000 * 64 / 128 = 1000 us, which is inside the clamp.
  // One line over 100 ms would give 6.4 s, which is clamped to 10 ms.
  const auto paced = elapsed * static_cast<int64_t>(kLogWriterPacedLines) /
                     static_cast<int64_t>(lines);
  return std::clamp<std::chrono::microseconds>(paced, kLogWriterShortestSleep,
                                               kLogWriterPeriod);
}

// One captured call, or one formatted line when `preformatted`.
struct LogWorker::Record {
  // The fixed arrays below keep a record free of heap buffers, so the whole ring is allocated
  // once, in the constructor, and a log call never allocates for its record.
  int64_t wallNs;
  int64_t monotonicNs;
  int64_t threadId;
  const void* qthread;
  QtMsgType type;
  int line;
  // A preformatted record uses only `flush`, `messageSize` and `message`; FormatRecord ignores the
  // other fields.
  bool preformatted;
  bool flush;
  uint16_t categorySize;
  uint16_t fileSize;
  uint16_t functionSize;
  uint32_t messageSize;
  char category[kCategoryBytes];
  char file[kSourceBytes];
  char function[kSourceBytes];
  char message[kMaxLogLineBytes];
};

// A ring slot: `sequence` equals the slot's next write position while it is free and
// that position + 1 once its record is published.
struct LogWorker::Slot {
  std::atomic<uint64_t> sequence{0};
  Record record;
};

LogWorker& LogWorker::Instance() {
  static LogWorker worker;
  return worker;
}

// The pattern's monotonic start taken here is the zero of "%{time process}"; SetPattern takes a
// fresh one.
LogWorker::LogWorker()
    : pattern_(std::make_unique<LogPattern>(QString::fromLatin1(kDefaultMessagePattern),
                                            ClockNs(CLOCK_MONOTONIC))),
      slots_(std::make_unique<Slot[]>(kMaxQueuedLogLines)),
      lastWords_(std::make_unique<Record>()) {
  for (std::size_t i = 0; i < kMaxQueuedLogLines; ++i) {
    // Slot i starts free for position i. Relaxed stores are enough, because no other thread can
    // reach the worker before Instance's static initialisation completes.
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

LogWorker::~LogWorker() { Stop(); }

void LogWorker::SetPattern(const QString& pattern) {
  if (writer_.joinable()) return;  // callers read the pattern while the writer runs
  pattern_ = std::make_unique<LogPattern>(pattern, ClockNs(CLOCK_MONOTONIC));
}

void LogWorker::Start() {
  // stopping_ is never reset, so a stopped worker cannot be started again.
  if (writer_.joinable() || stopping_.load()) return;
  writer_ = std::thread([this] { Run(); });
}

LogWorker::Record* LogWorker::Acquire(bool wait, uint64_t& position) {
  // Once stopping, even a fatal line is dropped here, before the last-words record is considered.
  if (stopping_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    // This is a bounded multi-producer ring. For position 300 in a 256-slot ring, slot 44 is free
    // when its sequence is 300. It still holds the undrained record of position 44 when its
    // sequence is 45, which gives a negative diff and means full. It was already claimed by
    // another producer when its sequence is 301 or more.
    Slot& slot = slots_[pos % kMaxQueuedLogLines];
    const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(sequence - pos);
    if (diff == 0) {
      // On failure, compare_exchange_weak reloads `pos` with the current head, so the loop retries
      // with the position another producer left. A spurious failure simply retries the same
      // position.
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        position = pos;
        return &slot.record;
      }
    } else if (diff < 0) {
      break;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  // A fatal line is the last word of the process and must not be lost to a burst that
  // filled the ring.
  int expected = kLastWordsFree;
  // There is a single last-words record: a second fatal caller that finds the ring full while the
  // record is Writing or Ready is dropped and counted.
  if (wait && lastWordsState_.compare_exchange_strong(expected, kLastWordsWriting)) {
    position = kLastWordsPosition;
    return lastWords_.get();
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void LogWorker::Publish(uint64_t position) {
  if (position == kLastWordsPosition) {
    lastWordsState_.store(kLastWordsReady, std::memory_order_release);
    return;
  }
  // The release store pairs with the acquire load in DrainOnce, so the writer sees every field the
  // caller wrote before this store.
  slots_[position % kMaxQueuedLogLines].sequence.store(position + 1, std::memory_order_release);
  // Wake the writer early when a burst fills the ring; otherwise its paced sleep ends
  // before this many wait.
  if (position + 1 - tail_.load(std::memory_order_relaxed) >= kLogWakeFillLevel &&
      !wakePending_.exchange(true, std::memory_order_relaxed)) {
    callerWakeUps_.fetch_add(1, std::memory_order_relaxed);
    wake_.notify_one();
  }
}

bool LogWorker::Capture(QtMsgType type, const QMessageLogContext& context,
                        const QString& message, bool wait) {
  uint64_t position = 0;
  Record* r = Acquire(wait, position);
  if (!r) return false;
  r->wallNs = ClockNs(CLOCK_REALTIME);
  r->monotonicNs = ClockNs(CLOCK_MONOTONIC);
  r->threadId = CurrentThreadId();
  // The current thread is only queried when the pattern prints it.
  r->qthread = pattern_->NeedsQThread() ? QThread::currentThread() : nullptr;
  r->type = type;
  r->preformatted = false;
  // Every type except debug is flushed when written, so info, warning, critical and fatal lines
  // reach the file and standard error at once.
  r->flush = type != QtDebugMsg;
  r->categorySize = CopyBounded(context.category, kCategoryBytes, r->category);
  // When the pattern needs no source position, the fields are zeroed so that data left in the slot
  // from its previous use is never printed.
  if (pattern_->NeedsSource()) {
    r->line = context.line;
    r->fileSize = CopyBounded(context.file, kSourceBytes, r->file);
    r->functionSize = CopyBounded(context.function, kSourceBytes, r->function);
  } else {
    r->line = 0;
    r->fileSize = r->functionSize = 0;
  }
  // The message is cut at kMaxLogLineBytes of UTF-8, at a character boundary.
  r->messageSize = Utf16ToUtf8(reinterpret_cast<const char16_t*>(message.utf16()),
                               static_cast<std::size_t>(message.size()), r->message,
                               kMaxLogLineBytes);
  Publish(position);
  return true;
}

bool LogWorker::Enqueue(LogLine line, bool wait) {
  uint64_t position = 0;
  Record* r = Acquire(wait, position);
  if (!r) return false;
  // Time, thread, type and source fields are left as they are, since FormatRecord copies a
  // preformatted record verbatim.
  r->preformatted = true;
  r->flush = line.flush;
  r->messageSize = static_cast<uint32_t>(std::min<qsizetype>(line.text.size(), kMaxLogLineBytes));
  std::memcpy(r->message, line.text.constData(), r->messageSize);
  Publish(position);
  return true;
}

void LogWorker::Stop() {
  {
    // Setting the flag under the writer's mutex keeps the writer from checking its predicate,
    // missing this store, and then sleeping through the notify below.
    std::lock_guard guard(wakeMutex_);
    stopping_.store(true);
  }
  wake_.notify_one();
  // The join is skipped when Stop runs on the writer thread itself, because a thread cannot join
  // itself; the destructor's Stop after an earlier Stop finds nothing to join.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool StandardErrorUsable() {
  // Only the exact value "0" disables standard error.
  if (qgetenv("ZORVANESSE_LOG_STDERR") == "0") return false;
  struct stat info {};
  // fstat fails when descriptor 2 is closed. Any type not listed below, such as a directory or
  // block device, is treated as unusable.
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) ||
         S_ISSOCK(info.st_mode);
}

void LogWorker::WriteOut(const QByteArray& bytes, bool flush, bool useStderr, void* file) {
  if (useStderr) {
    // Each line gets its newline here. The test hook receives the line without it.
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

void LogWorker::FormatRecord(const Record& r) {
  formatted_.resize(0);
  // Preformatted lines are copied without escaping and without the pattern.
  if (r.preformatted) {
    formatted_.append(r.message, r.messageSize);
    return;
  }
  LogFacts facts;
  facts.wallNs = r.wallNs;
  facts.monotonicNs = r.monotonicNs;
  facts.threadId = r.threadId;
  facts.qthread = r.qthread;
  facts.type = r.type;
  facts.line = r.line;
  facts.category = {r.category, r.categorySize};
  facts.file = {r.file, r.fileSize};
  facts.function = {r.function, r.functionSize};
  facts.message = {r.message, r.messageSize};
  // Messages carry texts of the host and the service: a control character in them is
  // written escaped, so that no text can forge a line of its own or steer a terminal.
  const auto isControl = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  };
  // The message is scanned first, so the escaped copy is built only when a control character is
  // present.
  if (std::any_of(r.message, r.message + r.messageSize, isControl)) {
    escaped_.resize(0);
    // Tab is kept. For example, "a\nb" is written as the four bytes a, backslash, n, b, and a 0x01
    // byte as \x01.
    for (const char c : std::string_view(r.message, r.messageSize)) {
      if (!isControl(c)) {
        escaped_.append(c);
      } else if (c == '\n') {
        escaped_.append("\\n");
      } else if (c == '\r') {
        escaped_.append("\\r");
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        const char code[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        escaped_.append(code, sizeof(code));
      }
    }
    facts.message = {escaped_.constData(), size_t(escaped_.size())};
  }
  pattern_->Format(facts, formatted_);
  // Escaping can make a byte up to four bytes, and the pattern adds its own text, so the finished
  // line is capped again here.
  if (formatted_.size() > kMaxLogLineBytes) formatted_.truncate(kMaxLogLineBytes);
}

void LogWorker::WriteFormatted(bool flush, bool useStderr, void* file) {
  // The exchange reports each drop once: the count since the last report goes in a flushed line
  // ahead of the current one.
  if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
    const QByteArray report = "Zorvanesse diagnostics dropped " + QByteArray::number(dropped) +
                              " lines while the log worker was busy";
    WriteOut(report, true, useStderr, file);
  }
  WriteOut(formatted_, flush, useStderr, file);
}

// Writes every published record in order and returns how many; `empty` tells whether
// the ring is empty (no record is being captured either).
std::size_t LogWorker::DrainOnce(bool useStderr, void* file, bool& empty) {
  for (std::size_t written = 0;; ++written) {
    const uint64_t pos = tail_.load(std::memory_order_relaxed);
    Slot& slot = slots_[pos % kMaxQueuedLogLines];
    // A sequence other than pos + 1 means the record at the tail is not yet published, or none was
    // claimed.
    if (slot.sequence.load(std::memory_order_acquire) != pos + 1) {
      // If head equals tail, no producer has claimed a position beyond it. If head is ahead, a
      // caller is still filling the tail slot, so the ring is not reported empty.
      empty = head_.load(std::memory_order_acquire) == pos;
      return written;
    }
    // The record is formatted out of its slot and the slot given back before the line
    // is written, so a slow output never holds ring space.
    FormatRecord(slot.record);
    const bool flush = slot.record.flush;
    // pos + N marks the slot free for the position it will hold on the next lap.
    slot.sequence.store(pos + kMaxQueuedLogLines, std::memory_order_release);
    tail_.store(pos + 1, std::memory_order_release);
    WriteFormatted(flush, useStderr, file);
  }
}

void LogWorker::Run() {
  FILE* file = nullptr;
  if (!filePath_.isEmpty()) {
    // Created readable by its owner only: the log names hosts, users' display names and
    // what the service and host said.
    const int fd = ::open(QFile::encodeName(filePath_).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    // If open fails, or fdopen fails and the descriptor is closed, file stays null and lines go
    // only to standard error and the hook.
    if (fd >= 0 && !(file = ::fdopen(fd, "a"))) ::close(fd);
  }
  // Standard error is checked once, when the writer starts.
  const bool useStderr = StandardErrorUsable();

  using WriterClock = std::chrono::steady_clock;
  auto roundEnd = WriterClock::now();
  for (;;) {
    bool empty = false;
    const std::size_t written = DrainOnce(useStderr, file, empty);
    // The last-words record is written only once the ring is empty, so it follows every line
    // queued before it.
    if (empty && lastWordsState_.load(std::memory_order_acquire) == kLastWordsReady) {
      FormatRecord(*lastWords_);
      const bool flush = lastWords_->flush;
      lastWordsState_.store(kLastWordsFree, std::memory_order_release);
      WriteFormatted(flush, useStderr, file);
    }
    // Once stopping, the writer ends only when the ring is empty and no fatal caller is still
    // filling the last-words record; until then it keeps looping.
    if (stopping_.load() && empty && lastWordsState_.load() != kLastWordsWriting) break;
    // The lines written came since the previous round ended.
    const auto now = WriterClock::now();
    // The elapsed time runs from the previous round's end, so it includes the sleep in which these
    // lines arrived.
    const auto sleep = LogWriterSleep(
        std::chrono::duration_cast<std::chrono::microseconds>(now - roundEnd), written);
    roundEnd = now;
    std::unique_lock lock(wakeMutex_);
    // While stopping, the predicate is already true, so the writer does not sleep between drains.
    wake_.wait_for(lock, sleep, [this] {
      return wakePending_.load(std::memory_order_relaxed) || stopping_.load();
    });
    // The flag is cleared after every wait, whether it timed out or was notified, so the next
    // burst can wake the writer again.
    wakePending_.store(false, std::memory_order_relaxed);
  }
  if (file) {
    std::fflush(file);
    std::fclose(file);
  }
}

QString DebugRulesFromEnvironment(const QByteArray& value) {
  // For example, "net, Audio" becomes "net,,Audio", which yields the rules
  // zorvanesse.net.debug=true and zorvanesse.audio.debug=true. Empty pieces are skipped, and an
  // empty value gives no rules.
  const QString simplified = QString::fromLatin1(value).simplified().replace(u' ', u',');
  QString rules;
  for (const QString& raw : simplified.split(u',')) {
    const QString piece = raw.trimmed().toLower();
    if (piece.isEmpty()) continue;
    // "all" or "*" anywhere returns only the wildcard rule and discards the pieces gathered before
    // it.
    if (piece == u"all" || piece == u"*") return QStringLiteral("zorvanesse.*.debug=true\n");
    rules += QStringLiteral("zorvanesse.%1.debug=true\n").arg(piece);
  }
  return rules;
}

void HandleLogMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool fatal = type == QtFatalMsg;
  LogWorker& worker = LogWorker::Instance();
  // For an ordinary message, a dropped line is only counted, so the result is ignored.
  worker.Capture(type, context, message, fatal);
  if (fatal) {
    // Stop drains the ring, including the last-words record, and joins the writer before abort
    // ends the process.
    worker.Stop();
    std::abort();
  }
}

void InstallLogging() {
  // Lines are formatted by the writer with the same pattern syntax Qt uses.
  const QString pattern = qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN")
                              ? qEnvironmentVariable("QT_MESSAGE_PATTERN")
                              : QString::fromLatin1(kDefaultMessagePattern);
  // Qt's own pattern is set only when the environment gives none, since QT_MESSAGE_PATTERN
  // overrides qSetMessagePattern in Qt.
  if (!qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN")) qSetMessagePattern(pattern);
  // The rules from ZORVANESSE_LOG come after the defaults, and Qt lets later rules win, so they
  // can turn on debug output.
  QLoggingCategory::setFilterRules(QString::fromLatin1(kDefaultFilterRules) +
                                   DebugRulesFromEnvironment(qgetenv("ZORVANESSE_LOG")));
  LogWorker& worker = LogWorker::Instance();
  // The file path and pattern are set before Start because Run reads the path once, and SetPattern
  // is ignored while the writer runs. The handler is installed only after the writer exists.
  worker.SetFilePath(qEnvironmentVariable("ZORVANESSE_LOG_FILE"));
  worker.SetPattern(pattern);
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
  const QString where = !path.isEmpty()             ? path
                        : StandardErrorUsable() ? QStringLiteral("<none: standard error only>")
                                                : QStringLiteral("<none>");
  qCInfo(category).noquote() << "Diagnostics: log file" << where
                             << "; ZORVANESSE_LOG" << valueOr("ZORVANESSE_LOG", "<unset>")
                             << "; QT_LOGGING_RULES" << valueOr("QT_LOGGING_RULES", "<unset>");
}

void StopLogging() { LogWorker::Instance().Stop(); }

void ShutdownLogging() {
  // The line is logged before StopLogging, so it is drained; a line logged after Stop would be
  // dropped.
  qCInfo(AppLogCategory) << "Zorvanesse Desktop stopping";
  StopLogging();
}

}  // namespace zorvanesse::diagnostics
