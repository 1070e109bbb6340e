// ApiClient against the local test service, reached as the real API origin through the
// private mount namespace of tests/service/run-in-namespace: sign-in and renewal, every
// endpoint over HTTP/2, the headers and host-id encoding the service sees, the failure
// table with its user texts, retries, aborts and network changes, huge replies parsed off
// the GUI thread, and the saved sign-in in the real keyring of the test services.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <mutex>
#include <vector>

#include "auth/SavedSession.h"
#include "auth/SecretStore.h"
#include "net/ApiClient.h"
#include "net/ApiReplies.h"
#include "support/CategoryLog.h"
#include "support/MemorySecretStore.h"
#include "support/QtWait.h"
#include "support/TestService.h"

namespace zorvanesse::net {
namespace {

using testing::TestService;

// Upper bound for each single wait on a signal. The longest scripted delay, 4000 ms, is well
// inside it.
constexpr int kWaitMs = 30000;
// The credentials the test service signs in. The login body in HeadersPathsAndBodiesPerEndpoint
// shows them sent as JSON.
const QString kEmail = QStringLiteral("user@example.com");
const QString kPassword = QStringLiteral("correct horse battery");

// QSignalSpy::wait returns on the first new signal, so it is looped until count emissions are in.
// When a wait times out, the loop ends and reports whether the count was reached after all.
bool WaitFor(QSignalSpy& spy, int count = 1) {
  while (spy.count() < count) {
    if (!spy.wait(kWaitMs)) {
      return spy.count() >= count;
    }
  }
  return true;
}

// Every signal of one client, counted.
struct Spies {
  // Every spy is attached when the Spies is made, so only later signals are counted. Tests make it
  // after SignIn, which keeps the fixture's own Authenticated out of the counts.
  explicit Spies(ApiClient& c)
      : deviceAdded(&c, &ApiClient::DeviceAdded),
        authenticated(&c, &ApiClient::Authenticated),
        capabilities(&c, &ApiClient::HostCapabilitiesLoaded),
        configuration(&c, &ApiClient::NetworkConfigurationLoaded),
        hosts(&c, &ApiClient::HostsLoaded),
        offer(&c, &ApiClient::ConnectionOfferCreated),
        authRequired(&c, &ApiClient::AuthenticationRequired),
        rejected(&c, &ApiClient::NativeSessionRejected),
        failed(&c, &ApiClient::RequestFailed),
        networkChanged(&c, &ApiClient::NetworkChanged) {}
  // Only the success signals are summed. AuthenticationRequired, NativeSessionRejected,
  // RequestFailed and NetworkChanged stay out, so a failure row can check that nothing succeeded.
  int Successes() const {
    return deviceAdded.count() + authenticated.count() + capabilities.count() +
           configuration.count() + hosts.count() + offer.count();
  }
  QSignalSpy deviceAdded, authenticated, capabilities, configuration, hosts, offer, authRequired,
      rejected, failed, networkChanged;
};

class ApiServiceTest : public ::testing::Test {
 protected:
  // Each test starts from a clean service: it stops at once if anything it needs is absent, then
  // Reset clears the scripted rules and the request log.
  void SetUp() override {
    const QString missing = TestService::Missing();
    ASSERT_TRUE(missing.isEmpty()) << missing.toStdString();
    ASSERT_TRUE(service.Reset());
  }

  // Signs in through the service and installs the access token.
  void SignIn(ApiClient& client) {
    // The spy is made before the call so a fast reply isn't missed. Authenticated carries the
    // access token at 0, the refresh token at 1, the expiry at 2 and the user at 3. The token is
    // used only once SetAccessToken installs it.
    QSignalSpy spy(&client, &ApiClient::Authenticated);
    client.LoginNative(kEmail, kPassword);
    ASSERT_TRUE(WaitFor(spy));
    client.SetAccessToken(spy.at(0).at(0).toByteArray(), spy.at(0).at(2).toDateTime());
  }

  QJsonObject LastRequest() {
    // The service's request log, in arrival order. It gives an empty object when nothing arrived.
    const QJsonArray requests = service.Requests();
    return requests.isEmpty() ? QJsonObject() : requests.last().toObject();
  }

  TestService service;
};

// 1500 ms for both time-out classes, instead of 10000 and 35000 ms, so a scripted 4000 ms delay
// outlasts them.
ApiClient::TestOptions ShortTimeouts() {
  ApiClient::TestOptions options;
  options.defaultTimeoutMs = 1500;
  options.hostTimeoutMs = 1500;
  return options;
}

TEST_F(ApiServiceTest, SignsInAndLoadsEveryEndpointOverHttp2) {
  ApiClient client;
  // Without TestOptions the client uses its built-in origin, which the namespace resolves to the
  // test service.
  EXPECT_EQ(client.BaseUrl(), QUrl(QStringLiteral("https://api.zorvanesse.com")));
  Spies spies(client);
  client.LoginNative(QStringLiteral("user@example.com"), kPassword);
  ASSERT_TRUE(WaitFor(spies.authenticated));
  const QList<QVariant> auth = spies.authenticated.at(0);
  EXPECT_EQ(auth.at(0).toByteArray(), "access-1");
  EXPECT_EQ(auth.at(1).toByteArray(), "refresh-1");
  EXPECT_TRUE(auth.at(2).toDateTime().isValid());
  // The user object is passed on as the service sent it.
  EXPECT_EQ(auth.at(3).toJsonObject().value("display_name").toString(), "Test User");
  client.SetAccessToken(auth.at(0).toByteArray(), auth.at(2).toDateTime());

  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  // The test service lists two hosts by default.
  EXPECT_EQ(spies.hosts.at(0).at(0).toJsonArray().size(), 2);

  client.LoadHostCapabilities(QStringLiteral("host-1"));
  ASSERT_TRUE(WaitFor(spies.capabilities));
  EXPECT_EQ(spies.capabilities.at(0).at(0).toString(), "host-1");
  EXPECT_EQ(spies.capabilities.at(0).at(1).toJsonObject().value("version").toInt(), 1);

  client.LoadNetworkConfiguration(QStringLiteral("host-1"));
  ASSERT_TRUE(WaitFor(spies.configuration));
  const QJsonArray ice = spies.configuration.at(0).at(0).toJsonObject().value("ice_servers").toArray();
  ASSERT_EQ(ice.size(), 1);
  // ZV_TEST_TURN_URL overrides the relay URL expected in the ICE servers. Otherwise the service's
  // local default is expected.
  const QString turnUrl = qEnvironmentVariableIsEmpty("ZV_TEST_TURN_URL")
                              ? QStringLiteral("turn:127.0.0.1:3478?transport=udp")
                              : qEnvironmentVariable("ZV_TEST_TURN_URL");
  EXPECT_EQ(ice.at(0).toObject().value("urls").toArray().at(0).toString(), turnUrl);

  client.SaveDevice(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
  ASSERT_TRUE(WaitFor(spies.deviceAdded));
  EXPECT_EQ(spies.failed.count(), 0);

  const QJsonArray requests = service.Requests();
  // Exactly five requests (login, hosts, capabilities, configuration and save), and every one must
  // have gone over HTTP/2.
  ASSERT_EQ(requests.size(), 5);
  for (const QJsonValue& request : requests) {
    EXPECT_EQ(request.toObject().value("http_version").toString(), "2")
        << request.toObject().value("raw_path").toString().toStdString();
  }
}

TEST_F(ApiServiceTest, ConnectRelaysTheOfferToTheHostAndReturnsItsAnswer) {
  // A stand-in for the test host on its control socket.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QLocalServer host;
  // A local socket in a temporary directory answers as the host's control channel. The service
  // learns its name through Configure.
  ASSERT_TRUE(host.listen(dir.filePath("control")));
  QJsonObject received;
  // The handler reads one newline-ended JSON line, keeps it in received and answers with one JSON
  // line holding the SDP answer.
  QObject::connect(&host, &QLocalServer::newConnection, [&] {
    QLocalSocket* socket = host.nextPendingConnection();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
      // readyRead can bring part of a line, so the handler waits for the rest.
      if (!socket->canReadLine()) return;
      received = QJsonDocument::fromJson(socket->readLine()).object();
      socket->write(QJsonDocument(QJsonObject{{"answer", "v=0 answer"}}).toJson(QJsonDocument::Compact) + "\n");
      socket->flush();
    });
  });
  ASSERT_TRUE(service.Configure({{"host_control", host.fullServerName()}}));

