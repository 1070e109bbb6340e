/*
 * Sends the client's REST requests to the account service over HTTP/2 and turns the replies into
 * signals. Each public call builds a Request through RequestFor: verb, path, body, whether the
 * access token goes along, a label and a completion. SendRequest puts it on the network with
 * time-out and stall guards. HandleReply drops replies made stale by a network change or a newer
 * sign-in and retries a failed GET once, and Finish reports failures before it runs the
 * completion. Sign-in and renewal bodies carry secrets and are built and wiped by hand. A renewed
 * access token stays unproven until an authenticated request with it gets an answer other than
 * 401; renewals that stay unproven back off exponentially.
 */
#include "net/ApiClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "diagnostics/Logging.h"
#include "diagnostics/Secrets.h"
#include "net/ApiReplies.h"

namespace zorvanesse::net {

namespace {

constexpr int kMaxLoggedCodeChars = 64;
// Added to the transfer time-out to set the stall guard, so Qt's own time-out normally fires first
// when it fires at all; a 10000 ms time-out gives a 12000 ms guard.
constexpr int kStallGraceMs = 2000;
// Dynamic properties that the readyRead and encrypted handlers set on a reply before aborting it;
// HandleReply reads them back to turn the abort into a ProtocolFailure.
constexpr const char* kOversizedProperty = "zvOversized";
constexpr const char* kNoHttp2Property = "zvNoHttp2";

// valueToKey returns null for a value the enum does not list, hence the fallback name.
const char* ErrorName(QNetworkReply::NetworkError error) {
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  return name != nullptr ? name : "UnknownNetworkError";
}

// A code is the service's text: logged quoted (QDebug escapes control characters) and
// cut short, never with a token.
QString LoggedCode(const QString& code) { return code.left(kMaxLoggedCodeChars); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Network errors after which a GET is sent once more on a fresh connection.
bool IsRetryableReadError(QNetworkReply::NetworkError error) {
  // OperationCanceledError is on the list because the stall guard ends a request with abort().
  // Aborts for size or for a missing HTTP/2 agreement become ProtocolFailure before this check, so
  // they are never retried.
  switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return true;
    default:
      return false;
  }
}

// The labels name the operation in logs and in RequestFailed. Finish compares a request's label
// with kSaveDevice to treat that request differently.
const QString kSignIn = QStringLiteral("Sign in");
const QString kRestoreSession = QStringLiteral("Restore session");
const QString kLoadHosts = QStringLiteral("Load hosts");
const QString kLoadCapabilities = QStringLiteral("Load host capabilities");
const QString kLoadNetworkConfiguration = QStringLiteral("Load network configuration");
const QString kCreateOffer = QStringLiteral("Create connection offer");
const QString kSaveDevice = QStringLiteral("Save device");

// The JSON body of a sign-in or renewal, {"key":"value",...} compact as QJsonDocument
// writes it, built straight into one buffer: a JSON object in between would keep copies
// of the password or token that nobody could zero. The one UTF-8 copy made on the way
// is zeroed.
QByteArray SecretJsonBody(std::initializer_list<std::pair<const char*, QString>> fields) {
  qsizetype capacity = 2;
  for (const auto& [key, value] : fields) capacity += qsizetype(std::strlen(key)) + 6 + value.size() * 18;
  QByteArray out;
  out.reserve(capacity);  // never grows: no partial copy is left behind in a freed buffer
  out.append('{');
  for (const auto& [key, value] : fields) {
    // Only the opening brace has been written while the size is 1, so a larger size means a field
    // already precedes this one.
    if (out.size() > 1) out.append(',');
    out.append('"').append(key).append("\":\"");
    QByteArray utf8 = value.toUtf8();
    for (const char c : std::as_const(utf8)) {
      const auto byte = static_cast<unsigned char>(c);
      // The switch is on the signed char, so bytes of 0x80 and above fall to default. There byte <
      // 0x20 is false, and multi-byte UTF-8 sequences are copied unchanged.
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (byte < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
            out.append(escaped, sizeof(escaped));
          } else {
            out.append(c);
          }
      }
    }
    diagnostics::WipeSecret(utf8);
    out.append('"');
  }
  out.append('}');
  return out;
}

// Holds the body of a request that carries a secret and zeroes the buffer the request
// was sent from when the request is over (its reply handling is released).
struct WipedBody {
  QByteArray bytes;
  WipedBody() = default;
  WipedBody(const WipedBody&) = delete;
  WipedBody& operator=(const WipedBody&) = delete;
  // Copying is deleted so that only one object wipes the buffer, when the last shared_ptr from
  // SendRequest is released.
  ~WipedBody() { diagnostics::WipeSharedSecret(bytes); }
};

}  // namespace

