// Reference-chain records: how losses, key units and recovery units move a stream between
// intact, recovering and armed.
#include "media/video/VideoChainStates.h"

#include <gtest/gtest.h>

namespace zorvanesse::app {
namespace {

TEST(VideoChainStatesTest, FreshGenerationNeedsAKeyUnit) {
  VideoChainStates chains;
  EXPECT_TRUE(chains.CanDecode(1, 1)) << "no record: intact";
  EXPECT_TRUE(chains.Begin(1, 1));
  EXPECT_FALSE(chains.Begin(1, 1)) << "same generation: unchanged";
  EXPECT_FALSE(chains.CanDecode(1, 1));
  EXPECT_TRUE(chains.IsRecovering(1, 1));
  EXPECT_FALSE(chains.CanDecode(1, 2)) << "a record of another generation blocks";
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 5)) << "key required";
  const uint64_t serial = chains.OutageSerial(1, 1);
  EXPECT_NE(serial, 0u);
  EXPECT_TRUE(chains.Begin(1, 2));
  EXPECT_GT(chains.OutageSerial(1, 2), serial);
  EXPECT_EQ(chains.OutageSerial(1, 1), 0u);
}

struct MarkLossRow {
  const char* name;
  // Record before the call.
  bool exists;
  bool keyRequired;
  bool armed;
  uint64_t lossFrame;
  // The call.
  uint64_t frame;
  bool allowInvalidation;
  // Outcome.
  bool result;
  uint64_t lossAfter;
  bool keyRequiredAfter;
};

TEST(VideoChainStatesTest, MarkLossTable) {
  const MarkLossRow rows[] = {
      {"no record, transport loss", false, false, false, 0, 9, true, true, 9, false},
      {"no record, decode-side loss", false, false, false, 0, 9, false, true, 9, true},
      {"recovering with key, older loss", true, true, false, 10, 8, false, false, 10, true},
      {"recovering with key, same loss", true, true, false, 10, 10, true, false, 10, true},
      {"recovering with key, newer loss", true, true, false, 10, 12, true, false, 12, true},
      {"invalidation allowed, newer loss", true, false, false, 10, 12, true, true, 12, false},
      {"invalidation allowed, older loss", true, false, false, 10, 8, true, false, 10, false},
      {"invalidation allowed, now key needed", true, false, false, 10, 8, false, true, 10, true},
      {"armed, older loss", true, true, true, 10, 8, true, true, 10, true},
      {"armed, newer loss", true, true, true, 10, 12, true, true, 12, true},
  };
  for (const MarkLossRow& row : rows) {
    VideoChainStates chains;
    if (row.exists) {
      chains.Begin(1, 1);
      auto* state = chains.Find(1, 1);
      state->keyRequired = row.keyRequired;
      state->armed = row.armed;
      state->lossFrame = row.lossFrame;
      state->recoveryUnitFrame = 11;
      state->unitSinceLoss = true;
    }
    EXPECT_EQ(chains.MarkLoss(1, 1, row.frame, row.allowInvalidation), row.result) << row.name;
    const auto* state = chains.Find(1, 1);
    ASSERT_NE(state, nullptr) << row.name;
    EXPECT_EQ(state->lossFrame, row.lossAfter) << row.name;
    EXPECT_EQ(state->keyRequired, row.keyRequiredAfter) << row.name;
    if (row.result) EXPECT_FALSE(state->armed) << row.name;
    if (row.exists && row.frame > row.lossFrame) {
      EXPECT_FALSE(state->unitSinceLoss) << row.name;
      EXPECT_EQ(state->recoveryUnitFrame, 0u) << row.name;
    }
  }
}

TEST(VideoChainStatesTest, RecoveryUnitsNeedAnInvalidationBeyondTheLoss) {
  VideoChainStates chains;
  chains.MarkLoss(1, 1, 10, true);
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 11)) << "no invalidation sent yet";
  chains.NoteInvalidationRequested(1, 1, 14);
  EXPECT_EQ(chains.Find(1, 1)->invalidatedThrough, 14u);
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 10));
  EXPECT_TRUE(chains.AcceptsRecoveryUnit(1, 1, 11));
  chains.NoteKeyRequested(1, 1);
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 11));
  EXPECT_EQ(chains.Find(1, 1)->invalidatedThrough, 0u);
}

TEST(VideoChainStatesTest, FinishRecoveryNeedsAnArmedRecordAndALaterPicture) {
  VideoChainStates chains;
  chains.Begin(1, 1);
  EXPECT_FALSE(chains.FinishRecovery(1, 1, 100)) << "not armed";
  auto* state = chains.Find(1, 1);
  state->armed = true;
  state->armedPts = 100;
  EXPECT_FALSE(chains.FinishRecovery(1, 2, 100)) << "other generation";
  EXPECT_FALSE(chains.FinishRecovery(1, 1, 99)) << "before the arming unit";
  EXPECT_TRUE(chains.CanDecode(1, 1));
  EXPECT_TRUE(chains.FinishRecovery(1, 1, 100));
  EXPECT_FALSE(chains.Contains(1, 1));
  EXPECT_TRUE(chains.CanDecode(1, 1));
}

TEST(VideoChainStatesTest, InvalidationNeedsAGoodFrameBeforeTheLoss) {
  VideoChainStates chains;
  chains.MarkLoss(1, 1, 10, true);
  EXPECT_TRUE(chains.CanInvalidate(1, 1, 9));
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 0));
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 10));
  chains.MarkLoss(1, 1, 10, false);
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 9)) << "key required";
}

TEST(VideoChainStatesTest, InvalidationAgeStartsAtTheFirstQuestion) {
  VideoChainStates chains;
  chains.Begin(1, 1);
  EXPECT_EQ(chains.InvalidationAge(1, 1, 5000), 0u);
  EXPECT_EQ(chains.InvalidationAge(1, 1, 5999), 999u);
  EXPECT_EQ(chains.InvalidationAge(1, 1, 4000), 0u) << "earlier than the start";
  EXPECT_EQ(chains.InvalidationAge(2, 1, 5000), 0u) << "no record";
}

}  // namespace
}  // namespace zorvanesse::app
