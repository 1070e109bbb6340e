/*
 * Keeps every armed timer of a service in one map ordered by due time and timer id, guarded by one
 * mutex in a shared core. A dispatcher thread (none on a manual service) takes the earliest due
 * entry, queues it again when periodic, and runs its callback with the mutex released. Arming a
 * timer earlier than the time the dispatcher sleeps towards wakes it. Each timer's state is shared
 * between the timer and its queue entry, and its running and runner fields let waits called from
 * the timer's own callback return at once.
 */
#include "platform/ThreadPoolTimer.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Log.h"

namespace zorvan::platform {
namespace {

// Sentinel for a timer that is not armed and for a dispatcher sleeping without a deadline; Arm and
// ArmAt cap real due times one below it, so an armed timer never holds it.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Shared by the timer and its queue entry. closed, set by Close, turns later arming into a no-op;
// runner is the thread inside the callback, so waits made from there do not block on themselves.
struct ThreadPoolTimer::State {
  uint64_t id = 0;
  ThreadPoolTimer::Callback callback;
  int64_t due = kNever;  // kNever: not armed
  int64_t period = 0;
  bool running = false;
  std::thread::id runner;
  bool closed = false;
};

struct TimerService::Core {
  using Key = std::pair<int64_t, uint64_t>;  // due time, timer id
  using StatePtr = std::shared_ptr<ThreadPoolTimer::State>;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the dispatcher: stop, or an earlier due time
  std::condition_variable idle;  // a callback has returned
  // Keyed by due time and then id, so begin() is the next to fire and timers with equal due times
  // stay distinct; an armed state sits here once, under its current due time.
  std::map<Key, StatePtr> queue;
  uint64_t nextId = 1;
  // With sleepingUntil, lets ArmLocked notify only when a new due time is earlier than the
  // dispatcher's target, so pushing a timer later costs no wake-up.
  bool awake = true;               // the dispatcher looks at the queue before it sleeps again
  int64_t sleepingUntil = kNever;  // while asleep: the due time it sleeps towards
  uint64_t earlyWakeups = 0;
  bool stop = false;
  bool manual = false;
  int64_t manualNow = 0;
  std::thread thread;

  int64_t NowLocked() const { return manual ? manualNow : SteadyNowNs(); }

  void DequeueLocked(ThreadPoolTimer::State& s) {
    if (s.due != kNever) {
      queue.erase(Key{s.due, s.id});
      s.due = kNever;
    }
  }

  void ArmLocked(const StatePtr& s, int64_t due, int64_t period) {
    if (s->closed) return;
    // The old entry goes first because its key holds the old due time; changing due in place would
    // leave a stale map entry.
    DequeueLocked(*s);
    s->due = due;
    s->period = period > 0 ? period : 0;
    queue.emplace(Key{due, s->id}, s);
    if (!manual && !awake && due < sleepingUntil) {
      // The dispatcher sleeps towards a later time (or none): wake it, once.
      awake = true;
      ++earlyWakeups;
      wake.notify_one();
    }
  }

  // Runs the earliest callback due by `now`, with the lock held on entry and on return.
  // False when none is due.
  bool RunOneLocked(std::unique_lock<std::mutex>& lock, int64_t now) {
    if (queue.empty() || queue.begin()->first.first > now) return false;
    StatePtr s = queue.begin()->second;
    queue.erase(queue.begin());
    const int64_t firedDue = s->due;
    s->due = kNever;
    if (s->period > 0) {
      // Periodic: the next slot after now, keeping the phase.
      int64_t next = firedDue + s->period;
      // Missed slots are skipped whole. Example: due 100, period 30, now 175: next 130 is not
      // after now, so next becomes 130 + ((175 - 130) / 30 + 1) * 30 = 190.
      if (next <= now) next += ((now - next) / s->period + 1) * s->period;
      s->due = next;
      queue.emplace(Key{next, s->id}, s);
    }
    // Set before unlocking so WaitForCallbacks and Close, which wait on idle, see the callback
    // running; a periodic timer is already queued again, so Cancel from inside the callback takes
    // its next period back.
    s->running = true;
    s->runner = std::this_thread::get_id();
    lock.unlock();
    try {
      if (s->callback) s->callback();
    } catch (const std::exception& e) {
      log::Warning(log::kNet, std::string("timer callback failed: ") + e.what());
    } catch (...) {
      log::Warning(log::kNet, "timer callback failed");
    }
    lock.lock();
    s->running = false;
    s->runner = {};
    ThreadPoolTimer::Callback dropped;
    // A timer closed while its callback ran, even by that callback, has the callback dropped here,
    // destroyed with the lock released so destructors of what it captured may call into the
    // service.
    if (s->closed) dropped = std::move(s->callback);
    idle.notify_all();
    if (dropped) {
      lock.unlock();
      dropped = nullptr;
      lock.lock();
    }
    return true;
  }

  void Dispatch() {
    std::unique_lock lock(mutex);
    while (!stop) {
      // Each pass reads the queue again, since callbacks may arm, cancel or close timers while the
      // lock is released; spurious wake-ups end up at the same check.
      if (RunOneLocked(lock, SteadyNowNs())) continue;
      sleepingUntil = queue.empty() ? kNever : queue.begin()->first.first;
      awake = false;
      if (sleepingUntil == kNever) {
        wake.wait(lock);
      } else {
        wake.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(sleepingUntil)));
      }
      awake = true;
    }
  }
};