// Default options leave the fingerprint empty and the time-outs zero, so the constructor below
// picks CurrentNetworkFingerprint and SendRequest keeps the built-in time-outs.
ApiClient::ApiClient(QObject* parent) : ApiClient(TestOptions{}, parent) {}

ApiClient::ApiClient(TestOptions options, QObject* parent)
    : QObject(parent),
      baseUrl_(std::move(options.baseUrl)),
      fingerprint_(std::move(options.fingerprint)),
      defaultTimeoutMs_(options.defaultTimeoutMs),
      hostTimeoutMs_(options.hostTimeoutMs),
      bodyParsed_(std::move(options.bodyParsed)) {
  if (!fingerprint_) {
    fingerprint_ = &CurrentNetworkFingerprint;
  }
  // The fingerprint at construction is the baseline, so PollNetwork reports only changes made
  // after this point.
  interfaceFingerprint_ = fingerprint_();
  networkTimer_.setInterval(kNetworkPollIntervalMs);
  connect(&networkTimer_, &QTimer::timeout, this, &ApiClient::PollNetwork);
  networkTimer_.start();
  renewalTimer_.setSingleShot(true);
  renewalTimer_.setTimerType(Qt::PreciseTimer);  // a coarse one may end the back-off 5 % early
  connect(&renewalTimer_, &QTimer::timeout, this, &ApiClient::SendPendingRenewal);
  // One parser thread runs parses one after another. HandleReply also sends every reply to it
  // while a parse is pending, so replies do not overtake each other on their way to Finish.
  parser_.setMaxThreadCount(1);
  parser_.setObjectName(QStringLiteral("Zorvanesse service replies"));
}

ApiClient::~ApiClient() {
  // A parse under way hands its result to this object: it ends before the object does (and
  // what it handed is dropped with the object's posted events).
  parser_.clear();
  parser_.waitForDone();
  networkTimer_.stop();
  // The set is emptied and every reply is disconnected before its abort, so the finished signal
  // that abort emits reaches no handler of an object being destroyed.
  abortableReplies_.clear();
  const auto replies = manager_.findChildren<QNetworkReply*>();
  for (QNetworkReply* reply : replies) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
  }
  // The three token buffers are wiped last, after no request or parse can read them any more.
  diagnostics::WipeSecret(pendingRenewalToken_);
  diagnostics::WipeSecret(unprovenRenewedToken_);
  diagnostics::WipeSecret(accessToken_);
}