  ApiClient client;
  SignIn(client);
  Spies spies(client);
  const QJsonObject offer{{"type", "offer"}, {"sdp", "v=0 offer"}};
  // "applications" is passed to the host and echoed back in the answer, next to the webrtc SDP.
  client.CreateConnectionOffer(QStringLiteral("host-1"), offer, QStringLiteral("applications"));
  ASSERT_TRUE(WaitFor(spies.offer));
  const QJsonObject answer = spies.offer.at(0).at(0).toJsonObject();
  EXPECT_EQ(answer.value("webrtc").toObject().value("sdp").toString(), "v=0 answer");
  EXPECT_EQ(answer.value("session_mode").toString(), "applications");
  EXPECT_EQ(received.value("offer").toString(), "v=0 offer");
  EXPECT_EQ(received.value("session_mode").toString(), "applications");
  EXPECT_EQ(received.value("ice_servers").toArray().size(), 1);

  // Desktop sessions send no "session_mode" key.
  client.CreateConnectionOffer(QStringLiteral("host-1"), offer, QStringLiteral("desktop"));
  // The spy counts from its start, so the second offer waits for a count of 2.
  ASSERT_TRUE(WaitFor(spies.offer, 2));
  const QJsonObject body = QJsonDocument::fromJson(LastRequest().value("body").toString().toUtf8()).object();
  // The request body holds only transport and webrtc, yet the host still receives "desktop", which
  // the service supplies itself.
  EXPECT_EQ(body, (QJsonObject{{"transport", "webrtc"}, {"webrtc", offer}}));
  EXPECT_EQ(received.value("session_mode").toString(), "desktop");

  // No host on the socket: the service's code and message come back.
  host.close();
  client.CreateConnectionOffer(QStringLiteral("host-1"), offer, QStringLiteral("desktop"));
  ASSERT_TRUE(WaitFor(spies.failed));
  // With the socket closed, the service fails the connect with host_offline, and ApiErrorMessage
  // maps that to its fixed text whatever message came with it.
  EXPECT_EQ(spies.failed.at(0).at(1).toString(), "host_offline");
  EXPECT_EQ(ApiErrorMessage(spies.failed.at(0).at(1).toString(), spies.failed.at(0).at(2).toString()),
            "The host is not connected to Zorvanesse signaling. Start Zorvanesse on the host and try again.");
}

// Every endpoint is fired without waiting in between, and then each outcome is awaited. WaitFor
// returns at once for a signal that has already arrived.
TEST_F(ApiServiceTest, HeadersPathsAndBodiesPerEndpoint) {
  ApiClient client;
  SignIn(client);
  Spies spies(client);
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.authenticated));
  client.LoadHosts();
  // A space, a slash, a non-ASCII letter and a tilde in one id: only the tilde goes out unencoded.
  client.LoadHostCapabilities(QStringLiteral("a b/\u00e7~x"));
  client.LoadNetworkConfiguration(QStringLiteral("a b/\u00e7~x"));
  client.CreateConnectionOffer(QStringLiteral("a b/\u00e7~x"), {{"type", "offer"}, {"sdp", "x"}},
                               QStringLiteral("desktop"));
  client.SaveDevice(QStringLiteral("a b/\u00e7~x"));
  ASSERT_TRUE(WaitFor(spies.failed));  // the connect (no host configured)
  ASSERT_TRUE(WaitFor(spies.deviceAdded));
  ASSERT_TRUE(WaitFor(spies.hosts));
  ASSERT_TRUE(WaitFor(spies.capabilities));
  ASSERT_TRUE(WaitFor(spies.configuration));
  // The signal carries the id as given, not its encoded form.
  EXPECT_EQ(spies.capabilities.at(0).at(0).toString(), QStringLiteral("a b/\u00e7~x"));

  struct Expected {
    const char* method;
    const char* rawPath;
    const char* query;
    bool bearer;
    const char* body;
  };
  // raw_path is the path as it arrived, so it shows the client's single percent-encoding. The JSON
  // bodies list keys in sorted order, as QJsonObject keeps them.
  const Expected table[] = {
      {"POST", "/v1/native-auth/login", "", false,
       R"({"email":"user@example.com","password":"correct horse battery"})"},
      {"POST", "/v1/native-auth/refresh", "", false, R"({"refresh_token":"refresh-1"})"},
      {"GET", "/v1/hosts", "limit=100&scope=workspace", true, ""},
      {"GET", "/v1/hosts/a%20b%2F%C3%A7~x/capabilities", "", true, ""},
      {"GET", "/v1/network/config", "host_id=a%20b%2F%C3%A7~x", true, ""},
      {"POST", "/v1/hosts/a%20b%2F%C3%A7~x/connect", "", true,
       R"({"transport":"webrtc","webrtc":{"sdp":"x","type":"offer"}})"},
      {"PUT", "/v1/hosts/a%20b%2F%C3%A7~x/saved", "", true, ""},
  };
  const QJsonArray requests = service.Requests();
  for (const Expected& e : table) {
    SCOPED_TRACE(e.rawPath);
    QJsonObject found;
    // A path hit more than once keeps its last match.
    for (const QJsonValue& r : requests) {
      if (r.toObject().value("raw_path").toString() == e.rawPath &&
          r.toObject().value("method").toString() == e.method) {
        found = r.toObject();
      }
    }
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(found.value("query").toString(), e.query);
    EXPECT_EQ(found.value("body").toString(), e.body);
    // Every request, even a bodyless GET, carries the JSON content type and accept headers and the
    // client header.
    EXPECT_EQ(TestService::Header(found, "content-type"), "application/json");
    EXPECT_EQ(TestService::Header(found, "accept"), "application/json");
    EXPECT_EQ(TestService::Header(found, "x-zorvanesse-client"), "desktop");
    // Login and refresh go without Authorization. Every other request carries the token SignIn
    // installed.
    EXPECT_EQ(TestService::Header(found, "authorization").isNull(), !e.bearer);
    if (e.bearer) {
      EXPECT_EQ(TestService::Header(found, "authorization"), "Bearer access-1");
    }
  }
}

