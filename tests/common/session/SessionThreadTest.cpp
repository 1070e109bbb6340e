// The owner thread of a session: task and event queues, their bounds, their order, and
// stopping from any thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"

namespace zorvan {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::Kind;
using test::OwnerBlock;
using test::Text;

// Queues a ChannelMessage event with the given text and data.
void EmitMessage(Session& session, const std::string& text, std::string_view data = "x") {
  session.Emit(Kind::ChannelMessage, text, data, true);
}

// An overflow is reported as an Error event with this fixed text.
bool IsOverflow(const Session::Event& e) {
  return e.kind == Kind::Error && e.text == "webrtc-event-queue-overflow";
}

TEST(SessionThreadTest, EventQueueOverflowIsReportedOnceAndTheQueueRecovers) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  {
    // The owner thread is held, so every emitted event stays queued.
    OwnerBlock block(*session);
    ASSERT_TRUE(block.Posted());
    // 256 events fill the queue exactly; the 257th overflows, and the 258th is dropped without a
    // second report.
    for (int i = 0; i < 256; ++i) EmitMessage(*session, "queued");
    EXPECT_EQ(session->QueueStats().pendingEvents, 256u);
    EmitMessage(*session, "overflowing");
    EmitMessage(*session, "lost too");
  }
  Session::Event overflow;
  ASSERT_TRUE(recorder.WaitFor(IsOverflow, &overflow));
  EXPECT_EQ(Text(overflow.data), "RTC application event queue exceeded its bound");
  // The message is 46 bytes, and enqueuedAt 0 marks the error as not queued like the others.
  EXPECT_EQ(overflow.data.size(), 46u);
  EXPECT_FALSE(overflow.binary);
  EXPECT_EQ(overflow.enqueuedAt, 0);

  EmitMessage(*session, "after");
  ASSERT_TRUE(recorder.WaitFor([](const Session::Event& e) { return e.text == "after"; }));
  auto events = recorder.Events();
  // The 256 queued events are dropped; only the overflow report and the next event arrive.
  ASSERT_EQ(events.size(), 2u) << "queued events must be discarded with the overflow";
  EXPECT_TRUE(IsOverflow(events[0]));
  auto stats = session->QueueStats();
  EXPECT_EQ(stats.eventPeak, 256u);
  EXPECT_EQ(stats.pendingEvents, 0u);
  session->Stop();
}

TEST(SessionThreadTest, EventByteBoundCountsTextAndData) {
  struct Case {
    size_t textBytes;
    size_t dataBytes;
    bool delivered;
  };
  // The bound is 1,048,576 bytes of text and data together: 6 + 1,048,570 fits, while 0 +
  // 1,048,577 and 1 + 1,048,576 overflow.
  const Case cases[] = {
      {0, 1048576, true},
      {6, 1048570, true},
      {0, 1048577, false},
      {1, 1048576, false},
  };
  for (const auto& c : cases) {
    EventRecorder recorder;
    auto session = std::make_shared<Session>(recorder.Callback());
    session->Emit(Kind::ChannelMessage, std::string(c.textBytes, 't'),
                  std::string(c.dataBytes, 'd'), true);
    // Each case yields exactly one event: either the message or the overflow report.
    ASSERT_TRUE(recorder.WaitForCount([](const Session::Event&) { return true; }, 1));
    session->Stop();
    auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    if (c.delivered) {
      EXPECT_EQ(events[0].kind, Kind::ChannelMessage) << c.textBytes << "+" << c.dataBytes;
      EXPECT_EQ(events[0].data.size(), c.dataBytes);
    } else {
      EXPECT_TRUE(IsOverflow(events[0])) << c.textBytes << "+" << c.dataBytes;
    }
  }
}

TEST(SessionThreadTest, TasksAndEventsAlternate) {
  std::mutex mutex;
  std::vector<std::string> order;
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback([&](const Session::Event& e) {
    std::lock_guard lock(mutex);
    order.push_back(e.text);
  }));
  {
    OwnerBlock block(*session);
    ASSERT_TRUE(block.Posted());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(session->Post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back("T" + std::to_string(i));
      }));
      EmitMessage(*session, "E" + std::to_string(i));
    }
    auto stats = session->QueueStats();
    EXPECT_EQ(stats.pendingTasks, 3u);
    EXPECT_EQ(stats.pendingEvents, 3u);
  }
  // The last round ran the blocking task, so an event comes first.
  ASSERT_TRUE(recorder.WaitForCount([](const Session::Event&) { return true; }, 3));
  // Invoke returns only after the tasks queued ahead of it have run, so order is final when it is
  // read.
  session->Invoke([] { return 0; });  // every queued task has run before this one
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"E1", "T1", "E2", "T2", "E3", "T3"}));
  // The events waited behind the blocking task, so some wait time was recorded.
  EXPECT_GT(session->QueueStats().longestEventWaitUs, 0u);
}