ApiClient::Request ApiClient::RequestFor(Endpoint endpoint, const QString& hostId,
                                         const QJsonObject& body) {
  // Encoded once here. SendRequest sets the path in tolerant mode so that the escapes survive, and
  // endpoints without a host id ignore it.
  const QString id = PercentEncodeHostId(hostId);
  Request r;
  switch (endpoint) {
    // Sign-in and renewal are sent without the access token; SendSignInRequest supplies their
    // secret body, and the body argument here is empty.
    case Endpoint::SignIn:
      r = {"POST", QStringLiteral("/v1/native-auth/login"), body, false, kSignIn,
           [this](const QJsonObject& b, int s) { HandleLoginReply(b, s); }};
      break;
    case Endpoint::RestoreSession:
      r = {"POST", QStringLiteral("/v1/native-auth/refresh"), body, false, kRestoreSession,
           [this](const QJsonObject& b, int s) { HandleRefreshReply(b, s); }};
      break;
    case Endpoint::Hosts:
      r = {"GET", QStringLiteral("/v1/hosts?limit=100&scope=workspace"), body, true, kLoadHosts,
           AuthenticatedCompletion([this](const QJsonObject& b) { Q_EMIT HostsLoaded(ReadHosts(b)); })};
      break;
    case Endpoint::Capabilities:
      r = {"GET", QStringLiteral("/v1/hosts/") + id + QStringLiteral("/capabilities"), body, true,
           kLoadCapabilities, AuthenticatedCompletion([this, hostId](const QJsonObject& b) {
             Q_EMIT HostCapabilitiesLoaded(hostId, b);
           })};
      break;
    case Endpoint::NetworkConfiguration:
      r = {"GET", QStringLiteral("/v1/network/config?host_id=") + id, body, true,
           kLoadNetworkConfiguration,
           AuthenticatedCompletion([this](const QJsonObject& b) { Q_EMIT NetworkConfigurationLoaded(b); })};
      break;
    case Endpoint::ConnectionOffer:
      r = {"POST", QStringLiteral("/v1/hosts/") + id + QStringLiteral("/connect"), body, true,
           kCreateOffer,
           AuthenticatedCompletion([this](const QJsonObject& b) { Q_EMIT ConnectionOfferCreated(b); })};
      break;
    case Endpoint::SaveDevice:
      // Not wrapped in AuthenticatedCompletion, so a 401 here gives its own sign-in message
      // instead of AuthenticationRequired. Finish also passes this label's 401 through when the
      // token was freshly renewed.
      r = {"PUT", QStringLiteral("/v1/hosts/") + id + QStringLiteral("/saved"), body, true,
           kSaveDevice, [this](const QJsonObject&, int status) {
             if (IsSuccess(status)) {
               Q_EMIT DeviceAdded();
             } else if (status == 401) {
               Q_EMIT RequestFailed(kSaveDevice, QStringLiteral("unauthorized"),
                                    QStringLiteral("Sign in again to save a device."));
             }
           }};
      break;
  }
  return r;
}

ApiClient::Completion ApiClient::AuthenticatedCompletion(
    std::function<void(const QJsonObject&)> onSuccess) {
  // Failures other than 401 reach the user through Finish's RequestFailed; this completion acts
  // only on a success or a 401.
  return [this, onSuccess = std::move(onSuccess)](const QJsonObject& body, int status) {
    if (IsSuccess(status)) {
      onSuccess(body);
    } else if (status == 401) {
      Q_EMIT AuthenticationRequired();
    }
  };
}

void ApiClient::LoginNative(const QString& email, const QString& password) {
  // Raising the generation makes HandleReply drop the replies of every earlier sign-in or renewal,
  // and stopping the timer cancels a renewal still waiting out its back-off.
  ++signInGeneration_;
  renewalTimer_.stop();
  diagnostics::WipeSecret(pendingRenewalToken_);
  SendSignInRequest(Endpoint::SignIn, SecretJsonBody({{"email", email}, {"password", password}}));
}

void ApiClient::RefreshNativeSession(const QByteArray& refreshToken) {
  ++signInGeneration_;
  renewalTimer_.stop();
  diagnostics::WipeSecret(pendingRenewalToken_);
  // Stored until it is sent, now or when the back-off timer fires; LoginNative and CancelSignIn
  // wipe it if they come first.
  pendingRenewalToken_ = refreshToken;
  // A delay above 0 means earlier renewals were not proven yet, so this renewal waits instead of
  // being sent at once.
  const int delayMs = NextRenewalDelayMs();
  if (delayMs > 0) {
    qCWarning(diagnostics::NetLogCategory())
        << "The service refused" << unprovenRenewals_ << "renewed session(s) in a row; renewing again in"
        << delayMs << "ms";
    renewalTimer_.start(delayMs);
    return;
  }
  SendPendingRenewal();
}

int ApiClient::NextRenewalDelayMs() const {
  if (unprovenRenewals_ <= 0) return 0;
  // With a base B: one unproven renewal waits B, two wait 2B and three wait 4B. The shift stops
  // after 16 doublings and the delay is capped at kRenewalBackoffMaxMs.
  const int doublings = std::min(unprovenRenewals_ - 1, 16);
  return int(std::min<qint64>(qint64(kRenewalBackoffBaseMs) << doublings, kRenewalBackoffMaxMs));
}

