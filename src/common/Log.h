#pragma once
// A small logging hook for the Qt-free libraries (session library, codecs, peer
// layer). The application installs a sink that routes lines into its categorised
// logging; without one, warnings and errors go to standard error.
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

}  // namespace zorvan::log
