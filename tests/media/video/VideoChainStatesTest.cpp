// Reference-chain records: how losses, key units and recovery units move a stream between
// intact, recovering and armed.
#include "media/video/VideoChainStates.h"

#include <gtest/gtest.h>

namespace zorvanesse::app {
namespace {

TEST(VideoChainStatesTest, FreshGenerationNeedsAKeyUnit) {
  // A stream with no record decodes freely. Begin creates a record that blocks decoding and
  // returns true only when it changes something.
  VideoChainStates chains;
  EXPECT_TRUE(chains.CanDecode(1, 1)) << "no record: intact";
  EXPECT_TRUE(chains.Begin(1, 1));
  EXPECT_FALSE(chains.Begin(1, 1)) << "same generation: unchanged";
  EXPECT_FALSE(chains.CanDecode(1, 1));
  EXPECT_TRUE(chains.IsRecovering(1, 1));
  // A record blocks every generation of its stream, not only its own.
  EXPECT_FALSE(chains.CanDecode(1, 2)) << "a record of another generation blocks";
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 5)) << "key required";
  const uint64_t serial = chains.OutageSerial(1, 1);
  EXPECT_NE(serial, 0u);
  // Beginning a new generation replaces the record. The new outage serial is higher, and the old
  // generation's serial reads 0.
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
  // The pts is 100 times the frame number, so armedPts 1400 marks arming by the key unit at 14,
  // and 1100 marks arming by the recovery unit at 11.
  uint64_t keyUnit;   // a key unit admitted beyond the loss (pts 100 times its frame); 0: none
  uint64_t armedPts;  // of the arming unit, when armed
  // The call.
  uint64_t frame;
  bool allowInvalidation;
  // Outcome.
  bool result;
  uint64_t lossAfter;
  bool keyRequiredAfter;
  bool armedAfter;
  uint64_t keyUnitAfter;  // the key unit still under way, 0: none
  // When a loss passes a key unit that is under way, that key's frame moves here and it stops
  // being awaited.
  uint64_t overtakenAfter;  // the key unit whose picture is still shown, 0: none
};

