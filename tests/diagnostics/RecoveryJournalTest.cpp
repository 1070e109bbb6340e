/*
 * Checks RecoveryJournal's log lines, the process-wide discard counters and the per-stream metric
 * snapshots, driving the journal with a fake clock. The fixture routes Qt messages into a vector
 * through a plain-function handler and enables debug output for the zorvanesse categories. It also
 * points the journal's clock at nowNs_, so each At() call fixes the time the journal sees. The
 * discard counters live in a shared singleton that outlives each test. Checks therefore compare
 * against values read before the calls, not against absolute counts.
 */
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <string>
#include <vector>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/RecoveryJournal.h"

namespace zorvanesse::diagnostics {
namespace {

using zorvan::FrameDiscardCounters;
using zorvan::FrameDiscardReason;
using zorvan::protocol::AssemblyLossReason;
using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::PushResult;

// Global because qInstallMessageHandler takes a plain function pointer with no context. SetUp
// points it at the fixture's vector and TearDown clears it.
std::vector<std::string>* g_lines = nullptr;

void Capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Indexed by QtMsgType, whose values run debug 0, warning 1, critical 2, fatal 3, info 4, so
  // this order must match.
  static const char* kTypes[] = {"debug", "warning", "critical", "fatal", "info"};
  g_lines->push_back(std::string(kTypes[type]) + " " + context.category + " " +
                     message.toStdString());
}

class RecoveryJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    // Without this rule the debug lines, such as further breaks and discarded units, would be
    // filtered out before reaching Capture.
    QLoggingCategory::setFilterRules(QStringLiteral("zorvanesse.*.debug=true"));
    previous_ = qInstallMessageHandler(&Capture);
    // The journal reads time only through this lambda, so every timing in the expected lines comes
    // from At() and not from the wall clock.
    journal_.SetClockForTesting([this] { return nowNs_; });
  }
  void TearDown() override {
    // Restores the earlier handler so later tests and the runner log as before.
    qInstallMessageHandler(previous_);
    g_lines = nullptr;
  }
  // Converts milliseconds to the nanoseconds the clock returns: At(1080) sets 1080000000.
  void At(int64_t ms) { nowNs_ = ms * 1000000; }
  std::vector<std::string> TakeLines() { return std::exchange(lines_, {}); }
  static uint64_t Registry(uint32_t row) {
    // Reads the shared singleton's current window total for one discard row.
    return FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs())[row];
  }

  RecoveryJournal journal_;
  int64_t nowNs_ = 0;
  std::vector<std::string> lines_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(RecoveryJournalTest, OutageFromBreakToRecoveredPicture) {
  const uint64_t idrBefore = Registry(FrameDiscardReason::ClientRecoveryIdrRequested);
  const uint64_t rfiBefore = Registry(FrameDiscardReason::ClientRecoveryRfiRequested);
  const uint64_t admissionBefore = Registry(FrameDiscardReason::ClientAuDecodeAdmission);

  // The outage is dated from the first break at 1000. So the two damage reports show sinceBreakMs
  // 20 and 30, and RECOVERED reports 1080 - 1000 = 80 ms. The second break adds only a breakEvents
  // count and a debug line.
  At(1000);
  journal_.ChainBroken(7, RecoveryCause::DepacketizerLoss, 100);
  At(1010);
  journal_.ChainBroken(7, RecoveryCause::DecodeBacklog, 105);
  At(1020);
  // The third argument picks the request kind. Kind 0 logs as a key frame request and is the one
  // sent. Kind 1 below logs its unit range from after 100 (101..110) and is not sent. Both raise
  // attempt and idrRequests.
  journal_.DamageReported(7, 4, 0, 100, 110, true);
  At(1030);
  journal_.DamageReported(7, 4, 1, 100, 110, false);
  At(1040);
  // Unit 99 does not exceed 100, the boundary from the first break rather than 105 from the
  // second, so this key is rejected and counted.
  journal_.KeyUnitArrived(7, 99, 5000, false, false);
  At(1045);
  journal_.UnitDiscarded(7, RecoveryCause::DecodeBacklog);
  At(1050);
  // Unit 120 is armed with requestToArrivalMs 1050 - 1020 = 30, measured from the first request;
  // keyToPictureMs later is 1080 - 1050 = 30. The key at 1055 adds no line while one is already
  // armed.
  journal_.KeyUnitArrived(7, 120, 6000, true, true);
  At(1055);
  journal_.KeyUnitArrived(7, 121, 6100, false, true);
  At(1080);
  journal_.PictureRecovered(7, 9000);

  const std::vector<std::string> expected = {
      "warning zorvanesse.recovery stream 7 reference chain BROKEN: depacketizer-loss afterUnit "
      "100 - every following delta is undecodable until a key unit arrives",
      "debug zorvanesse.recovery stream 7 further break while recovering: decode-backlog "
      "afterUnit 105",
      "info zorvanesse.recovery stream 7 key frame requested: reason=4 attempt=1 "
      "sinceBreakMs=20 sincePreviousRequestMs=-1 sent=true",
      "info zorvanesse.recovery stream 7 reported damage: units 101..110 reason=4 attempt=2 "
      "sinceBreakMs=30 sent=false",
      "warning zorvanesse.recovery stream 7 recovery key unit REJECTED: unit=99 bytes=5000 does "
      "not exceed the invalidation boundary 100; rejectedThisOutage=1 sinceBreakMs=40 "
      "idrRequests=2",
      "debug zorvanesse.video stream 7 discarded a complete unit: decode-backlog "
      "brokenChain=true discardedInOutage=1",
      "info zorvanesse.recovery stream 7 recovery key unit ARMED: unit=120 bytes=6000 "
      "fecRepaired=true requestToArrivalMs=30 sinceBreakMs=50 idrRequests=2",
      "warning zorvanesse.recovery stream 7 RECOVERED after 80 ms: cause=depacketizer-loss "
      "breakEvents=2 idrRequests=2 unitsDiscarded=1 keysRejected=1 keyToPictureMs=30 pts=9000",
  };
  EXPECT_EQ(TakeLines(), expected);

  // Only the sent request is counted, in the row of its kind.
  EXPECT_EQ(Registry(FrameDiscardReason::ClientRecoveryIdrRequested), idrBefore + 1);
  EXPECT_EQ(Registry(FrameDiscardReason::ClientRecoveryRfiRequested), rfiBefore);
  // The discard at 1045 is the one new admission discard.
  EXPECT_EQ(Registry(FrameDiscardReason::ClientAuDecodeAdmission), admissionBefore + 1);

  // The snapshot reflects the finished outage: the chain is no longer broken, with one recovery of
  // 80 ms.
  const StreamRecoveryMetrics m = journal_.TakeMetrics(7);
  EXPECT_TRUE(m.valid);
  EXPECT_FALSE(m.chainBroken);
  EXPECT_EQ(m.recoveries, 1u);
  EXPECT_EQ(m.recoveryMsTotal, 80u);
  EXPECT_EQ(m.recoveryMsMax, 80u);
  EXPECT_EQ(m.keysRejected, 1u);
  EXPECT_EQ(m.unitsDiscarded, 1u);
}