TEST_F(ApiServiceTest, AnEmptyTokenSendsNoAuthorization) {
  ApiClient client;
  SignIn(client);
  // An empty token removes the header instead of sending it empty.
  client.SetAccessToken({}, {});
  Spies spies(client);
  client.LoadHosts();
  // The service's 401 then asks for renewal instead of failing.
  ASSERT_TRUE(WaitFor(spies.authRequired));
  EXPECT_TRUE(TestService::Header(LastRequest(), "authorization").isNull());
  EXPECT_EQ(spies.failed.count(), 0);
}

// A host list of 1000 hosts whose names and descriptions are 4096 characters long: about
// 9 MB, past the largest reply the client reads.
QString OversizedHostList() {
  // 410 copies of the 10-unit phrase make 4100 units, cut to 4096. The ü takes two UTF-8 bytes, so
  // each text is about 4.5 KB. Two of them per host over 1000 hosts come to about 9 MB, past 8 MiB
  // (8,388,608 bytes).
  const QString text = QStringLiteral("B\u00fcro Nord ").repeated(410).left(4096);
  QJsonArray hosts;
  for (int i = 0; i < 1000; ++i) {
    hosts.append(QJsonObject{{"id", QStringLiteral("host-%1").arg(i)}, {"name", text}, {"description", text},
                             {"os_name", "Windows"}, {"os_version", "11"}, {"can_connect", true}});
  }
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"hosts", hosts}}).toJson(QJsonDocument::Compact));
}

// The expected text for reply_too_large, with the operation label in front.
QString TooLargeMessage(const char* label) {
  return QStringLiteral("%1: the Zorvanesse account service sent a reply larger than 8 MiB, which was refused.")
      .arg(QLatin1StringView(label));
}

