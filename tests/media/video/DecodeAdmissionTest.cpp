// The decode admission budget and the stream-generation table.
#include "media/video/DecodeAdmission.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvanesse::app {
namespace {

TEST(DecodeAdmissionBudgetTest, DeadlineFollowsTheFrameRate) {
  const struct {
    uint32_t fps;
    uint64_t deadlineUs;
  } rows[] = {{0, 100'000}, {1, 100'000}, {40, 100'000}, {41, 97'560},
              {60, 66'666}, {79, 50'632},  {80, 50'000},  {240, 50'000}};
  for (const auto& row : rows) {
    EXPECT_EQ(DecodeAdmissionBudget(row.fps).deadlineUs(), row.deadlineUs) << row.fps;
  }
}

// A budget past start-up: one frame delivered and the flight empty.
DecodeAdmissionBudget Running(uint32_t fps, uint64_t nowUs) {
  DecodeAdmissionBudget budget(fps);
  EXPECT_TRUE(budget.TryAdmit(nowUs, 10, true));
  budget.MarkDelivered();
  budget.Release(nowUs, 10, nowUs + 1);
  EXPECT_FALSE(budget.startupMode());
  return budget;
}

TEST(DecodeAdmissionBudgetTest, BytesAndUnitsAreBounded) {
  DecodeAdmissionBudget budget = Running(60, 1000);
  ASSERT_TRUE(budget.TryAdmit(2000, 1000, false));
  const uint64_t epoch = budget.epoch();
  EXPECT_FALSE(budget.TryAdmit(2001, DecodeAdmissionBudget::kMaxBytes - 1000 + 1, false));
  EXPECT_EQ(budget.epoch(), epoch + 1) << "a refusal cancels the batch";
  EXPECT_TRUE(budget.TryAdmit(2002, DecodeAdmissionBudget::kMaxBytes - 1000, false));
  EXPECT_EQ(budget.inFlightBytes(), DecodeAdmissionBudget::kMaxBytes);

  DecodeAdmissionBudget units = Running(60, 1000);
  for (uint32_t i = 0; i < DecodeAdmissionBudget::kMaxUnits; ++i) {
    ASSERT_TRUE(units.TryAdmit(2000 + i, 1, false)) << i;
  }
  EXPECT_FALSE(units.TryAdmit(2200, 1, false));
  EXPECT_EQ(units.inFlightUnits(), DecodeAdmissionBudget::kMaxUnits);
}

TEST(DecodeAdmissionBudgetTest, OverdueFlightRefusesUnlessTheDecoderKeepsUp) {
  DecodeAdmissionBudget budget = Running(60, 1000);  // deadline 66,666 µs
  ASSERT_TRUE(budget.TryAdmit(10'000, 1, false));
  EXPECT_TRUE(budget.TryAdmit(10'000 + 66'665, 1, false));
  EXPECT_FALSE(budget.TryAdmit(10'000 + 66'666, 1, false)) << "oldest unit past its deadline";

  // A completion within the last half deadline grants grace for two deadlines from the
  // first overdue test; completions must keep coming for it to hold.
  DecodeAdmissionBudget busy = Running(60, 1000);
  for (uint64_t t = 100'000; t < 100'004; ++t) ASSERT_TRUE(busy.TryAdmit(t, 1, false));
  busy.Release(100'000, 1, 166'000);
  EXPECT_FALSE(busy.IsOverdue(100'001, 166'667)) << "grace opens until 299,999";
  busy.Release(100'001, 1, 290'000);
  EXPECT_FALSE(busy.IsOverdue(100'002, 299'998));
  EXPECT_TRUE(busy.IsOverdue(100'002, 299'999)) << "grace over";
  // Without a recent completion an old unit is overdue at once.
  busy.Release(100'002, 1, 0);
  EXPECT_TRUE(busy.IsOverdue(100'003, 290'000 + 33'333));
}

TEST(DecodeAdmissionBudgetTest, StartupWindowClosesWithoutPictures) {
  DecodeAdmissionBudget budget(60);
  EXPECT_TRUE(budget.TryAdmit(1'000'000, 1, true));
  EXPECT_EQ(budget.startupWindowEndUs(), 2'000'000u);
  EXPECT_TRUE(budget.TryAdmit(1'999'999, 1, false));
  EXPECT_FALSE(budget.TryAdmit(2'000'000, 1, true)) << "window over, units in flight";
  budget.Release(1'000'000, 1, 0);
  budget.Release(1'999'999, 1, 0);
  EXPECT_FALSE(budget.TryAdmit(2'100'000, 1, false)) << "a delta unit does not reopen it";
  EXPECT_TRUE(budget.TryAdmit(2'200'000, 1, true)) << "a key unit with nothing in flight does";
  EXPECT_EQ(budget.startupWindowEndUs(), 3'200'000u);
}

TEST(DecodeAdmissionBudgetTest, StartupEndsOnceDeliveredAndCurrent) {
  DecodeAdmissionBudget budget(60);
  ASSERT_TRUE(budget.TryAdmit(1000, 1, true));
  budget.MarkDelivered();
  EXPECT_TRUE(budget.TryAdmit(2000, 1, false));
  EXPECT_FALSE(budget.startupMode());
}

// A key unit holds the budget when the decoder takes it up within a deadline of its
// admission and no other key unit holds; one taken up later is part of a backlog.
TEST(DecodeAdmissionBudgetTest, AKeyUnitTakenUpInTimeHolds) {
  const struct {
    const char* name;
    uint64_t takenUpAfterUs;
    bool otherHolds;
    bool holds;
  } rows[] = {
      {"taken up at once", 0, false, true},
      {"taken up just within the deadline", 99'999, false, true},
      {"taken up a deadline after its admission", 100'000, false, false},
      {"while another key unit holds", 0, true, false},
  };
  for (const auto& row : rows) {
    DecodeAdmissionBudget budget = Running(30, 1000);  // deadline 100,000 µs
    if (row.otherHolds) {
      ASSERT_TRUE(budget.TryAdmit(9'000, 1, true));
      ASSERT_TRUE(budget.BeginHold(9'000, 9'000)) << row.name;
    }
    ASSERT_TRUE(budget.TryAdmit(10'000, 1, true)) << row.name;
    EXPECT_EQ(budget.BeginHold(10'000, 10'000 + row.takenUpAfterUs), row.holds) << row.name;
    EXPECT_EQ(budget.holding(), row.holds || row.otherHolds) << row.name;
  }
}

// While a key unit holds, units are admitted however long it decodes (1.5 s at 30 frames
// a second), within the caps. What came meanwhile then has as long again, and a deadline,
// to be caught up with, however slowly the decoder finishes units: nothing is overdue and
// admission judges no wait. After that the usual rules hold.
TEST(DecodeAdmissionBudgetTest, AfterAHoldTheBacklogHasAsLongAgainToBeCaughtUpWith) {
  constexpr uint64_t kKeyUs = 10'000;
  constexpr uint64_t kFrameUs = 33'333;
  const struct {
    const char* name;
    uint64_t heldUs;
    uint64_t catchUpUs;  // from the end of the hold
  } rows[] = {
      {"a key unit of 1.5 s", 1'500'000, 1'600'000},
      {"a key unit of 20 ms", 20'000, 120'000},
  };
  for (const auto& row : rows) {
    const uint64_t endUs = kKeyUs + row.heldUs;
    DecodeAdmissionBudget budget = Running(30, 1000);  // deadline 100,000 µs
    ASSERT_TRUE(budget.TryAdmit(kKeyUs, 1000, true));
    ASSERT_TRUE(budget.BeginHold(kKeyUs, kKeyUs));
    std::vector<uint64_t> behind = {kKeyUs + 1};
    for (uint64_t t = kKeyUs + kFrameUs; t < endUs; t += kFrameUs) behind.push_back(t);
    for (const uint64_t t : behind) ASSERT_TRUE(budget.TryAdmit(t, 1000, false)) << row.name << ", " << t;
    const uint64_t epoch = budget.epoch();
    EXPECT_FALSE(budget.TryAdmit(endUs - 1, DecodeAdmissionBudget::kMaxBytes, false)) << row.name << ": the caps hold";
    EXPECT_EQ(budget.epoch(), epoch + 1) << row.name;
    budget.EndHold(endUs);
    budget.Release(kKeyUs, 1000, endUs);
    EXPECT_FALSE(budget.holding()) << row.name;
    const uint64_t lastUs = endUs + row.catchUpUs - 1;
    EXPECT_FALSE(budget.IsOverdue(behind.front(), lastUs)) << row.name;
    EXPECT_TRUE(budget.TryAdmit(lastUs, 1, false)) << row.name;
    EXPECT_TRUE(budget.IsOverdue(behind.front(), lastUs + 1)) << row.name << ": no unit finished since the key unit";
    EXPECT_FALSE(budget.TryAdmit(lastUs + 1, 1, false)) << row.name;
  }
}

// A new decoder's first key unit may take longer than the start-up window: while it holds
// and while what came meanwhile is caught up with, units are admitted and none is overdue.
TEST(DecodeAdmissionBudgetTest, AHoldOutlastsTheStartupWindow) {
  DecodeAdmissionBudget budget(30);
  ASSERT_TRUE(budget.TryAdmit(1'000'000, 1, true));
  ASSERT_TRUE(budget.BeginHold(1'000'000, 1'000'000));
  EXPECT_TRUE(budget.TryAdmit(2'500'000, 1, false)) << "past the window, behind the key unit";
  budget.EndHold(3'000'000);
  budget.MarkDelivered();
  budget.Release(1'000'000, 1, 3'000'000);
  EXPECT_FALSE(budget.IsOverdue(2'500'000, 3'050'000));
  EXPECT_TRUE(budget.TryAdmit(3'050'000, 1, false));
  budget.Release(2'500'000, 1, 3'060'000);
  budget.Release(3'050'000, 1, 3'070'000);
  EXPECT_FALSE(budget.startupMode());
}

TEST(DecodeAdmissionBudgetTest, ReleaseRemovesTheMatchingEntryAnywhereInTheRing) {
  DecodeAdmissionBudget budget = Running(30, 1000);
  for (uint64_t t = 2000; t < 2005; ++t) ASSERT_TRUE(budget.TryAdmit(t, 10, false));
  budget.Release(2002, 10, 0);
  budget.Release(9999, 10, 0);  // unknown: nothing happens
  EXPECT_EQ(budget.inFlightUnits(), 4u);
  EXPECT_EQ(budget.inFlightBytes(), 40u);
  budget.Release(2000, 10, 0);
  budget.Release(2001, 100, 0);  // more bytes than charged: clamps
  budget.Release(2003, 10, 0);
  budget.Release(2004, 10, 0);
  EXPECT_EQ(budget.inFlightUnits(), 0u);
  EXPECT_EQ(budget.inFlightBytes(), 0u);
}

TEST(StreamGenerationTableTest, BindsUpToSixtyFourStreams) {
  StreamGenerationTable table;
  for (uint32_t id = 0; id < StreamGenerationTable::kCapacity; ++id) ASSERT_TRUE(table.Bind(id, 1));
  EXPECT_FALSE(table.Bind(100, 1));
  EXPECT_TRUE(table.Bind(5, 2)) << "rebinding a bound stream needs no free entry";
  table.Remove(7);
  EXPECT_TRUE(table.Bind(100, 1));
  table.Clear();
  EXPECT_FALSE(table.IsCurrent(100, 1));
}

TEST(StreamGenerationTableTest, HighestFrameBelongsToTheGeneration) {
  StreamGenerationTable table;
  ASSERT_TRUE(table.Bind(3, 1));
  table.NoteFrame(3, 1, 10);
  table.NoteFrame(3, 1, 8);
  table.NoteFrame(3, 2, 50);  // other generation: ignored
  EXPECT_EQ(table.HighestFrame(3, 1), 10u);
  EXPECT_EQ(table.HighestFrame(3, 2), 0u);
  ASSERT_TRUE(table.Bind(3, 1));
  EXPECT_EQ(table.HighestFrame(3, 1), 10u) << "same generation keeps its frame";
  ASSERT_TRUE(table.Bind(3, 2));
  EXPECT_EQ(table.HighestFrame(3, 2), 0u);
  EXPECT_TRUE(table.IsCurrent(3, 2));
  EXPECT_FALSE(table.IsCurrent(3, 1));
}

}  // namespace
}  // namespace zorvanesse::app
