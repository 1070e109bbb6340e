// The input sender: coalescing of pointer motion, bounds at 255/256 elements and 65536
// bytes, Busy retries, failure reported once, Stop, and a merge during a transmission.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "support/InputRecords.h"
#include "transport/RtcInputSender.h"

namespace zorvanesse::transport {
namespace {

using zorvan::testing::AbsolutePointer;
using zorvan::testing::Keyboard;
using zorvan::testing::RelativePointerSync;
using Channel = RtcInputSender::Channel;
using Result = RtcInputSender::Result;

// Wires the sender to a manual scheduler: posted keeps each scheduled function with its delay in
// milliseconds, and nothing runs until RunAll does, or a test pops an entry.
struct Harness {
  std::deque<std::pair<std::function<void()>, int>> posted;
  std::vector<std::pair<Channel, InputRecordBytes>> sent;
  std::vector<std::string> failures;
  std::deque<Result> script;  // results to give, Sent when empty
  // Runs once, at the start of the next transmit call, so a test can enqueue while a transmission
  // is in progress.
  std::function<void()> duringTransmit;
  std::shared_ptr<RtcInputSender> sender = std::make_shared<RtcInputSender>(
      [this](std::function<void()> fn, int delay) { posted.emplace_back(std::move(fn), delay); },
      [this](Channel c, InputRecordBytes r) {
        // std::exchange clears the hook before running it, so a transmit triggered from inside the
        // hook does not run it a second time.
        if (duringTransmit) std::exchange(duringTransmit, nullptr)();
        Result result = Result::Sent;
        if (!script.empty()) {
          result = script.front();
          script.pop_front();
        }
        // Only Sent results are captured in sent; Busy and Failed are returned to the sender with
        // the record uncaptured.
        if (result == Result::Sent) sent.emplace_back(c, std::move(r));
        return result;
      },
      [this](const char* m) { failures.emplace_back(m); });

  // Runs posted functions in order, ignoring their delays and including any posted while running,
  // until none remain; returns how many ran.
  int RunAll() {
    int runs = 0;
    while (!posted.empty()) {
      auto fn = std::move(posted.front().first);
      posted.pop_front();
      fn();
      ++runs;
    }
    return runs;
  }
};

// Five absolute moves on one stream, with rising order values, merge into one queued record
// holding the last one: 5 accepted, 4 coalesced, 1 sent.
TEST(InputSender, MotionCoalescesIntoTheNewestRecord) {
  Harness h;
  for (uint64_t s = 1; s <= 5; ++s)
    ASSERT_TRUE(h.sender->Enqueue(Channel::Mouse, AbsolutePointer(1, s, uint16_t(s * 10)), true));
  auto stats = h.sender->Snapshot();
  EXPECT_EQ(stats.accepted, 5u);
  EXPECT_EQ(stats.coalesced, 4u);
  EXPECT_EQ(stats.queued, 1u);
  h.RunAll();
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].second, AbsolutePointer(1, 5, 50));
}

TEST(InputSender, MergeRules) {
  struct Case {
    const char* name;
    InputRecordBytes first;
    InputRecordBytes second;
    Channel channel;
    bool coalesce;
    bool merges;
  };
  // Going by these cases, merging needs the coalesce flag, the same stream, a strictly higher
  // order value, equal buttons and no wheel on either record. Keyboard records never merge, and
  // the timestamps trailer does not prevent a merge.
  const Case cases[] = {
      {"absolute", AbsolutePointer(1, 1, 0), AbsolutePointer(1, 2, 0), Channel::Mouse, true, true},
      {"relative", RelativePointerSync(1, 1), RelativePointerSync(1, 2), Channel::Mouse, true,
       true},
      {"same order", AbsolutePointer(1, 2, 0), AbsolutePointer(1, 2, 0), Channel::Mouse, true,
       false},
      {"lower order", AbsolutePointer(1, 3, 0), AbsolutePointer(1, 2, 0), Channel::Mouse, true,
       false},
      {"other stream", AbsolutePointer(1, 1, 0), AbsolutePointer(2, 2, 0), Channel::Mouse, true,
       false},
      {"other buttons", AbsolutePointer(1, 1, 0, 1), AbsolutePointer(1, 2, 0, 0), Channel::Mouse,
       true, false},
      {"wheel", AbsolutePointer(1, 1, 0), AbsolutePointer(1, 2, 0, 0, 0, 120), Channel::Mouse,
       true, false},
      {"after wheel", AbsolutePointer(1, 1, 0, 0, 0, 120), AbsolutePointer(1, 2, 0),
       Channel::Mouse, true, false},
      {"button change", AbsolutePointer(1, 1, 0), AbsolutePointer(1, 2, 0, 1, 1), Channel::Mouse,
       true, false},
      {"coalesce off", AbsolutePointer(1, 1, 0), AbsolutePointer(1, 2, 0), Channel::Mouse, false,
       false},
      {"keyboard", Keyboard(30, true, 1), Keyboard(30, false, 2), Channel::Keyboard, true, false},
      {"timestamps trailer", AbsolutePointer(1, 1, 0, 0, 0, 0, true),
       AbsolutePointer(1, 2, 0, 0, 0, 0, true), Channel::Mouse, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.sender->Enqueue(c.channel, c.first, c.coalesce));
    ASSERT_TRUE(h.sender->Enqueue(c.channel, c.second, c.coalesce));
    // A fresh harness per case means queued counts only these two records.
    EXPECT_EQ(h.sender->Snapshot().queued, c.merges ? 1u : 2u);
  }
}