TEST_F(RecoveryJournalTest, KeysOutsideAnOutageAndRecoveryWithoutAnArmedKey) {
  At(500);
  journal_.KeyUnitArrived(1, 10, 100, false, false);  // no outage: nothing
  journal_.PictureRecovered(1, 1);                     // no outage: nothing
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(journal_.TakeMetrics(1).keysRejected, 0u);

  // A break followed by a picture with no armed key still recovers, after 530 - 500 = 30 ms.
  // keyToPictureMs prints -1 for the missing key, and only the break and recovery lines appear.
  journal_.ChainBroken(1, RecoveryCause::PresentationStalled, 10);
  At(530);
  journal_.PictureRecovered(1, 77);
  const auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "warning zorvanesse.recovery stream 1 RECOVERED after 30 ms: "
            "cause=presentation-stalled breakEvents=1 idrRequests=0 unitsDiscarded=0 "
            "keysRejected=0 keyToPictureMs=-1 pts=77");
}

// A key unit's picture ends the outage it answered while a loss after that key unit keeps
// the chain broken: the outage is recovered and the next begins at once, with the latest
// break and counts of its own.
TEST_F(RecoveryJournalTest, APictureBeforeALaterLossEndsOneOutageAndBeginsTheNext) {
  // Trace: a break at 2000, a key armed at 2100 and a new loss at 2100 that counts as a second
  // break event. The picture at 2700 closes the outage with 700 ms and keyToPictureMs 2700 - 2100
  // = 600.
  At(2000);
  journal_.ChainBroken(3, RecoveryCause::DecodeBacklog, 2);
  journal_.DamageReported(3, 2, 0, 2, 2, true);
  At(2100);
  journal_.KeyUnitArrived(3, 4, 900, false, true);
  journal_.ChainBroken(3, RecoveryCause::DepacketizerLoss, 6);
  At(2700);
  journal_.PictureRecovered(3, 133332, true);
  const auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4],
            "warning zorvanesse.recovery stream 3 RECOVERED after 700 ms: cause=decode-backlog "
            "breakEvents=2 idrRequests=1 unitsDiscarded=0 keysRejected=0 keyToPictureMs=600 "
            "pts=133332");
  // The next outage is dated from the picture at 2700. That is why the following key shows
  // sinceBreakMs 100, requestToArrivalMs -1 and no requests of its own.
  EXPECT_EQ(lines[5],
            "warning zorvanesse.recovery stream 3 reference chain BROKEN: depacketizer-loss "
            "afterUnit 6 - every following delta is undecodable until a key unit arrives");
  At(2800);
  journal_.KeyUnitArrived(3, 8, 900, false, true);
  EXPECT_EQ(TakeLines().back(),
            "info zorvanesse.recovery stream 3 recovery key unit ARMED: unit=8 bytes=900 "
            "fecRepaired=false requestToArrivalMs=-1 sinceBreakMs=100 idrRequests=0");
  // The chain is still broken after the first recovery because of the loss after the key.
  const StreamRecoveryMetrics m = journal_.TakeMetrics(3);
  EXPECT_TRUE(m.chainBroken);
  EXPECT_EQ(m.recoveries, 1u);
}

