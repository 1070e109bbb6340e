#pragma once
// The workspace's hosts as the service lists them, read by QML as `App.hosts` and by the
// connection flow by row. Filled only whole, from the service's "hosts" array: missing or
// mistyped keys take their defaults and hosts without an id are left out. The service is
// an outside party: only the first kMaxHosts elements of its array are read (the rest are
// refused with one log line), a host whose id is longer than kMaxHostIdChars is left out,
// and QML sees each text cut to kMaxShownServiceChars while the entries keep them whole.
// Also the device-ID check of the saved-device flow.
//
// Thread contract: GUI thread only; no locks.
#include <QAbstractListModel>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <optional>
#include <vector>

namespace zorvanesse::model {

// The most elements of the service's "hosts" array that are read: the client asks for at
// most 100 hosts, so this leaves room for a service that sends more than asked while a
// service that sends without end cannot grow the list (and the page) without end.
inline constexpr int kMaxHosts = 1000;
// The longest host id kept (UTF-16 code units). Ids are GUIDs and travel in every request
// about their host; a longer one is no host of the service's and is left out.
inline constexpr qsizetype kMaxHostIdChars = 256;

struct HostEntry {
  QString id;
  QString name;
  QString osName;
  QString osVersion;
  QString agentVersion;
  bool isOwner = false;
  bool canConnect = false;
  QString lastSeen;
};

// One element of the service's "hosts" array, key by key with the defaults; an element
// that is not an object reads as an empty object (and has an empty id).
HostEntry ReadHostEntry(const QJsonValue& value);

class HostListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    HostIdRole = Qt::UserRole + 1,  // 257
    HostNameRole,
    OsNameRole,
    OsVersionRole,
    AgentVersionRole,
    IsOwnerRole,
    CanConnectRole,
    LastSeenRole,  // 264
  };

  explicit HostListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces the whole list (one model reset, also when nothing changed) with the hosts
  // of the array's first kMaxHosts elements.
  void SetHosts(const QJsonArray& hosts);
  // The entry of a row, or null when the row is negative or not below the count.
  const HostEntry* HostAt(int row) const;

 private:
  std::vector<HostEntry> hosts_;
};

// The device ID as it is sent to the service: white space trimmed, every brace removed,
// the case as typed; nothing when the text is not a GUID of versions 1 to 5 with the
// RFC 4122 variant (each brace optional on its own).
std::optional<QString> DeviceIdForSaving(const QString& entered);

inline constexpr const char* kInvalidDeviceIdMessage =
    "Enter the full device ID (GUID) shared by its owner.";

}  // namespace zorvanesse::model