void ApiClient::SendPendingRenewal() {
  // The token leaves pendingRenewalToken_ and every intermediate copy is wiped, so only the
  // request body still holds it.
  QString token = QString::fromUtf8(pendingRenewalToken_);
  diagnostics::WipeSecret(pendingRenewalToken_);
  QByteArray body = SecretJsonBody({{"refresh_token", token}});
  diagnostics::WipeSecret(token);
  SendSignInRequest(Endpoint::RestoreSession, std::move(body));
}

void ApiClient::SendSignInRequest(Endpoint endpoint, QByteArray secretBody) {
  Request request = RequestFor(endpoint, {}, {});
  request.secretBody = std::move(secretBody);
  // Stamping the current generation lets HandleReply drop this reply once another sign-in, renewal
  // or cancel moves the generation on, and puts the reply in signInReplies_ for CancelSignIn.
  request.signInGeneration = signInGeneration_;
  SendRequest(std::move(request));
}

void ApiClient::CancelSignIn() {
  ++signInGeneration_;
  renewalTimer_.stop();
  diagnostics::WipeSecret(pendingRenewalToken_);
  // The set is swapped out before the aborts, and each reply is disconnected first, so none of
  // them reaches HandleReply.
  const QSet<QNetworkReply*> replies = std::exchange(signInReplies_, {});
  for (QNetworkReply* reply : replies) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
  // A cancel also forgets earlier renewals that were never proven, so the next renewal starts
  // without back-off.
  unprovenRenewals_ = 0;
  // Every holder of these buffers is this client's own; requests still in flight only
  // compare them.
  diagnostics::WipeSharedSecret(unprovenRenewedToken_);
  diagnostics::WipeSharedSecret(accessToken_);
  accessTokenExpiry_ = QDateTime();
}

void ApiClient::LoadHosts() { SendRequest(RequestFor(Endpoint::Hosts, {}, {})); }

void ApiClient::LoadHostCapabilities(const QString& hostId) {
  SendRequest(RequestFor(Endpoint::Capabilities, hostId, {}));
}

void ApiClient::LoadNetworkConfiguration(const QString& hostId) {
  SendRequest(RequestFor(Endpoint::NetworkConfiguration, hostId, {}));
}

void ApiClient::CreateConnectionOffer(const QString& hostId, const QJsonObject& offer,
                                      const QString& sessionMode) {
  // session_mode is left out for "desktop", so only other modes add the key.
  QJsonObject body{{QStringLiteral("transport"), QStringLiteral("webrtc")},
                   {QStringLiteral("webrtc"), offer}};
  if (sessionMode != u"desktop") {
    body.insert(QStringLiteral("session_mode"), sessionMode);
  }
  SendRequest(RequestFor(Endpoint::ConnectionOffer, hostId, body));
}

void ApiClient::SaveDevice(const QString& hostId) {
  SendRequest(RequestFor(Endpoint::SaveDevice, hostId, {}));
}

void ApiClient::SetAccessToken(QByteArray token, QDateTime expiresAt) {
  // The old token is wiped before it is replaced, so no copy of it remains in this object.
  diagnostics::WipeSecret(accessToken_);
  accessToken_ = std::move(token);
  accessTokenExpiry_ = std::move(expiresAt);
}

void ApiClient::AbortAll() {
  // Emptying abortableParses_ makes every pending parse of an abortable request count as aborted,
  // so its result is dropped when it returns.
  abortableParses_.clear();
  // As in CancelSignIn, the replies are disconnected before the abort, so none of them reaches
  // HandleReply and the network generation is not touched.
  const QSet<QNetworkReply*> replies = std::exchange(abortableReplies_, {});
  for (QNetworkReply* reply : replies) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
}

void ApiClient::PollNetwork() {
  QStringList fingerprint = fingerprint_();
  if (fingerprint == interfaceFingerprint_) {
    return;
  }
  interfaceFingerprint_ = std::move(fingerprint);
  // Replies and parses started under the old generation are dropped when they come back, if they
  // are abortable.
  ++networkGeneration_;
  // Each abort finishes its reply at once; the reply handling sees the old generation
  // and drops it silently.
  const QSet<QNetworkReply*> replies = abortableReplies_;
  for (QNetworkReply* reply : replies) {
    reply->abort();
  }
  // Requests sent after this open new connections instead of reusing ones from the old interface.
  manager_.clearConnectionCache();
  // An empty fingerprint still drops the old requests but is not announced.
  if (!interfaceFingerprint_.isEmpty()) {
    Q_EMIT NetworkChanged();
  }
}

