// The access-unit reorder buffer: release order, gaps waited out or forced, hold-window
// clamping, generations, and the far-forward unit that stalls its own stream.
#include <gtest/gtest.h>

#include "transport/AccessUnitReorderBuffer.h"

namespace zorvanesse::transport {
namespace {

using zorvan::protocol::AssemblyLossReason;
using zorvan::protocol::PushResultKind;

// Builds a unit on stream 7. Flags 0x10 marks it as key, and bytes sets its payload size for the
// byte bound.
std::shared_ptr<CompletedAccessUnit> Unit(uint64_t frame, bool key = false, uint32_t gen = 1,
                                          size_t bytes = 100) {
  auto unit = std::make_shared<CompletedAccessUnit>();
  unit->streamId = 7;
  unit->generation = gen;
  unit->frameNumber = frame;
  unit->flags = key ? 0x10 : 0;
  unit->bytes.resize(bytes);
  return unit;
}

std::vector<uint64_t> Frames(const AccessUnitReorderBuffer::Releases& r) {
  std::vector<uint64_t> frames;
  for (const auto& [unit, result] : r) frames.push_back(unit->frameNumber);
  return frames;
}

TEST(ReorderBuffer, InOrderUnitsLeaveAtOnceAsDelivered) {
  AccessUnitReorderBuffer buffer;
  for (uint64_t f = 1; f <= 3; ++f) {
    // Push takes the unit, the current time and the hold window, the last two in microseconds.
    auto out = buffer.Push(Unit(f, f == 1), 1000 * f, 12000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.kind, PushResultKind::Delivered);
    EXPECT_FALSE(out[0].second.keyFrameNeeded);
    EXPECT_EQ(out[0].second.loss.unitsLost, 0);
    // A plain delivery leaves streamId at 0, while the non-key start below reports 7.
    EXPECT_EQ(out[0].second.streamId, 0u);
  }
  EXPECT_FALSE(buffer.HoldsUnits());
}

// A first unit that is not key waits the whole 12000 µs window: Expire at 11999 releases nothing,
// and at 12000 the unit leaves Delivered with keyFrameNeeded set.
TEST(ReorderBuffer, NonKeyStartWaitsTheWindowThenAsksForAKey) {
  AccessUnitReorderBuffer buffer;
  EXPECT_TRUE(buffer.Push(Unit(1), 0, 12000).empty());
  EXPECT_TRUE(buffer.Expire(11999).empty());
  auto out = buffer.Expire(12000);
  ASSERT_EQ(out.size(), 1u);
  // A start, not a loss: the kind the video pipeline keys its first-unit handling on.
  EXPECT_EQ(out[0].second.kind, PushResultKind::Delivered);
  EXPECT_TRUE(out[0].second.keyFrameNeeded);
  EXPECT_EQ(out[0].second.streamId, 7u);
  EXPECT_EQ(out[0].second.generation, 1u);
}

struct GapCase {
  const char* name;
  bool sixArrives;
  bool sevenIsKey;
  uint32_t lost;
};

// Units 1 to 5 leave at once, while 7 is held behind the missing 6. If 6 arrives, both leave
// Delivered. Otherwise the wait runs from 7's arrival at 2000, so Expire at 14000 releases 7 as
// Lost with one unit lost. unitsIncomplete is 1 unless 7 is key, and a key 7 needs no key frame.
TEST(ReorderBuffer, GapFilledOrExpired) {
  const GapCase cases[] = {{"filled", true, false, 0},
                           {"expired", false, false, 1},
                           {"expired-key", false, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessUnitReorderBuffer buffer;
    buffer.Push(Unit(1, true), 0, 12000);
    buffer.Push(Unit(2), 0, 12000);
    buffer.Push(Unit(3), 0, 12000);
    buffer.Push(Unit(4), 0, 12000);
    EXPECT_EQ(Frames(buffer.Push(Unit(5), 1000, 12000)), (std::vector<uint64_t>{5}));
    EXPECT_TRUE(buffer.Push(Unit(7, c.sevenIsKey), 2000, 12000).empty());
    if (c.sixArrives) {
      auto out = buffer.Push(Unit(6), 5000, 12000);
      EXPECT_EQ(Frames(out), (std::vector<uint64_t>{6, 7}));
      for (auto& r : out) EXPECT_EQ(r.second.kind, PushResultKind::Delivered);
      continue;
    }
    EXPECT_TRUE(buffer.Expire(13999).empty());
    auto out = buffer.Expire(14000);
    ASSERT_EQ(Frames(out), (std::vector<uint64_t>{7}));
    const PushResult& r = out[0].second;
    EXPECT_EQ(r.kind, PushResultKind::Lost);
    EXPECT_EQ(r.loss.unit, 6u);
    EXPECT_EQ(r.loss.reason, AssemblyLossReason::SequenceGap);
    EXPECT_EQ(r.loss.unitsLost, 1);
    EXPECT_EQ(r.loss.unitsIncomplete, c.lost);
    EXPECT_EQ(r.keyFrameNeeded, !c.sevenIsKey);
  }
}

// Unit 2 never arrives, so units 3 to 34 are held, 32 of them. Holding unit 35 forces all 33 out:
// the first reports the gap as WindowOverflow, and the rest are Delivered.
TEST(ReorderBuffer, ThirtyThreeHeldUnitsForceTheRelease) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 35000);
  for (uint64_t f = 3; f < 35; ++f) EXPECT_TRUE(buffer.Push(Unit(f), 0, 35000).empty());
  EXPECT_EQ(buffer.HeldUnits(), 32u);
  auto out = buffer.Push(Unit(35), 0, 35000);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[0].second.kind, PushResultKind::Lost);
  EXPECT_EQ(out[0].second.loss.reason, AssemblyLossReason::WindowOverflow);
  EXPECT_EQ(out[0].second.loss.unitsIncomplete, 0u);
  EXPECT_EQ(out[0].second.loss.unitsLost, 1);
  EXPECT_EQ(out[1].second.kind, PushResultKind::Delivered);
}