TEST(VideoChainStatesTest, MarkLossTable) {
  // Example row "key queued, loss beyond it": a key unit at 14 with a loss at 16 moves lossFrame
  // to 16, makes 14 the overtaken key, and returns true. Row "key armed, the key itself lost": a
  // loss at 14 drops the key unit, disarms the record, and leaves nothing overtaken.
  const MarkLossRow rows[] = {
      {"no record, transport loss", false, false, false, 0, 0, 0, 9, true, true, 9, false, false, 0, 0},
      {"no record, decode-side loss", false, false, false, 0, 0, 0, 9, false, true, 9, true, false, 0, 0},
      {"recovering with key, older loss", true, true, false, 10, 0, 0, 8, false, false, 10, true, false, 0, 0},
      {"recovering with key, same loss", true, true, false, 10, 0, 0, 10, true, false, 10, true, false, 0, 0},
      {"recovering with key, newer loss", true, true, false, 10, 0, 0, 12, true, false, 12, true, false, 0, 0},
      {"invalidation allowed, newer loss", true, false, false, 10, 0, 0, 12, true, true, 12, false, false, 0, 0},
      {"invalidation allowed, older loss", true, false, false, 10, 0, 0, 8, true, false, 10, false, false, 0, 0},
      {"invalidation allowed, now key needed", true, false, false, 10, 0, 0, 8, false, true, 10, true, false, 0, 0},
      {"armed, older loss", true, true, true, 10, 0, 1100, 8, true, true, 10, true, false, 0, 0},
      {"armed, newer loss", true, true, true, 10, 0, 1100, 12, true, true, 12, true, false, 0, 0},
      // A key unit under way restarts the chain past any loss older than itself.
      {"key queued, newer loss before it", true, true, false, 10, 14, 0, 12, false, false, 12, true, false, 14, 0},
      {"key queued, transport loss before it", true, false, false, 10, 14, 0, 12, true, false, 12, false, false, 14, 0},
      {"key armed, older loss", true, true, true, 10, 14, 1400, 8, true, false, 10, true, true, 14, 0},
      {"key armed, newer loss before it", true, true, true, 10, 14, 1400, 12, false, false, 12, true, true, 14, 0},
      {"older arming, loss before the key", true, true, true, 10, 14, 1100, 12, false, false, 12, true, true, 14, 0},
      {"key armed, the key itself lost", true, true, true, 10, 14, 1400, 14, false, true, 14, true, false, 0, 0},
      {"key queued, loss beyond it", true, true, false, 10, 14, 0, 16, true, true, 16, true, false, 0, 14},
      {"key armed, loss beyond it", true, true, true, 10, 14, 1400, 16, true, true, 16, true, false, 0, 14},
      {"key armed, transport loss beyond it", true, false, true, 10, 14, 1400, 16, true, true, 16, false, false, 0, 14},
  };
  for (const MarkLossRow& row : rows) {
    VideoChainStates chains;
    if (row.exists) {
      // Fields are written directly after Begin to reach each starting state. recoveryUnitFrame 11
      // stands for a recovery unit admitted after the loss at 10.
      chains.Begin(1, 1);
      auto* state = chains.Find(1, 1);
      state->keyRequired = row.keyRequired;
      state->lossFrame = row.lossFrame;
      state->recoveryUnitFrame = 11;
      // NoteKeyUnit runs before armed and armedPts are written, so the row's own arming values
      // hold for the call.
      if (row.keyUnit != 0) chains.NoteKeyUnit(1, 1, row.keyUnit, row.keyUnit * 100, 0);
      state->armed = row.armed;
      state->armedPts = row.armedPts;
      // Set so the check below can see MarkLoss clear it when the loss advances.
      state->unitSinceLoss = true;
    }
    EXPECT_EQ(chains.MarkLoss(1, 1, row.frame, row.allowInvalidation), row.result) << row.name;
    const auto* state = chains.Find(1, 1);
    ASSERT_NE(state, nullptr) << row.name;
    EXPECT_EQ(state->lossFrame, row.lossAfter) << row.name;
    EXPECT_EQ(state->keyRequired, row.keyRequiredAfter) << row.name;
    EXPECT_EQ(state->armed, row.armedAfter) << row.name;
    EXPECT_EQ(chains.AwaitsKeyUnit(1, 1), row.keyUnitAfter != 0) << row.name;
    EXPECT_EQ(state->overtakenKeyFrame, row.overtakenAfter) << row.name;
    if (row.keyUnitAfter != 0) {
      EXPECT_EQ(state->keyUnitFrame, row.keyUnitAfter) << row.name;
      EXPECT_EQ(state->recoveryUnitFrame, row.keyUnitAfter) << row.name << ": units after it go on";
      if (row.armedAfter) EXPECT_EQ(state->armedPts, row.keyUnitAfter * 100) << row.name << ": its arming";
    }
    // A loss that moves forward clears unitSinceLoss. It also clears the admitted recovery unit,
    // unless a key unit beyond the new loss is still under way; then that key stays as the
    // admitted unit.
    if (row.exists && row.frame > row.lossFrame) {
      EXPECT_FALSE(state->unitSinceLoss) << row.name;
      if (row.keyUnitAfter == 0) EXPECT_EQ(state->recoveryUnitFrame, 0u) << row.name;
    }
  }
}

// A key-frame request makes only a key unit end the outage. It takes back what a recovery
// unit admitted or armed, but not a key unit under way: that is what was asked for.
TEST(VideoChainStatesTest, KeyRequestTable) {
  const struct {
    const char* name;
    bool armed;
    uint64_t keyUnit;  // noted as admitted; 0: none
    bool armedAfter;
    uint64_t admittedAfter;  // recoveryUnitFrame
  } rows[] = {
      {"a recovery unit admitted", false, 0, false, 0},
      {"armed by a recovery unit", true, 0, false, 0},
      {"a key unit at the loss: not under way", false, 10, false, 0},
      {"a key unit under way, waiting", false, 14, false, 14},
      {"a key unit under way, armed", true, 14, true, 14},
  };
  for (const auto& row : rows) {
    VideoChainStates chains;
    // Common setup: a transport loss at 10, invalidation sent through 12, and a recovery unit at
    // 11 admitted.
    chains.MarkLoss(1, 1, 10, true);
    chains.NoteInvalidationRequested(1, 1, 12);
    chains.NoteRecoveryUnit(1, 1, 11);
    // A key unit at 10 equals the loss and is not beyond it, so it is not under way and the key
    // request clears it. A key unit at 14 survives.
    if (row.keyUnit != 0) chains.NoteKeyUnit(1, 1, row.keyUnit, row.keyUnit * 100, 0);
    chains.Find(1, 1)->armed = row.armed;
    chains.NoteKeyRequested(1, 1);
    const auto* state = chains.Find(1, 1);
    EXPECT_TRUE(state->keyRequired) << row.name;
    EXPECT_EQ(state->invalidatedThrough, 0u) << row.name;
    // After a key request, a recovery unit is refused even inside the invalidated range.
    EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 13)) << row.name;
    EXPECT_EQ(state->armed, row.armedAfter) << row.name;
    EXPECT_EQ(state->recoveryUnitFrame, row.admittedAfter) << row.name;
    EXPECT_EQ(chains.AwaitsKeyUnit(1, 1), row.admittedAfter != 0) << row.name;
  }
}