TEST_F(RecoveryJournalTest, AssemblyLossLogsAndCountsByReason) {
  const uint64_t expiredBefore = Registry(FrameDiscardReason::ClientAuAssemblyExpired);
  const uint64_t windowBefore = Registry(FrameDiscardReason::ClientAuAssemblyWindow);
  PushResult oldest;
  oldest.loss.unit = 41;
  oldest.loss.reason = AssemblyLossReason::Expired;
  oldest.loss.dataShards = 5;
  oldest.loss.dataShardsReceived = 3;
  oldest.loss.parityShards = 2;
  oldest.loss.parityShardsReceived = 1;
  At(2000);
  // Arguments in the order the line logs them: one invalid result, two lost units, backpressure 4,
  // then two incomplete units.
  journal_.AssemblyLoss(3, oldest, 1, 2, 4, 2, true);
  // Native media path: the session library counts the losses itself; overflow still counts.
  journal_.AssemblyLoss(3, oldest, 0, 5, 0, 0, false);
  // Only incomplete units: counters and window, no line.
  journal_.AssemblyLoss(3, PushResult{}, 0, 0, 0, 3, true);

  const auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "warning zorvanesse.recovery stream 3 assembly loss: units=2 invalid=1 backpressure=4 "
            "oldestLostUnit=41 reason=expired shards=3/5 parity=1/2 fecBlocksRepaired=0 "
            "chainAlreadyBroken=false");
  // The expired row rises by the first call's two units only. The second call passes false and
  // leaves that row to the session library.
  EXPECT_EQ(Registry(FrameDiscardReason::ClientAuAssemblyExpired), expiredBefore + 2);
  EXPECT_EQ(Registry(FrameDiscardReason::ClientAuAssemblyWindow), windowBefore + 4);

  const StreamRecoveryMetrics m = journal_.TakeMetrics(3);
  // Totals add up across the three calls: unitsLost 2 + 5 + 0 = 7 and unitsIncomplete 2 + 0 + 3 =
  // 5.
  EXPECT_EQ(m.unitsLost, 7u);
  EXPECT_EQ(m.unitsIncomplete, 5u);
  EXPECT_EQ(m.invalidResults, 1u);
  EXPECT_EQ(m.overflowResults, 4u);
  EXPECT_EQ(journal_.FecRepairTotals().lost, 5u);
}

TEST_F(RecoveryJournalTest, FecWindowBoundaryAndMerge) {
  CompletedAccessUnit repaired;
  repaired.fecRepaired = true;
  repaired.blocksRepaired = 2;
  CompletedAccessUnit plain;
  At(1000);
  // The repaired unit and the plain one share the 1000 ms sample; the one at 1001 gets a sample of
  // its own.
  journal_.RecordCompletedUnit(9, repaired);
  journal_.RecordCompletedUnit(9, plain);  // same millisecond: merged
  At(1001);
  journal_.RecordCompletedUnit(9, plain);
  At(60999);
  EXPECT_EQ(journal_.FecRepairTotals().completed, 3u);
  At(61000);  // the sample of 1000 is exactly 60000 ms old
  const auto totals = journal_.FecRepairTotals();
  // Only the 1001 sample remains. The repaired unit went out with the 1000 sample, so repaired is
  // back to 0.
  EXPECT_EQ(totals.completed, 1u);
  EXPECT_EQ(totals.repaired, 0u);
  // Reset empties the FEC window and drops every stream's metrics.
  journal_.Reset();
  EXPECT_EQ(journal_.FecRepairTotals().completed, 0u);
  EXPECT_FALSE(journal_.TakeMetrics(9).valid);
}