void ApiClient::ConfigureHttp2(QNetworkRequest& request) const {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2});
  request.setSslConfiguration(tls);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
  // Offering only "h2" is not enough: without the direct attribute Qt falls back to
  // HTTP/1.1 silently. With it, a server that does not speak HTTP/2 is a failure.
  request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
  // Redirects are not followed: a 3xx status is not a success, so Finish reports it as a failure.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
}

void ApiClient::SendRequest(Request request) {
  QUrl url = baseUrl_;
  // The path is split at the first '?': "/v1/network/config?host_id=abc" gives the path
  // "/v1/network/config" and the query "host_id=abc".
  const qsizetype question = request.path.indexOf(u'?');
  // The path is already percent-encoded (host ids are encoded once, when the path is
  // built); tolerant mode keeps every "%XX" as it is.
  url.setPath(question < 0 ? request.path : request.path.left(question), QUrl::TolerantMode);
  if (question >= 0) {
    url.setQuery(request.path.mid(question + 1), QUrl::TolerantMode);
  }

  QNetworkRequest http(url);
  ConfigureHttp2(http);
  http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  http.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
  http.setRawHeader(QByteArrayLiteral("X-Zorvanesse-Client"), QByteArrayLiteral("desktop"));
  // An authenticated request made while no token is held goes out without an Authorization header.
  const bool withToken = request.authenticated && !accessToken_.isEmpty();
  if (withToken) {
    http.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken_);
  }
  // The test options replace only the built-in value that the path maps to, and only when they are
  // positive.
  int timeoutMs = TransferTimeoutMs(request.path);
  if (timeoutMs == kHostTransferTimeoutMs && hostTimeoutMs_ > 0) {
    timeoutMs = hostTimeoutMs_;
  } else if (timeoutMs == kDefaultTransferTimeoutMs && defaultTimeoutMs_ > 0) {
    timeoutMs = defaultTimeoutMs_;
  }
  http.setTransferTimeout(timeoutMs);

  std::shared_ptr<WipedBody> secretBody;
  QByteArray body;
  if (!request.secretBody.isEmpty()) {
    secretBody = std::make_shared<WipedBody>();  // built in place: a copy would wipe on the way
    secretBody->bytes = std::exchange(request.secretBody, {});
    // body shares the WipedBody's buffer and is emptied right after sending, so this function
    // keeps no reference to the secret.
    body = secretBody->bytes;
  } else if (!request.body.isEmpty()) {
    body = QJsonDocument(request.body).toJson(QJsonDocument::Compact);
  }
  QNetworkReply* reply = manager_.sendCustomRequest(http, request.verb, body);
  body = QByteArray();
  // One clock per request. The handlers below store when connecting, TLS and sending happened as
  // reply properties, and Finish logs them.
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  connect(reply, &QNetworkReply::socketStartedConnecting, this,
          [reply, clock] { reply->setProperty("connectMs", clock->elapsed()); });
  connect(reply, &QNetworkReply::encrypted, this, [reply, clock] {
    reply->setProperty("tlsMs", clock->elapsed());
    // Qt 6.4 leaves a direct HTTP/2 request against a server that did not agree to
    // "h2" hanging past its transfer time-out: fail it at once.
    if (reply->sslConfiguration().nextNegotiatedProtocol() != QSslConfiguration::ALPNProtocolHTTP2) {
      reply->setProperty(kNoHttp2Property, true);
      reply->abort();
    }
  });
  // Qt's transfer time-out does not fire for every stalled HTTP/2 stream (a stream the
  // server closed without a reply was seen waiting for ever): a guard of our own, reset
  // by every byte that moves, gives up a little after the transfer time-out.
  auto* stallGuard = new QTimer(reply);
  stallGuard->setSingleShot(true);
  stallGuard->setInterval(timeoutMs + kStallGraceMs);
  connect(stallGuard, &QTimer::timeout, reply, [reply] {
    if (!reply->isFinished()) {
      reply->abort();
    }
  });
  const auto progress = [stallGuard] { stallGuard->start(); };
  connect(reply, &QNetworkReply::uploadProgress, stallGuard, progress);
  connect(reply, &QNetworkReply::downloadProgress, stallGuard, progress);
  stallGuard->start();
  connect(reply, &QNetworkReply::requestSent, this,
          [reply, clock] { reply->setProperty("sentMs", clock->elapsed()); });
  connect(reply, &QNetworkReply::readyRead, this, [reply] {
    // The property records the size only once, so later readyRead calls on a reply already aborted
    // do not overwrite it.
    if (reply->bytesAvailable() > kMaxReplyBodyBytes && !reply->property(kOversizedProperty).isValid()) {
      reply->setProperty(kOversizedProperty, reply->bytesAvailable());  // what had arrived
      reply->abort();
    }
  });

  // Paths that count as abortable are the ones that PollNetwork and AbortAll cancel.
  const bool abortable = IsAbortablePath(request.path);
  if (abortable) {
    abortableReplies_.insert(reply);
  }
  if (request.signInGeneration != 0) {
    signInReplies_.insert(reply);
  }
  const quint64 generation = networkGeneration_;
  // The token is captured only when it is still the unproven one from a renewal, so Finish can
  // tell a 401 on a freshly renewed session from an ordinary 401.
  const QByteArray renewedToken =
      withToken && accessToken_ == unprovenRenewedToken_ ? accessToken_ : QByteArray();
  // The handler captures secretBody, so the WipedBody lives until this connection goes away with
  // the reply.
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, request = std::move(request), abortable, generation, renewedToken, clock,
           secretBody] {
            Outcome outcome;
            outcome.renewedToken = renewedToken;
            outcome.elapsedMs = clock->elapsed();
            HandleReply(reply, request, abortable, generation, std::move(outcome));
          });
}

