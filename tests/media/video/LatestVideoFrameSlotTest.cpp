// The latest-frame slot: which frames it keeps, hands out and drops, and what each drop
// counts.
#include "media/video/LatestVideoFrameSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/video/FrameDiscardCounters.h"

namespace zorvanesse::media {
namespace {

using zorvan::FrameDiscardCounters;

std::shared_ptr<VideoFrame> Frame(uint32_t generation, uint64_t pts) {
  auto frame = std::make_shared<VideoFrame>();
  frame->generation = generation;
  frame->pts = pts;
  return frame;
}

uint64_t Count(uint32_t row) {
  return FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs())[row];
}

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override { FrameDiscardCounters::Instance().Clear(); }
  int64_t nowNs_ = 1'000'000'000;
  LatestVideoFrameSlot slot_{[this] { return nowNs_; }};
};

struct PublishRow {
  const char* name;
  uint32_t heldGeneration;
  uint64_t heldPts;
  uint32_t generation;
  uint64_t pts;
  bool stored;
  uint32_t countedRow;  // kFrameDiscardReasonCount: nothing counted
};

TEST_F(SlotTest, PublishAcceptsOrRefusesAgainstTheHeldFrame) {
  constexpr uint32_t kNone = zorvan::kFrameDiscardReasonCount;
  const PublishRow rows[] = {
      {"older generation", 5, 100, 4, 200, false, zorvan::ClientDecodedObsoleteGeneration},
      {"older pts", 5, 100, 5, 99, false, zorvan::ClientDecodedOldTimestamp},
      {"same pts", 5, 100, 5, 100, false, zorvan::ClientDecodedOldTimestamp},
      {"newer pts", 5, 100, 5, 101, true, kNone},
      {"both pts zero", 5, 0, 5, 0, true, kNone},
      {"new pts zero", 5, 100, 5, 0, true, kNone},
      {"held pts zero", 5, 0, 5, 7, true, kNone},
      {"newer generation, older pts", 5, 100, 6, 1, true, zorvan::ClientDecodedStreamReset},
  };
  for (const PublishRow& row : rows) {
    FrameDiscardCounters::Instance().Clear();
    LatestVideoFrameSlot slot;
    EXPECT_FALSE(slot.Publish(Frame(row.heldGeneration, row.heldPts))) << row.name;
    const auto frame = Frame(row.generation, row.pts);
    EXPECT_EQ(slot.Publish(frame), row.stored) << row.name;
    // Drain the queue: the last frame out is the new one when it was stored.
    std::shared_ptr<VideoFrame> last;
    for (int i = 0; i < 4; ++i) last = slot.TakeLatest().frame;
    EXPECT_EQ(last == frame, row.stored) << row.name;
    for (uint32_t reason = 0; reason < zorvan::kFrameDiscardReasonCount; ++reason) {
      EXPECT_EQ(Count(reason), reason == row.countedRow ? 1u : 0u) << row.name << " row " << reason;
    }
  }
}

TEST_F(SlotTest, NullFrameIsDropped) {
  EXPECT_FALSE(slot_.Publish(nullptr));
  const auto taken = slot_.TakeLatest();
  EXPECT_TRUE(taken.ok);
  EXPECT_EQ(taken.frame, nullptr);
  EXPECT_EQ(taken.sequence, 0u);
}

TEST_F(SlotTest, FramesComeOutInOrderThenTheHeldFrameRepeats) {
  auto a = Frame(1, 10), b = Frame(1, 20), c = Frame(1, 30);
  EXPECT_FALSE(slot_.Publish(a));
  EXPECT_TRUE(slot_.Publish(b));
  EXPECT_TRUE(slot_.Publish(c));
  EXPECT_EQ(slot_.TakeLatest().frame, a);
  const auto second = slot_.TakeLatest();
  EXPECT_EQ(second.frame, b);
  const auto third = slot_.TakeLatest();
  EXPECT_EQ(third.frame, c);
  EXPECT_EQ(third.sequence, second.sequence + 1);
  // Nothing new: the held frame again with the same sequence.
  const auto again = slot_.TakeLatest();
  EXPECT_EQ(again.frame, c);
  EXPECT_EQ(again.sequence, third.sequence);
}

