/*
 * Keeps the layer's process-wide log level, log callback and SCTP settings, and sends each log
 * line either to the user's callback or to the project logger. The level is an atomic, so the
 * enabled check takes no lock. gMutex guards the callback and the settings, and every reader takes
 * a copy under it.
 */
#include "rtc/Global.h"

#include <atomic>
#include <mutex>

#include "common/Log.h"
#include "rtc/impl/Internal.h"

namespace rtc {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};
std::mutex gMutex;
LogCallback gCallback;
SctpSettings gSctpSettings;

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
  std::lock_guard lock(gMutex);
  gLevel = static_cast<int>(level);
  gCallback = std::move(callback);
}

void SetSctpSettings(SctpSettings settings) {
  std::lock_guard lock(gMutex);
  gSctpSettings = settings;
}

namespace impl {

bool LogEnabled(LogLevel level) {
  // LogLevel counts up from None, so a line passes when it is at least as severe as the set level:
  // with Warning set, Error passes and Info does not; None never logs.
  return level != LogLevel::None && static_cast<int>(level) <= gLevel.load();
}

void Log(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  // The callback is copied under the lock and called after the lock is released, so a callback
  // that calls InitLogger cannot deadlock.
  LogCallback callback;
  {
    std::lock_guard lock(gMutex);
    callback = gCallback;
  }
  if (callback) {
    callback(level, std::string(message));
    return;
  }
  zorvan::log::Level out = zorvan::log::Level::Debug;
  switch (level) {
    case LogLevel::Fatal:
    case LogLevel::Error:
      out = zorvan::log::Level::Critical;
      break;
    case LogLevel::Warning:
      out = zorvan::log::Level::Warning;
      break;
    case LogLevel::Info:
      out = zorvan::log::Level::Info;
      break;
    // Debug and Verbose both go out at the logger's Debug level.
    default:
      break;
  }
  std::string line = "rtc: ";
  line.append(message);
  zorvan::log::Write(out, zorvan::log::kNet, line);
}

void LogLimited(zorvan::log::RateLimit& limit, LogLevel level, std::string_view message) {
  // The level is checked first so that a disabled line does not use up the rate limit.
  if (!LogEnabled(level)) return;
  std::uint64_t suppressed = 0;
  if (limit.Allow(suppressed)) Log(level, zorvan::log::WithSuppressedCount(message, suppressed));
}

SctpSettings CurrentSctpSettings() {
  std::lock_guard lock(gMutex);
  return gSctpSettings;
}

}  // namespace impl
}  // namespace rtc
