#pragma once
// A UDP relay on one address between a peer of the layer and a test peer, for paths that
// lose, delay and reorder datagrams (the kernels here have no netem). Each side is told the
// relay's port in place of the other's candidates (route), so ICE, DTLS and SCTP all pass
// through it. Impairment starts when impair() is called, usually once the channels are
// open, so that the handshake is not what a test measures. Its own thread forwards; the
// test thread configures; the destructor stops the thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Description.h"

namespace rtc::test {

class LossyRelay {
 public:
  struct Impairment {
    int lossPercent = 0;  // of the datagrams each way, dropped at random
    std::chrono::milliseconds delay{0};
    int reorderPercent = 0;  // of the datagrams each way, sent at once ahead of delayed ones
  };

  struct Counts {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t reordered = 0;
  };

  // Binds the relay's two ports on `address`; `seed` makes the losses repeatable.
  explicit LossyRelay(const std::string& address = "127.0.0.1", uint32_t seed = 1)
      : address_(address), random_(seed) {
    for (Side& side : sides_) {
      side.fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (side.fd < 0) throw std::runtime_error("relay socket failed");
      sockaddr_in local = Address(address, 0);
      socklen_t length = sizeof(local);
      if (bind(side.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          getsockname(side.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("relay bind failed");
      side.port = ntohs(local.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }

  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    for (Side& side : sides_) close(side.fd);
  }

  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Routes `description`, about to be handed to the other side, through the relay: its
  // candidates are replaced by one host candidate, the relay's port facing the other side,
  // and the relay forwards this side's traffic to its first UDP IPv4 candidate until this
  // side has sent through the relay itself (then to where that came from). `offerer` tells
  // the two sides apart: the offer's side, then the answer's.
  void route(Description& description, bool offerer) {
    Side& self = sides_[offerer ? 0 : 1];
    Side& other = sides_[offerer ? 1 : 0];
    for (const Candidate& candidate : description.extractCandidates()) {
      if (candidate.transportType() != Candidate::TransportType::Udp ||
          candidate.family() != Candidate::Family::Ipv4)
        continue;
      std::lock_guard lock(mutex_);
      if (!self.target) self.target = Address(candidate.address(), candidate.port());
      break;
    }
    description.addCandidate(Candidate("candidate:1 1 UDP 2130706431 " + address_ + " " +
                                       std::to_string(other.port) + " typ host"));
    description.endCandidates();
  }

  void impair(Impairment impairment) {
    std::lock_guard lock(mutex_);
    impairment_ = impairment;
  }

  Counts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The relay's end facing one side (0 the offerer, 1 the answerer): that side sends to
  // `port`, and what the other side sends leaves through `fd` to `target`, that side's own
  // address.
  struct Side {
    int fd = -1;
    uint16_t port = 0;
    std::optional<sockaddr_in> target;
  };

  struct Datagram {
    int to = 0;  // the side it is for
    std::vector<uint8_t> bytes;
  };

  static sockaddr_in Address(const std::string& host, uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
      throw std::invalid_argument("not an IPv4 address: " + host);
    return address;
  }

  void run() {
    pollfd fds[2] = {{sides_[0].fd, POLLIN, 0}, {sides_[1].fd, POLLIN, 0}};
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      int timeout = 20;
      if (!queue_.empty()) {
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(queue_.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, timeout));
      }
      if (poll(fds, 2, timeout) > 0) {
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          sockaddr_in from = {};
          socklen_t length = sizeof(from);
          ssize_t size = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &length);
          if (size <= 0) continue;
          {
            // A side answers from the socket its datagrams came from, which need not be the
            // candidate it wrote first.
            std::lock_guard lock(mutex_);
            sides_[i].target = from;
          }
          // What one side sent leaves through the end facing the other side.
          schedule(Datagram{1 - i, {buffer.begin(), buffer.begin() + size}});
        }
      }
      auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        send(queue_.begin()->second);
        queue_.erase(queue_.begin());
      }
    }
  }

  void schedule(Datagram datagram) {
    std::lock_guard lock(mutex_);
    auto percent = [this] { return std::uniform_int_distribution<int>(0, 99)(random_); };
    if (percent() < impairment_.lossPercent) {
      ++counts_.dropped;
      return;
    }
    auto at = Clock::now();
    if (impairment_.reorderPercent > 0 && percent() < impairment_.reorderPercent) {
      ++counts_.reordered;
    } else {
      at += impairment_.delay;
    }
    queue_.emplace(at, std::move(datagram));
  }

  void send(const Datagram& datagram) {
    std::lock_guard lock(mutex_);
    const Side& through = sides_[datagram.to];
    if (!through.target) return;
    sendto(through.fd, datagram.bytes.data(), datagram.bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&*through.target), sizeof(*through.target));
    ++counts_.forwarded;
  }

  std::string address_;
  Side sides_[2];
  std::mutex mutex_;
  Impairment impairment_;
  Counts counts_;
  std::mt19937 random_;
  std::multimap<Clock::time_point, Datagram> queue_;  // relay thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtc::test
