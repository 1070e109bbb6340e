#pragma once
// A fixed one-way delay for the test host's outgoing media (these kernels have no netem):
// work posted now runs `delay` later, in the order posted, on the line's own thread.
// What is still waiting when the line is destroyed is dropped.
// Thread contract: Post from any thread; the work runs on the line's thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvanesse::testhost {

class DelayLine {
 public:
  explicit DelayLine(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { Run(); }) {}

  ~DelayLine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::chrono::steady_clock::now() + delay_, std::move(work));
    }
    changed_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto due = queue_.front().first;
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      auto work = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvanesse::testhost
