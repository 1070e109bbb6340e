#pragma once
// A child process for tests: started with pipes to its stdin and stdout, stopped by its
// process id (SIGTERM, then SIGKILL).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rtc::test {

class ChildProcess {
 public:
  // One item the child wrote: an SDP block or an event line.
  struct Item {
    std::string kind;  // "offer", "answer" or "event"
    std::string text;
  };

  explicit ChildProcess(const std::vector<std::string>& argv, bool pipes = true) : pipes_(pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (!pipes) return;
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { readLoop(); });
  }

  ~ChildProcess() { stop(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void sendSdp(const std::string& kind, const std::string& sdp) {
    std::string header = "SDP " + kind + " " + std::to_string(sdp.size()) + "\n";
    writeAll(header + sdp);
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

  void stop() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
    if (pid_ > 0 && !pipes_) kill(pid_, SIGTERM);  // a server: stop it at once
    if (pid_ > 0) {
      // Give the peer a moment to finish on its own, then end it by its id.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 25) kill(pid_, SIGTERM);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (output_) {
      fclose(output_);
      output_ = nullptr;
    }
  }

 private:
  void writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size() && input_ >= 0) {
      ssize_t n = write(input_, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }

  void readLoop() {
    char line[4096];
    while (output_ && fgets(line, sizeof(line), output_)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      Item item;
      if (text.rfind("SDP ", 0) == 0) {
        size_t space = text.find(' ', 4);
        item.kind = text.substr(4, space - 4);
        size_t length = std::stoul(text.substr(space + 1));
        item.text.resize(length);
        if (fread(item.text.data(), 1, length, output_) != length) break;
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
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Item> items_;
};

}  // namespace rtc::test
