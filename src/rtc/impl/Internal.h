#pragma once
// Logging and process-wide settings shared by the peer layer's parts.
#include <cstddef>
#include <string_view>

#include "common/Log.h"
#include "rtc/Global.h"

namespace rtc::impl {

bool LogEnabled(LogLevel level);
void Log(LogLevel level, std::string_view message);

inline void LogWarning(std::string_view message) {
  Log(LogLevel::Warning, message);
}
inline void LogInfo(std::string_view message) {
  Log(LogLevel::Info, message);
}
// For lines that a peer's input can trigger: at most one per interval of `limit`, with
// the count of those left out (one static limit per kind of line).
void LogLimited(zorvan::log::RateLimit& limit, LogLevel level, std::string_view message);

SctpSettings CurrentSctpSettings();

}  // namespace rtc::impl