void ApiClient::HandleReply(QNetworkReply* reply, const Request& request, bool abortable,
                            quint64 generation, Outcome outcome) {
  // The reply leaves both sets whatever happens next, so later aborts never reach a reply already
  // finished.
  abortableReplies_.remove(reply);
  signInReplies_.remove(reply);
  // This check comes before the retry, so a reply aborted by a network change is dropped, not sent
  // again.
  if ((abortable && generation != networkGeneration_) ||
      (request.signInGeneration != 0 && request.signInGeneration != signInGeneration_)) {
    reply->deleteLater();  // a newer sign-in, renewal or sign-out came since
    return;
  }
  // Without an HTTP status, for example after a connection error, the status reads 0.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  outcome.httpStatus = status.isValid() ? status.toInt() : 0;
  outcome.error = reply->error();
  const QVariant cutAt = reply->property(kOversizedProperty);
  if (cutAt.isValid()) {
    outcome.cutAtBytes = cutAt.toLongLong();
    outcome.announcedBytes = reply->header(QNetworkRequest::ContentLengthHeader);
  }
  if (cutAt.isValid() || reply->property(kNoHttp2Property).toBool()) {
    outcome.error = QNetworkReply::ProtocolFailure;  // never retried
  }

  // Only a GET that got no HTTP status, on its first attempt and with a listed error, is retried.
  // The copy carries attempt 1, so a second failure goes on to Finish.
  if (request.verb == "GET" && outcome.httpStatus == 0 && request.attempt == 0 &&
      IsRetryableReadError(outcome.error)) {
    qCWarning(diagnostics::NetLogCategory()).noquote()
        << request.label << "failed with network code" << ErrorName(outcome.error)
        << "; retrying read on a fresh connection";
    reply->deleteLater();
    manager_.clearConnectionCache();
    Request again = request;
    again.body = {};
    again.attempt = 1;
    SendRequest(std::move(again));
    return;
  }

  // The read is capped at the same limit as the readyRead guard.
  if (reply->isOpen()) {
    outcome.body = reply->read(kMaxReplyBodyBytes);
  }
  outcome.errorText = reply->errorString();
  outcome.connectMs = reply->property("connectMs");
  outcome.tlsMs = reply->property("tlsMs");
  outcome.sentMs = reply->property("sentMs");
  reply->deleteLater();
  // Small bodies are parsed inline unless a parse is still pending; in that case the reply queues
  // behind it.
  if (outcome.body.size() > kInlineParseBytes || pendingParses_ > 0) {
    ParseOffThread(request, std::move(outcome), abortable, generation);
    return;
  }
  Finish(request, outcome, ParseReplyBody(outcome.body));
}

