/*
 * Compiles a Qt-style message pattern of literal text and "%{...}" placeholders once into a token
 * list, then renders one LogFacts record per call by walking that list. The constructor merges
 * adjacent literal text into single tokens and records in needsSource_ and needsQThread_ whether
 * any token reads the source location or the QThread pointer. Format keeps a single skip flag for
 * "%{if-...}" sections, so these sections do not nest: any "%{endif}" ends skipping. Process times
 * are measured from monotonicStartNs_, boot times from monotonic zero, and wall-clock times are
 * taken from facts.wallNs.
 */
#include "diagnostics/LogPattern.h"

#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>

namespace zorvanesse::diagnostics {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

QByteArray TypeName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return QByteArrayLiteral("debug");
    case QtInfoMsg: return QByteArrayLiteral("info");
    case QtWarningMsg: return QByteArrayLiteral("warning");
    case QtCriticalMsg: return QByteArrayLiteral("critical");
    case QtFatalMsg: return QByteArrayLiteral("fatal");
  }
  // Only reached for a value outside the five listed types, which prints as nothing.
  return {};
}

void AppendView(QByteArray& out, std::string_view text) {
  out.append(text.data(), static_cast<qsizetype>(text.size()));
}

// "%6d.%03d" of a millisecond count, as Qt prints process and boot times.
void AppendSecondsAndMillis(QByteArray& out, int64_t ms) {
  // Width 6 right-aligns the seconds: 12345 ms prints as "    12.345". Two unsigned values always
  // fit in 32 bytes.
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%6u.%03u", unsigned(ms / 1000),
                              unsigned(ms % 1000));
  out.append(buffer, n);
}

}  // namespace

LogPattern::LogPattern(const QString& pattern, int64_t monotonicStartNs)
    : monotonicStartNs_(monotonicStartNs) {
  const QByteArray utf8 = pattern.toUtf8();
  qsizetype i = 0;
  QByteArray literal;
  const auto flushLiteral = [&] {
    if (literal.isEmpty()) return;
    tokens_.push_back({Kind::Literal, TimeKind::Iso, QtDebugMsg, literal, {}});
    literal.clear();
  };
  while (i < utf8.size()) {
    // A '%' that is not followed by '{' stays literal. If no '}' follows, indexOf returns -1 and
    // the rest of the pattern is copied as literal, one byte at a time.
    const bool opens = i + 1 < utf8.size() && utf8.at(i) == '%' && utf8.at(i + 1) == '{';
    const qsizetype close = opens ? utf8.indexOf('}', i) : -1;
    if (close < 0) {
      literal.append(utf8.at(i++));
      continue;
    }
    // For "%{time boot}", lexeme is the whole placeholder and inner is "time boot".
    const QByteArray lexeme = utf8.mid(i, close - i + 1);
    const QByteArray inner = lexeme.mid(2, lexeme.size() - 3);
    i = close + 1;
    // The token stays Literal unless one of the tables or the time/backtrace checks below
    // recognises inner.
    Token token{Kind::Literal, TimeKind::Iso, QtDebugMsg, {}, {}};
    static const struct {
      const char* name;
      Kind kind;
    } kSimple[] = {
        {"appname", Kind::AppName}, {"category", Kind::Category}, {"file", Kind::File},
        {"function", Kind::Function}, {"line", Kind::Line}, {"message", Kind::Message},
        {"pid", Kind::Pid}, {"threadid", Kind::ThreadId}, {"qthreadptr", Kind::QThreadPtr},
        {"type", Kind::Type}, {"if-category", Kind::IfCategory}, {"endif", Kind::EndIf},
    };
    static const struct {
      const char* name;
      QtMsgType type;
    } kIfTypes[] = {{"if-debug", QtDebugMsg}, {"if-info", QtInfoMsg},
                    {"if-warning", QtWarningMsg}, {"if-critical", QtCriticalMsg},
                    {"if-fatal", QtFatalMsg}};
    bool known = false;
    for (const auto& entry : kSimple) {
      if (inner == entry.name) {
        token.kind = entry.kind;
        known = true;
      }
    }
    for (const auto& entry : kIfTypes) {
      if (inner == entry.name) {
        token.kind = Kind::IfType;
        token.ifType = entry.type;
        known = true;
      }
    }
    // mid(5) skips "time ": "time" gives Iso, "time process" gives Process, and "time hh:mm" gives
    // a Format token with "hh:mm".
    if (inner == "time" || inner.startsWith("time ")) {
      token.kind = Kind::Time;
      const QByteArray format = inner.mid(5);
      if (format.isEmpty()) {
        token.time = TimeKind::Iso;
      } else if (format == "process") {
        token.time = TimeKind::Process;
      } else if (format == "boot") {
        token.time = TimeKind::Boot;
      } else {
        token.time = TimeKind::Format;
        token.timeFormat = QString::fromUtf8(format);
      }
      known = true;
    } else if (inner == "backtrace" || inner.startsWith("backtrace ")) {
      token.kind = Kind::Backtrace;
      known = true;
    }
    if (!known) {
      // An unknown placeholder such as "%{foo}" joins the surrounding literal text, so it is
      // printed verbatim.
      literal.append(lexeme);  // an unknown placeholder stays as written
      continue;
    }
    // Pending literal text is flushed first so the tokens keep their order in the pattern.
    flushLiteral();
    needsSource_ |= token.kind == Kind::File || token.kind == Kind::Function ||
                    token.kind == Kind::Line;
    needsQThread_ |= token.kind == Kind::QThreadPtr;
    tokens_.push_back(std::move(token));
  }
  // Emits any literal text that follows the last placeholder.
  flushLiteral();
}

