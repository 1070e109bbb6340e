// The event dispatcher's bounds, drain passes, overflow report and Stop, with a manual
// scheduler standing in for the transport thread; and a concurrent enqueue/drain/stop run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "transport/RtcEventDispatcher.h"

namespace zorvanesse::transport {
namespace {

using zorvan::Session;

struct Harness {
  std::deque<std::function<void()>> posted;
  std::vector<std::string> handled;
  std::vector<std::string> failures;
  std::shared_ptr<RtcEventDispatcher> dispatcher = std::make_shared<RtcEventDispatcher>(
      [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
      [this](Session::Event e) { handled.push_back(e.text); },
      [this](const char* m) { failures.emplace_back(m); });

  int64_t lastPassNs = 0;  // how long the last RunPass took

  bool RunOne() {
    if (posted.empty()) return false;
    auto fn = std::move(posted.front());
    posted.pop_front();
    fn();
    return true;
  }

  bool RunPass() {
    const auto start = std::chrono::steady_clock::now();
    const bool ran = RunOne();
    lastPassNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    return ran;
  }
};

Session::Event Event(std::string text, size_t dataBytes = 0) {
  Session::Event e;
  e.kind = Session::EventKind::ChannelMessage;
  e.text = std::move(text);
  e.data.resize(dataBytes);
  return e;
}

TEST(EventDispatcher, CountBoundAt255And256) {
  Harness h;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(h.dispatcher->Enqueue(Event("e")));
  EXPECT_TRUE(h.dispatcher->Enqueue(Event("e")));  // the 256th
  EXPECT_FALSE(h.dispatcher->Enqueue(Event("")));  // the 257th, however small
  EXPECT_EQ(h.dispatcher->Snapshot().overflows, 1u);
  EXPECT_EQ(h.dispatcher->Snapshot().queued, 0u);
  EXPECT_EQ(h.posted.size(), 1u);
  h.RunOne();
  EXPECT_TRUE(h.handled.empty());  // queued events are dropped, not delivered
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], RtcEventDispatcher::kOverflowMessage);
  EXPECT_FALSE(h.dispatcher->Enqueue(Event("late")));
  h.dispatcher->Schedule();
  while (h.RunOne()) {
  }
  EXPECT_EQ(h.failures.size(), 1u);  // reported once
}

TEST(EventDispatcher, ByteBoundAtExactlyOneMebibyte) {
  Harness h;
  ASSERT_TRUE(h.dispatcher->Enqueue(Event("abc", 1048576 - 3 - 100)));
  EXPECT_TRUE(h.dispatcher->Enqueue(Event("", 100)));  // exactly 1 MiB queued
  Harness g;
  ASSERT_TRUE(g.dispatcher->Enqueue(Event("abc", 1048576 - 3 - 100)));
  EXPECT_FALSE(g.dispatcher->Enqueue(Event("", 101)));
  EXPECT_EQ(g.dispatcher->Snapshot().overflows, 1u);
}

TEST(EventDispatcher, FortyEventsDrainInPassesOfSixteen) {
  Harness h;
  for (int i = 0; i < 40; ++i) h.dispatcher->Enqueue(Event(std::to_string(i)));
  ASSERT_EQ(h.posted.size(), 1u);
  // Each pass hands over at most 16 events. A pass also ends once it has run for its time
  // budget, which a loaded machine can reach sooner: only a pass that finished within the
  // budget (timed from outside, so longer than the dispatcher's own reading) must have
  // handed over a full 16, or what was left.
  size_t before = 0;
  for (int pass = 0; pass < 40 && h.RunPass(); ++pass) {
    const size_t passed = h.handled.size() - before;
    // A pass cut short right after the last event leaves one more, empty pass.
    if (before < 40) EXPECT_GE(passed, 1u);
    EXPECT_LE(passed, size_t(RtcEventDispatcher::kEventsPerPass));
    if (h.lastPassNs <= RtcEventDispatcher::kPassBudgetNs) {
      EXPECT_EQ(passed, std::min(size_t(RtcEventDispatcher::kEventsPerPass), 40 - before));
    }
    before = h.handled.size();
  }
  EXPECT_EQ(h.handled.size(), 40u);
  EXPECT_TRUE(h.posted.empty());
  EXPECT_EQ(h.handled.front(), "0");
  EXPECT_EQ(h.handled.back(), "39");
  // The drain cleared its flag: the next event schedules a new one.
  h.dispatcher->Enqueue(Event("x"));
  EXPECT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(h.dispatcher->Snapshot().delivered, 40u);
}

TEST(EventDispatcher, StopDropsAndSilences) {
  Harness h;
  h.dispatcher->Enqueue(Event("a"));
  h.dispatcher->Stop();
  EXPECT_FALSE(h.dispatcher->Enqueue(Event("b")));
  while (h.RunOne()) {
  }
  EXPECT_TRUE(h.handled.empty());
  EXPECT_TRUE(h.failures.empty());
}

TEST(EventDispatcher, ConcurrentEnqueueDrainAndStop) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  std::atomic<int> handled{0};
  std::atomic<bool> done{false};
  auto dispatcher = std::make_shared<RtcEventDispatcher>(
      [&](std::function<void()> fn) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(fn));
        cv.notify_one();
      },
      [&](Session::Event) { handled.fetch_add(1); }, [](const char*) {});
  std::thread drainer([&] {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return !posted.empty(); });
        if (posted.empty()) {
          if (done) return;
          continue;
        }
        fn = std::move(posted.front());
        posted.pop_front();
      }
      fn();
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) dispatcher->Enqueue(Event("p", 16));
  });
  producer.join();
  dispatcher->Stop();
  done = true;
  drainer.join();
  EXPECT_LE(handled.load(), 2000);
  EXPECT_EQ(dispatcher->Snapshot().queued, 0u);
}

}  // namespace
}  // namespace zorvanesse::transport
