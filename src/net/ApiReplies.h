#pragma once
// The service API's rules that do not need a connection: how host ids are written into
// paths, which paths are abortable and how long their transfers may stall, how reply
// bodies are read, and which code and message a failed reply turns into. Pure functions,
// callable from any thread; ApiClient builds on them and the fuzz target drives them.
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <utility>
#include <vector>

namespace zorvanesse::net {

inline constexpr int kDefaultTransferTimeoutMs = 10000;
// "/connect" waits for the host to answer the offer, "/capabilities" for the host to
// report what it can do: both go through the host and may take longer.
inline constexpr int kHostTransferTimeoutMs = 35000;
// A reply body larger than this is cut off and reported as a failure: the largest real
// bodies (a host list of 100 hosts, an SDP answer) are far below it.
inline constexpr qint64 kMaxReplyBodyBytes = 8 * 1024 * 1024;
// The code of a reply cut off at kMaxReplyBodyBytes: the service answered, too much. It
// is not retried, and it is not "unavailable".
inline constexpr const char* kReplyTooLargeCode = "reply_too_large";

// Every byte of the UTF-8 form other than A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes
// "%" and two upper-case hex digits.
QString PercentEncodeHostId(const QString& hostId);

// 35000 ms when the path (without its query) ends with "/connect" or "/capabilities",
// else 10000 ms.
int TransferTimeoutMs(QStringView pathWithQuery);

// Abortable requests are dropped by AbortAll and by a network change: the host list,
// the network configuration, the capabilities and the connection offer.
bool IsAbortablePath(QStringView pathWithQuery);

// The body as a JSON object; anything that is not a JSON object reads as an empty one.
QJsonObject ParseBody(const QByteArray& body);

// The code of a failed reply: the service's "error"."code" or top-level "code" when it
// is a string, else "timeout", "unavailable" or "unknown" from the network error and
// the status (a status of 400 or above counts as a network error).
QString ErrorCode(const QJsonObject& body, QNetworkReply::NetworkError error, int httpStatus);

// The service's "error"."message" or top-level "message" when it is a string, else
// empty.
QString BodyMessage(const QJsonObject& body);

// The user's message for a failed request (first matching rule: 403 on a host path,
// "access_denied", "timeout", "unavailable", kReplyTooLargeCode, then the body's message
// or, when that is empty, the network layer's text).
QString FailureMessage(const QString& operationLabel, QStringView pathWithQuery,
                       int httpStatus, const QString& code, const QJsonObject& body,
                       const QString& networkErrorText);

// The user's message for a failed "Create connection offer" or "Load network
// configuration", by code; any other code keeps the message as received.
QString ApiErrorMessage(const QString& code, const QString& message);

// The fields of a sign-in or renewal reply; absent or mistyped ones read empty/invalid.
struct SignInReply {
  QByteArray accessToken;
  QByteArray refreshToken;
  QDateTime expiresAt;
  QJsonObject user;
};
SignInReply ReadSignInReply(const QJsonObject& body);

// The body's "hosts" value when it is an array, else an empty array.
QJsonArray ReadHosts(const QJsonObject& body);

// The interface fingerprint from (interface name, address text) pairs of the usable
// interfaces: "name/address" strings sorted case-sensitively.
QStringList FingerprintOf(std::vector<std::pair<QString, QString>> entries);
// The pairs of every interface that is up, running and not a loopback.
QStringList CurrentNetworkFingerprint();

}  // namespace zorvanesse::net