TEST_F(SlotTest, FourthQueuedFrameEvictsTheOldest) {
  for (uint64_t pts = 1; pts <= 4; ++pts) slot_.Publish(Frame(1, pts));
  EXPECT_EQ(Count(zorvan::ClientDecodedPresentationCapacity), 1u);
  EXPECT_EQ(slot_.TakeLatest().frame->pts, 2u);
}

TEST_F(SlotTest, SustainedBacklogKeepsOnlyTheNewest) {
  for (uint64_t pts = 1; pts <= 3; ++pts) slot_.Publish(Frame(1, pts));
  // Two or more queued: the backlog clock starts at the first look.
  EXPECT_EQ(slot_.TakeLatest().frame->pts, 1u);
  slot_.Publish(Frame(1, 4));  // queue: 2 3 4
  nowNs_ += LatestVideoFrameSlot::kSustainedBacklogNs - 1;
  EXPECT_EQ(slot_.TakeLatest().frame->pts, 2u);  // 499.999 ms: nothing dropped
  EXPECT_EQ(Count(zorvan::ClientDecodedSustainedBacklog), 0u);
  slot_.Publish(Frame(1, 5));  // queue: 3 4 5
  nowNs_ += 1;
  EXPECT_EQ(slot_.TakeLatest().frame->pts, 5u);
  EXPECT_EQ(Count(zorvan::ClientDecodedSustainedBacklog), 2u);
}

TEST_F(SlotTest, BacklogClockRestartsWhenTheQueueDrains) {
  slot_.Publish(Frame(1, 1));
  slot_.Publish(Frame(1, 2));
  slot_.TakeLatest();  // starts the clock with two queued
  nowNs_ += 400'000'000;
  slot_.TakeLatest();  // one left
  slot_.TakeLatest();  // none left: clock stops
  slot_.Publish(Frame(1, 3));
  slot_.Publish(Frame(1, 4));
  slot_.Publish(Frame(1, 5));
  nowNs_ += 200'000'000;
  EXPECT_EQ(slot_.TakeLatest().frame->pts, 3u);
  EXPECT_EQ(Count(zorvan::ClientDecodedSustainedBacklog), 0u);
}

TEST_F(SlotTest, NewerGenerationDropsTheQueueAndCountsOneReset) {
  slot_.Publish(Frame(1, 1));
  slot_.Publish(Frame(1, 2));
  auto fresh = Frame(2, 1);
  EXPECT_TRUE(slot_.Publish(fresh));
  EXPECT_EQ(Count(zorvan::ClientDecodedStreamReset), 2u);
  EXPECT_EQ(slot_.TakeLatest().frame, fresh);
}

TEST_F(SlotTest, ResetHandsOutEveryFrameAndAdvancesTheSequence) {
  slot_.Publish(Frame(1, 1));
  slot_.Publish(Frame(1, 2));
  const uint64_t before = slot_.TakeLatest().sequence;
  auto frames = slot_.Reset();
  EXPECT_EQ(frames.size(), 2u);  // the held frame and the one still queued
  EXPECT_EQ(Count(zorvan::ClientDecodedStreamReset), 1u);
  const auto taken = slot_.TakeLatest();
  EXPECT_EQ(taken.frame, nullptr);
  EXPECT_GT(taken.sequence, before);
  EXPECT_FALSE(slot_.Publish(Frame(1, 1)));
}

// The render thread never waits: while the decode thread publishes at full speed, every
// take either gets a frame or reports the slot busy, and frames come out in order.
TEST(SlotConcurrencyTest, TakesNeverWaitAndSeeFramesInOrder) {
  LatestVideoFrameSlot slot;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (uint64_t pts = 1; pts <= 20000; ++pts) slot.Publish(Frame(1, pts));
    done = true;
  });
  uint64_t lastPts = 0;
  uint64_t lastSequence = 0;
  while (!done) {
    const auto taken = slot.TakeLatest();
    if (!taken.ok || !taken.frame) continue;
    EXPECT_GE(taken.frame->pts, lastPts);
    EXPECT_GE(taken.sequence, lastSequence);
    lastPts = taken.frame->pts;
    lastSequence = taken.sequence;
  }
  publisher.join();
}

}  // namespace
}  // namespace zorvanesse::media
