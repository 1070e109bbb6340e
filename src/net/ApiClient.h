#pragma once
// The client's only door to the service API: HTTPS with JSON bodies over HTTP/2 to one
// fixed origin. Signs in and renews the session, lists hosts, asks for a host's
// capabilities and the network configuration, relays the WebRTC offer and records saved
// devices. Every request runs through one pipeline (headers, HTTP/2 only, no redirects,
// transfer time-outs, one silent retry of a failed read) and every failure becomes a
// user-facing message. A 1000 ms poll of the network interfaces drops the abortable
// requests of a network that went away and tells the caller to send them again.
//
// A reply body above kInlineParseBytes is parsed on the client's own worker thread (the
// service is an outside party: up to 8 MiB of JSON cost the GUI thread a third of a second),
// and so is every body that arrives while such a parse is pending, so that replies are
// still handled in the order they arrived; a parsed reply is released there too. A request
// that AbortAll, a network change or a newer sign-in overtook while its body was parsed is
// dropped as if it had been overtaken before.
//
// Thread contract: lives on the GUI thread (the owning controller's thread); the public
// operations, the timer, the reply handling and the signals all run there, no locks. The
// worker thread only parses and releases bodies. Outcomes arrive only as signals,
// delivered synchronously on the GUI thread. The destructor waits for a parse under way.
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <functional>

namespace zorvanesse::net {

// The service's API origin. Fixed: no setting or environment variable changes it.
inline constexpr const char* kServiceOrigin = "https://api.zorvanesse.com";
inline constexpr int kNetworkPollIntervalMs = 1000;
inline constexpr int kRenewalBackoffBaseMs = 1000;
inline constexpr int kRenewalBackoffMaxMs = 60000;
// Reply bodies up to this size are parsed on the GUI thread (well under a millisecond).
inline constexpr qsizetype kInlineParseBytes = 64 * 1024;

class ApiClient : public QObject {
  Q_OBJECT

 public:
  // Replaceable parts for tests only; the product always uses the defaults.
  struct TestOptions {
    QUrl baseUrl = QUrl(QString::fromLatin1(kServiceOrigin));
    // Returns the interface fingerprint; the default reads the machine's interfaces.
    std::function<QStringList()> fingerprint;
    // Transfer time-outs in place of the product's 10000 / 35000 ms (0 keeps them).
    int defaultTimeoutMs = 0;
    int hostTimeoutMs = 0;
    // Called on the thread that parsed a reply body, right after the parse.
    std::function<void()> bodyParsed;
  };

  explicit ApiClient(QObject* parent = nullptr);
  // Used only by tests.
  ApiClient(TestOptions options, QObject* parent);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  void LoginNative(const QString& email, const QString& password);
  void RefreshNativeSession(const QByteArray& refreshToken);
  void LoadHosts();
  void LoadHostCapabilities(const QString& hostId);
  void LoadNetworkConfiguration(const QString& hostId);
  void CreateConnectionOffer(const QString& hostId, const QJsonObject& offer,
                             const QString& sessionMode);
  void SaveDevice(const QString& hostId);
  void SetAccessToken(QByteArray token, QDateTime expiresAt);
  // Cancels every abortable request in flight without reporting it.
  void AbortAll();
  // Sign-out: cancels the sign-in and renewal requests in flight and a renewal waiting
  // out its back-off without reporting them, and zeroes the held tokens.
  void CancelSignIn();

  // One poll of the network interfaces (the timer calls it every 1000 ms).
  void PollNetwork();

  // How long the next renewal waits: nothing while the last renewed token has been
  // taken by the service, then doubling from kRenewalBackoffBaseMs up to
  // kRenewalBackoffMaxMs for each renewal whose token was never taken (a service that
  // hands out tokens it then refuses must not be asked again and again at once).
  int NextRenewalDelayMs() const;

  QUrl BaseUrl() const { return baseUrl_; }
  quint64 NetworkGeneration() const { return networkGeneration_; }
  int AbortableInFlight() const { return static_cast<int>(abortableReplies_.size()); }
  // Reply bodies being parsed on the worker thread.
  int ParsesPending() const { return pendingParses_; }

  // Hands a reply body to an endpoint's reply handling as if it had arrived with this
  // status and network error (the fuzz target drives every endpoint through it).
  enum class Endpoint { SignIn, RestoreSession, Hosts, Capabilities, NetworkConfiguration,
                        ConnectionOffer, SaveDevice };
  void HandleBodyForTesting(Endpoint endpoint, int httpStatus,
                            QNetworkReply::NetworkError error, const QByteArray& body);

