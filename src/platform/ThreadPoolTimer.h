#pragma once
// One-shot and periodic timers whose callbacks run on a timer service's dispatcher thread.
//
// A `TimerService` owns one dispatcher thread that sleeps until the earliest due time of
// its timers and runs each due callback in turn. A `ThreadPoolTimer` is one timer on a
// service:
//   - Arm replaces the due time (and period). Re-arming is cheap: the dispatcher is woken
//     only when the new due time is earlier than the one it sleeps towards, so a timer
//     that is pushed later on every packet costs no system call.
//   - Cancel takes a pending expiry back; a callback that already runs finishes.
//   - WaitForCallbacks waits until no callback of the timer runs, optionally cancelling
//     the pending one first. Called from inside the timer's own callback it returns at
//     once, so an owner that is destroyed on the dispatcher thread does not wait for the
//     callback that destroys it. Callbacks of other timers on the same service never run
//     at the same time, so a callback may also close other timers of its service.
//   - Close cancels, waits and drops the callback; later Arm calls do nothing.
// Owners pass callbacks that hold only weak references to themselves: the service keeps
// a timer's callback until the timer is closed.
//
// A service with high resolution asks the kernel for the least timer slack on its
// dispatcher thread (for pacing). A pacer keeps one timer on its own high-resolution
// service: arming with a delay replaces a waitable timer plus thread-pool wait, Cancel
// disarms it, and Cancel + WaitForCallbacks(true) is the stop sequence. A manual service has no
// thread: time stands still until the owner moves it on with AdvanceTo, which runs the due
// callbacks on the calling thread (for tests and simulations).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorvan::platform {

class TimerService {
 public:
  struct Options {
    std::string threadName = "zv-timer";
    bool highResolution = false;
  };

  static std::shared_ptr<TimerService> Create(Options options);
  static std::shared_ptr<TimerService> CreateManual(int64_t startNs = 0);
  // The process-wide service (normal resolution), started on first use.
  static std::shared_ptr<TimerService> Shared();

  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The service's clock in nanoseconds: the steady clock, or the manual time.
  int64_t NowNs() const;
  bool Manual() const;
  // Earliest due time of an armed timer.
  std::optional<int64_t> NextDueNs() const;

  // Manual service: moves the time on to nowNs, stopping at each due time on the way to
  // run that callback on the calling thread (so every period of a periodic timer fires).
  // Returns how many callbacks ran. Does nothing on a service with a thread.
  size_t AdvanceTo(int64_t nowNs);
  size_t AdvanceBy(std::chrono::nanoseconds delta) { return AdvanceTo(NowNs() + delta.count()); }

  // Times the dispatcher was woken early because a due time moved before the one it was
  // sleeping towards (a system call each).
  uint64_t EarlyWakeups() const;
  // The due time the dispatcher sleeps towards; nothing while it runs callbacks or
  // sleeps without a deadline.
  std::optional<int64_t> SleepingUntilNs() const;

  struct Core;

 private:
  explicit TimerService(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  friend class ThreadPoolTimer;
};

class ThreadPoolTimer {
 public:
  using Callback = std::function<void()>;

  // Exceptions that escape the callback are caught and logged by the service.
  explicit ThreadPoolTimer(Callback callback,
                           std::shared_ptr<TimerService> service = TimerService::Shared());
  ~ThreadPoolTimer();  // Close
  ThreadPoolTimer(const ThreadPoolTimer&) = delete;
  ThreadPoolTimer& operator=(const ThreadPoolTimer&) = delete;

  // Fires `delay` from now (at least 0), then every `period` when that is positive;
  // periods missed while the dispatcher was late are skipped. Replaces any earlier due
  // time.
  void Arm(std::chrono::nanoseconds delay, std::chrono::nanoseconds period = {});
  // The same with an absolute due time on the service's clock.
  void ArmAt(int64_t dueNs, std::chrono::nanoseconds period = {});
  void Cancel();
  void WaitForCallbacks(bool cancelPending);
  void Close();

  bool Armed() const;
  std::optional<int64_t> DueNs() const;
  const std::shared_ptr<TimerService>& Service() const { return service_; }

  struct State;

 private:
  std::shared_ptr<TimerService> service_;
  std::shared_ptr<State> state_;
};

}  // namespace zorvan::platform
