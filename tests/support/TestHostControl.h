#pragma once
// The local test host's control socket, for tests: one JSON request line out, one JSON
// reply line back (an empty object when the host cannot be reached). Any thread; blocks
// until the host answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <string>

namespace zorvan::test {

inline QJsonObject AskHost(const std::string& socketPath, const QJsonObject& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return {};
  }
  const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n";
  (void)!write(fd, line.constData(), size_t(line.size()));
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  close(fd);
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
}

}  // namespace zorvan::test
