#pragma once
// The controller's notification list, the toasts of the user interface: entries
// {"id", "severity", "message", "count"} in arrival order. A repeat of an entry's
// severity and message raises its count instead of adding one. The list keeps at most
// kMaxNotifications entries: a new entry beyond that drops the oldest, so a host that
// repeats varying texts cannot grow it without limit; ids only grow.
//
// Thread contract: GUI thread only.
#include <QString>
#include <QVariantList>

namespace zorvanesse::app {

inline constexpr int kMaxNotifications = 32;

class NotificationList {
 public:
  // False for an empty message (nothing changes); true when the list changed.
  bool Push(const QString& severity, const QString& message);
  // True when an entry with that id was removed.
  bool Dismiss(qulonglong id);
  const QVariantList& Entries() const { return entries_; }
  // Entries dropped because the list was full.
  quint64 Dropped() const { return dropped_; }

 private:
  QVariantList entries_;
  qulonglong counter_ = 0;
  quint64 dropped_ = 0;
};

}  // namespace zorvanesse::app
