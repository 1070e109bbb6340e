#pragma once
// A Python test peer (aiortc_peer.py, webrtcbin_peer.py) or a server for tests, on the shared
// child process of tests/support: the peer's line protocol on its standard output
// ("SDP <kind> <length>" followed by the description, "EVENT <text>") is read by a thread of
// this object into a queue that waitFor searches. A server (pipes false) is stopped at once.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace rtc::test {

class ChildProcess {
 public:
  // One item the child wrote: an SDP block or an event line.
  struct Item {
    std::string kind;  // "offer", "answer" or "event"
    std::string text;
  };

  explicit ChildProcess(const std::vector<std::string>& argv, bool pipes = true)
      : pipes_(pipes),
        process_(argv, pipes ? zorvan::test::ChildProcess::Output::Pipe
                             : zorvan::test::ChildProcess::Output::Discard) {
    if (pipes && process_.running()) reader_ = std::thread([this] { readLoop(); });
  }

  ~ChildProcess() { stop(); }

  bool running() const { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

  void sendSdp(const std::string& kind, const std::string& sdp) {
    process_.Write("SDP " + kind + " " + std::to_string(sdp.size()) + "\n" + sdp);
  }

  // Waits for the next item whose text starts with `prefix` (events) or of `kind`.
  std::optional<Item> waitFor(const std::string& kind, const std::string& prefix = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->kind == kind && it->text.rfind(prefix, 0) == 0) {
          Item item = *it;
          items_.erase(it);
          return item;
        }
      }
      if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  // A peer gets a moment to finish on its own; a server is ended at once.
  void stop() {
    process_.Stop(pipes_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Reads until the child's output ends (the child has exited).
  void readLoop() {
    constexpr auto kForever = std::chrono::hours(24);
    while (auto line = process_.ReadLine(kForever)) {
      const std::string& text = *line;
      Item item;
      if (text.rfind("SDP ", 0) == 0) {
        size_t space = text.find(' ', 4);
        item.kind = text.substr(4, space - 4);
        auto body = process_.ReadExactly(std::stoul(text.substr(space + 1)), kForever);
        if (!body) break;
        item.text = std::move(*body);
      } else if (text.rfind("EVENT ", 0) == 0) {
        item.kind = "event";
        item.text = text.substr(6);
      } else {
        continue;
      }
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      condition_.notify_all();
    }
  }

  bool pipes_ = true;
  zorvan::test::ChildProcess process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Item> items_;
};

}  // namespace rtc::test