// 255 keyboard records and one mouse record fill the queue to 256. A merge still succeeds because
// it adds no element, but the 257th distinct record overflows and empties the queue at once. The
// single failure is seen after the posted work runs.
TEST(InputSender, ElementBoundAt255And256AndMergeIntoAFullQueue) {
  Harness h;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(h.sender->Enqueue(Channel::Keyboard, Keyboard(1, true, i + 1), false));
  ASSERT_TRUE(h.sender->Enqueue(Channel::Mouse, AbsolutePointer(1, 1, 0), true));  // 256th
  EXPECT_TRUE(h.sender->Enqueue(Channel::Mouse, AbsolutePointer(1, 2, 0), true));  // merges
  EXPECT_FALSE(h.sender->Enqueue(Channel::Keyboard, Keyboard(1, true, 999), false));
  EXPECT_EQ(h.sender->Snapshot().queued, 0u);
  h.RunAll();
  EXPECT_TRUE(h.sent.empty());
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], RtcInputSender::kOverflowMessage);
}

TEST(InputSender, ByteBounds) {
  struct Case {
    size_t size;
    bool accepted;
  };
  // An empty record is rejected and reported; a single record may be 32768 bytes, and one byte
  // more is rejected.
  for (Case c : {Case{0, false}, Case{32768, true}, Case{32769, false}}) {
    Harness h;
    EXPECT_EQ(h.sender->Enqueue(Channel::Keyboard, InputRecordBytes(c.size, 1), false), c.accepted)
        << c.size;
    h.RunAll();
    EXPECT_EQ(h.failures.size(), c.accepted ? 0u : 1u);
  }
  Harness h;
  ASSERT_TRUE(h.sender->Enqueue(Channel::Keyboard, InputRecordBytes(32768, 1), false));
  // Two 32768-byte records reach the 65536-byte total exactly, so even one more byte is refused.
  ASSERT_TRUE(h.sender->Enqueue(Channel::Keyboard, InputRecordBytes(32768, 1), false));  // 65536
  EXPECT_FALSE(h.sender->Enqueue(Channel::Keyboard, InputRecordBytes(1, 1), false));
}

// Busy keeps the element at the head. The first drain is posted with delay 0, each Busy reposts
// with delay 1, and two Busy answers followed by Sent give retries 2 and sent 1.
TEST(InputSender, BusyKeepsTheElementAndRetriesAfterOneMillisecond) {
  Harness h;
  h.script = {Result::Busy, Result::Busy, Result::Sent};
  h.sender->Enqueue(Channel::Keyboard, Keyboard(5, true, 1), false);
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(h.posted.front().second, 0);
  auto fn = std::move(h.posted.front().first);
  h.posted.pop_front();
  fn();
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(h.posted.front().second, 1);
  h.RunAll();
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sender->Snapshot().retries, 2u);
  EXPECT_EQ(h.sender->Snapshot().sent, 1u);
}

// A Failed answer closes the sender: the second queued record is never sent, later enqueues are
// refused, and even a forced Schedule(0) drain reports nothing more.
TEST(InputSender, FailedTransmissionReportsOnceAndCloses) {
  Harness h;
  h.script = {Result::Failed};
  h.sender->Enqueue(Channel::Keyboard, Keyboard(5, true, 1), false);
  h.sender->Enqueue(Channel::Keyboard, Keyboard(5, false, 2), false);
  h.RunAll();
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], RtcInputSender::kTransmitFailedMessage);
  EXPECT_FALSE(h.sender->Enqueue(Channel::Keyboard, Keyboard(5, true, 3), false));
  h.sender->Schedule(0);
  h.RunAll();
  EXPECT_EQ(h.failures.size(), 1u);
  EXPECT_TRUE(h.sent.empty());
}

