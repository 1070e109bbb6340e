// Reply bodies of every service API endpoint, with any status and network error, through
// ApiClient's reply handling and on into the host list model and the failure texts:
// arbitrary bytes never crash and never throw.
// Input: [endpoint][status index][network error index] then the body.
#include <QJsonArray>
#include <QJsonObject>
#include <array>
#include <cstddef>
#include <cstdint>

#include "QtFuzzApplication.h"
#include "model/HostListModel.h"
#include "net/ApiClient.h"
#include "net/ApiReplies.h"

namespace {

using zorvanesse::net::ApiClient;

constexpr std::array<int, 12> kStatuses{200, 201, 204, 299, 302, 400, 401, 403, 404, 429, 500, 0};
constexpr std::array<QNetworkReply::NetworkError, 8> kErrors{
    QNetworkReply::NoError,
    QNetworkReply::RemoteHostClosedError,
    QNetworkReply::TimeoutError,
    QNetworkReply::OperationCanceledError,
    QNetworkReply::ProtocolFailure,
    QNetworkReply::ContentNotFoundError,
    QNetworkReply::AuthenticationRequiredError,
    QNetworkReply::ContentAccessDenied,
};

struct Harness {
  Harness() {
    QObject::connect(&client, &ApiClient::HostsLoaded, &model, &zorvanesse::model::HostListModel::SetHosts);
    QObject::connect(&client, &ApiClient::HostsLoaded, [this](const QJsonArray&) {
      for (int row = 0; row < model.rowCount(); ++row) {
        for (int role = zorvanesse::model::HostListModel::HostIdRole;
             role <= zorvanesse::model::HostListModel::LastSeenRole; ++role) {
          sink += model.data(model.index(row), role).toString().size();
        }
      }
    });
    QObject::connect(&client, &ApiClient::Authenticated,
                     [this](const QByteArray& access, const QByteArray& refresh, const QDateTime& expires,
                            const QJsonObject& user) {
                       sink += access.size() + refresh.size() + (expires.isValid() ? 1 : 0) +
                               user.value(QStringLiteral("display_name")).toString().size();
                     });
    QObject::connect(&client, &ApiClient::RequestFailed,
                     [this](const QString& operation, const QString& code, const QString& message) {
                       sink += operation.size() + zorvanesse::net::ApiErrorMessage(code, message).size();
                     });
  }
  // Every failure logs two warnings, a host list past its bound one: keep the fuzzer's
  // output and speed to the parsing.
  zorvan::fuzz::QtFuzzApplication app{"api_body_fuzz",
                                      QStringLiteral("zorvanesse.net.warning=false\nzorvanesse.app.warning=false")};
  ApiClient client;
  zorvanesse::model::HostListModel model;
  std::size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;  // one application object for the process
  if (size < 3) {
    return 0;
  }
  const auto endpoint = static_cast<ApiClient::Endpoint>(data[0] % 7);
  const int status = kStatuses[data[1] % kStatuses.size()];
  const QNetworkReply::NetworkError error = kErrors[data[2] % kErrors.size()];
  const QByteArray body(reinterpret_cast<const char*>(data + 3), static_cast<qsizetype>(size - 3));
  harness->client.HandleBodyForTesting(endpoint, status, error, body);
  return 0;
}