void LogPattern::Format(const LogFacts& facts, QByteArray& out) const {
  bool skip = false;
  for (const Token& token : tokens_) {
    // EndIf is tested before skip, which lets it close a skipped section.
    if (token.kind == Kind::EndIf) {
      skip = false;
      continue;
    }
    if (skip) continue;
    switch (token.kind) {
      case Kind::Literal: out.append(token.text); break;
      case Kind::AppName: out.append(QCoreApplication::applicationName().toUtf8()); break;
      case Kind::Category: AppendView(out, facts.category); break;
      case Kind::File:
        // An empty file or function prints as "unknown".
        if (facts.file.empty()) out.append("unknown"); else AppendView(out, facts.file);
        break;
      case Kind::Function:
        if (facts.function.empty()) out.append("unknown");
        else out.append(CleanFunctionName(facts.function));
        break;
      case Kind::Line: out.append(QByteArray::number(facts.line)); break;
      case Kind::Message: AppendView(out, facts.message); break;
      case Kind::Pid: out.append(QByteArray::number(QCoreApplication::applicationPid())); break;
      case Kind::ThreadId: out.append(QByteArray::number(facts.threadId)); break;
      case Kind::QThreadPtr:
        out.append("0x").append(
            QByteArray::number(static_cast<qulonglong>(reinterpret_cast<quintptr>(facts.qthread)), 16));
        break;
      case Kind::Type: out.append(TypeName(facts.type)); break;
      case Kind::Time:
        switch (token.time) {
          case TimeKind::Process:
            // For example, monotonicNs 5,250,000,000 with a start of 1,000,000,000 gives 4250 ms,
            // printed as "     4.250".
            AppendSecondsAndMillis(out, (facts.monotonicNs - monotonicStartNs_) / kNanosPerMilli);
            break;
          case TimeKind::Boot: AppendSecondsAndMillis(out, facts.monotonicNs / kNanosPerMilli); break;
          case TimeKind::Iso:
            // wallNs counts nanoseconds since the epoch; dividing by kNanosPerMilli gives the
            // milliseconds QDateTime expects.
            out.append(QDateTime::fromMSecsSinceEpoch(facts.wallNs / kNanosPerMilli)
                           .toString(Qt::ISODate)
                           .toUtf8());
            break;
          case TimeKind::Format:
            out.append(QDateTime::fromMSecsSinceEpoch(facts.wallNs / kNanosPerMilli)
                           .toString(token.timeFormat)
                           .toUtf8());
            break;
        }
        break;
      case Kind::Backtrace: break;  // calls capture no stack
      // Each if-type token overwrites skip, so a second "%{if-...}" without an endif replaces the
      // first one's decision.
      case Kind::IfType: skip = facts.type != token.ifType; break;
      // A category that is empty or named "default" hides the section.
      case Kind::IfCategory: skip = facts.category.empty() || facts.category == "default"; break;
      case Kind::EndIf: break;
    }
  }
}

// Trace: "void Foo::Bar<int>::run(int) const" loses "(int) const", giving "void
// Foo::Bar<int>::run". It then loses "void ", giving "Foo::Bar<int>::run". Finally its template
// arguments are removed, giving "Foo::Bar::run". If the parentheses never balance, the whole
// signature is kept for the later steps.
QByteArray LogPattern::CleanFunctionName(std::string_view signature) {
  // Drop the parameter list (the last balanced parentheses) and what follows it.
  std::string_view name = signature;
  const size_t lastClose = name.rfind(')');
  if (lastClose != std::string_view::npos) {
    int depth = 0;
    // The loop starts at lastClose itself, so the first ')' counts toward depth.
    for (size_t i = lastClose + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: everything up to the last space outside template brackets.
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    if (name[i] == '>' && angle > 0) --angle;
    // Spaces inside template brackets, as in "std::map<int, int>", are not taken as the end of the
    // return type.
    if (name[i] == ' ' && angle == 0) start = i + 1;
  }
  name = name.substr(start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  // Template arguments are left out, as Qt does: "Foo::Bar<int>::name" gives "Foo::Bar::name".
  QByteArray cleaned;
  cleaned.reserve(static_cast<qsizetype>(name.size()));
  // '<' raises depth before the append test and '>' lowers it after, so both brackets are dropped
  // along with everything between them.
  int depth = 0;
  for (const char c : name) {
    if (c == '<') ++depth;
    if (depth == 0) cleaned.append(c);
    if (c == '>' && depth > 0) --depth;
  }
  return cleaned;
}

}  // namespace zorvanesse::diagnostics