// One row per scripted failure: what the service does, and what the caller sees.
TEST_F(ApiServiceTest, FailureTable) {
  // times is how many requests the rule covers, and 0 means no rule, so the service's normal reply
  // is the failure. send issues the one request the row is about.
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    QJsonObject action;
    int times;
    std::function<void(ApiClient&)> send;
    const char* label;
    const char* code;
    QString message;
    int requests;  // how many reached the service
  };
  const auto hosts = [](ApiClient& c) { c.LoadHosts(); };
  const auto caps = [](ApiClient& c) { c.LoadHostCapabilities(QStringLiteral("host-1")); };
  const auto save = [](ApiClient& c) { c.SaveDevice(QStringLiteral("host-1")); };
  const auto config = [](ApiClient& c) { c.LoadNetworkConfiguration(QStringLiteral("host-1")); };
  const auto login = [](ApiClient& c) { c.LoginNative(kEmail, kPassword); };
  const QString unreachable = QStringLiteral(
      "Load hosts: could not reach the Zorvanesse account service. Check your connection and try again.");
  const QJsonObject rateLimited{{"error", QJsonObject{{"code", "rate_limited"}, {"message", "Slow down."}}}};
  const QString oversized = OversizedHostList();
  // A 500 is not retried (1 request), but a closed connection is retried once (2 requests, both
  // closed). A 403 on a host path keeps a rate_limited body's code but shows the permission text.
  // A 302 is reported rather than followed, with code unknown. A reset after 2xx headers is
  // unavailable.
  const std::vector<Row> rows = {
      {"wrong password", "POST", "/v1/native-auth/login", {}, 0,
       [](ApiClient& c) { c.LoginNative(kEmail, QStringLiteral("wrong")); }, "Sign in",
       "invalid_credentials", "The email or password is not correct.", 1},
      {"500 without a code, not retried", "GET", "/v1/hosts", {{"status", 500}, {"raw", ""}}, 1, hosts,
       "Load hosts", "unavailable", unreachable, 1},
      {"connection closed twice: one retry", "GET", "/v1/hosts", {{"close_connection", true}}, 2, hosts,
       "Load hosts", "unavailable", unreachable, 2},
      {"403 on a host path", "GET", "/v1/hosts/", {{"status", 403}, {"json", rateLimited}}, 1, caps,
       "Load host capabilities", "rate_limited", "You have no permission to access this host", 1},
      {"403 on the network configuration", "GET", "/v1/network/config", {{"status", 403}}, 1, config,
       "Load network configuration", "unavailable", "You have no permission to access this host", 1},
      {"403 on save", "PUT", "/v1/hosts/", {{"status", 403}}, 1, save, "Save device", "unavailable",
       "You have no permission to access this host", 1},
      {"403 on the host list takes the code rows", "GET", "/v1/hosts",
       {{"status", 403}, {"json", QJsonObject{{"code", "forbidden"}, {"message", "Not in this workspace."}}}},
       1, hosts, "Load hosts", "forbidden", "Not in this workspace.", 1},
      {"nested error object", "GET", "/v1/hosts", {{"status", 429}, {"json", rateLimited}}, 1, hosts,
       "Load hosts", "rate_limited", "Slow down.", 1},
      {"top-level code and message", "GET", "/v1/hosts",
       {{"status", 429}, {"json", QJsonObject{{"code", "rate_limited"}, {"message", "Slow down."}}}}, 1,
       hosts, "Load hosts", "rate_limited", "Slow down.", 1},
      {"the error object wins", "GET", "/v1/hosts",
       {{"status", 429},
        {"json", QJsonObject{{"code", "other"}, {"message", "Other."}, {"error", rateLimited.value("error")}}}},
       1, hosts, "Load hosts", "rate_limited", "Slow down.", 1},
      {"access_denied", "GET", "/v1/hosts",
       {{"status", 400}, {"json", QJsonObject{{"code", "access_denied"}, {"message", "x"}}}}, 1, hosts,
       "Load hosts", "access_denied", "You have no permission to access this host", 1},
      {"a 3xx is not followed", "GET", "/v1/hosts",
       {{"status", 302}, {"json", QJsonObject{{"message", "Moved."}}},
        {"headers", QJsonArray{QJsonArray{"location", "https://api.zorvanesse.com/v1/elsewhere"}}}},
       1, hosts, "Load hosts", "unknown", "Moved.", 1},
      {"a 2xx whose stream is reset", "GET", "/v1/hosts", {{"reset_after_headers", true}}, 1, hosts,
       "Load hosts", "unavailable", unreachable, 1},
      {"a reset sign-in reply", "POST", "/v1/native-auth/login", {{"reset_after_headers", true}}, 1, login,
       "Sign in", "unavailable",
       "Sign in: could not reach the Zorvanesse account service. Check your connection and try again.", 1},
      // The service was reached: a reply cut at the size limit is refused, not retried.
      {"a host list over the size limit", "GET", "/v1/hosts", {{"status", 200}, {"raw", oversized}}, 1, hosts,
       "Load hosts", "reply_too_large", TooLargeMessage("Load hosts"), 1},
      {"a renewal over the size limit", "POST", "/v1/native-auth/refresh", {{"status", 200}, {"raw", oversized}},
       1, [](ApiClient& c) { c.RefreshNativeSession("refresh-1"); }, "Restore session", "reply_too_large",
       TooLargeMessage("Restore session"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh rules and log for every row, and a client signed in afresh, so rows share no state.
    ASSERT_TRUE(service.Reset());
    ApiClient client;
    SignIn(client);
    if (row.times > 0) {
      ASSERT_TRUE(service.AddRule(row.method, row.path, row.action, row.times));
    }
    // Counted after SignIn, so only the row's own requests are compared with row.requests.
    const int before = service.Requests().size();
    Spies spies(client);
    row.send(client);
    ASSERT_TRUE(WaitFor(spies.failed));
    EXPECT_EQ(spies.failed.at(0).at(0).toString(), row.label);
    EXPECT_EQ(spies.failed.at(0).at(1).toString(), row.code);
    EXPECT_EQ(spies.failed.at(0).at(2).toString(), row.message);
    // Each row ends in RequestFailed alone: no success, no renewal request and no rejection.
    EXPECT_EQ(spies.Successes(), 0);
    EXPECT_EQ(spies.authRequired.count(), 0);
    EXPECT_EQ(spies.rejected.count(), 0);
    EXPECT_EQ(service.Requests().size() - before, row.requests);
  }
}

TEST_F(ApiServiceTest, ARetriedReadThatSucceedsReportsOnlyTheSuccess) {
  ApiClient client;
  SignIn(client);
  // One closed connection is followed by the single retry, which gets the normal reply.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"close_connection", true}}));
  Spies spies(client);
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  EXPECT_EQ(spies.failed.count(), 0);
  // No RequestFailed comes before the success, even though the first attempt failed.
  EXPECT_EQ(service.Requests().size(), 3);  // sign-in, the closed read, the retry
}

TEST_F(ApiServiceTest, SlowRepliesTimeOut) {
  ApiClient client(ShortTimeouts(), nullptr);
  SignIn(client);
  // A 4000 ms delay against 1500 ms time-outs: the read and its one retry both time out, so the
  // rule covers two requests. The login rule covers one, since sign-in isn't retried.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"delay_ms", 4000}}, 2));
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/login", {{"delay_ms", 4000}}, 1));
  Spies spies(client);
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.failed));
  // A time-out has its own code and text, distinct from unavailable.
  EXPECT_EQ(spies.failed.at(0).at(1).toString(), "timeout");
  EXPECT_EQ(spies.failed.at(0).at(2).toString(),
            "Load hosts: the Zorvanesse account service did not respond in time. Check your "
            "connection and try again.");
  client.LoginNative(kEmail, kPassword);
  ASSERT_TRUE(WaitFor(spies.failed, 2));
  EXPECT_EQ(spies.failed.at(1).at(0).toString(), "Sign in");
  EXPECT_EQ(spies.failed.at(1).at(1).toString(), "timeout");
  EXPECT_EQ(spies.Successes(), 0);
  // The read was sent twice, the sign-in once.
  int reads = 0, signIns = 0;
  for (const QJsonValue& r : service.Requests()) {
    reads += r.toObject().value("raw_path").toString() == "/v1/hosts";
    signIns += r.toObject().value("raw_path").toString() == "/v1/native-auth/login";
  }
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(signIns, 2);  // the fixture's sign-in and the timed-out one
}

TEST_F(ApiServiceTest, MalformedJsonReadsAsAnEmptyObject) {
  ApiClient client;
  SignIn(client);
  // A cut-off array reads as {}, so the host list is empty and reported as a success.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"status", 200}, {"raw", "{\"hosts\": [1, "}}));
  // A top-level array also reads as {}, which for a renewal means no access token.
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/refresh", {{"status", 200}, {"raw", "[1]"}}));
  Spies spies(client);
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  EXPECT_TRUE(spies.hosts.at(0).at(0).toJsonArray().isEmpty());
  // A renewal that reads as an empty object carries no access token: a failed renewal.
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.failed));
  EXPECT_EQ(spies.failed.at(0).at(0).toString(), "Restore session");
  EXPECT_EQ(spies.failed.at(0).at(1).toString(), "invalid_reply");
  EXPECT_EQ(spies.authenticated.count(), 0);
}

