#pragma once
// The local test host's event log (its --log file) for tests: one JSON object a line, each
// naming its "event". The host appends while it runs, so each call reads the whole file
// again; a line still being written reads as an empty object. Any thread.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <fstream>
#include <string>
#include <vector>

namespace zorvan::test {

// Every logged line, in order.
inline std::vector<QJsonObject> HostLog(const std::string& path) {
  std::vector<QJsonObject> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return events;
}

// The logged lines of one event, in order; every line when `event` is empty.
inline std::vector<QJsonObject> HostEvents(const std::string& path, const QString& event = {}) {
  std::vector<QJsonObject> found;
  for (QJsonObject& e : HostLog(path)) {
    if (event.isEmpty() || e.value("event").toString() == event) found.push_back(std::move(e));
  }
  return found;
}

}  // namespace zorvan::test
