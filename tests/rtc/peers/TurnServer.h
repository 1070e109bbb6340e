/*
 * Starts coturn as a child process with its output discarded, listening on a port found free on
 * the given address, relaying from a small port range of its own, and accepting one long-term
 * user. The constructor blocks until the server answers a STUN request or about ten seconds pass,
 * and ready() reports the outcome. Destruction ends the process through ChildProcess and then
 * removes the pid file named after this process and the port.
 */
#pragma once
// A private coturn for relay-only tests: UDP only, one long-term user, listening and
// relaying on one address (loopback, or the test namespace's own for libnice, which
// reaches a TURN server only from a host address); stopped by its process id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtc/peers/ChildProcess.h"

namespace rtc::test {

class TurnServer {
 public:
  // The one long-term user, passed to the server on its command line as user:password.
  static constexpr const char* kUser = "zvtest";
  static constexpr const char* kPassword = "zvtest-secret";

  // Listens on a free port of `address`; relays from a port range of its own.
  explicit TurnServer(std::string address = "127.0.0.1")
      : address_(std::move(address)), port_(FreePort(address_)) {
    // Relay ranges are spread by process id and listening port, 21 ports wide: process 1234 with
    // port 34781 gives 40000 + 34 * 50 + 31, so 41731 to 41751; the largest possible start is
    // 59999.
    std::string minPort = std::to_string(40000 + (getpid() % 400) * 50 + port_ % 50);
    std::string maxPort = std::to_string(std::stoi(minPort) + 20);
    pidFile_ = "/tmp/zv-turn-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".pid";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/turnserver",
                                 "-n",
                                 "--listening-ip",
                                 address_,
                                 "--relay-ip",
                                 address_,
                                 "--listening-port",
                                 std::to_string(port_),
                                 "--min-port",
                                 minPort,
                                 "--max-port",
                                 maxPort,
                                 "--lt-cred-mech",
                                 "--user",
                                 std::string(kUser) + ":" + kPassword,
                                 "--realm",
                                 "zorvanesse.test",
                                 "--no-tls",
                                 "--no-dtls",
                                 "--no-tcp-relay",
                                 "--allow-loopback-peers",
                                 "--no-cli",
                                 "--no-stdout-log",
                                 "--log-file",
                                 "/dev/null",
                                 "--pidfile",
                                 pidFile_},
        false);
    // ready() is false if the process did not start or never answered.
    ready_ = process_->running() && waitReady();
  }

  ~TurnServer() {
    // Ends the server before its pid file is removed.
    process_.reset();
    unlink(pidFile_.c_str());
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string url() const {
    return "turn:" + address_ + ":" + std::to_string(port_) + "?transport=udp";
  }

 private:
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; the socket is
  // closed again before the server binds that port, and 34780 is returned if socket or bind fails.
  static uint16_t FreePort(const std::string& host) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof(address);
    uint16_t port = 34780;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
  }

  // Sends STUN binding requests until the server answers.
  bool waitReady() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    // Each receive waits at most 100 ms, so the 100 attempts bound the wait near ten seconds.
    struct timeval timeout = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Bytes 8 to 19 are filled from their own index, so byte 8 holds 56.
    for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(i * 7);
    bool ok = false;
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
      sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof(address));
      unsigned char reply[512];
      // A reply of at least 20 bytes counts as an answer; a timed-out recv returns -1 and the
      // request is sent again.
      ok = recv(fd, reply, sizeof(reply), 0) >= 20;
    }
    close(fd);
    return ok;
  }

  std::string address_;
  uint16_t port_;
  std::string pidFile_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace rtc::test