QJsonObject ApiClient::ParseReplyBody(const QByteArray& body) const {
  QJsonObject parsed = ParseBody(body);
  // A hook for tests, called after every parse, inline or on the parser thread.
  if (bodyParsed_) bodyParsed_();
  return parsed;
}

void ApiClient::ParseOffThread(Request request, Outcome outcome, bool abortable, quint64 generation) {
  ++pendingParses_;
  // A serial per parse, which lets AbortAll mark parses as aborted without touching them.
  const quint64 serial = ++parseSerial_;
  if (abortable) abortableParses_.insert(serial);
  parser_.start([this, serial, request = std::move(request), outcome = std::move(outcome), abortable,
                 generation]() mutable {
    auto body = std::make_shared<const QJsonObject>(ParseReplyBody(std::exchange(outcome.body, {})));
    QMetaObject::invokeMethod(
        this,
        [this, serial, request = std::move(request), outcome = std::move(outcome), abortable, generation,
         body]() mutable {
          --pendingParses_;
          // The stale checks of HandleReply run again because the generations may have moved while
          // the parse ran.
          const bool aborted = abortable && !abortableParses_.remove(serial);
          if (!aborted && !(abortable && generation != networkGeneration_) &&
              !(request.signInGeneration != 0 && request.signInGeneration != signInGeneration_)) {
            Finish(request, outcome, *body);
          }
          // The parsed object is destroyed on the parser thread, keeping that work off the GUI
          // thread.
          parser_.start([body = std::move(body)]() mutable { body.reset(); });
        },
        Qt::QueuedConnection);
  });
}

void ApiClient::Finish(const Request& request, const Outcome& outcome, const QJsonObject& body) {
  const int status = outcome.httpStatus;
  const bool transferFailed = outcome.error != QNetworkReply::NoError;
  // A 401 on an authenticated request is left to the completion, which emits
  // AuthenticationRequired, or to the renewed-token check below. A 401 on sign-in or renewal is
  // reported as a failure.
  const bool authRefused = request.authenticated && status == 401;

  if ((transferFailed || !IsSuccess(status)) && !authRefused) {
    const bool cut = outcome.cutAtBytes >= 0;
    // A reply aborted for size carries its byte count in cutAtBytes; its code comes from
    // kReplyTooLargeCode instead of the unread body.
    const QString code = cut ? QString::fromLatin1(kReplyTooLargeCode) : ErrorCode(body, outcome.error, status);
    if (cut) {
      // The sizes only: the body is the service's and was never read.
      const QString announced = outcome.announcedBytes.isValid()
                                    ? QStringLiteral("Content-Length %1").arg(outcome.announcedBytes.toLongLong())
                                    : QStringLiteral("no Content-Length");
      qCWarning(diagnostics::NetLogCategory()).noquote()
          << "API reply over the size limit of" << kMaxReplyBodyBytes << "bytes refused:" << request.label
          << "received" << outcome.cutAtBytes << "bytes," << announced;
    }
    const QString message =
        FailureMessage(request.label, request.path, status, code, body, outcome.errorText);
    qCWarning(diagnostics::NetLogCategory())
        << "API operation failed:" << request.label << "HTTP" << status << "network"
        << ErrorName(outcome.error) << "code" << LoggedCode(code);
    // A step the request never took (a reused connection makes none) reads -1.
    const auto ms = [](const QVariant& value) { return value.isValid() ? value.toLongLong() : qint64(-1); };
    qCWarning(diagnostics::NetLogCategory())
        << "API timing ms: total" << outcome.elapsedMs << "connect" << ms(outcome.connectMs) << "TLS"
        << ms(outcome.tlsMs) << "sent" << ms(outcome.sentMs);
    Q_EMIT RequestFailed(request.label, code, message);
  }

  // A transfer that failed is a failure whatever the status line said: a 2xx reply cut
  // off mid-body must not count as a sign-in, a host list or a saved device.
  if (transferFailed && IsSuccess(status)) {
    return;
  }
  if (authRefused && !outcome.renewedToken.isEmpty() && request.label != kSaveDevice) {
    // The token of a renewal that just succeeded was refused: renewing again would
    // only loop. The session cannot be renewed; the user signs in again.
    qCWarning(diagnostics::NetLogCategory())
        << "API operation" << request.label << "refused a freshly renewed session";
    // The wipe happens only if no later renewal has replaced the unproven token since this request
    // was sent.
    if (unprovenRenewedToken_ == outcome.renewedToken) {
      diagnostics::WipeSecret(unprovenRenewedToken_);
    }
    Q_EMIT NativeSessionRejected();
    return;
  }
  // Any answer but 401 shows the service took the renewed token.
  if (!outcome.renewedToken.isEmpty() && status != 0 && status != 401 &&
      unprovenRenewedToken_ == outcome.renewedToken) {
    // Status 0 proves nothing because the request got no answer, so the token stays unproven.
    diagnostics::WipeSecret(unprovenRenewedToken_);
    unprovenRenewals_ = 0;
  }
  // The completion runs after failures too, with the status, and each completion checks the status
  // itself; a cut 2xx has already returned above.
  request.completion(body, status);
}

