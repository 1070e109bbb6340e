#pragma once
// The message pattern of the log (Qt's QT_MESSAGE_PATTERN syntax), parsed once and
// applied by the log writer thread to records that callers captured. A record holds
// what the pattern needs at the moment of the call (time, thread, type, category,
// source position, message), so formatting later on another thread prints the caller's
// facts.
//
// Thread contract: a LogPattern is immutable after construction; Format may run on any
// thread (the writer's), NeedsSource/NeedsQThread are read by callers.
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorvanesse::diagnostics {

// One captured call, as the writer formats it. The views point into the caller's
// captured storage (a ring slot) and stay valid while the writer formats.
struct LogFacts {
  int64_t wallNs = 0;       // CLOCK_REALTIME at the call
  int64_t monotonicNs = 0;  // CLOCK_MONOTONIC at the call
  int64_t threadId = 0;     // kernel thread id of the caller
  const void* qthread = nullptr;
  QtMsgType type = QtDebugMsg;
  int line = 0;
  std::string_view category;
  std::string_view file;      // empty when the call carried none
  std::string_view function;  // empty when the call carried none
  std::string_view message;   // UTF-8
};

class LogPattern {
 public:
  // `monotonicStartNs` is the reference of "%{time process}".
  LogPattern(const QString& pattern, int64_t monotonicStartNs);

  // Appends the formatted line to `out`.
  void Format(const LogFacts& facts, QByteArray& out) const;

  // Whether calls must capture file, line and function / the QThread pointer.
  bool NeedsSource() const { return needsSource_; }
  bool NeedsQThread() const { return needsQThread_; }

  // Qt's cleanup of a compiler function signature: "void ns::Cls::fn(int) const" gives
  // "ns::Cls::fn".
  static QByteArray CleanFunctionName(std::string_view signature);

 private:
  enum class Kind : uint8_t {
    Literal, AppName, Category, File, Function, Line, Message, Pid, ThreadId, QThreadPtr,
    Type, Time, Backtrace, IfType, IfCategory, EndIf,
  };
  enum class TimeKind : uint8_t { Iso, Process, Boot, Format };
  struct Token {
    Kind kind;
    TimeKind time = TimeKind::Iso;
    QtMsgType ifType = QtDebugMsg;
    QByteArray text;     // the literal
    QString timeFormat;  // the QDateTime format of a "%{time format}"
  };

  std::vector<Token> tokens_;
  int64_t monotonicStartNs_;
  bool needsSource_ = false;
  bool needsQThread_ = false;
};

}  // namespace zorvanesse::diagnostics