TEST_F(ApiServiceTest, ARefreshReplyCutOffMidBodyIsNotASignIn) {
  // A 200 status line followed by a reset stream: the transfer failed, so nothing may be
  // taken from it (before, its empty tokens counted as a sign-in and cleared the saved one).
  ApiClient client;
  // There is no SignIn here: only the renewal runs. reset_after_headers sends a 200 status and
  // then resets the stream.
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/refresh", {{"reset_after_headers", true}}));
  Spies spies(client);
  client.RefreshNativeSession("refresh-x");
  ASSERT_TRUE(WaitFor(spies.failed));
  EXPECT_EQ(spies.failed.at(0).at(0).toString(), "Restore session");
  // A transport failure neither signs in nor rejects the saved session.
  EXPECT_EQ(spies.authenticated.count(), 0);
  EXPECT_EQ(spies.rejected.count(), 0);
}

TEST_F(ApiServiceTest, ExpiredTokenAsksForRenewalAndTheRenewedTokenWorks) {
  ApiClient client;
  SignIn(client);
  // The service now refuses the current access tokens.
  ASSERT_TRUE(service.ExpireAccessTokens());
  Spies spies(client);
  client.LoadHosts();
  // An expired token asks for renewal and doesn't count as a failure.
  ASSERT_TRUE(WaitFor(spies.authRequired));
  EXPECT_EQ(spies.failed.count(), 0);
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.authenticated));
  // An invalid QDateTime is passed as the expiry, since only the token matters here.
  client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  // Once accepted, a later expiry asks for renewal again.
  ASSERT_TRUE(service.ExpireAccessTokens());
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.authRequired, 2));
  EXPECT_EQ(spies.rejected.count(), 0);
}

TEST_F(ApiServiceTest, ARenewedTokenThatIsRefusedEndsTheSessionInsteadOfLooping) {
  ApiClient client;
  SignIn(client);
  // A count of -1 keeps the 401 rule for every hosts request, the one after the renewal included.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"status", 401}}, -1));
  Spies spies(client);
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.authRequired));
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.authenticated));
  client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
  client.LoadHosts();  // what the controller re-sends after the renewal
  // A 401 straight after a renewed token ends the session instead of asking for another renewal.
  ASSERT_TRUE(WaitFor(spies.rejected));
  EXPECT_EQ(spies.authRequired.count(), 1);
  EXPECT_EQ(spies.failed.count(), 0);
}

TEST_F(ApiServiceTest, ARenewedTokenAnsweredOnceMayBeRenewedAgain) {
  ApiClient client;
  Spies spies(client);
  // The rejection of the unknown refresh-0 also emits a RequestFailed, counted below.
  client.RefreshNativeSession("refresh-0");  // unknown: rejected
  ASSERT_TRUE(WaitFor(spies.rejected));
  SignIn(client);
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.authenticated));
  client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts/", {{"status", 404}}));
  // Any answer other than 401, here a 404, shows that the renewed token was accepted.
  client.LoadHostCapabilities(QStringLiteral("gone"));  // answered: the token was taken
  // Two failures: the rejected refresh-0 and the 404.
  ASSERT_TRUE(WaitFor(spies.failed, 2));
  ASSERT_TRUE(service.ExpireAccessTokens());
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.authRequired));
  // Still one rejection, the one from refresh-0. The later expiry asks for renewal again.
  EXPECT_EQ(spies.rejected.count(), 1);
}

// A reply without an access token would send every later request without one: 401,
// renew, again without end. It is a failed sign-in or renewal.
TEST_F(ApiServiceTest, AnEmptyAccessTokenIsAFailedSignInOrRenewal) {
  // The refresh token is present but the access token is empty, so the reply must still be
  // refused.
  const QJsonObject tokenless{{"access_token", ""}, {"refresh_token", "refresh-x"}};
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/refresh", {{"status", 200}, {"json", tokenless}}));
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/login", {{"status", 200}, {"json", tokenless}}));
  ApiClient client;
  Spies spies(client);
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.failed));
  client.LoginNative(kEmail, kPassword);
  ASSERT_TRUE(WaitFor(spies.failed, 2));
  EXPECT_EQ(spies.failed.at(0).at(0).toString(), "Restore session");
  EXPECT_EQ(spies.failed.at(1).at(0).toString(), "Sign in");
  for (const auto& failure : spies.failed) EXPECT_EQ(failure.at(1).toString(), "invalid_reply");
  EXPECT_EQ(spies.authenticated.count(), 0);
  // A failed renewal doesn't start the renewal back-off.
  EXPECT_EQ(client.NextRenewalDelayMs(), 0);
}

// Only the newest sign-in counts: a renewal answered after a newer sign-in, or after
// sign-out, signs nobody in.
TEST_F(ApiServiceTest, RepliesOfAnEarlierSignInOrAfterSignOutAreIgnored) {
  ApiClient client;
  SignIn(client);
  // Renewals are delayed 400 ms, so the sign-in sent after this one is answered first.
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/refresh", {{"delay_ms", 400}}, 2));
  Spies spies(client);
  client.RefreshNativeSession("refresh-1");
  client.LoginNative(kEmail, kPassword);  // answered first
  ASSERT_TRUE(WaitFor(spies.authenticated));
  client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
  // The 1000 ms delay gives the late renewal reply time to arrive, and be ignored, before the wait
  // ends.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"delay_ms", 1000}}));
  client.LoadHosts();  // answered after the renewal's reply
  ASSERT_TRUE(WaitFor(spies.hosts));
  EXPECT_EQ(spies.authenticated.count(), 1);

  client.RefreshNativeSession("refresh-2");
  // After CancelSignIn, the pending renewal's reply is ignored and no token is installed.
  client.CancelSignIn();
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"delay_ms", 1000}}));
  client.LoadHosts();  // goes out without a token now
  ASSERT_TRUE(WaitFor(spies.authRequired));
  EXPECT_EQ(spies.authenticated.count(), 1);
  EXPECT_EQ(spies.failed.count(), 0);
}

// A service that renews but never takes the renewed token is asked again later each
// time; a token it takes ends the back-off.
TEST_F(ApiServiceTest, RenewalsWhoseTokenIsNeverTakenBackOff) {
  ApiClient client;
  SignIn(client);
  Spies spies(client);
  // The first renewal after a sign-in isn't held back.
  EXPECT_EQ(client.NextRenewalDelayMs(), 0);
  client.RefreshNativeSession("refresh-1");
  ASSERT_TRUE(WaitFor(spies.authenticated));
  // The renewed token hasn't been used by any request yet, so the next renewal waits
  // kRenewalBackoffBaseMs.
  EXPECT_EQ(client.NextRenewalDelayMs(), kRenewalBackoffBaseMs);
  QElapsedTimer clock;
  clock.start();
  client.RefreshNativeSession(spies.authenticated.at(0).at(1).toByteArray());
  ASSERT_TRUE(WaitFor(spies.authenticated, 2));
  // The second renewal was held back by at least that base delay before it went out.
  EXPECT_GE(clock.elapsed(), kRenewalBackoffBaseMs);
  // The wait doubles for each renewal whose token no request has used: base, then 2 × base.
  EXPECT_EQ(client.NextRenewalDelayMs(), 2 * kRenewalBackoffBaseMs);
  client.SetAccessToken(spies.authenticated.at(1).at(0).toByteArray(), {});
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  // A request answered under the new token resets the back-off to 0.
  EXPECT_EQ(client.NextRenewalDelayMs(), 0);
}

