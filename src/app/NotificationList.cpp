/*
 * Push first looks for an entry with the same severity and message and raises its count in place,
 * keeping its id and position. Otherwise it drops the oldest entries to make room and appends one
 * with the next id, starting at 1. Dismiss removes the first entry whose id matches.
 */
#include "app/NotificationList.h"

#include <QVariantMap>

namespace zorvanesse::app {

bool NotificationList::Push(const QString& severity, const QString& message) {
  if (message.isEmpty()) return false;
  for (QVariant& value : entries_) {
    QVariantMap entry = value.toMap();
    if (entry.value(QStringLiteral("severity")).toString() == severity &&
        entry.value(QStringLiteral("message")).toString() == message) {
      entry.insert(QStringLiteral("count"), entry.value(QStringLiteral("count")).toInt() + 1);
      value = entry;
      return true;
    }
  }
  // Every entry removed here adds one to Dropped.
  while (entries_.size() >= kMaxNotifications) {
    entries_.removeFirst();
    ++dropped_;
  }
  ++counter_;
  entries_.append(QVariantMap{{QStringLiteral("id"), counter_},
                              {QStringLiteral("severity"), severity},
                              {QStringLiteral("message"), message},
                              {QStringLiteral("count"), 1}});
  return true;
}

bool NotificationList::Dismiss(qulonglong id) {
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].toMap().value(QStringLiteral("id")).toULongLong() == id) {
      entries_.removeAt(i);
      return true;
    }
  }
  return false;
}

}  // namespace zorvanesse::app
