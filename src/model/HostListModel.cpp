/*
 * Reads the service's host array into HostEntry rows and serves them to QML through fixed roles,
 * and checks the GUID used to save a device by ID. SetHosts is the only writer. It reads at most
 * kMaxHosts elements through ReadHostEntry, keeps those with a non-empty id of at most
 * kMaxHostIdChars, and swaps the result in under one model reset. data cuts every shown text with
 * ShownText but hands out the id whole. HostAt gives the connection flow the uncut entry of a row.
 */
#include "model/HostListModel.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <limits>

#include "diagnostics/Logging.h"
#include "model/ShownText.h"

namespace zorvanesse::model {

namespace {

// Any value that is not a JSON string gives the fallback, and so do a missing key and a null.
QString StringOr(const QJsonObject& object, QLatin1StringView key, const QString& fallback = {}) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : fallback;
}

// Only a JSON true gives true; a missing key, the string "true" and the number 1 all give false.
bool BoolOr(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  return value.isBool() && value.toBool();
}

}  // namespace

HostEntry ReadHostEntry(const QJsonValue& value) {
  const QJsonObject host = value.toObject();  // anything else reads as an empty object
  HostEntry entry;
  entry.id = StringOr(host, QLatin1StringView("id"));
  entry.name = StringOr(host, QLatin1StringView("name"));
  // An absent or non-string os_name reads as "Windows", while the other texts default to empty.
  entry.osName = StringOr(host, QLatin1StringView("os_name"), QStringLiteral("Windows"));
  entry.osVersion = StringOr(host, QLatin1StringView("os_version"));
  entry.agentVersion = StringOr(host, QLatin1StringView("agent_version"));
  entry.isOwner = BoolOr(host, QLatin1StringView("is_owner"));
  entry.canConnect = BoolOr(host, QLatin1StringView("can_connect"));
  entry.lastSeen = StringOr(host, QLatin1StringView("agent_alive_at"));
  return entry;
}

HostListModel::HostListModel(QObject* parent) : QAbstractListModel(parent) {}

int HostListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) {
    return 0;
  }
  // The model API counts rows in int while the vector counts in size_t, so the clamp keeps the
  // cast from overflowing.
  constexpr std::size_t kMaxRows = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(std::min(hosts_.size(), kMaxRows));
}

QVariant HostListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
    return {};
  }
  const HostEntry& host = hosts_[static_cast<std::size_t>(index.row())];
  const auto shown = [](const QString& text) { return ShownText(text, kMaxShownServiceChars); };
  switch (role) {
    // The id is returned uncut, so QML gets exactly the id the service sent and can use it in
    // later requests.
    case HostIdRole: return host.id;
    case HostNameRole: return shown(host.name);
    case OsNameRole: return shown(host.osName);
    case OsVersionRole: return shown(host.osVersion);
    case AgentVersionRole: return shown(host.agentVersion);
    case IsOwnerRole: return host.isOwner;
    case CanConnectRole: return host.canConnect;
    case LastSeenRole: return shown(host.lastSeen);
    default: return {};
  }
}

QHash<int, QByteArray> HostListModel::roleNames() const {
  return {{HostIdRole, "hostId"},         {HostNameRole, "hostName"},
          {OsNameRole, "osName"},         {OsVersionRole, "osVersion"},
          {AgentVersionRole, "agentVersion"}, {IsOwnerRole, "isOwner"},
          {CanConnectRole, "canConnect"}, {LastSeenRole, "lastSeen"}};
}

void HostListModel::SetHosts(const QJsonArray& hosts) {
  // For example, an array of 1500 elements reads 1000. If 3 of those have over-long ids and 2 have
  // empty ids, 995 rows remain, and the log reports 500 refused and 3 long ids; empty ids are not
  // counted.
  const qsizetype read = std::min<qsizetype>(hosts.size(), kMaxHosts);
  std::vector<HostEntry> next;
  next.reserve(static_cast<std::size_t>(read));
  qsizetype longIds = 0;
  for (qsizetype i = 0; i < read; ++i) {
    HostEntry entry = ReadHostEntry(hosts.at(i));
    if (entry.id.size() > kMaxHostIdChars) {
      ++longIds;
    } else if (!entry.id.isEmpty()) {
      next.push_back(std::move(entry));
    }
  }
  if (read < hosts.size() || longIds > 0) {
    qCWarning(diagnostics::AppLogCategory())
        << "Host list: read the first" << read << "of the service's" << hosts.size()
        << "hosts; refused" << hosts.size() - read << "beyond them and" << longIds
        << "with an id longer than" << kMaxHostIdChars << "characters";
  }
  // The swap happens between the reset signals, so views never see a half-built list; the old
  // entries are destroyed with next when the function returns.
  beginResetModel();
  hosts_.swap(next);
  endResetModel();
}

const HostEntry* HostListModel::HostAt(int row) const {
  if (row < 0 || row >= rowCount()) {
    return nullptr;
  }
  return &hosts_[static_cast<std::size_t>(row)];
}

std::optional<QString> DeviceIdForSaving(const QString& entered) {
  // Static, so the pattern is compiled once. Each brace is optional on its own, so "{GUID",
  // "GUID}" and "{GUID}" all match.
  static const QRegularExpression kDeviceId(QStringLiteral(
      "^[{]?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89aAbB][0-9a-fA-F]{3}-"
      "[0-9a-fA-F]{12}[}]?$"));
  QString text = entered.trimmed();
  if (!kDeviceId.match(text).hasMatch()) {
    return std::nullopt;
  }
  // Removes braces anywhere in the text, though after the match only the two ends can hold one;
  // hex digits keep the case they were typed in.
  text.remove(u'{');
  text.remove(u'}');
  return text;
}

}  // namespace zorvanesse::model