void ApiClient::HandleLoginReply(const QJsonObject& body, int status) {
  if (!IsSuccess(status)) {
    return;
  }
  // The sign-in signal fires only for a 2xx reply that carries an access token.
  SignInReply reply = ReadSignInReply(body);
  if (RefuseEmptyAccessToken(kSignIn, reply.accessToken)) {
    return;
  }
  // A password sign-in starts a fresh session, so the renewal back-off no longer applies.
  diagnostics::WipeSecret(unprovenRenewedToken_);
  unprovenRenewals_ = 0;
  Q_EMIT Authenticated(reply.accessToken, reply.refreshToken, reply.expiresAt, reply.user);
}

void ApiClient::HandleRefreshReply(const QJsonObject& body, int status) {
  // Finish has already emitted RequestFailed for this 401, since renewal is unauthenticated; this
  // reply also reports that the stored session is refused.
  if (status == 401) {
    Q_EMIT NativeSessionRejected();
    return;
  }
  if (!IsSuccess(status)) {
    return;
  }
  SignInReply reply = ReadSignInReply(body);
  if (RefuseEmptyAccessToken(kRestoreSession, reply.accessToken)) {
    return;
  }
  diagnostics::WipeSecret(unprovenRenewedToken_);
  // The new token stays unproven, and unprovenRenewals_ keeps counting, until Finish sees a
  // non-401 answer to a request that used it.
  unprovenRenewedToken_ = reply.accessToken;
  ++unprovenRenewals_;
  Q_EMIT Authenticated(reply.accessToken, reply.refreshToken, reply.expiresAt, reply.user);
}

bool ApiClient::RefuseEmptyAccessToken(const QString& label, const QByteArray& accessToken) {
  if (!accessToken.isEmpty()) {
    return false;
  }
  // Taken as a sign-in, every later request would go out without a token, meet 401 and
  // renew again at once.
  qCWarning(diagnostics::NetLogCategory()).noquote() << "API operation" << label << "answered without an access token";
  Q_EMIT RequestFailed(label, QStringLiteral("invalid_reply"),
                       QStringLiteral("%1: the Zorvanesse account service sent an incomplete answer. Try again.")
                           .arg(label));
  return true;
}

// Runs a canned status, error and body through Finish inline for tests, with no network,
// generations or retry involved; "host 1" stands in as the host id.
void ApiClient::HandleBodyForTesting(Endpoint endpoint, int httpStatus,
                                     QNetworkReply::NetworkError error, const QByteArray& body) {
  QJsonObject requestBody;
  if (endpoint == Endpoint::ConnectionOffer) {
    requestBody.insert(QStringLiteral("transport"), QStringLiteral("webrtc"));
  }
  const Request request = RequestFor(endpoint, QStringLiteral("host 1"), requestBody);
  Outcome outcome;
  outcome.httpStatus = httpStatus;
  outcome.error = error;
  outcome.errorText = QStringLiteral("network error");
  outcome.body = body;
  Finish(request, outcome, ParseBody(outcome.body));
}

}  // namespace zorvanesse::net
