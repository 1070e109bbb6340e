#pragma once
// The tests' side of the local service API (tests/service): scripting its replies,
// changing its configuration and reading the requests it recorded, over its plain-HTTP
// admin listener. Only valid inside tests/service/run-in-namespace, which exports the
// admin origin. Calls block in a local event loop (GUI thread of the test).
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace zorvanesse::testing {

class TestService {
 public:
  // Empty when the service is reachable; else what is missing.
  static QString Missing();

  // Forgets rules, recorded requests and tokens; restores the default users and hosts.
  bool Reset();
  // Appends rules: {"method", "path" (prefix of the raw path), "times" (-1 forever),
  // "action": {"status", "json" | "raw", "headers", "no_content_length", "delay_ms",
  // "reset_after_headers", "close_connection"}}.
  bool AddRules(const QJsonArray& rules);
  bool AddRule(const QString& method, const QString& path, const QJsonObject& action,
               int times = 1);
  bool Configure(const QJsonObject& config);
  // Every access token issued so far stops being accepted.
  bool ExpireAccessTokens();
  // The recorded API requests: {"method", "raw_path", "query", "http_version", "headers":
  // [[name, value]...], "body"}.
  QJsonArray Requests();

  // The value of a header of a recorded request (names compared case-insensitively),
  // or a null string when absent.
  static QString Header(const QJsonObject& request, const QString& name);

 private:
  QJsonObject Call(const QByteArray& verb, const QString& path, const QJsonObject& body);
};

}  // namespace zorvanesse::testing
