#pragma once
// A child process for tests (test peers, servers): started from an argument vector, never
// through a shell, with pipes to its standard input and output or with its output discarded,
// and stopped by its own process id: its input is closed, it may end on its own within a
// grace period, then it gets SIGTERM and, if still there, SIGKILL.
// Thread contract: Write, CloseInput and Stop from one thread; ReadLine and ReadExactly from
// one thread, which may be another (a reader thread ends when the child's output closes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvan::test {

// The Python that has Debian's aiortc and GStreamer bindings (another python3 may come first
// on PATH); the test peers are scripts run by it.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

class ChildProcess {
 public:
  enum class Output { Pipe, Discard };
  // How long a child that was sent SIGTERM may take before SIGKILL.
  static constexpr std::chrono::milliseconds kTermGrace{1000};

  // Starts argv[0] (a path). With Output::Pipe the child's standard input and output are
  // pipes to this object; with Output::Discard its output and errors go to /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Pipe) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == Output::Pipe) {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        CloseAll(in, out);
        return;
      }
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
    if (output == Output::Discard) return;
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~ChildProcess() {
    Stop();
    if (output_ >= 0) close(output_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child was started (and Stop has not been called).
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's input; false when the child does not take it.
  bool Write(std::string_view data) {
    size_t done = 0;
    while (done < data.size() && input_ >= 0) {
      const ssize_t n = write(input_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return done == data.size();
  }

  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next line the child wrote, without its newline; nothing when the child's output
  // ends or `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // The next `size` bytes the child wrote; nothing when its output ends or `timeout`
  // passes first.
  std::optional<std::string> ReadExactly(size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return bytes;
  }

  // Waits up to `timeout` for the child to end on its own; its wait status (waitpid's)
  // once it has, after which the child is reaped and no longer running.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Closes the child's input, lets it end on its own for `ownEnd`, then ends it by its
  // process id (SIGTERM, then SIGKILL after kTermGrace) and reaps it. The output pipe stays
  // open until destruction, so that a reader sees the output end rather than a closed
  // descriptor.
  void Stop(std::chrono::milliseconds ownEnd = std::chrono::milliseconds(500)) {
    CloseInput();
    if (pid_ <= 0) return;
    if (!Reaped(ownEnd)) {
      kill(pid_, SIGTERM);
      if (!Reaped(kTermGrace)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
  }

 private:
  static void CloseAll(int (&in)[2], int (&out)[2]) {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Waits up to `timeout` for the child to exit; true once it is reaped.
  bool Reaped(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Reads what the child wrote into the buffer; false at the end of its output or at
  // `deadline`.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      const int ready = poll(&p, 1, int(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(output_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace zorvan::test
