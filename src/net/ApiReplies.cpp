/*
 * Implements the service API's connection-free rules: path checks, body reading, failure codes and
 * messages, and the interface fingerprint. PathPart strips the query so that the time-out and
 * abortable checks look only at the path. ParseBody turns any reply into an object; ErrorCode and
 * BodyMessage read that object, and FailureMessage combines the code with the status and path to
 * pick the user's text. CurrentNetworkFingerprint gathers interface pairs, and FingerprintOf sorts
 * them so that two polls compare equal whatever order the interfaces are listed in.
 */
#include "net/ApiReplies.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QUrl>
#include <algorithm>

namespace zorvanesse::net {

namespace {

// Cuts at the first '?': "/v1/hosts/ab/connect?x=1" gives "/v1/hosts/ab/connect", and a view
// without '?' comes back whole, so a query ending in "/connect" never counts.
QStringView PathPart(QStringView pathWithQuery) {
  const qsizetype question = pathWithQuery.indexOf(u'?');
  return question < 0 ? pathWithQuery : pathWithQuery.left(question);
}

// A number, null or absent value reads as an empty string, so callers treat a mistyped field the
// same as a missing one.
QString StringAt(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

}  // namespace

QString PercentEncodeHostId(const QString& hostId) {
  // QUrl's default set of unreserved characters is exactly A-Z a-z 0-9 - . _ ~.
  return QString::fromLatin1(QUrl::toPercentEncoding(hostId));
}

// For example, "/v1/hosts/ab/capabilities?x=1" strips to a path ending in "/capabilities" and gets
// 35000 ms.
int TransferTimeoutMs(QStringView pathWithQuery) {
  const QStringView path = PathPart(pathWithQuery);
  if (path.endsWith(u"/connect") || path.endsWith(u"/capabilities")) {
    return kHostTransferTimeoutMs;
  }
  return kDefaultTransferTimeoutMs;
}

bool IsAbortablePath(QStringView pathWithQuery) {
  // Both prefixes include the '?', so the host list and the network configuration are abortable
  // only when sent with a query; a bare "/v1/hosts" matches neither test.
  if (pathWithQuery.startsWith(u"/v1/network/config?") || pathWithQuery.startsWith(u"/v1/hosts?")) {
    return true;
  }
  const QStringView path = PathPart(pathWithQuery);
  return path.endsWith(u"/connect") || path.endsWith(u"/capabilities");
}

// An empty body, a parse error, or a top-level array or scalar all give an empty object, so later
// lookups find nothing and ErrorCode falls back to the network error and status.
QJsonObject ParseBody(const QByteArray& body) {
  if (body.isEmpty()) {
    return {};
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return {};
  }
  return document.object();
}

// The nested code wins, but an empty nested code falls through: {"error":{"code":""},"code":"x"}
// gives "x". A cancel counts as "timeout" before the status is checked; a 503 with no code gives
// "unavailable", and a 200 with no code gives "unknown".
QString ErrorCode(const QJsonObject& body, QNetworkReply::NetworkError error, int httpStatus) {
  QString code;
  const QJsonValue nested = body.value(QLatin1StringView("error"));
  if (nested.isObject()) {
    code = StringAt(nested.toObject(), QLatin1StringView("code"));
  }
  if (code.isEmpty()) {
    code = StringAt(body, QLatin1StringView("code"));
  }
  if (!code.isEmpty()) {
    return code;
  }
  if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError) {
    return QStringLiteral("timeout");
  }
  if (error != QNetworkReply::NoError || httpStatus >= 400) {
    return QStringLiteral("unavailable");
  }
  return QStringLiteral("unknown");
}

QString BodyMessage(const QJsonObject& body) {
  QString message;
  const QJsonValue nested = body.value(QLatin1StringView("error"));
  if (nested.isObject()) {
    message = StringAt(nested.toObject(), QLatin1StringView("message"));
  }
  if (message.isEmpty()) {
    message = StringAt(body, QLatin1StringView("message"));
  }
  return message;
}

QString FailureMessage(const QString& operationLabel, QStringView pathWithQuery,
                       int httpStatus, const QString& code, const QJsonObject& body,
                       const QString& networkErrorText) {
  static const QString kNoPermission = QStringLiteral("You have no permission to access this host");
  // A 403 on any path starting with "/v1/hosts/" gets this message whatever the code; the host
  // list "/v1/hosts?" does not match that prefix.
  if (httpStatus == 403 && (pathWithQuery.startsWith(u"/v1/hosts/") ||
                            pathWithQuery.startsWith(u"/v1/network/config?"))) {
    return kNoPermission;
  }
  if (code == u"access_denied") {
    return kNoPermission;
  }
  if (code == u"timeout") {
    return QStringLiteral(
               "%1: the Zorvanesse account service did not respond in time. Check your "
               "connection and try again.")
        .arg(operationLabel);
  }
  if (code == u"unavailable") {
    return QStringLiteral(
               "%1: could not reach the Zorvanesse account service. Check your connection "
               "and try again.")
        .arg(operationLabel);
  }
  // Integer division: 8 * 1024 * 1024 / (1024 * 1024) shows the limit as 8.
  if (code == QLatin1StringView(kReplyTooLargeCode)) {
    return QStringLiteral("%1: the Zorvanesse account service sent a reply larger than %2 MiB, which was refused.")
        .arg(operationLabel)
        .arg(kMaxReplyBodyBytes / (1024 * 1024));
  }
  // The service's own message is preferred over the network text; when both are empty the result
  // is empty.
  const QString message = BodyMessage(body);
  return message.isEmpty() ? networkErrorText : message;
}

QString ApiErrorMessage(const QString& code, const QString& message) {
  if (code == u"unavailable") {
    return QStringLiteral(
        "The Zorvanesse service could not be reached. Check the network connection and try "
        "again.");
  }
  if (code == u"host_offline") {
    return QStringLiteral(
        "The host is not connected to Zorvanesse signaling. Start Zorvanesse on the host and "
        "try again.");
  }
  if (code == u"host_not_found") {
    return QStringLiteral(
        "This host no longer exists or your account does not have access to it.");
  }
  if (code == u"rate_limited") {
    return QStringLiteral("Too many connection attempts. Wait a moment and try again.");
  }
  if (code == u"host_control_unavailable") {
    return QStringLiteral(
        "The host could not prepare native NAT traversal. Try again or contact the network "
        "administrator.");
  }
  // Any other code, including "timeout", keeps the caller's message unchanged.
  return message;
}

SignInReply ReadSignInReply(const QJsonObject& body) {
  SignInReply reply;
  reply.accessToken = StringAt(body, QLatin1StringView("access_token")).toUtf8();
  reply.refreshToken = StringAt(body, QLatin1StringView("refresh_token")).toUtf8();
  const QString expires = StringAt(body, QLatin1StringView("expires_at"));
  if (!expires.isEmpty()) {
    // A string that is not ISO 8601 with optional milliseconds yields an invalid QDateTime, the
    // same as an absent field.
    reply.expiresAt = QDateTime::fromString(expires, Qt::ISODateWithMs);
  }
  const QJsonValue user = body.value(QLatin1StringView("user"));
  if (user.isObject()) {
    reply.user = user.toObject();
  }
  return reply;
}

QJsonArray ReadHosts(const QJsonObject& body) {
  const QJsonValue hosts = body.value(QLatin1StringView("hosts"));
  return hosts.isArray() ? hosts.toArray() : QJsonArray();
}

QStringList FingerprintOf(std::vector<std::pair<QString, QString>> entries) {
  QStringList fingerprint;
  fingerprint.reserve(static_cast<qsizetype>(entries.size()));
  for (auto& [name, address] : entries) {
    fingerprint.append(name + u'/' + address);
  }
  // Sorting makes the list independent of enumeration order, so an unchanged network gives an
  // equal list on each poll.
  std::sort(fingerprint.begin(), fingerprint.end());  // QString's < is case-sensitive.
  return fingerprint;
}

QStringList CurrentNetworkFingerprint() {
  std::vector<std::pair<QString, QString>> entries;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    const auto flags = interface.flags();
    // An interface that is up and running but has no address entries adds no strings, so it leaves
    // the fingerprint unchanged.
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack)) {
      continue;
    }
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      entries.emplace_back(interface.name(), entry.ip().toString());
    }
  }
  return FingerprintOf(std::move(entries));
}

}  // namespace zorvanesse::net