TimerService::TimerService(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<TimerService> TimerService::Create(Options options) {
  auto core = std::make_shared<Core>();
  std::shared_ptr<TimerService> service(new TimerService(core));
  // The thread owns a reference to the core, not to the service, so the service can be destroyed
  // while the thread still runs.
  core->thread = std::thread([core, options] {
    // Thread names hold at most 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), options.threadName.substr(0, 15).c_str());
    if (options.highResolution) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    core->Dispatch();
  });
  return service;
}

std::shared_ptr<TimerService> TimerService::CreateManual(int64_t startNs) {
  auto core = std::make_shared<Core>();
  core->manual = true;
  core->manualNow = startNs;
  return std::shared_ptr<TimerService>(new TimerService(std::move(core)));
}

std::shared_ptr<TimerService> TimerService::Shared() {
  static const std::shared_ptr<TimerService> shared = Create(Options{"zv-timer", false});
  return shared;
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop = true;
    core_->awake = true;
    core_->wake.notify_one();
  }
  if (core_->thread.joinable()) {
    // The last timer may be closed by its own callback, on the dispatcher thread; the
    // thread keeps the core alive and ends by itself.
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      core_->thread.detach();
    } else {
      core_->thread.join();
    }
  }
}

int64_t TimerService::NowNs() const {
  std::lock_guard lock(core_->mutex);
  return core_->NowLocked();
}

bool TimerService::Manual() const {
  return core_->manual;
}

std::optional<int64_t> TimerService::NextDueNs() const {
  std::lock_guard lock(core_->mutex);
  if (core_->queue.empty()) return std::nullopt;
  return core_->queue.begin()->first.first;
}

size_t TimerService::AdvanceTo(int64_t nowNs) {
  std::unique_lock lock(core_->mutex);
  if (!core_->manual) return 0;
  // Time steps from one due time to the next, so a callback sees its own due time as
  // the present and a periodic timer fires in every period passed over.
  size_t ran = 0;
  auto& queue = core_->queue;
  // Example: a 10 ns period armed at 0 and AdvanceTo(35) runs the callback with the clock at 10,
  // 20 and 30, leaves it due at 40 and the clock at 35, and returns 3. std::max keeps the clock
  // from moving back.
  while (!queue.empty() && queue.begin()->first.first <= nowNs) {
    core_->manualNow = std::max(core_->manualNow, queue.begin()->first.first);
    if (core_->RunOneLocked(lock, core_->manualNow)) ++ran;
  }
  core_->manualNow = std::max(core_->manualNow, nowNs);
  return ran;
}

uint64_t TimerService::EarlyWakeups() const {
  std::lock_guard lock(core_->mutex);
  return core_->earlyWakeups;
}

std::optional<int64_t> TimerService::SleepingUntilNs() const {
  std::lock_guard lock(core_->mutex);
  if (core_->awake || core_->sleepingUntil == kNever) return std::nullopt;
  return core_->sleepingUntil;
}

ThreadPoolTimer::ThreadPoolTimer(Callback callback, std::shared_ptr<TimerService> service)
    : service_(std::move(service)), state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  std::lock_guard lock(service_->core_->mutex);
  // The id is unique within the service and separates timers with equal due times in the queue
  // key.
  state_->id = service_->core_->nextId++;
}

ThreadPoolTimer::~ThreadPoolTimer() {
  Close();
}

void ThreadPoolTimer::Arm(std::chrono::nanoseconds delay, std::chrono::nanoseconds period) {
  auto& core = *service_->core_;
  std::lock_guard lock(core.mutex);
  const int64_t now = core.NowLocked();
  const int64_t d = delay.count() > 0 ? delay.count() : 0;
  // Negative delays fire at once; a delay that would overflow past kNever is capped at kNever - 1,
  // so the timer still counts as armed.
  const int64_t due = d > kNever - now ? kNever - 1 : now + d;
  core.ArmLocked(state_, due, period.count());
}

void ThreadPoolTimer::ArmAt(int64_t dueNs, std::chrono::nanoseconds period) {
  auto& core = *service_->core_;
  std::lock_guard lock(core.mutex);
  core.ArmLocked(state_, dueNs < kNever ? dueNs : kNever - 1, period.count());
}

void ThreadPoolTimer::Cancel() {
  auto& core = *service_->core_;
  std::lock_guard lock(core.mutex);
  core.DequeueLocked(*state_);
}

void ThreadPoolTimer::WaitForCallbacks(bool cancelPending) {
  auto& core = *service_->core_;
  std::unique_lock lock(core.mutex);
  if (cancelPending) core.DequeueLocked(*state_);
  const auto self = std::this_thread::get_id();
  // Returns at once when called from this timer's own callback, which would otherwise wait for
  // itself.
  core.idle.wait(lock, [&] { return !state_->running || state_->runner == self; });
}

void ThreadPoolTimer::Close() {
  if (!state_) return;
  auto& core = *service_->core_;
  Callback dropped;
  {
    std::unique_lock lock(core.mutex);
    // Set before waiting, so a callback running meanwhile cannot arm the timer again.
    state_->closed = true;
    core.DequeueLocked(*state_);
    const auto self = std::this_thread::get_id();
    core.idle.wait(lock, [&] { return !state_->running || state_->runner == self; });
    // A callback running on this thread is dropped by the service once it returns.
    if (!state_->running) dropped = std::move(state_->callback);
  }
}

bool ThreadPoolTimer::Armed() const {
  std::lock_guard lock(service_->core_->mutex);
  return state_->due != kNever;
}

std::optional<int64_t> ThreadPoolTimer::DueNs() const {
  std::lock_guard lock(service_->core_->mutex);
  if (state_->due == kNever) return std::nullopt;
  return state_->due;
}

}  // namespace zorvan::platform
