#pragma once
// A small logging hook for the Qt-free libraries (session library, codecs, peer
// layer). The application installs a sink that routes lines into its categorised
// logging; without one, warnings and errors go to standard error.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvan::log {

enum class Level { Debug, Info, Warning, Critical };

// Category names of the application's logging ("zorvanesse.net", ...).
inline constexpr const char* kNet = "zorvanesse.net";
inline constexpr const char* kVideo = "zorvanesse.video";
inline constexpr const char* kAudio = "zorvanesse.audio";
inline constexpr const char* kRecovery = "zorvanesse.recovery";
inline constexpr const char* kStats = "zorvanesse.stats";

using Sink = void (*)(Level level, const char* category, std::string_view message);

// Installs the sink (nullptr restores the default). Safe on any thread.
void SetSink(Sink sink) noexcept;
// Writes one line through the current sink. Never throws, never blocks on I/O of
// the caller's choosing beyond what the sink does.
void Write(Level level, const char* category, std::string_view message) noexcept;

inline void Debug(const char* category, std::string_view message) noexcept {
  Write(Level::Debug, category, message);
}
inline void Info(const char* category, std::string_view message) noexcept {
  Write(Level::Info, category, message);
}
inline void Warning(const char* category, std::string_view message) noexcept {
  Write(Level::Warning, category, message);
}
inline void Critical(const char* category, std::string_view message) noexcept {
  Write(Level::Critical, category, message);
}

// The rate limit of one kind of line that a peer's input can trigger (a refused message,
// a dropped candidate, ...): at most one such line per interval. Lines in between are only
// counted, and the next line written says how many were left out. Keep one instance per
// kind (a function-local static); it is thread-safe and never blocks.
class RateLimit {
 public:
  static constexpr std::int64_t kDefaultIntervalMs = 10000;

  explicit constexpr RateLimit(std::int64_t intervalMs = kDefaultIntervalMs) noexcept
      : intervalMs_(intervalMs) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // True when a line may be written now; `suppressed` then holds the number of lines left
  // out since the last one written. `nowMs` is a steady clock in milliseconds.
  bool Allow(std::uint64_t& suppressed) noexcept;
  bool AllowAt(std::int64_t nowMs, std::uint64_t& suppressed) noexcept;

 private:
  const std::int64_t intervalMs_;
  std::atomic<std::int64_t> nextMs_{INT64_MIN};
  std::atomic<std::uint64_t> suppressed_{0};
};

// `message`, followed by " (N similar lines suppressed)" when N is not 0.
std::string WithSuppressedCount(std::string_view message, std::uint64_t suppressed);

// Writes the line through the current sink when `limit` allows it.
void WriteLimited(RateLimit& limit, Level level, const char* category,
                  std::string_view message) noexcept;
inline void WarningLimited(RateLimit& limit, const char* category,
                           std::string_view message) noexcept {
  WriteLimited(limit, Level::Warning, category, message);
}

}  // namespace zorvan::log
