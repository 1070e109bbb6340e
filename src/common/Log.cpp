/*
 * Sends log lines to one replaceable sink kept in an atomic function pointer; by default the sink
 * prints Warning and higher levels to stderr. RateLimit lets one line through per interval and
 * counts the lines it drops. WriteLimited adds that count to the next line it lets through.
 */
#include "common/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace zorvan::log {
namespace {

void DefaultSink(Level level, const char* category, std::string_view message) {
  if (level < Level::Warning) return;
  // Every level above Warning is labelled critical. %.*s prints the view without needing a
  // terminator.
  std::fprintf(stderr, "%s %s %.*s\n", level == Level::Warning ? "warning" : "critical",
               category, static_cast<int>(message.size()), message.data());
}

std::atomic<Sink> g_sink{&DefaultSink};

}  // namespace

// Null brings back the default, so Write never calls through a null pointer.
void SetSink(Sink sink) noexcept { g_sink.store(sink ? sink : &DefaultSink); }

void Write(Level level, const char* category, std::string_view message) noexcept {
  g_sink.load()(level, category, message);
}

bool RateLimit::Allow(std::uint64_t& suppressed) noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return AllowAt(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), suppressed);
}

bool RateLimit::AllowAt(std::int64_t nowMs, std::uint64_t& suppressed) noexcept {
  // Example: with an interval of 1000 and next at 5000, a line at 4999 is counted; one at 5000
  // wins, next becomes 6000, and the count is returned and zeroed. The exchange also fails when
  // another thread moved next first.
  std::int64_t next = nextMs_.load(std::memory_order_relaxed);
  // Of the lines that find the interval over, one wins the exchange and is written.
  if (nowMs < next || !nextMs_.compare_exchange_strong(next, nowMs + intervalMs_,
                                                       std::memory_order_relaxed)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
  return true;
}

std::string WithSuppressedCount(std::string_view message, std::uint64_t suppressed) {
  std::string line(message);
  if (suppressed != 0) {
    line += " (";
    line += std::to_string(suppressed);
    line += suppressed == 1 ? " similar line suppressed)" : " similar lines suppressed)";
  }
  return line;
}

void WriteLimited(RateLimit& limit, Level level, const char* category,
                  std::string_view message) noexcept {
  std::uint64_t suppressed = 0;
  if (!limit.Allow(suppressed)) return;
  // With nothing suppressed, no string is built, so nothing can throw.
  if (suppressed == 0) {
    Write(level, category, message);
    return;
  }
  try {
    Write(level, category, WithSuppressedCount(message, suppressed));
  } catch (...) {
    Write(level, category, message);  // out of memory: the line without its count
  }
}

}  // namespace zorvan::log