TEST_F(RecoveryJournalTest, MetricsSnapshotsAndDelayFloor) {
  At(10000);
  // Configuration lines go to the video category, with the description quoted.
  journal_.DecoderConfigured(5, 2, QStringLiteral("H.264 1920x1080"));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "info zorvanesse.video stream 5 gen 2 configured: \"H.264 1920x1080\""});

  CompletedAccessUnit unit;
  unit.flags = zorvan::protocol::AccessUnitFlags::Key;
  unit.bytes.resize(1000);
  unit.payloadOffset = 40;
  unit.dataShards = 4;
  unit.dataShardsReceived = 3;
  unit.parityShardsReceived = 1;
  unit.fecRepaired = true;
  unit.blocksRepaired = 1;
  // Host time stamps: 5 ms behind, then 2 ms behind the local clock.
  unit.metadata13 = 10000 * 1000 - 5000;
  // Each record compares the host stamp in microseconds with the local clock (10000 ms is 10000000
  // us): 5000 us of delay, then 2000 us. The interval minimum, 2000, becomes the floor.
  journal_.RecordCompletedUnit(5, unit);
  unit.metadata13 = 10000 * 1000 - 2000;
  journal_.RecordCompletedUnit(5, unit);
  journal_.CountDecodedFrame(5);

  At(10250);
  StreamRecoveryMetrics m = journal_.TakeMetrics(5);
  // intervalMs runs from 10000 to 10250. payloadBytes leaves out the 40-byte payload offset,
  // giving 1000 - 40 = 960 per unit.
  EXPECT_EQ(m.intervalMs, 250);
  EXPECT_EQ(m.completedUnits, 2u);
  EXPECT_EQ(m.keyUnits, 2u);
  EXPECT_EQ(m.payloadBytes, 2u * 960u);
  EXPECT_EQ(m.dataShards, 8u);
  EXPECT_EQ(m.dataShardsReceived, 6u);
  EXPECT_EQ(m.parityShardsReceived, 2u);
  EXPECT_EQ(m.repairedUnits, 2u);
  EXPECT_EQ(m.blocksRepaired, 2u);
  EXPECT_EQ(m.decodedFrames, 1u);
  EXPECT_EQ(m.delayAboveFloorUs, 0u);  // the first minimum is the floor
  EXPECT_EQ(m.delayChangeUs, 0);       // no previous snapshot minimum

  // Next interval: delay grew by 3 ms above the floor.
  unit.metadata13 = 10250 * 1000 - 5000;
  journal_.RecordCompletedUnit(5, unit);
  At(10750);
  m = journal_.TakeMetrics(5);
  EXPECT_EQ(m.intervalMs, 500);
  // The new minimum of 5000 us sits 3000 us above the 2000 us floor, and 3000 us above the
  // previous snapshot's minimum.
  EXPECT_EQ(m.delayAboveFloorUs, 3000u);
  EXPECT_EQ(m.delayChangeUs, 3000);

  // Nothing in between: zero counters and no delay change.
  m = journal_.TakeMetrics(5);
  // Counters restart with each snapshot, but the stream stays valid until ForgetStream.
  EXPECT_EQ(m.completedUnits, 0u);
  EXPECT_EQ(m.payloadBytes, 0u);
  EXPECT_EQ(m.delayChangeUs, 0);
  EXPECT_TRUE(m.valid);

  journal_.ForgetStream(5);
  EXPECT_FALSE(journal_.TakeMetrics(5).valid);
}

TEST(RecoveryJournalNames, UnknownValuesPrintUnknown) {
  // Values cast past the last enumerator check the fallback name.
  EXPECT_STREQ(RecoveryCauseName(static_cast<RecoveryCause>(9)), "unknown");
  EXPECT_STREQ(RecoveryCauseName(RecoveryCause::UnitSequenceGap), "unit-sequence-gap");
  EXPECT_STREQ(diagnostics::AssemblyLossReasonName(static_cast<AssemblyLossReason>(5)), "unknown");
  EXPECT_STREQ(diagnostics::AssemblyLossReasonName(AssemblyLossReason::SupersededByKey), "superseded-by-key");
}

}  // namespace
}  // namespace zorvanesse::diagnostics