 Q_SIGNALS:
  void DeviceAdded();
  void Authenticated(QByteArray accessToken, QByteArray refreshToken, QDateTime expiresAt,
                     QJsonObject user);
  void HostCapabilitiesLoaded(QString hostId, QJsonObject capabilities);
  void NetworkConfigurationLoaded(QJsonObject configuration);
  void HostsLoaded(QJsonArray hosts);
  void ConnectionOfferCreated(QJsonObject offer);
  void AuthenticationRequired();
  void NativeSessionRejected();
  void RequestFailed(QString operation, QString code, QString message);
  void NetworkChanged();

 private:
  using Completion = std::function<void(const QJsonObject& body, int httpStatus)>;

  struct Request {
    QByteArray verb;
    QString path;  // with its query, host ids already percent-encoded
    QJsonObject body;
    bool authenticated = false;
    QString label;
    Completion completion;
    int attempt = 0;
    // The body as sent when it carries a secret (a password or refresh token): built
    // without a JSON object in between and zeroed once the request is over.
    QByteArray secretBody;
    // The sign-in generation a sign-in or renewal request was sent under; 0 for others.
    quint64 signInGeneration = 0;
  };

  struct Outcome {
    int httpStatus = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    // The access token the request carried when it came from a renewal that the
    // service has not accepted yet; else empty.
    QByteArray renewedToken;
    qint64 elapsedMs = -1;
    QVariant connectMs, tlsMs, sentMs;
    // A body cut off at kMaxReplyBodyBytes: the bytes received when it was cut (else -1),
    // and the Content-Length the service announced (invalid when it sent none).
    qint64 cutAtBytes = -1;
    QVariant announcedBytes;
  };

  void SendRequest(Request request);
  void HandleReply(QNetworkReply* reply, const Request& request, bool abortable,
                   quint64 generation, Outcome outcome);
  // The body parsed on the worker thread, then Finish on this thread (see the header).
  void ParseOffThread(Request request, Outcome outcome, bool abortable, quint64 generation);
  // ParseBody of a reply's body, on the thread that calls it (see the header).
  QJsonObject ParseReplyBody(const QByteArray& body) const;
  void Finish(const Request& request, const Outcome& outcome, const QJsonObject& body);
  void ConfigureHttp2(QNetworkRequest& request) const;

  void HandleLoginReply(const QJsonObject& body, int status);
  void HandleRefreshReply(const QJsonObject& body, int status);
  Completion AuthenticatedCompletion(std::function<void(const QJsonObject&)> onSuccess);
  Request RequestFor(Endpoint endpoint, const QString& hostId, const QJsonObject& body);
  void SendSignInRequest(Endpoint endpoint, QByteArray secretBody);
  void SendPendingRenewal();
  // A sign-in or renewal reply without an access token: a failure, never a sign-in.
  bool RefuseEmptyAccessToken(const QString& label, const QByteArray& accessToken);

  QNetworkAccessManager manager_;
  QTimer networkTimer_;
  QStringList interfaceFingerprint_;
  QSet<QNetworkReply*> abortableReplies_;
  quint64 networkGeneration_ = 0;
  QUrl baseUrl_;
  QByteArray accessToken_;
  QDateTime accessTokenExpiry_;
  // The access token handed out by the last successful renewal until the service has
  // answered a request that carried it with anything but 401; a 401 on it means
  // renewing again would only loop.
  QByteArray unprovenRenewedToken_;
  // Raised by every sign-in, renewal and CancelSignIn: a reply of an older one is dropped.
  quint64 signInGeneration_ = 0;
  QSet<QNetworkReply*> signInReplies_;
  // Renewals whose token the service has not taken yet, in a row.
  int unprovenRenewals_ = 0;
  QTimer renewalTimer_;
  QByteArray pendingRenewalToken_;
  // One thread, so that bodies are parsed (and replies handled) in their order of arrival.
  QThreadPool parser_;
  int pendingParses_ = 0;
  quint64 parseSerial_ = 0;
  // Abortable requests whose bodies are being parsed; AbortAll empties it.
  QSet<quint64> abortableParses_;
  std::function<QStringList()> fingerprint_;
  int defaultTimeoutMs_ = 0;
  int hostTimeoutMs_ = 0;
  std::function<void()> bodyParsed_;  // set once, read on either thread
};

}  // namespace zorvanesse::net
