#pragma once
// A native video receiver's environment on one timer service (a manual one in tests and
// simulations): every clock the receiver reads is that service's, which also runs the
// receiver's timer.
#include <cstdint>
#include <memory>

#include "common/scream/ScreamClock.h"
#include "common/video/NativeVideoReceiverHandler.h"
#include "platform/ThreadPoolTimer.h"

namespace zorvan::test {

inline ReceiverEnvironment ReceiverEnvironmentOn(
    const std::shared_ptr<platform::TimerService>& timers) {
  ReceiverEnvironment env;
  env.nowUs = [timers] { return static_cast<uint64_t>(timers->NowNs() / 1000); };
  env.nowQ16 = [timers] { return Q16FromMicros(static_cast<uint64_t>(timers->NowNs() / 1000)); };
  env.depacketizerClock = [timers] { return timers->NowNs(); };
  env.timers = timers;
  return env;
}

}  // namespace zorvan::test
