// The service API's connection-free rules: host-id encoding, abortable paths and
// time-outs, error codes and messages, reply fields and their defaults, the interface
// fingerprint, and the reply handling of every endpoint for a given status and body.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "net/ApiClient.h"
#include "net/ApiReplies.h"

namespace zorvanesse::net {
namespace {

// Every byte outside A-Z, a-z, 0-9 and "-._~" becomes %XX in uppercase hex, taken over the UTF-8
// bytes. A two-byte and a three-byte character therefore give two and three escapes. Encoding
// happens once: a literal "%20" becomes "%2520" and isn't taken as an escape. Empty text stays
// empty.
TEST(ApiRepliesTest, HostIdsArePercentEncodedOnceOverTheirUtf8Bytes) {
  const struct { QString id; const char* encoded; } table[] = {
      {"host-1", "host-1"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b?c#d&e=f", "a%2Fb%3Fc%23d%26e%3Df"},
      {"100%", "100%25"},
      {"{guid}", "%7Bguid%7D"},
      {QString::fromUtf8("\xc3\xa7\xe2\x82\xac"), "%C3%A7%E2%82%AC"},
      {"%20", "%2520"},
      {"", ""},
  };
  for (const auto& row : table) {
    EXPECT_EQ(PercentEncodeHostId(row.id), QString::fromLatin1(row.encoded)) << row.encoded;
  }
}

// Only login, refresh and the PUT …/saved path are not abortable, so AbortAll and a network change
// drop reads and connects but never a sign-in or a save. Capabilities and connect get 35000 ms and
// the rest 10000 ms. A "/connect" inside a query string doesn't give the connect time-out. A host
// id ending in an encoded "%2Fsaved" is treated like the save path.
TEST(ApiRepliesTest, AbortablePathsAndTransferTimeouts) {
  const struct { const char* path; bool abortable; int timeoutMs; } table[] = {
      {"/v1/native-auth/login", false, 10000},
      {"/v1/native-auth/refresh", false, 10000},
      {"/v1/hosts?limit=100&scope=workspace", true, 10000},
      {"/v1/hosts/h/capabilities", true, 35000},
      {"/v1/network/config?host_id=h", true, 10000},
      {"/v1/hosts/h/connect", true, 35000},
      {"/v1/hosts/h/saved", false, 10000},
      {"/v1/network/config?host_id=x/connect", true, 10000},
      {"/v1/hosts/connect%2Fsaved", false, 10000},
  };
  for (const auto& row : table) {
    EXPECT_EQ(IsAbortablePath(QString::fromLatin1(row.path)), row.abortable) << row.path;
    EXPECT_EQ(TransferTimeoutMs(QString::fromLatin1(row.path)), row.timeoutMs) << row.path;
  }
}

TEST(ApiRepliesTest, ErrorCodes) {
  using E = QNetworkReply::NetworkError;
  // The code is error.code if that is a string, else the top-level code if that is a string. An
  // "error" that is itself a string is skipped. With neither, the code comes from the transport: a
  // time-out or cancelled reply gives "timeout", a closed connection or a 404 gives "unavailable",
  // and any other status, even 200 or 302, gives "unknown".
  const QJsonObject nested{{"error", QJsonObject{{"code", "a"}}}, {"code", "b"}};
  const QJsonObject top{{"code", "b"}};
  const QJsonObject mistyped{{"error", QJsonObject{{"code", 5}}}, {"code", true}};
  const struct { QJsonObject body; E error; int status; const char* code; } table[] = {
      {nested, E::NoError, 200, "a"},
      {top, E::TimeoutError, 0, "b"},
      {QJsonObject{{"error", "x"}, {"code", "b"}}, E::NoError, 500, "b"},
      {mistyped, E::TimeoutError, 0, "timeout"},
      {{}, E::OperationCanceledError, 0, "timeout"},
      {{}, E::RemoteHostClosedError, 0, "unavailable"},
      {{}, E::NoError, 404, "unavailable"},
      {{}, E::NoError, 302, "unknown"},
      {{}, E::NoError, 200, "unknown"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ErrorCode(row.body, row.error, row.status), row.code) << row.code;
  }
}

// A 403 on a host path (…/saved or the network configuration) gives the fixed permission text
// whatever the body says. A 403 on the host list takes the body's message instead, and
// access_denied gives the permission text at any status. timeout, unavailable and reply_too_large
// give fixed texts after the label. Otherwise the text is error.message, then the top-level
// message, then the network error text when message isn't a string.
TEST(ApiRepliesTest, FailureMessages) {
  const QString denied = QStringLiteral("You have no permission to access this host");
  const QJsonObject body{{"error", QJsonObject{{"message", "From the body."}}}, {"message", "Top."}};
  const struct { int status; const char* path; const char* code; QJsonObject body; QString message; } table[] = {
      {403, "/v1/hosts/h/saved", "x", body, denied},
      {403, "/v1/network/config?host_id=h", "x", body, denied},
      {403, "/v1/hosts?limit=100&scope=workspace", "x", body, "From the body."},
      {400, "/v1/native-auth/login", "access_denied", body, denied},
      {0, "/v1/hosts/h/connect", "timeout", body,
       "Op: the Zorvanesse account service did not respond in time. Check your connection and try again."},
      {500, "/v1/hosts/h/connect", "unavailable", body,
       "Op: could not reach the Zorvanesse account service. Check your connection and try again."},
      {200, "/v1/hosts?limit=100&scope=workspace", "reply_too_large", body,
       "Op: the Zorvanesse account service sent a reply larger than 8 MiB, which was refused."},
      {400, "/v1/hosts/h/connect", "bad", QJsonObject{{"message", "Top."}}, "Top."},
      {400, "/v1/hosts/h/connect", "bad", QJsonObject{{"message", 3}}, "network text"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(FailureMessage("Op", QString::fromLatin1(row.path), row.status,
                             QString::fromLatin1(row.code), row.body, "network text"),
              row.message)
        << row.path << " " << row.code;
  }
}

TEST(ApiRepliesTest, ConnectionErrorMessages) {
  // Known codes map to fixed texts meant for the user, and the second argument is then ignored.
  EXPECT_EQ(ApiErrorMessage("rate_limited", "x"), "Too many connection attempts. Wait a moment and try again.");
  EXPECT_EQ(ApiErrorMessage("host_not_found", "x"),
            "This host no longer exists or your account does not have access to it.");
  EXPECT_EQ(ApiErrorMessage("host_control_unavailable", "x"),
            "The host could not prepare native NAT traversal. Try again or contact the network administrator.");
  EXPECT_EQ(ApiErrorMessage("unavailable", "x"),
            "The Zorvanesse service could not be reached. Check the network connection and try again.");
  // The match is exact, so "Host_Offline" is unknown and the given text comes back unchanged.
  EXPECT_EQ(ApiErrorMessage("Host_Offline", "as received"), "as received");
}

// expires_at is parsed as an ISO date-time in UTC. A field of the wrong type, or a date that
// doesn't parse, gives an empty value instead of failing the whole reply.
TEST(ApiRepliesTest, SignInFieldsAndHostsDefaults) {
  const SignInReply full = ReadSignInReply(QJsonObject{
      {"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", "2026-12-13T10:00:00Z"},
      {"user", QJsonObject{{"handle", "h"}}}});
  EXPECT_EQ(full.accessToken, "a");
  EXPECT_EQ(full.refreshToken, "r");
  EXPECT_EQ(full.expiresAt, QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC));
  EXPECT_EQ(full.user.value("handle").toString(), "h");
  const SignInReply wrong = ReadSignInReply(QJsonObject{
      {"access_token", 1}, {"refresh_token", QJsonArray{}}, {"expires_at", "soon"}, {"user", "me"}});
  EXPECT_TRUE(wrong.accessToken.isEmpty());
  EXPECT_TRUE(wrong.refreshToken.isEmpty());
  EXPECT_FALSE(wrong.expiresAt.isValid());
  EXPECT_TRUE(wrong.user.isEmpty());
  // hosts must be an array or the list is empty. Its elements pass through unfiltered, even the
  // numbers, and HostListModel filters them later.
  EXPECT_TRUE(ReadHosts(QJsonObject{{"hosts", QJsonObject{}}}).isEmpty());
  EXPECT_EQ(ReadHosts(QJsonObject{{"hosts", QJsonArray{1, 2}}}).size(), 2);
  // ParseBody yields only an object: a top-level array and cut-off JSON both give an empty object.
  EXPECT_TRUE(ParseBody("[1,2]").isEmpty());
  EXPECT_TRUE(ParseBody("{\"a\":").isEmpty());
  EXPECT_EQ(ParseBody("{\"a\":1}").value("a").toInt(), 1);
}

// Each interface and address pair becomes "name/address" and the list is sorted, so listing order
// doesn't change the result.
TEST(ApiRepliesTest, FingerprintIgnoresListingOrder) {
  const QStringList a = FingerprintOf({{"eth0", "10.0.0.2"}, {"eth0", "fe80::1"}, {"wlan0", "192.168.1.4"}});
  const QStringList b = FingerprintOf({{"wlan0", "192.168.1.4"}, {"eth0", "fe80::1"}, {"eth0", "10.0.0.2"}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.first(), "eth0/10.0.0.2");
  // The sort compares code units, so uppercase "B/1" comes before lowercase "b/1".
  EXPECT_EQ(FingerprintOf({{"b", "1"}, {"B", "1"}}), (QStringList{"B/1", "b/1"}));
}

// The reply handling of each endpoint, fed a status, a network error and a body.
TEST(ApiRepliesTest, ReplyHandlingPerEndpoint) {
  using Endpoint = ApiClient::Endpoint;
  using E = QNetworkReply::NetworkError;
  // HandleBodyForTesting runs one endpoint's reply handler with a given status, network error and
  // body, without any request. Each signal is recorded as text, so a row checks both which signals
  // fire and in what order.
  ApiClient client;
  QStringList seen;
  QObject::connect(&client, &ApiClient::DeviceAdded, [&] { seen << "DeviceAdded"; });
  QObject::connect(&client, &ApiClient::Authenticated, [&](QByteArray a, QByteArray r, QDateTime, QJsonObject) {
    seen << "Authenticated:" + QString::fromUtf8(a) + "/" + QString::fromUtf8(r);
  });
  QObject::connect(&client, &ApiClient::HostCapabilitiesLoaded, [&](QString id, QJsonObject) { seen << "Capabilities:" + id; });
  QObject::connect(&client, &ApiClient::NetworkConfigurationLoaded, [&](QJsonObject) { seen << "Configuration"; });
  QObject::connect(&client, &ApiClient::HostsLoaded, [&](QJsonArray h) { seen << QStringLiteral("Hosts:%1").arg(h.size()); });
  QObject::connect(&client, &ApiClient::ConnectionOfferCreated, [&](QJsonObject) { seen << "Offer"; });
  QObject::connect(&client, &ApiClient::AuthenticationRequired, [&] { seen << "AuthenticationRequired"; });
  QObject::connect(&client, &ApiClient::NativeSessionRejected, [&] { seen << "Rejected"; });
  QObject::connect(&client, &ApiClient::RequestFailed, [&](QString op, QString code, QString) { seen << "Failed:" + op + ":" + code; });

  const QByteArray tokens = R"({"access_token":"a","refresh_token":"r"})";
  // A 401 fails a sign-in but only asks for renewal on reads, whether or not a network error comes
  // with it. On restore, a 401 fails and then rejects the session, and on SaveDevice it is a
  // failure coded unauthorized. Bodies that are not JSON or have the wrong types give empty
  // results on reads. A 204 with no body still loads the configuration, and a 302 isn't a success.
  const struct { Endpoint endpoint; int status; E error; QByteArray body; QStringList expected; } table[] = {
      {Endpoint::SignIn, 200, E::NoError, tokens, {"Authenticated:a/r"}},
      {Endpoint::SignIn, 401, E::AuthenticationRequiredError, "{}", {"Failed:Sign in:unavailable"}},
      // A renewal without an access token is a failed renewal, never a sign-in.
      {Endpoint::RestoreSession, 200, E::NoError, "nonsense", {"Failed:Restore session:invalid_reply"}},
      {Endpoint::RestoreSession, 401, E::AuthenticationRequiredError, R"({"code":"expired"})",
       {"Failed:Restore session:expired", "Rejected"}},
      // A 2xx status line with a failed transfer is a failure and nothing else.
      {Endpoint::RestoreSession, 200, E::ProtocolFailure, tokens, {"Failed:Restore session:unavailable"}},
      {Endpoint::SignIn, 200, E::RemoteHostClosedError, "", {"Failed:Sign in:unavailable"}},
      {Endpoint::Hosts, 200, E::NoError, R"({"hosts":[{},{}]})", {"Hosts:2"}},
      {Endpoint::Hosts, 200, E::NoError, R"({"hosts":"no"})", {"Hosts:0"}},
      {Endpoint::Hosts, 401, E::AuthenticationRequiredError, "", {"AuthenticationRequired"}},
      {Endpoint::Hosts, 200, E::OperationCanceledError, "", {"Failed:Load hosts:timeout"}},
      {Endpoint::Capabilities, 200, E::NoError, "{}", {"Capabilities:host 1"}},
      {Endpoint::Capabilities, 401, E::NoError, "", {"AuthenticationRequired"}},
      {Endpoint::NetworkConfiguration, 204, E::NoError, "", {"Configuration"}},
      {Endpoint::ConnectionOffer, 200, E::NoError, "[]", {"Offer"}},
      {Endpoint::ConnectionOffer, 502, E::ContentNotFoundError, R"({"error":{"code":"host_offline"}})",
       {"Failed:Create connection offer:host_offline"}},
      {Endpoint::SaveDevice, 200, E::NoError, "", {"DeviceAdded"}},
      {Endpoint::SaveDevice, 401, E::AuthenticationRequiredError, "", {"Failed:Save device:unauthorized"}},
      {Endpoint::SaveDevice, 302, E::NoError, "", {"Failed:Save device:unknown"}},
  };
  for (const auto& row : table) {
    // The client lives across rows, so each row starts from an empty record.
    seen.clear();
    client.HandleBodyForTesting(row.endpoint, row.status, row.error, row.body);
    EXPECT_EQ(seen, row.expected) << static_cast<int>(row.endpoint) << " " << row.status;
  }
}

}  // namespace
}  // namespace zorvanesse::net