TEST_F(ApiServiceTest, RestoreRejectedReportsTheFailureThenTheRejection) {
  ApiClient client;
  QStringList order;
  // The order is recorded, so a handler of the rejection knows the failure was already reported.
  QObject::connect(&client, &ApiClient::RequestFailed, [&](QString op, QString code, QString) {
    order << op + ":" + code;
  });
  QObject::connect(&client, &ApiClient::NativeSessionRejected, [&] { order << "rejected"; });
  QSignalSpy rejected(&client, &ApiClient::NativeSessionRejected);
  client.RefreshNativeSession("stale");
  ASSERT_TRUE(WaitFor(rejected));
  // invalid_refresh_token is reported first, then the session is rejected.
  EXPECT_EQ(order, (QStringList{"Restore session:invalid_refresh_token", "rejected"}));
}

TEST_F(ApiServiceTest, SaveDeviceUnauthorizedAsksToSignInAgain) {
  ApiClient client;
  Spies spies(client);
  // A save without any token.
  client.SaveDevice(QStringLiteral("host-1"));
  ASSERT_TRUE(WaitFor(spies.failed));
  EXPECT_EQ(spies.failed.at(0).at(0).toString(), "Save device");
  EXPECT_EQ(spies.failed.at(0).at(1).toString(), "unauthorized");
  EXPECT_EQ(spies.failed.at(0).at(2).toString(), "Sign in again to save a device.");
  // Without a token, a save fails with its own text instead of asking for renewal.
  EXPECT_EQ(spies.authRequired.count(), 0);
}

TEST_F(ApiServiceTest, AServerWithoutHttp2IsAFailure) {
  ApiClient::TestOptions options;
  // This origin on port 8443 answers without HTTP/2.
  options.baseUrl = QUrl(QStringLiteral("https://api.zorvanesse.com:8443"));
  ApiClient client(options, nullptr);
  Spies spies(client);
  client.LoginNative(kEmail, kPassword);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(WaitFor(spies.failed));
  EXPECT_LT(clock.elapsed(), 8000);  // at once, not after a time-out
  EXPECT_EQ(spies.authenticated.count(), 0);
  EXPECT_EQ(spies.failed.at(0).at(0).toString(), "Sign in");
  // The refusal is reported as unavailable.
  EXPECT_EQ(spies.failed.at(0).at(1).toString(), "unavailable");
}

TEST_F(ApiServiceTest, AbortAllDropsOnlyAbortableRequestsSilently) {
  ApiClient client;
  SignIn(client);
  // The delays keep the capabilities read and the save in flight: 1500 ms and 300 ms.
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts/", {{"delay_ms", 1500}}, 1));
  ASSERT_TRUE(service.AddRule("PUT", "/v1/hosts/", {{"delay_ms", 300}}, 1));
  Spies spies(client);
  client.LoadHostCapabilities(QStringLiteral("host-1"));
  client.LoadHosts();
  client.SaveDevice(QStringLiteral("host-1"));
  // The capabilities read and the host list count; the save doesn't.
  EXPECT_EQ(client.AbortableInFlight(), 2);
  client.AbortAll();
  EXPECT_EQ(client.AbortableInFlight(), 0);
  // The save still completes after the abort.
  ASSERT_TRUE(WaitFor(spies.deviceAdded));
  // A later request on the same client goes through; its reply comes after the aborted ones would have.
  client.LoadHostCapabilities(QStringLiteral("host-2"));
  ASSERT_TRUE(WaitFor(spies.capabilities));
  EXPECT_EQ(spies.capabilities.count(), 1);
  EXPECT_EQ(spies.capabilities.at(0).at(0).toString(), "host-2");
  // The dropped requests emit nothing, not even RequestFailed.
  EXPECT_EQ(spies.hosts.count(), 0);
  EXPECT_EQ(spies.failed.count(), 0);
}

TEST_F(ApiServiceTest, ANetworkChangeDropsAbortableRequestsAndSignalsOnlyWithAnInterface) {
  QStringList fingerprint{QStringLiteral("eth0/10.0.0.2")};
  ApiClient::TestOptions options;
  // The fingerprint function is read on each PollNetwork.
  options.fingerprint = [&] { return fingerprint; };
  ApiClient client(options, nullptr);
  SignIn(client);
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"delay_ms", 1500}}, 1));
  Spies spies(client);
  client.LoadHosts();
  client.LoadHostCapabilities(QStringLiteral("host-1"));
  EXPECT_EQ(client.AbortableInFlight(), 2);
  // Losing every interface counts as a change: the generation rises and abortable requests are
  // dropped. NetworkChanged isn't emitted, since no interface is left.
  fingerprint.clear();
  client.PollNetwork();
  EXPECT_EQ(client.NetworkGeneration(), 1u);
  EXPECT_EQ(client.AbortableInFlight(), 0);
  EXPECT_EQ(spies.networkChanged.count(), 0);
  client.PollNetwork();  // unchanged: nothing
  EXPECT_EQ(client.NetworkGeneration(), 1u);
  fingerprint = {QStringLiteral("wlan0/192.168.1.4")};
  // A new non-empty fingerprint raises the generation to 2 and emits NetworkChanged.
  client.PollNetwork();
  EXPECT_EQ(client.NetworkGeneration(), 2u);
  EXPECT_EQ(spies.networkChanged.count(), 1);
  // What the controller re-sends goes through; the dropped requests never report.
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  EXPECT_EQ(spies.hosts.count(), 1);
  EXPECT_EQ(spies.capabilities.count(), 0);
  EXPECT_EQ(spies.failed.count(), 0);
}

// The largest body the client reads, of the most values JSON can pack into it: a host
// list of some four million zeros.
QString HugeHostList() {
  // Starts with one zero, and the loop then appends ",0" pairs.
  QString body = QStringLiteral("{\"hosts\":[0");
  body.reserve(kMaxReplyBodyBytes);
  while (body.size() < kMaxReplyBodyBytes - 8) body += QStringLiteral(",0");
  return body + QStringLiteral("]}");
}

