#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ThreadPoolTimer.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using zorvan::platform::ThreadPoolTimer;
using zorvan::platform::TimerService;

constexpr int64_t kMs = 1'000'000;

// A one-shot signal between threads.
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(ManualTimerService, ArmReplacesDueTimeAndPeriodKeepsPhase) {
  auto service = TimerService::CreateManual(1000 * kMs);
  std::vector<int64_t> fired;
  ThreadPoolTimer timer([&] { fired.push_back(service->NowNs()); }, service);

  timer.Arm(10ms);
  timer.Arm(30ms);  // later: the 10 ms expiry is gone
  EXPECT_EQ(service->AdvanceTo(1020 * kMs), 0u);
  timer.Arm(5ms);  // earlier again, from 1020
  EXPECT_EQ(timer.DueNs(), 1025 * kMs);
  EXPECT_EQ(service->AdvanceTo(1100 * kMs), 1u);
  EXPECT_FALSE(timer.Armed());

  // Periodic from 1110 every 20 ms; advancing far runs each slot once, on the phase.
  fired.clear();
  timer.Arm(10ms, 20ms);
  service->AdvanceTo(1175 * kMs);
  EXPECT_EQ(fired.size(), 4u);  // 1110, 1130, 1150, 1170
  EXPECT_EQ(timer.DueNs(), 1190 * kMs);

  timer.Cancel();
  EXPECT_FALSE(timer.Armed());
  EXPECT_EQ(service->AdvanceTo(2000 * kMs), 0u);

  // Negative delays fire at once; a closed timer ignores Arm.
  timer.Arm(-5ms);
  EXPECT_EQ(service->AdvanceTo(2000 * kMs), 1u);
  timer.Close();
  timer.Arm(1ms);
  EXPECT_FALSE(timer.Armed());
  EXPECT_FALSE(service->NextDueNs().has_value());
}

TEST(ManualTimerService, DueTimersRunInDueOrderAndExceptionsAreContained) {
  auto service = TimerService::CreateManual();
  std::vector<int> order;
  ThreadPoolTimer a([&] { order.push_back(1); }, service);
  ThreadPoolTimer b(
      [&] {
        order.push_back(2);
        throw std::runtime_error("boom");
      },
      service);
  ThreadPoolTimer c([&] { order.push_back(3); }, service);
  a.Arm(30ms);
  b.Arm(10ms);
  c.Arm(20ms);
  EXPECT_EQ(service->NextDueNs(), 10 * kMs);
  EXPECT_EQ(service->AdvanceTo(40 * kMs), 3u);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  b.Arm(1ms);  // still usable after its callback threw
  EXPECT_EQ(service->AdvanceTo(41 * kMs), 1u);
}

