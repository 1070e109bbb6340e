#pragma once
// Waiting in tests: poll a condition until it holds or a generous timeout passes, never a
// fixed sleep, so that a test stays correct on a loaded machine. Any thread; the condition
// runs on the calling thread.
#include <chrono>
#include <thread>

namespace zorvan::test {

inline constexpr std::chrono::milliseconds kDefaultWaitTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kWaitPollInterval = std::chrono::milliseconds(2);

// True as soon as `condition()` holds; false when it still does not after `timeout`.
// A costly condition (a screen grab, a file read) takes a longer `interval`.
template <typename Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds timeout = kDefaultWaitTimeout,
             std::chrono::milliseconds interval = kWaitPollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace zorvan::test
