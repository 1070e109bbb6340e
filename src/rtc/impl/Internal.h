#pragma once
// Logging and process-wide settings shared by the peer layer's parts.
#include <cstddef>
#include <string_view>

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

SctpSettings CurrentSctpSettings();

}  // namespace rtc::impl
