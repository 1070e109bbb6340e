#pragma once
// A GUI that stops never keeps the user's keyboard and pointer. In a desktop session the
// keyboard is grabbed and the pointer held inside the window; if the GUI thread stalls,
// the user could neither switch away nor leave the window. This guard's own thread
// watches the GUI thread's heartbeat and, when it has not come for kGuiStallReleaseMs,
// calls `release` (from the guard's thread) once and logs what it gave back; the next heartbeat calls
// `restore` on the GUI thread, which takes back what the session's rules ask for then.
//
// Thread contract: construct, Heartbeat and destroy on the GUI thread; `release` runs on
// the guard's thread, `restore` inside Heartbeat. The destructor joins the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zorvanesse::app {

// How long the GUI thread may go without running before the capture is given back (ms),
// and how often the guard looks (ms).
inline constexpr int kGuiStallReleaseMs = 2000;
inline constexpr int kGuiStallPollMs = 250;

class GuiStallGuard {
 public:
  struct Hooks {
    std::function<bool()> release;  // the guard's thread; true when it gave anything back
    std::function<void()> restore;  // the GUI thread
  };

  explicit GuiStallGuard(Hooks hooks, int stallMs = kGuiStallReleaseMs, int pollMs = kGuiStallPollMs);
  ~GuiStallGuard();
  GuiStallGuard(const GuiStallGuard&) = delete;
  GuiStallGuard& operator=(const GuiStallGuard&) = delete;

  // The GUI thread's event loop ran.
  void Heartbeat();

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  Hooks hooks_;
  const std::chrono::milliseconds stall_;
  const std::chrono::milliseconds poll_;
  std::mutex mutex_;  // guards everything below; held while release runs
  std::condition_variable wake_;
  Clock::time_point lastBeat_;
  bool armed_ = false;     // the first heartbeat came: start-up's long first turn is no stall
  bool released_ = false;  // the stall was seen and release called
  bool gaveBack_ = false;  // ... and it gave something back
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvanesse::app
