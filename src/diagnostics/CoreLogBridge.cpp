/*
 * Forwards log lines from the Qt-free libraries to the program's Qt logging categories.
 * InstallCoreLogBridge registers RouteCoreLog as the sink through zorvan::log::SetSink. From then
 * on, each line is matched to a category by its name and emitted at the Qt level that matches its
 * severity. A null or unrecognised category name falls back to the net category.
 */
#include "diagnostics/CoreLogBridge.h"

#include <QDebug>
#include <cstring>

#include "common/Log.h"
#include "diagnostics/Logging.h"

namespace zorvanesse::diagnostics {
namespace {

const QLoggingCategory& CategoryByName(const char* name) {
  static const struct {
    const char* name;
    const QLoggingCategory& (*accessor)();
  } kCategories[] = {
      {"zorvanesse.app", &AppLogCategory},         {"zorvanesse.audio", &AudioLogCategory},
      {"zorvanesse.input", &InputLogCategory},     {"zorvanesse.net", &NetLogCategory},
      {"zorvanesse.recovery", &RecoveryLogCategory}, {"zorvanesse.stats", &StatsLogCategory},
      {"zorvanesse.video", &VideoLogCategory},
  };
  for (const auto& entry : kCategories) {
    // The null check comes before strcmp, so a line logged without a category, or under a name
    // such as "zorvanesse.foo", falls through to NetLogCategory.
    if (name && std::strcmp(entry.name, name) == 0) return entry.accessor();
  }
  return NetLogCategory();
}

void RouteCoreLog(zorvan::log::Level level, const char* category, std::string_view message) {
  const QLoggingCategory& target = CategoryByName(category);
  // The message is a string_view and need not be null-terminated, so its size is passed
  // explicitly.
  const QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
  switch (level) {
    case zorvan::log::Level::Debug:
      // noquote stops QDebug from wrapping the QString in quotes and escaping it.
      qCDebug(target).noquote() << text;
      break;
    case zorvan::log::Level::Info:
      qCInfo(target).noquote() << text;
      break;
    case zorvan::log::Level::Warning:
      qCWarning(target).noquote() << text;
      break;
    case zorvan::log::Level::Critical:
      qCCritical(target).noquote() << text;
      break;
  }
}

}  // namespace

void InstallCoreLogBridge() { zorvan::log::SetSink(&RouteCoreLog); }

}  // namespace zorvanesse::diagnostics