// A key unit overtaken by a later loss is still decoded and gives one picture: the first at
// or after its pts, whatever arms the record meanwhile. Lost itself, it gives none.
TEST(VideoChainStatesTest, AnOvertakenKeyUnitGivesOnePicture) {
  enum class Lost { No, MarkedLost, Cancelled };
  for (const Lost lost : {Lost::No, Lost::MarkedLost, Lost::Cancelled}) {
    VideoChainStates chains;
    // A loss at 10 without invalidation requires a key. The key unit at 14 (pts 1400) is under way
    // and arms the record.
    chains.MarkLoss(1, 1, 10, false);
    chains.NoteKeyUnit(1, 1, 14, 1400, 0);
    chains.Find(1, 1)->armed = true;
    chains.Find(1, 1)->armedPts = 1400;
    // A loss at 16 passes the key at 14, so MarkLoss returns true; 14 becomes the overtaken key
    // and is no longer awaited.
    EXPECT_TRUE(chains.MarkLoss(1, 1, 16, true)) << "the later loss asks";
    EXPECT_FALSE(chains.CanDecode(1, 1));
    EXPECT_TRUE(chains.IsOvertakenKeyUnit(1, 1, 14));
    EXPECT_FALSE(chains.IsOvertakenKeyUnit(1, 1, 16));
    if (lost != Lost::No) {
      if (lost == Lost::MarkedLost) {
        // Marking 14 lost returns false because it is older than the loss at 16, yet it still
        // removes 14 as the overtaken key.
        EXPECT_FALSE(chains.MarkLoss(1, 1, 14, false)) << "older than the loss: nothing to ask";
      } else {
        EXPECT_FALSE(chains.KeyUnitLost(1, 1, 14)) << "not awaited: the later loss asked";
      }
      EXPECT_FALSE(chains.IsOvertakenKeyUnit(1, 1, 14));
      EXPECT_FALSE(chains.TakeOvertakenKeyPicture(1, 1, 1400));
      continue;
    }
    // The overtaken key's picture is taken at most once: only for its own generation, and only at
    // a pts of 1400 or later.
    EXPECT_FALSE(chains.TakeOvertakenKeyPicture(1, 1, 1399)) << "before it";
    EXPECT_FALSE(chains.TakeOvertakenKeyPicture(1, 2, 1400)) << "other generation";
    // FinishRecovery fails because the loss at 16 disarmed the record; the picture comes from
    // TakeOvertakenKeyPicture instead.
    EXPECT_FALSE(chains.FinishRecovery(1, 1, 1400));
    EXPECT_TRUE(chains.TakeOvertakenKeyPicture(1, 1, 1400));
    EXPECT_FALSE(chains.TakeOvertakenKeyPicture(1, 1, 1500)) << "once";
    EXPECT_TRUE(chains.Contains(1, 1)) << "the chain stays broken";
  }
}