// Post waits for space; TryPost, for callers holding a lock, never waits.
TEST(SessionThreadTest, SixtyFifthPosterWaitsForSpaceAndFailsOnceStopBegins) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  std::atomic<int> ran{0};
  auto count = [&ran] { ++ran; };

  // Space frees up: the blocked poster gets in.
  {
    OwnerBlock block(*session);
    ASSERT_TRUE(block.Posted());
    // 64 tasks reach the bound while the owner thread is held.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(session->Post(count));
    EXPECT_EQ(session->QueueStats().pendingTasks, 64u);
    EXPECT_FALSE(session->TryPost(count)) << "a full queue refuses at once";
    std::atomic<bool> done{false};
    std::thread poster([&] {
      EXPECT_TRUE(session->Post(count));
      done = true;
    });
    // The sleep gives the poster time to block; if it had not blocked, done would already be true.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "the 65th task must wait for space";
    block.Release();
    poster.join();
  }
  session->Invoke([] { return 0; });
  EXPECT_TRUE(session->TryPost(count)) << "an emptied queue takes the task";
  session->Invoke([] { return 0; });
  // 64 queued tasks, the one that waited, and the one taken by TryPost make 66.
  EXPECT_EQ(ran, 66);
  // The poster that waited got in only after space had freed up, so the peak stays 64.
  EXPECT_EQ(session->QueueStats().taskPeak, 64u);

  // Stop begins: the blocked poster fails, the queued tasks still run.
  ran = 0;
  auto block = std::make_unique<OwnerBlock>(*session);
  ASSERT_TRUE(block->Posted());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(session->Post(count));
  std::atomic<int> posted{-1};
  // This 65th poster blocks on the full queue until Stop begins, and then fails.
  std::thread poster([&] { posted = session->Post(count) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  std::thread stopper([&] { session->Stop(); });
  poster.join();
  EXPECT_EQ(posted, 0);
  EXPECT_FALSE(session->TryPost(count));
  EXPECT_THROW(
      {
        try {
          // Once stopping has begun, operations that need the owner thread throw this message.
          session->ChannelStats("x");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "RTC session is stopping");
          throw;
        }
      },
      std::runtime_error);
  // Releasing the block lets the queued tasks and the shutdown task run, so the stopper can
  // finish.
  block->Release();
  stopper.join();
  block.reset();
  EXPECT_EQ(ran, 64);

  auto stats = session->QueueStats();
  EXPECT_EQ(stats.pendingTasks, 0u);
  EXPECT_EQ(stats.pendingEvents, 0u);
  EXPECT_EQ(stats.acceptingTasks, 0u);
  EXPECT_EQ(stats.taskPeak, 65u) << "the shutdown task goes in beyond the bound";
}

TEST(SessionThreadTest, StopInsideTheEventCallbackReturnsAtOnce) {
  EventRecorder recorder;
  std::shared_ptr<Session> session;
  std::atomic<bool> stopReturned{false};
  std::atomic<uint32_t> inlineStatsSize{0};
  std::string threadName;
  session = std::make_shared<Session>(recorder.Callback([&](const Session::Event& e) {
    if (e.text != "stop") return;
    // Thread names are read into a 16-byte buffer; "Zorvanesse RTC" has 14 characters and fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
    // Stop called on the owner thread returns at once rather than joining itself.
    session->Stop();
    stopReturned = true;
    // Operations still run inline on the owner thread while the session stops.
    inlineStatsSize = session->ChannelStats("x").structSize;
  }));
  EmitMessage(*session, "stop");
  ASSERT_TRUE(recorder.WaitFor([](const Session::Event& e) { return e.text == "stop"; }));
  EXPECT_TRUE(stopReturned);
  EXPECT_EQ(inlineStatsSize, 56u);
  EXPECT_EQ(threadName, "Zorvanesse RTC");
  // Once the callback has returned, calls from other threads throw.
  EXPECT_THROW(session->ChannelStats("x"), std::runtime_error);
  session->Stop();  // joins the owner thread
  session->Stop();  // nothing left to do
  // Events emitted after the stop are not delivered.
  EmitMessage(*session, "after");
  EXPECT_EQ(recorder.Events().size(), 1u);
}

