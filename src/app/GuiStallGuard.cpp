/*
 * A watchdog thread checks, once per poll interval, how long ago Heartbeat last ran. When that
 * reaches the stall limit it calls release a single time and marks the stall. The next Heartbeat
 * clears the mark and, only when something was given back, logs and calls restore after dropping
 * the mutex.
 */
#include "app/GuiStallGuard.h"

#include <utility>

#include "diagnostics/Logging.h"

namespace zorvanesse::app {

// thread_ is the last member declared, so the watchdog starts only after every field it reads has
// been initialised.
GuiStallGuard::GuiStallGuard(Hooks hooks, int stallMs, int pollMs)
    : hooks_(std::move(hooks)),
      stall_(stallMs),
      poll_(pollMs),
      lastBeat_(Clock::now()),
      thread_([this] { Run(); }) {}

GuiStallGuard::~GuiStallGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void GuiStallGuard::Heartbeat() {
  std::unique_lock lock(mutex_);
  const Clock::time_point now = Clock::now();
  const auto silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastBeat_).count();
  lastBeat_ = now;
  armed_ = true;
  if (!released_) return;
  released_ = false;
  const bool gaveBack = std::exchange(gaveBack_, false);
  // The lock is dropped before the log and the restore hook, so restore never runs while the
  // watchdog could be waiting on the mutex.
  lock.unlock();
  if (!gaveBack) return;
  qCWarning(diagnostics::InputLogCategory) << "The GUI thread runs again after" << silentMs
                                           << "ms; keyboard and pointer capture follow the session again";
  if (hooks_.restore) hooks_.restore();
}

void GuiStallGuard::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, poll_, [this] { return stopping_; });
    if (stopping_ || released_ || !armed_) continue;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastBeat_);
    if (silent < stall_) continue;
    released_ = true;
    gaveBack_ = hooks_.release && hooks_.release();  // under the lock: a heartbeat now waits for it
    if (gaveBack_) {
      qCWarning(diagnostics::InputLogCategory)
          << "The GUI thread has not run for" << silent.count()
          << "ms; the keyboard grab, the hotkey grab and the pointer barriers were released";
    }
  }
}

}  // namespace zorvanesse::app