// An exception thrown by the transmit callback ends up handled like Failed and reports the same
// message.
TEST(InputSender, ThrowingTransmitCountsAsFailed) {
  std::vector<std::string> failures;
  std::deque<std::function<void()>> posted;
  auto sender = std::make_shared<RtcInputSender>(
      [&](std::function<void()> fn, int) { posted.push_back(std::move(fn)); },
      [](Channel, InputRecordBytes) -> Result { throw std::runtime_error("RTC session is stopping"); },
      [&](const char* m) { failures.emplace_back(m); });
  sender->Enqueue(Channel::Keyboard, Keyboard(1, true, 1), false);
  while (!posted.empty()) {
    auto fn = std::move(posted.front());
    posted.pop_front();
    fn();
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], RtcInputSender::kTransmitFailedMessage);
}

// The second move arrives while the first is already handed over. It counts as coalesced, yet it
// is sent next as its own record rather than lost.
TEST(InputSender, MergeDuringTransmissionIsSentNext) {
  Harness h;
  h.sender->Enqueue(Channel::Mouse, AbsolutePointer(1, 1, 10), true);
  h.duringTransmit = [&] { h.sender->Enqueue(Channel::Mouse, AbsolutePointer(1, 2, 20), true); };
  h.RunAll();
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[0].second, AbsolutePointer(1, 1, 10));
  EXPECT_EQ(h.sent[1].second, AbsolutePointer(1, 2, 20));
  EXPECT_EQ(h.sender->Snapshot().coalesced, 1u);
}

TEST(InputSender, DrainYieldsAfterEightElements) {
  Harness h;
  for (int i = 0; i < 20; ++i) h.sender->Enqueue(Channel::Keyboard, Keyboard(1, true, i + 1), false);
  auto fn = std::move(h.posted.front().first);
  h.posted.pop_front();
  fn();
  // Eight elements, or fewer when the pass ran out of its millisecond first (a loaded
  // machine can take the thread away mid-pass); then it posts itself again.
  EXPECT_GE(h.sent.size(), 1u);
  // The pass posted one continuation for the rest, and RunAll then delivers all 20 in order of
  // enqueue.
  EXPECT_LE(h.sent.size(), size_t(RtcInputSender::kElementsPerPass));
  EXPECT_EQ(h.posted.size(), 1u);
  h.RunAll();
  EXPECT_EQ(h.sent.size(), 20u);
}

TEST(InputSender, StopSilencesEverything) {
  Harness h;
  h.sender->Enqueue(Channel::Keyboard, Keyboard(1, true, 1), false);
  h.sender->Stop();
  EXPECT_FALSE(h.sender->Enqueue(Channel::Keyboard, Keyboard(1, true, 2), false));
  h.RunAll();
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.failures.empty());
}

// Two producers race one drainer thread. Every enqueue is accepted, 3000 mouse plus 100 keyboard,
// since merged records count as accepted too. Stop may come before everything is drained, so only
// an upper bound holds for sent.
TEST(InputSender, ConcurrentProducersAndDrain) {
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::atomic<uint64_t> sent{0};
  auto sender = std::make_shared<RtcInputSender>(
      [&](std::function<void()> fn, int) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(fn));
      },
      [&](Channel, InputRecordBytes) {
        sent.fetch_add(1);
        return Result::Sent;
      },
      [](const char*) {});
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    // Busy-polls the posted queue, yielding when it is empty, and ignores delays; it leaves on the
    // stop flag even if work is still posted.
    while (!stop) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (!posted.empty()) {
          fn = std::move(posted.front());
          posted.pop_front();
        }
      }
      if (fn) fn();
      else std::this_thread::yield();
    }
  });
  std::thread mouse([&] {
    for (uint64_t s = 1; s <= 3000; ++s) sender->Enqueue(Channel::Mouse, AbsolutePointer(1, s, 1), true);
  });
  std::thread keys([&] {
    for (int i = 1; i <= 100; ++i) sender->Enqueue(Channel::Keyboard, Keyboard(2, true, i), false);
  });
  mouse.join();
  keys.join();
  // Stop comes before the drainer is told to end, so any drain it still runs finds the sender
  // stopped.
  sender->Stop();
  stop = true;
  drainer.join();
  const auto stats = sender->Snapshot();
  EXPECT_EQ(stats.accepted, 3100u);
  EXPECT_LE(sent.load(), 3100u);
}

}  // namespace
}  // namespace zorvanesse::transport