// The huge body is parsed on the client's worker thread (on the GUI thread it cost a
// third of a second under the address sanitizer), a small one on the GUI thread, and the
// outcome is signalled on the GUI thread.
TEST_F(ApiServiceTest, AHugeReplyIsParsedOffTheGuiThread) {
  std::mutex mutex;
  std::vector<QThread*> parsedOn;  // under the mutex
  ApiClient::TestOptions options;
  // bodyParsed runs on whichever thread parses a body, so the vector is guarded.
  options.bodyParsed = [&] {
    std::lock_guard lock(mutex);
    parsedOn.push_back(QThread::currentThread());
  };
  ApiClient client(options, nullptr);
  SignIn(client);
  const QString body = HugeHostList();
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"status", 200}, {"raw", body}}, 1));
  Spies spies(client);
  QThread* signalledOn = nullptr;
  // A direct connection records the thread that actually emits HostsLoaded.
  QObject::connect(&client, &ApiClient::HostsLoaded, &client, [&] { signalledOn = QThread::currentThread(); },
                   Qt::DirectConnection);
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  // One value per comma, plus one.
  EXPECT_EQ(spies.hosts.at(0).at(0).toJsonArray().size(), body.count(u',') + 1);
  EXPECT_EQ(spies.failed.count(), 0);
  QThread* const gui = QThread::currentThread();
  std::lock_guard lock(mutex);
  // Only two bodies are parsed: the sign-in reply and the huge host list.
  ASSERT_EQ(parsedOn.size(), 2u) << "the sign-in reply and the host list";
  EXPECT_EQ(parsedOn[0], gui) << "the sign-in reply was not parsed at once";
  EXPECT_NE(parsedOn[1], gui) << "the huge host list was parsed on the GUI thread";
  EXPECT_EQ(signalledOn, gui);
}

// AbortAll while a huge reply is being parsed drops it as it drops a reply in flight.
TEST_F(ApiServiceTest, AbortAllDropsAReplyBeingParsed) {
  ApiClient client;
  SignIn(client);
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts", {{"status", 200}, {"raw", HugeHostList()}}, 1));
  Spies spies(client);
  client.LoadHosts();
  // ParsesPending counts bodies handed to the worker and not yet done. Waiting for 1 makes the
  // abort land mid-parse.
  ASSERT_TRUE(zorvan::test::ProcessEventsUntil([&] { return client.ParsesPending() == 1; }, kWaitMs));
  client.AbortAll();
  // The dropped parse still finishes and leaves the count, but its result is never signalled.
  ASSERT_TRUE(zorvan::test::ProcessEventsUntil([&] { return client.ParsesPending() == 0; }, kWaitMs));
  // A later request goes through, after the dropped one.
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  EXPECT_EQ(spies.hosts.count(), 1);
  // Two hosts means the service's normal list, so this is the new reply and not the huge one.
  EXPECT_EQ(spies.hosts.at(0).at(0).toJsonArray().size(), 2);
  EXPECT_EQ(spies.failed.count(), 0);
}

// The saved sign-in in the keyring of the test services: sign in, store the refresh
// token on a platform thread, then a fresh client restores the session from it alone.
TEST_F(ApiServiceTest, RestoresTheSessionFromTheRefreshTokenInTheKeyring) {
  // SavedSession here needs the session bus, and the test fails without it rather than skipping.
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      << "needs the session bus and keyring of scripts/with-test-services";
  QThread platformThread;
  platformThread.setObjectName(QStringLiteral("Zorvanesse platform operations"));
  // Store calls run on this object's thread. deleteLater on finished frees it on that thread.
  auto* worker = new QObject;
  worker->moveToThread(&platformThread);
  QObject::connect(&platformThread, &QThread::finished, worker, &QObject::deleteLater);
  platformThread.start();
  // CreateSecretStore returns the platform store, here the keyring of the test services.
  std::unique_ptr<auth::SecretStore> store = auth::CreateSecretStore();
  {
    ApiClient client;
    QSignalSpy authenticated(&client, &ApiClient::Authenticated);
    client.LoginNative(kEmail, kPassword);
    ASSERT_TRUE(WaitFor(authenticated));
    auth::SavedSession saved(*store, worker);
    QSignalSpy failed(&saved, &auth::SavedSession::SaveFailed);
    // The refresh token is passed, not the access token.
    saved.Save(authenticated.at(0).at(1).toByteArray());
    // A load queued behind the save is a barrier for it.
    QSignalSpy loaded(&saved, &auth::SavedSession::Loaded);
    saved.Load();
    ASSERT_TRUE(WaitFor(loaded));
    EXPECT_EQ(failed.count(), 0);
  }
  // A new client without a token and a new SavedSession, so only the keyring carries the refresh
  // token across.
  ApiClient client;
  auth::SavedSession saved(*store, worker);
  QSignalSpy loaded(&saved, &auth::SavedSession::Loaded);
  saved.Load();
  ASSERT_TRUE(WaitFor(loaded));
  // Loaded carries the token as its second argument.
  const QByteArray token = loaded.at(0).at(1).toByteArray();
  EXPECT_EQ(token, "refresh-1");
  Spies spies(client);
  client.RefreshNativeSession(token);
  ASSERT_TRUE(WaitFor(spies.authenticated));
  client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
  client.LoadHosts();
  ASSERT_TRUE(WaitFor(spies.hosts));
  saved.Save({});  // forget it again
  QSignalSpy reloaded(&saved, &auth::SavedSession::Loaded);
  saved.Load();
  ASSERT_TRUE(WaitFor(reloaded));
  // Saving empty forgets the entry, so a load returns an empty token.
  EXPECT_TRUE(reloaded.at(0).at(1).toByteArray().isEmpty());
  // The thread is stopped before it goes out of scope.
  platformThread.quit();
  platformThread.wait();
}

// Failures are logged by label, status, error name and code only: never a token, and the
// service's code is cut short.
QStringList* capturedLog = nullptr;
void CaptureLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (capturedLog != nullptr) capturedLog->append(message);
}

