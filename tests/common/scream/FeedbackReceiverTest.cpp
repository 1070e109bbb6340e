/*
 * Drives ScreamReceiver with synthetic arrivals and reads every report it writes back through the
 * sender's CongestionFeedbackView::Parse, so each written report also meets the acceptance rules.
 * Times are ticks of 1/65536 s: 0x1FFF << 6 ticks is 8191/1024 s, so one arrival-offset unit is 64
 * ticks, and metrics are computed as (report time - arrival) / 64. Regular drains the per-stream
 * reports through WriteFeedback, Late the separate report for packets that arrived behind the
 * highest number through WriteLateFeedback; both return nothing when the receiver declines to
 * write. Several tests first drain every regular report so that later arrivals are judged against
 * a fully reported state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamReceiver.h"

namespace {

using zorvan::ScreamReceiver;
using zorvan::rtcp::CongestionFeedbackView;
using zorvan::rtcp::DecodeMetric;
using zorvan::rtcp::FeedbackReportBlock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStream = 0xA0A0A0A0;

// A plain copy of one parsed block, with its metrics copied out of the packet so it outlives the
// view and compares with ==.
struct Block {
  uint32_t ssrc;
  uint16_t begin;
  std::vector<uint16_t> metrics;
};

std::optional<Bytes> Regular(ScreamReceiver& r, uint32_t now, bool force = false) {
  // The buffer is filled with 0xEE first, so any byte inside the reported size that the writer
  // leaves untouched shows up in the golden comparisons.
  Bytes out(ScreamReceiver::kBufferSize, 0xEE);
  int size = 0;
  if (!r.WriteFeedback(now, force, out, size)) return std::nullopt;
  out.resize(static_cast<size_t>(size));
  return out;
}

std::optional<Bytes> Late(ScreamReceiver& r, uint32_t now) {
  Bytes out(ScreamReceiver::kBufferSize, 0xEE);
  int size = 0;
  if (!r.WriteLateFeedback(now, out, size)) return std::nullopt;
  out.resize(static_cast<size_t>(size));
  return out;
}

// Reads a report back with the sender-side parser, so every written report also passes
// the acceptance rules.
std::vector<Block> Blocks(const Bytes& report) {
  auto view = CongestionFeedbackView::Parse(report);
  EXPECT_TRUE(view) << "report refused by the reader";
  std::vector<Block> blocks;
  if (!view) return blocks;
  // The report's own length must equal the size the writer returned, so nothing is written past
  // the timestamp.
  EXPECT_EQ(view->Size(), report.size());
  view->ForEachBlock([&](const FeedbackReportBlock& b) {
    Block block{b.mediaSsrc, b.beginSeq, {}};
    for (size_t k = 0; k < b.count; ++k) block.metrics.push_back(b.Metric(k));
    blocks.push_back(block);
  });
  return blocks;
}

TEST(ScreamReceiver, RegularReportGoldenBytes) {
  ScreamReceiver r(0x01020304, 2, 4);
  // 1 arrives at 1000 and 3 at 1064; the report at 1128 starts at 0 with count 4, leaving 0 and 2
  // as zero words, and gives 1 the offset (1128 - 1000) / 64 = 2 and 3 the offset (1128 - 1064) /
  // 64 = 1.
  r.Receive(1000, kStream, 1200, 1, 0, false, 0);
  EXPECT_FALSE(r.FlushDue());
  r.Receive(1064, kStream, 1200, 3, 0, false, 0);  // 2 is lost
  EXPECT_TRUE(r.FeedbackPending());
  EXPECT_TRUE(r.FlushDue());  // three numbers ahead of the last report
  auto report = Regular(r, 1128);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (Bytes{0x8B, 0xCD, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04,  // header
                            0xA0, 0xA0, 0xA0, 0xA0, 0x00, 0x00, 0x00, 0x04,  // 0..3
                            0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x80, 0x01,  // metrics
                            0x00, 0x00, 0x04, 0x68}));                       // 1128
  EXPECT_EQ(r.LastFeedbackQ16(), 1128u);
  EXPECT_FALSE(r.FeedbackPending());
  // After the report no stream has unreported numbers, so a regular report is declined even
  // without being forced.
  EXPECT_FALSE(Regular(r, 1200));  // nothing qualifies
}

TEST(ScreamReceiver, OddReportCountIsPaddedAndAckDiffDefaults) {
  ScreamReceiver r(9, 0, 3);  // ackDiff max(1, 3 / 2) = 1: every packet is due
  // 28 bytes: 8 header, 8 block header, three 2-byte metrics padded to 8, 4 timestamp; 2 arrived
  // at the report time 64, so its offset is 0 and only the received bit is set.
  r.Receive(64, kStream, 100, 2, 0, false, 0);
  EXPECT_TRUE(r.FlushDue());
  auto report = Regular(r, 64);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->size(), 8u + 8 + 8 + 4);  // three metrics and a zero word
  EXPECT_EQ((*report)[22], 0);
  EXPECT_EQ((*report)[23], 0);
  const auto blocks = Blocks(*report);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].begin, 0);
  EXPECT_EQ(blocks[0].metrics, (std::vector<uint16_t>{0, 0, 0x8000}));
}

TEST(ScreamReceiver, LateFirstReportCatchesUpThirtyTwoAtATime) {
  ScreamReceiver r(1, 2, 32);
  // With highestReported at 0, blocks of 32 run 1..32 up to 161..192; the last block is placed to
  // end at the highest number, 200, so it begins at 200 - 31 = 169 and overlaps the one before.
  r.Receive(100, kStream, 1000, 200, 0, true, 0);
  auto report = Regular(r, 100);
  ASSERT_TRUE(report);
  const auto blocks = Blocks(*report);
  // highestReported starts at 0: 1, 33, ..., 161, then 169..200 ends at 200.
  ASSERT_EQ(blocks.size(), 7u);
  for (size_t b = 0; b < 6; ++b) {
    EXPECT_EQ(blocks[b].begin, 1 + 32 * b);
    EXPECT_EQ(blocks[b].metrics, std::vector<uint16_t>(32, 0));
  }
  EXPECT_EQ(blocks[6].begin, 169);
  EXPECT_EQ(blocks[6].metrics.back(), 0x8000);
  // The marker's flush has been served by the catch-up report.
  EXPECT_FALSE(r.FlushDue());

  // Far behind: one report stops after the block that crosses 900 bytes and the stream
  // stays flagged, so the next report goes on where this one stopped.
  ScreamReceiver far(1, 2, 32);
  far.Receive(100, kStream, 1000, 5000, 0, true, 0);
  auto first = Regular(far, 100);
  ASSERT_TRUE(first);
  // Each full block is 8 + 32 * 2 = 72 bytes; after 12 blocks the report holds 8 + 864 = 872
  // bytes, the 13th takes it to 944 past 900, and with the timestamp it is 948 bytes.
  EXPECT_EQ(first->size(), 8u + 13 * 72 + 4);
  EXPECT_LE(first->size(), ScreamReceiver::kMaxReportSize);
  EXPECT_TRUE(far.FlushDue());
  auto second = Regular(far, 101);
  ASSERT_TRUE(second);
  // The next report resumes at 1 + 13 * 32 = 417, the first number the previous one did not cover.
  EXPECT_EQ(Blocks(*second).front().begin, 1 + 13 * 32);
}

TEST(ScreamReceiver, ArrivalOffsetSaturatesAndLostIsZero) {
  ScreamReceiver r(1, 2, 2);
  r.Receive(1000, kStream, 100, 1, 3, false, 0);
  r.Receive(1000, kStream, 100, 2, 0, false, 0);
  // 0x1FFF offset units after both arrivals; the metric keeps the received bit and ECN 3 but the
  // offset stops at 0x1FFE.
  const uint32_t later = 1000 + (0x1FFF << 6);  // 8191/1024 s later
  const auto blocks = Blocks(*Regular(r, later));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].metrics, (std::vector<uint16_t>{0xFFFE, 0x9FFE}));  // ECN 3 kept

  r.Receive(later, kStream, 100, 4, 0, false, 0);  // 3 never arrives
  // 4 at later makes 3 the first unreported number: 3 is a zero word and 4 arrived 64 ticks before
  // the report, offset 1.
  const auto next = Blocks(*Regular(r, later + 64, true));
  EXPECT_EQ(next[0].begin, 3);
  EXPECT_EQ(next[0].metrics, (std::vector<uint16_t>{0x0000, 0x8001}));
}

TEST(ScreamReceiver, LateArrivalsGetTheirOwnReport) {
  ScreamReceiver r(1, 2, 32);
  // Numbers 1000..1600 arrive except 1590, 1120 and 1121; the drain then reports everything up to
  // 1600.
  for (uint16_t s = 1000; s <= 1600; ++s) {
    if (s != 1590 && s != 1120 && s != 1121) r.Receive(50, kStream, 100, s, 0, false, 0);
  }
  while (Regular(r, 60)) {
  }
  ASSERT_FALSE(r.LatePending());

  struct Case {
    uint16_t seq;
    bool late;
  };
  // Relative to highest 1600: 10 below (late), 479 below (late), 480 below (stored only).
  for (const Case& c : {Case{1590, true}, Case{1121, true}, Case{1120, false}}) {
    // Each case works on a copy so that all three start from the same drained state.
    ScreamReceiver copy = r;
    copy.Receive(70, kStream, 100, c.seq, 0, false, 0);
    EXPECT_EQ(copy.LatePending(), c.late) << c.seq;
    if (!c.late) continue;
    // The late block holds only that number, with offset (200 - 70) / 64 = 2 by integer division.
    auto report = Late(copy, 200);
    ASSERT_TRUE(report) << c.seq;
    const auto blocks = Blocks(*report);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].begin, c.seq);
    EXPECT_EQ(blocks[0].metrics, (std::vector<uint16_t>{0x8002}));
    EXPECT_FALSE(copy.LatePending());
    EXPECT_EQ(copy.LastFeedbackQ16(), 200u);
  }
}

TEST(ScreamReceiver, LateReportSpansNearbyLateArrivals) {
  ScreamReceiver r(1, 2, 32);
  for (uint16_t s = 1; s <= 300; ++s) {
    if (s % 10 != 0) r.Receive(50, kStream, 100, s, 0, false, 0);
  }
  while (Regular(r, 60)) {
  }
  // 100, 110, 120 late: one block from 100 spanning 21 numbers; then 250 in the next.
  for (uint16_t s : {100, 110, 120, 250}) r.Receive(64, kStream, 100, s, 0, false, 0);
  auto report = Late(r, 128);
  ASSERT_TRUE(report);
  const auto blocks = Blocks(*report);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].begin, 100);
  ASSERT_EQ(blocks[0].metrics.size(), 21u);
  EXPECT_EQ(blocks[0].metrics[0], 0x8001);
  EXPECT_EQ(blocks[0].metrics[10], 0x8001);
  EXPECT_EQ(blocks[0].metrics[20], 0x8001);
  EXPECT_EQ(blocks[0].metrics[1], 0x8001);  // 101 arrived on time and is shown again
  EXPECT_EQ(blocks[1].begin, 250);
  EXPECT_FALSE(r.LatePending());
}

TEST(ScreamReceiver, SequenceWrapKeepsHighestAndLateDetection) {
  ScreamReceiver r(1, 2, 32);
  r.Receive(10, kStream, 100, 65533, 0, false, 0);
  r.Receive(11, kStream, 100, 65535, 0, false, 0);
  r.Receive(12, kStream, 100, 0, 0, false, 0);
  r.Receive(13, kStream, 100, 1, 0, false, 0);
  // 65534 arrives after highest has wrapped to 1, so it counts as behind the highest and is
  // flagged late.
  r.Receive(14, kStream, 100, 65534, 0, false, 0);  // from before the wrap: late
  EXPECT_TRUE(r.LatePending());
  const auto blocks = Blocks(*Regular(r, 20, true));
  // A regular report that reaches highest = 1 covers 65534 as received.
  EXPECT_EQ(blocks.back().begin, static_cast<uint16_t>(1 - 31));
  EXPECT_EQ(blocks.back().metrics.back(), 0x8000);  // 1: arrived 7 ticks ago, ATO 0
  EXPECT_EQ(blocks.back().metrics[28], 0x8000);     // 65534
  EXPECT_FALSE(r.LatePending());                    // reported by the regular block
}

TEST(ScreamReceiver, FeedbackIntervalWidensAfterTheFirstWindow) {
  ScreamReceiver r(1, 8, 32);
  // The interval stays at 1311 ticks until more than 6554 ticks (about 0.1 s) have passed since
  // the first arrival, then becomes 2621.
  EXPECT_EQ(r.FeedbackInterval(), 1311u);
  r.Receive(1000, kStream, 100, 1, 0, false, 0);
  r.Receive(1000 + 6554, kStream, 100, 2, 0, false, 0);
  EXPECT_EQ(r.FeedbackInterval(), 1311u);
  r.Receive(1000 + 6555, kStream, 100, 3, 0, false, 0);
  EXPECT_EQ(r.FeedbackInterval(), 2621u);
}

TEST(ScreamReceiver, QualificationAndMarkerFlush) {
  ScreamReceiver r(1, 8, 32);
  r.Receive(10000, kStream, 100, 1, 0, false, 0);
  r.Receive(10001, kStream, 100, 2, 0, false, 0);
  EXPECT_FALSE(r.FlushDue());
  // Two unreported, below ackDiff, but the stream's last report (at 0) is overdue.
  EXPECT_TRUE(Regular(r, 10002));
  r.Receive(10003, kStream, 100, 3, 0, false, 0);
  // Only 2 ticks after the last report, 3 does not yet qualify; force makes the receiver write it
  // anyway.
  EXPECT_FALSE(Regular(r, 10004));       // not due yet
  EXPECT_TRUE(Regular(r, 10004, true));  // forced
  r.Receive(10005, kStream, 100, 4, 0, true, 0);
  EXPECT_TRUE(r.FlushDue());  // marker
  EXPECT_TRUE(Regular(r, 10006));
  EXPECT_FALSE(r.FlushDue());
}

TEST(ScreamReceiver, ManyStreamsStayWithinTheReportLimit) {
  ScreamReceiver r(1, 2, 32);
  // Every stream up to the cap gets 40 numbers at once, more than one report can carry, so forced
  // reports are drained until WriteFeedback declines.
  for (uint32_t ssrc = 1; ssrc <= ScreamReceiver::kMaxStreams; ++ssrc) {
    for (uint16_t s = 1; s <= 40; ++s) r.Receive(100, ssrc, 100, s, 0, false, 0);
  }
  std::vector<bool> seen(ScreamReceiver::kMaxStreams + 1);
  size_t reports = 0;
  while (auto report = Regular(r, 200, true)) {
    ++reports;
    EXPECT_LE(report->size(), 975u);
    // seen.at throws on an SSRC outside 1..kMaxStreams, so a block for an unknown stream fails the
    // test.
    for (const Block& b : Blocks(*report)) seen.at(b.ssrc) = true;
  }
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), ScreamReceiver::kMaxStreams);
  EXPECT_GE(reports, 5u);  // 13 blocks fit one report
}

TEST(ScreamReceiver, StreamListIsCappedDroppingTheIdlest) {
  ScreamReceiver r(1, 2, 32);
  for (uint32_t ssrc = 1; ssrc <= ScreamReceiver::kMaxStreams; ++ssrc) {
    // Stream 1000 + k arrives at 100 + k, so 1001 is the idlest and 1002 next.
    r.Receive(100 + ssrc, 1000 + ssrc, 100, 1, 0, false, 0);
  }
  // Refreshing 1001 at 500 makes 1002 the idlest, and filling the list exactly to the cap drops
  // nothing.
  r.Receive(500, 1001, 100, 2, 0, false, 0);  // the oldest is active again
  EXPECT_EQ(r.DroppedStreams(), 0u);
  // Each of the 1000 new streams evicts the idlest stream in the list, keeping the count at the
  // cap; 1001 goes too because its last arrival at 500 is older than every new one at 600 and
  // later.
  for (uint32_t extra = 0; extra < 1000; ++extra) {
    r.Receive(600 + extra, 5000 + extra, 100, 1, 0, false, 0);
  }
  EXPECT_EQ(r.StreamCount(), ScreamReceiver::kMaxStreams);
  EXPECT_EQ(r.DroppedStreams(), 1000u);

  std::vector<uint32_t> reported;
  while (auto report = Regular(r, 2000, true)) {
    for (const Block& b : Blocks(*report)) reported.push_back(b.ssrc);
  }
  EXPECT_NE(std::find(reported.begin(), reported.end(), 5999u), reported.end());
  EXPECT_EQ(std::find(reported.begin(), reported.end(), 1001u), reported.end());
  EXPECT_EQ(std::find(reported.begin(), reported.end(), 1002u), reported.end());
}

TEST(ScreamReceiver, LateScanEndsAfterOneTurnOfTheRing) {
  ScreamReceiver r(1, 2, 32);
  r.Receive(10, kStream, 100, 600, 0, false, 0);
  // Two arrivals of 590 are counted twice but kept in one place, so one late block must clear
  // both.
  r.Receive(11, kStream, 100, 590, 0, false, 0);  // late, and again: two counted, one slot
  r.Receive(12, kStream, 100, 590, 0, false, 0);
  // The highest number now shares the ring position 590 + 10, inside the first 32 slots
  // of the late block, so a forward scan from 590 + 32 never meets it.
  r.Receive(13, kStream, 100, 590 + 512 + 10, 0, false, 0);
  ASSERT_TRUE(r.LatePending());
  auto report = Late(r, 20);
  ASSERT_TRUE(report);
  // The scan still finds 590 and clears the late flag instead of missing it or running on past one
  // turn.
  EXPECT_EQ(Blocks(*report).front().begin, 590);
  EXPECT_FALSE(r.LatePending());
}

}  // namespace
