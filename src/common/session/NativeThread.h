#pragma once
// Owner of one named thread, shaped like a joinable thread with a stop request. The
// session runs its owner loop on it.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zorvan {

class NativeThread {
 public:
  // Linux keeps at most 15 bytes of a thread's name.
  static constexpr size_t kMaxNameBytes = 15;

  NativeThread() = default;
  ~NativeThread() { Close(); }
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Starts `body` on a new thread named `name` (shortened by ShortName). Throws
  // std::system_error when the thread cannot be created, std::logic_error when a thread
  // is running already.
  void Start(std::string_view name, std::function<void(std::stop_token)> body);
  // Waits for the thread to end. Does nothing without a thread. Never call it on the
  // thread itself.
  void Join();
  // Requests stop and joins while the thread is joinable, then drops the stop state.
  void Close();

  bool Joinable() const { return thread_.joinable(); }
  // The running thread's id; empty once it has been joined, since the system may hand the
  // same id to a later thread.
  std::thread::id Id() const { return id_.load(); }
  bool IsCurrent() const {
    std::thread::id id = id_.load();
    return id != std::thread::id() && std::this_thread::get_id() == id;
  }
  void RequestStop() {
    if (stop_) stop_->request_stop();
  }

  // The name as the system keeps it: at most kMaxNameBytes bytes, cut at a character
  // boundary, without trailing spaces.
  static std::string ShortName(std::string_view name);

 private:
  std::thread thread_;
  std::atomic<std::thread::id> id_;
  std::shared_ptr<std::stop_source> stop_;
};

}  // namespace zorvan