// A held total of 4194304 bytes forces nothing. Adding 4194305 more forces 3 and 4 out in order,
// leaving no bytes held.
TEST(ReorderBuffer, ByteBoundForcesTheRelease) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 12000);
  EXPECT_TRUE(buffer.Push(Unit(3, false, 1, 4194304), 0, 12000).empty());
  auto out = buffer.Push(Unit(4, false, 1, 4194305), 0, 12000);
  EXPECT_EQ(Frames(out), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(buffer.HeldBytes(), 0u);
}

TEST(ReorderBuffer, HoldWindowIsClamped) {
  // The window is clamped to 12000–35000 µs: 24000 stays, 5000 rises to 12000, and 50000 falls to
  // 35000.
  const std::pair<uint64_t, uint64_t> cases[] = {{24000, 24000}, {5000, 12000}, {50000, 35000}};
  for (auto [given, held] : cases) {
    AccessUnitReorderBuffer buffer;
    buffer.Push(Unit(1, true), 0, given);
    EXPECT_EQ(buffer.HoldWindowUs(), held);
  }
}

// A unit at or below the last released number, or one already held, is dropped and releases
// nothing, even at 50000, long past the window.
TEST(ReorderBuffer, LateAndDuplicateUnitsAreDroppedWithoutRelease) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 12000);
  buffer.Push(Unit(3), 0, 12000);
  EXPECT_TRUE(buffer.Push(Unit(1), 50000, 12000).empty());  // already released
  EXPECT_TRUE(buffer.Push(Unit(3), 50000, 12000).empty());  // already held
  EXPECT_EQ(buffer.HeldUnits(), 1u);
}

// A unit from an older generation is dropped without changing the generation. A newer generation
// drops everything held from the old one, and its key unit 1 leaves at once.
TEST(ReorderBuffer, GenerationsResetOrDrop) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true, 4), 0, 12000);
  buffer.Push(Unit(3, false, 4), 0, 12000);
  EXPECT_TRUE(buffer.Push(Unit(2, false, 3), 0, 12000).empty());
  EXPECT_EQ(buffer.Generation(), 4u);
  auto out = buffer.Push(Unit(1, true, 5), 0, 12000);
  EXPECT_EQ(Frames(out), (std::vector<uint64_t>{1}));
  EXPECT_EQ(buffer.Generation(), 5u);
  EXPECT_FALSE(buffer.HoldsUnits());  // generation 4's unit 3 was dropped
}

// A gap from 1 to 100000 is 99998 missing units, reported clamped to 65535 in both counts.
TEST(ReorderBuffer, LongGapReportsAtMost65535Missing) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 12000);
  buffer.Push(Unit(100000), 0, 12000);
  auto out = buffer.Expire(12000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second.loss.unitsLost, 65535);
  EXPECT_EQ(out[0].second.loss.unitsIncomplete, 65535u);
}

// A far-forward frame number stalls the stream until the generation changes: the units
// behind it are no longer above the last released one.
TEST(ReorderBuffer, FarForwardUnitStallsItsStreamUntilANewGeneration) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 12000);
  // At Expire 12000 this unit leaves as the next one after the gap, which makes 1<<62 the last
  // released number.
  buffer.Push(Unit(uint64_t{1} << 62), 0, 12000);
  EXPECT_EQ(buffer.Expire(12000).size(), 1u);
  EXPECT_TRUE(buffer.Push(Unit(2), 13000, 12000).empty());
  EXPECT_FALSE(buffer.HoldsUnits());
  // Only a new generation, here 2 starting with key unit 1, lets the stream release again.
  EXPECT_EQ(Frames(buffer.Push(Unit(1, true, 2), 14000, 12000)), (std::vector<uint64_t>{1}));
}

// The wait runs from unit 4's arrival at 1000, not from 3's at 10000. By 13000 the 12000 µs have
// passed, so 3 and 4 both leave.
TEST(ReorderBuffer, WaitIsMeasuredFromTheOldestHeldUnit) {
  AccessUnitReorderBuffer buffer;
  buffer.Push(Unit(1, true), 0, 12000);
  buffer.Push(Unit(4), 1000, 12000);
  buffer.Push(Unit(3), 10000, 12000);
  EXPECT_EQ(Frames(buffer.Expire(13000)), (std::vector<uint64_t>{3, 4}));
}

}  // namespace
}  // namespace zorvanesse::transport