TEST(SessionThreadTest, EventsQueuedAtShutdownAreNotDelivered) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  auto block = std::make_unique<OwnerBlock>(*session);
  ASSERT_TRUE(block->Posted());
  for (int i = 0; i < 5; ++i) EmitMessage(*session, "before");
  std::thread stopper([&] { session->Stop(); });
  while (session->QueueStats().acceptingTasks != 0) std::this_thread::sleep_for(1ms);
  block->Release();
  stopper.join();
  // At most the one event served between the blocking task and the shutdown task.
  EXPECT_LE(recorder.Events().size(), 1u);
  EmitMessage(*session, "after");
  EXPECT_LE(recorder.Events().size(), 1u);
  // Pending events are discarded rather than left queued.
  EXPECT_EQ(session->QueueStats().pendingEvents, 0u);
  block.reset();
}

TEST(SessionThreadTest, OwnerLoopSurvivesThrowingTasksAndCallbacks) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback([](const Session::Event& e) {
    if (e.text == "throw") throw std::runtime_error("callback failure");
  }));
  // Invoke rethrows the task's exception to the caller, and the owner loop keeps running.
  EXPECT_THROW(session->Invoke([]() -> int { throw std::logic_error("task failure"); }),
               std::logic_error);
  // The callback throws for "throw"; "next" is delivered afterwards, so one failing callback does
  // not end delivery.
  EmitMessage(*session, "throw");
  EmitMessage(*session, "next");
  ASSERT_TRUE(recorder.WaitFor([](const Session::Event& e) { return e.text == "next"; }));
  EXPECT_EQ(session->Invoke([] { return 7; }), 7);
}

TEST(SessionThreadTest, ConcurrentStopsWaitForOneAnother) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  std::vector<std::thread> stoppers;
  // Four threads call Stop together; each returns only once the stop is complete.
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { session->Stop(); });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(session->QueueStats().acceptingTasks, 0u);
  // Create is refused on a stopped session.
  EXPECT_THROW(session->Create(test::DefaultConfig()), std::runtime_error);
}

TEST(SessionThreadTest, ThreadsStartedAfterStopAreNotTakenForTheOwner) {
  // The system reuses the ids of joined threads; a later thread must not pass for the
  // owner and run operations inline.
  auto session = std::make_shared<Session>(nullptr);
  session->Stop();
  for (int i = 0; i < 8; ++i) {
    // Each thread is joined before the next one starts, so the system can reuse its id.
    std::thread([&] { EXPECT_THROW(session->ChannelStats("x"), std::runtime_error); }).join();
  }
}

// Inside a media callback, every operation that waits for the owner thread is a contract
// violation that ends the process with a message naming the rule; the ones that never
// wait stay allowed.
TEST(SessionThreadDeathTest, BlockingOperationsFromAMediaCallbackAbortWithAMessage) {
  // Threadsafe style re-runs each statement in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kRule = "media callbacks must never call blocking session operations";
  // Each EXPECT_DEATH statement opens its own MediaCallbackScope, so the scope is active only
  // inside the child process.
  auto session = std::make_shared<Session>(nullptr);
  EXPECT_DEATH(
      {
        MediaCallbackScope scope;
        session->NetworkStats();
      },
      kRule);
  EXPECT_DEATH(
      {
        MediaCallbackScope scope;
        session->Post([] {});
      },
      kRule);
  EXPECT_DEATH(
      {
        MediaCallbackScope scope;
        session->Stop();
      },
      kRule);
  {
    // QueueStats, TryPost and Emit never wait for the owner thread, so they stay allowed inside a
    // media callback.
    MediaCallbackScope scope;
    EXPECT_EQ(session->QueueStats().acceptingTasks, 1u);
    EXPECT_TRUE(session->TryPost([] {}));
    EmitMessage(*session, "from a media callback");
  }
  // Leaving the scope clears the flag, so blocking operations such as Invoke work again.
  EXPECT_FALSE(MediaCallbackScope::Active());
  EXPECT_EQ(session->Invoke([] { return 7; }), 7);
}

}  // namespace
}  // namespace zorvan
