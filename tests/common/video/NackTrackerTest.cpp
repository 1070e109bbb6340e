#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/video/NackTracker.h"
#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamClock.h"

namespace {

using zorvan::NackTracker;

std::vector<uint16_t> Named(const std::vector<uint8_t>& nack) {
  std::vector<uint16_t> named;
  if (nack.empty()) return named;
  auto view = zorvan::rtcp::ParseNack(nack);
  EXPECT_TRUE(view);
  if (view) view->ForEachLost([&](uint16_t s) { named.push_back(s); });
  return named;
}

constexpr uint64_t kT0 = 1'000'000;

TEST(NackTracker, RequestsAfterFourMsRetriesOnceAndForgetsAt85Ms) {
  struct Case {
    uint32_t rttUs;
    uint64_t retryUs;
  };
  for (const Case& c : {Case{0, 20'000}, Case{35'000, 35'000}, Case{90'000, 60'000}}) {
    NackTracker t;
    t.OnPacket(10, 900, kT0 - 1000);
    t.OnPacket(13, 900, kT0);  // 11 and 12 missing, inside one frame
    EXPECT_EQ(t.NextDeadline(kT0, c.rttUs), 4'000u);
    EXPECT_TRUE(Named(t.BuildNack(1, 2, kT0 + 3'999, c.rttUs)).empty());
    const uint64_t first = kT0 + 4'000;
    const auto nack = t.BuildNack(0xAA, 0xBB, first, c.rttUs);
    EXPECT_EQ(Named(nack), (std::vector<uint16_t>{11, 12}));
    EXPECT_EQ(zorvan::rtcp::ParseNack(nack)->mediaSsrc, 0xBBu);
    EXPECT_EQ(t.NextDeadline(first, c.rttUs), c.retryUs);
    EXPECT_TRUE(Named(t.BuildNack(1, 2, first + c.retryUs - 1, c.rttUs)).empty());
    EXPECT_EQ(Named(t.BuildNack(1, 2, first + c.retryUs, c.rttUs)).size(), 2u) << c.rttUs;
    EXPECT_EQ(t.NextDeadline(first + c.retryUs, c.rttUs), 85'000 - 4'000 - c.retryUs);
    EXPECT_TRUE(Named(t.BuildNack(1, 2, kT0 + 84'999, c.rttUs)).empty());  // asked twice
    EXPECT_EQ(t.Size(), 2u);
    t.BuildNack(1, 2, kT0 + 85'000, c.rttUs);
    EXPECT_EQ(t.Size(), 0u);
    EXPECT_FALSE(t.NextDeadline(kT0 + 85'000, c.rttUs));
  }
}

TEST(NackTracker, GapSizeLimits) {
  struct Case {
    uint16_t jump;  // from 100
    size_t tracked;
  };
  for (const Case& c : {Case{2, 1}, Case{512, 511}, Case{513, 0}, Case{30000, 0}}) {
    NackTracker t;
    t.OnPacket(100, 1, kT0);
    t.OnPacket(static_cast<uint16_t>(100 + c.jump), 2, kT0);
    EXPECT_EQ(t.Size(), c.tracked) << c.jump;
  }
  // A gap that would take the tracker past 512 entries forgets them all.
  NackTracker t;
  t.OnPacket(0, 1, kT0);
  t.OnPacket(401, 1, kT0);  // 400 missing
  t.OnPacket(513, 1, kT0);  // 400 + a gap of 112 is still within 512: 111 more
  EXPECT_EQ(t.Size(), 511u);
  t.OnPacket(515, 1, kT0);  // 511 + 2 is not
  EXPECT_EQ(t.Size(), 0u);
  t.OnPacket(517, 1, kT0);  // tracking goes on from the new highest
  EXPECT_EQ(t.Size(), 1u);
}

TEST(NackTracker, AtMostThirtyTwoPerNackLowestFirst) {
  NackTracker t;
  t.OnPacket(65530, 1, kT0);
  t.OnPacket(static_cast<uint16_t>(65530 + 41), 1, kT0);  // 40 missing, across the wrap
  const auto first = Named(t.BuildNack(1, 2, kT0 + 5'000, 0));
  ASSERT_EQ(first.size(), 32u);
  // Ascending numeric order: the numbers after the wrap come first.
  EXPECT_EQ(first.front(), 0);
  const auto second = Named(t.BuildNack(1, 2, kT0 + 5'000, 0));
  EXPECT_EQ(second.size(), 8u);
  EXPECT_TRUE(Named(t.BuildNack(1, 2, kT0 + 5'000, 0)).empty());
}

TEST(NackTracker, LateArrivalsAndFinishedFramesStopRequests) {
  NackTracker t;
  t.OnPacket(1, 100, kT0);
  t.OnPacket(4, 100, kT0);  // 2, 3 inside frame 100
  t.OnPacket(7, 200, kT0);  // 5, 6 revealed by the first packet of frame 200
  t.OnPacket(3, 100, kT0);  // 3 arrives late
  t.OnPacket(7, 200, kT0);  // repeated: nothing changes
  EXPECT_EQ(t.Size(), 3u);
  t.Forget(100);
  EXPECT_EQ(Named(t.BuildNack(1, 2, kT0 + 4'000, 0)), (std::vector<uint16_t>{5, 6}));
  t.Forget(200);  // 5 and 6 lay between frames, so they stay
  EXPECT_EQ(t.Size(), 2u);
}

TEST(ScreamClock, TicksAndSsrcs) {
  EXPECT_EQ(zorvan::Q16FromMicros(0), 1u);
  EXPECT_EQ(zorvan::Q16FromMicros(1'000'000), 65537u);
  EXPECT_EQ(zorvan::Q16FromMicros(100'000), 6554u);  // 6553.6 truncated, plus 1
  const uint32_t a = zorvan::ScreamClockQ16();
  EXPECT_GE(zorvan::ScreamClockQ16(), a);
  EXPECT_NE(a, 0u);
  std::vector<uint32_t> ssrcs;
  for (int i = 0; i < 1000; ++i) ssrcs.push_back(zorvan::NextSsrc());
  std::sort(ssrcs.begin(), ssrcs.end());
  EXPECT_EQ(std::adjacent_find(ssrcs.begin(), ssrcs.end()), ssrcs.end());
  EXPECT_NE(ssrcs.front(), 0u);
}

// The process-wide draw counter starts at 0x7F4A7C15 and steps by 0x9E3779B9; each SSRC is
// the lowbias32 mix of the counter's next value. Other tests of this program draw too, so
// the draw is located in the sequence rather than assumed to be the first.
TEST(ScreamClock, SsrcSequenceStartsAtTheFixedCounterValue) {
  auto mix = [](uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x != 0 ? x : 1u;
  };
  const uint32_t first = zorvan::NextSsrc();
  const uint32_t second = zorvan::NextSsrc();
  uint32_t counter = 0x7F4A7C15u;
  bool found = false;
  for (int draw = 1; draw <= 100000 && !found; ++draw) {
    counter += 0x9E3779B9u;
    found = mix(counter) == first && mix(counter + 0x9E3779B9u) == second;
  }
  EXPECT_TRUE(found) << "the SSRCs drawn do not follow the counter that starts at 0x7F4A7C15";
}

}  // namespace