// A key unit cancelled with its batch is the awaited one only while it is under way
// beyond the loss.
TEST(VideoChainStatesTest, ACancelledKeyUnitIsAwaitedWhileUnderWay) {
  VideoChainStates chains;
  chains.MarkLoss(1, 1, 10, false);
  EXPECT_FALSE(chains.KeyUnitLost(1, 1, 14)) << "none under way";
  chains.NoteKeyUnit(1, 1, 14, 1400, 0);
  EXPECT_FALSE(chains.KeyUnitLost(1, 1, 13)) << "another unit";
  EXPECT_FALSE(chains.KeyUnitLost(1, 2, 14)) << "other generation";
  // KeyUnitLost returns true only for the awaited key unit's frame in the record's generation.
  EXPECT_TRUE(chains.KeyUnitLost(1, 1, 14));
  chains.MarkLoss(1, 1, 14, false);
  // A loss marked at the key's own frame drops it from under way, so cancelling it afterwards asks
  // nothing.
  EXPECT_FALSE(chains.KeyUnitLost(1, 1, 14)) << "its loss is marked: no longer under way";
}

TEST(VideoChainStatesTest, RecoveryUnitsNeedAnInvalidationBeyondTheLoss) {
  VideoChainStates chains;
  chains.MarkLoss(1, 1, 10, true);
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 11)) << "no invalidation sent yet";
  chains.NoteInvalidationRequested(1, 1, 14);
  // Recovery units are accepted only for frames after the loss (10) while an invalidation is
  // recorded; frame 10 itself is refused.
  EXPECT_EQ(chains.Find(1, 1)->invalidatedThrough, 14u);
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 10));
  EXPECT_TRUE(chains.AcceptsRecoveryUnit(1, 1, 11));
  chains.NoteKeyRequested(1, 1);
  // A key request clears invalidatedThrough, so recovery units stop being accepted.
  EXPECT_FALSE(chains.AcceptsRecoveryUnit(1, 1, 11));
  EXPECT_EQ(chains.Find(1, 1)->invalidatedThrough, 0u);
}

TEST(VideoChainStatesTest, FinishRecoveryNeedsAnArmedRecordAndALaterPicture) {
  VideoChainStates chains;
  chains.Begin(1, 1);
  EXPECT_FALSE(chains.FinishRecovery(1, 1, 100)) << "not armed";
  auto* state = chains.Find(1, 1);
  state->armed = true;
  // FinishRecovery needs an armed record, the same generation, and a pts at or after armedPts.
  state->armedPts = 100;
  EXPECT_FALSE(chains.FinishRecovery(1, 2, 100)) << "other generation";
  EXPECT_FALSE(chains.FinishRecovery(1, 1, 99)) << "before the arming unit";
  // An armed record already lets decoding proceed before recovery finishes.
  EXPECT_TRUE(chains.CanDecode(1, 1));
  EXPECT_TRUE(chains.FinishRecovery(1, 1, 100));
  // Finishing removes the record, so the stream decodes freely again.
  EXPECT_FALSE(chains.Contains(1, 1));
  EXPECT_TRUE(chains.CanDecode(1, 1));
}

TEST(VideoChainStatesTest, InvalidationNeedsAGoodFrameBeforeTheLoss) {
  VideoChainStates chains;
  chains.MarkLoss(1, 1, 10, true);
  // Invalidation needs a known good frame: above 0, below the loss frame, and no key required.
  EXPECT_TRUE(chains.CanInvalidate(1, 1, 9));
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 0));
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 10));
  // A second MarkLoss at the same frame without invalidation makes a key required, which rules out
  // invalidation.
  chains.MarkLoss(1, 1, 10, false);
  EXPECT_FALSE(chains.CanInvalidate(1, 1, 9)) << "key required";
}

TEST(VideoChainStatesTest, InvalidationAgeStartsAtTheFirstQuestion) {
  VideoChainStates chains;
  chains.Begin(1, 1);
  // The first query starts the clock, and the age is now minus that start. Example: 5999 − 5000 =
  // 999. An earlier time clamps to 0, and a stream with no record reads 0.
  EXPECT_EQ(chains.InvalidationAge(1, 1, 5000), 0u);
  EXPECT_EQ(chains.InvalidationAge(1, 1, 5999), 999u);
  EXPECT_EQ(chains.InvalidationAge(1, 1, 4000), 0u) << "earlier than the start";
  EXPECT_EQ(chains.InvalidationAge(2, 1, 5000), 0u) << "no record";
}

}  // namespace
}  // namespace zorvanesse::app
