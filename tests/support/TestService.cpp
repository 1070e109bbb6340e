#include "support/TestService.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace zorvanesse::testing {

namespace {
// How long an admin call may go without a byte moving before it fails: a dead service,
// not a slow one. On a loaded machine a call that carries a rule with an 8 MiB reply body
// went 17.6 s without a byte moving (load 41); 20 s failed such calls at load 45 to 54.
constexpr int kAdminTimeoutMs = 120000;
}

QString TestService::Missing() {
  if (qEnvironmentVariableIsEmpty("ZV_TEST_SERVICE_ADMIN")) {
    return QStringLiteral(
        "ZV_TEST_SERVICE_ADMIN is not set: run this test under tests/service/run-in-namespace");
  }
  return {};
}

QJsonObject TestService::Call(const QByteArray& verb, const QString& path,
                              const QJsonObject& body) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(qEnvironmentVariable("ZV_TEST_SERVICE_ADMIN") + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setTransferTimeout(kAdminTimeoutMs);
  QNetworkReply* reply = manager.sendCustomRequest(
      request, verb, verb == "GET" ? QByteArray() : QJsonDocument(body).toJson());
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) {
    loop.exec();
  }
  const QJsonObject result = QJsonDocument::fromJson(reply->readAll()).object();
  delete reply;
  return result;
}

bool TestService::Reset() { return Call("POST", "/reset", {}).value("ok").toBool(); }

bool TestService::AddRules(const QJsonArray& rules) {
  return Call("POST", "/rules", {{"rules", rules}}).value("ok").toBool();
}

bool TestService::AddRule(const QString& method, const QString& path, const QJsonObject& action,
                          int times) {
  return AddRules(QJsonArray{
      QJsonObject{{"method", method}, {"path", path}, {"times", times}, {"action", action}}});
}

bool TestService::Configure(const QJsonObject& config) {
  return Call("POST", "/config", config).value("ok").toBool();
}

bool TestService::ExpireAccessTokens() { return Call("POST", "/expire", {}).value("ok").toBool(); }

QJsonArray TestService::Requests() { return Call("GET", "/requests", {}).value("requests").toArray(); }

QString TestService::Header(const QJsonObject& request, const QString& name) {
  for (const QJsonValue& header : request.value("headers").toArray()) {
    const QJsonArray pair = header.toArray();
    if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
      return pair.at(1).toString();
    }
  }
  return QString();
}

}  // namespace zorvanesse::testing