TEST(TimerService, FiresOnItsThread) {
  auto service = TimerService::Create({"test-timer", true});
  Latch fired;
  std::thread::id where;
  ThreadPoolTimer timer(
      [&] {
        where = std::this_thread::get_id();
        fired.Set();
      },
      service);
  timer.Arm(1ms);
  ASSERT_TRUE(fired.WaitFor(10s));
  timer.WaitForCallbacks(false);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(TimerService, WaitForCallbacksWaitsForTheRunningCallback) {
  auto service = TimerService::Create({});
  Latch entered;
  Latch release;
  std::atomic<bool> finished{false};
  ThreadPoolTimer timer(
      [&] {
        entered.Set();
        release.WaitFor(10s);
        finished = true;
      },
      service);
  timer.Arm(0ms);
  ASSERT_TRUE(entered.WaitFor(10s));
  timer.Arm(1h);  // pending again while the callback runs

  auto waiter = std::async(std::launch::async, [&] {
    timer.WaitForCallbacks(true);
    return finished.load();
  });
  // A waiter that returned early would see finished == false.
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  release.Set();
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(timer.Armed());  // the pending expiry was cancelled
}

// An owner whose timer callback holds only a weak reference; the last strong reference
// may go inside the callback, which then runs the owner's destructor on the dispatcher.
class Owner : public std::enable_shared_from_this<Owner> {
 public:
  explicit Owner(std::shared_ptr<TimerService> service) : service_(std::move(service)) {}
  ~Owner() {
    timer_->Close();  // from inside the timer's own callback: must not wait for itself
    destroyed_->Set();
  }
  void Start(std::shared_ptr<Latch> destroyed, std::shared_ptr<Latch> inCallback,
             std::shared_ptr<Latch> proceed) {
    destroyed_ = std::move(destroyed);
    timer_ = std::make_unique<ThreadPoolTimer>(
        [weak = weak_from_this(), inCallback, proceed] {
          auto self = weak.lock();
          if (!self) return;
          inCallback->Set();
          proceed->WaitFor(10s);
          // `self` is dropped here, after the test let go of its reference.
        },
        service_);
    timer_->Arm(0ms);
  }

 private:
  std::shared_ptr<TimerService> service_;
  std::unique_ptr<ThreadPoolTimer> timer_;
  std::shared_ptr<Latch> destroyed_;
};

TEST(TimerService, OwnerDestroyedInsideItsCallbackDoesNotWaitForItself) {
  auto service = TimerService::Create({});
  auto destroyed = std::make_shared<Latch>();
  auto inCallback = std::make_shared<Latch>();
  auto proceed = std::make_shared<Latch>();
  auto owner = std::make_shared<Owner>(service);
  owner->Start(destroyed, inCallback, proceed);
  ASSERT_TRUE(inCallback->WaitFor(10s));
  owner.reset();  // the callback now holds the only reference
  proceed->Set();
  EXPECT_TRUE(destroyed->WaitFor(10s));

  // The service goes on serving other timers afterwards.
  Latch fired;
  ThreadPoolTimer other([&] { fired.Set(); }, service);
  other.Arm(0ms);
  EXPECT_TRUE(fired.WaitFor(10s));
}

TEST(TimerService, LastReferenceDroppedOnTheDispatcherThread) {
  // The service itself may die on its own thread, when the callback held the last
  // reference to the only timer.
  Latch done;
  {
    auto service = TimerService::Create({});
    auto timer = std::make_shared<std::unique_ptr<ThreadPoolTimer>>();
    *timer = std::make_unique<ThreadPoolTimer>(
        [timer, &done]() mutable {
          timer->reset();  // closes the timer and drops the last service reference
          done.Set();
        },
        service);
    (*timer)->Arm(0ms);
  }
  EXPECT_TRUE(done.WaitFor(10s));
}

TEST(TimerService, RearmingLaterCostsNoWakeup) {
  auto service = TimerService::Create({});
  std::atomic<int> fired{0};
  ThreadPoolTimer timer([&] { ++fired; }, service);
  timer.Arm(10s);
  const int64_t due = *timer.DueNs();
  zorvan::test::WaitFor([&] { return service->SleepingUntilNs() == due; }, 2s);
  ASSERT_EQ(service->SleepingUntilNs(), due);
  const uint64_t before = service->EarlyWakeups();

  for (int i = 0; i < 1000; ++i) timer.Arm(std::chrono::seconds(11 + i % 5));
  EXPECT_EQ(service->EarlyWakeups(), before);

  timer.Arm(1ms);  // earlier than the dispatcher's deadline: at most one wake-up
  EXPECT_LE(service->EarlyWakeups(), before + 1);
  zorvan::test::WaitFor([&] { return fired != 0; }, 10s);
  EXPECT_EQ(fired, 1);
}

TEST(TimerService, ConcurrentArmCancelAndClose) {
  auto service = TimerService::Create({"stress", true});
  std::atomic<int> calls{0};
  std::vector<std::unique_ptr<ThreadPoolTimer>> timers;
  for (int i = 0; i < 4; ++i) {
    timers.push_back(std::make_unique<ThreadPoolTimer>([&] { ++calls; }, service));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto& timer = *timers[(t + i) % timers.size()];
        switch (i % 4) {
          case 0:
            timer.Arm(std::chrono::microseconds(i % 50));
            break;
          case 1:
            timer.Arm(0ms, 100us);
            break;
          case 2:
            timer.Cancel();
            break;
          case 3:
            timer.WaitForCallbacks(i % 8 == 3);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  timers[0]->Arm(0ms);
  zorvan::test::WaitFor([&] { return calls != 0; }, 10s);
  for (auto& timer : timers) timer->Close();
  const int settled = calls.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), settled);  // nothing runs after Close
  EXPECT_GT(settled, 0);
}

}  // namespace