TEST_F(ApiServiceTest, FailureLogsCarryNoTokens) {
  // A 200-character code with a line break inside. The log may carry neither the line break nor
  // the text after it.
  const QString longCode = QString(200, u'c') + QStringLiteral("\nforged line");
  ASSERT_TRUE(service.AddRule("POST", "/v1/native-auth/refresh",
                              {{"status", 400}, {"json", QJsonObject{{"code", longCode}}}}));
  QStringList log;
  capturedLog = &log;
  // Catches every Qt message whatever its category. The previous handler is put back after the
  // block.
  const QtMessageHandler previous = qInstallMessageHandler(CaptureLog);
  {
    ApiClient client;
    // The token and password values all contain "secret", so one check catches any of them in a
    // log line.
    client.SetAccessToken("access-secret-7731", {});
    QSignalSpy failed(&client, &ApiClient::RequestFailed);
    client.RefreshNativeSession("refresh-secret-4410");
    EXPECT_TRUE(WaitFor(failed));
    client.LoadHosts();  // refused: the bearer token is not the service's
    QSignalSpy required(&client, &ApiClient::AuthenticationRequired);
    EXPECT_TRUE(WaitFor(required));
    client.LoginNative(kEmail, QStringLiteral("password-secret-9052"));
    EXPECT_TRUE(WaitFor(failed, 2));
  }
  qInstallMessageHandler(previous);
  capturedLog = nullptr;
  ASSERT_FALSE(log.isEmpty());
  for (const QString& line : log) {
    // No token, refresh token or password appears in any line.
    EXPECT_FALSE(line.contains("secret")) << line.toStdString();
    EXPECT_FALSE(line.contains("forged")) << line.toStdString();
    EXPECT_FALSE(line.contains('\n')) << line.toStdString();
    EXPECT_FALSE(line.contains("QVariant")) << line.toStdString();  // timings read as numbers
  }
}

// A reply cut at the size limit is logged with what is known of its size: the bytes
// received when it was cut, and the Content-Length when the service sent one; never its body.
TEST_F(ApiServiceTest, AReplyCutAtTheSizeLimitIsLoggedWithItsSize) {
  const QString body = OversizedHostList();
  // Measured in UTF-8 bytes, as the body is sent.
  const qint64 bodyBytes = body.toUtf8().size();
  // The body must really exceed the limit for the cut to happen.
  ASSERT_GT(bodyBytes, kMaxReplyBodyBytes);
  // With Content-Length, the line ends with the announced size. Without it, the line ends with "no
  // Content-Length".
  const struct {
    bool contentLength;
    QString announced;
  } table[] = {
      {true, QStringLiteral(", Content-Length %1").arg(bodyBytes)},
      {false, QStringLiteral(", no Content-Length")},
  };
  // Captures the received count. The line must start with the limit and the operation label.
  const QRegularExpression received(QStringLiteral("^API reply over the size limit of %1 bytes refused: Load hosts "
                                                   "received (\\d+) bytes, ")
                                        .arg(kMaxReplyBodyBytes));
  for (const auto& row : table) {
    SCOPED_TRACE(row.announced.toStdString());
    ASSERT_TRUE(service.Reset());
    ApiClient client;
    SignIn(client);
    ASSERT_TRUE(service.AddRule("GET", "/v1/hosts",
                                {{"status", 200}, {"raw", body}, {"no_content_length", !row.contentLength}}));
    QSignalSpy failed(&client, &ApiClient::RequestFailed);
    QStringList lines;
    {
      zorvan::test::CategoryLog log("zorvanesse.net");
      client.LoadHosts();
      ASSERT_TRUE(WaitFor(failed));
      lines = log.Lines();
    }
    EXPECT_EQ(failed.at(0).at(1).toString(), "reply_too_large");
    QString sizeLine;
    for (const QString& line : lines) {
      // The body's text contains "Nord", so no line may quote it.
      EXPECT_FALSE(line.contains(QStringLiteral("Nord"))) << line.toStdString();
      if (received.match(line).hasMatch()) sizeLine = line;
    }
    ASSERT_FALSE(sizeLine.isEmpty()) << lines.join('\n').toStdString();
    const qint64 cutAt = received.match(sizeLine).captured(1).toLongLong();
    // The cut comes after the limit is crossed, so the count lies past the limit and at most the
    // full body.
    EXPECT_GT(cutAt, kMaxReplyBodyBytes);
    EXPECT_LE(cutAt, bodyBytes);
    EXPECT_TRUE(sizeLine.endsWith(row.announced)) << sizeLine.toStdString();
  }
}

// A keyring that cannot store (absent, or locked with the unlock refused) and one that
// blocks (waiting on an unlock prompt): the sign-in works for this run all the same,
// the GUI thread is never held, and only the refused save is reported.
TEST_F(ApiServiceTest, SignInWorksForTheSessionWhenTheStoreFailsOrBlocks) {
  QThread platformThread;
  auto* worker = new QObject;
  worker->moveToThread(&platformThread);
  QObject::connect(&platformThread, &QThread::finished, worker, &QObject::deleteLater);
  platformThread.start();
  // An in-memory store whose gate makes every call wait and whose writes can be made to fail.
  testing::MemorySecretStore store;
  {
    auth::SavedSession saved(store, worker);
    QSignalSpy failed(&saved, &auth::SavedSession::SaveFailed);
    ApiClient client;
    Spies spies(client);
    store.CloseGate();  // every store call now waits, as on an unlock prompt
    // The load queues behind the closed gate, yet the sign-in goes ahead.
    saved.Load();
    client.LoginNative(kEmail, kPassword);
    ASSERT_TRUE(WaitFor(spies.authenticated));
    client.SetAccessToken(spies.authenticated.at(0).at(0).toByteArray(), {});
    // The save will fail once the gate opens.
    store.FailWrites(true);
    // Save returns a generation that SaveFailed carries back, so a failure can be matched to its
    // save.
    const quint64 generation = saved.Save(spies.authenticated.at(0).at(1).toByteArray());
    // Hosts load even though the save is still waiting, showing the GUI thread isn't held.
    client.LoadHosts();
    ASSERT_TRUE(WaitFor(spies.hosts));  // while the store is still held
    // Nothing is reported while the store is held.
    EXPECT_EQ(failed.count(), 0);
    store.OpenGate();
    ASSERT_TRUE(WaitFor(failed));
    EXPECT_EQ(failed.at(0).at(0).toULongLong(), generation);
    // The failed write left nothing stored.
    EXPECT_TRUE(store.Secret().isEmpty());
    EXPECT_STREQ(auth::kSaveFailedMessage,
                 "The Secret Service could not save the Zorvanesse session.");
  }
  platformThread.quit();
  platformThread.wait();
}

}  // namespace
}  // namespace zorvanesse::net
