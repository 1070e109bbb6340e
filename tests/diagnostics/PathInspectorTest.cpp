/*
 * Drives PathInspector through Ingest, Reset and its accessors, and checks both the scalar
 * properties and the list-model view. Each ingested record becomes the latest values and appends
 * one history row. QAbstractItemModelTester in fatal mode checks that the model's signals and
 * indexes stay consistent while rows are added, slid and cleared. The expected strings pin the
 * state, network-state, severity and reason texts, including their fallbacks for codes outside the
 * known ones.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "diagnostics/PathInspector.h"

namespace zorvanesse::diagnostics {
namespace {

using Record = PathInspector::EncoderControlEvent;

// Builds a record with path_state 3 and only the congestion inputs set. Each step of the streak
// test then differs just in delay, RTT gradient and lost units.
Record Congested(uint32_t delayUs, int32_t rttGradientUs, uint32_t unitsLost = 0) {
  Record r{};
  r.path_state = 3;
  r.delay_above_floor_us = delayUs;
  r.rtt_gradient_us = rttGradientUs;
  r.units_lost = unitsLost;
  return r;
}

TEST(PathInspector, BeforeAnyRecord) {
  PathInspector inspector;
  QAbstractItemModelTester tester(&inspector, QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_FALSE(inspector.live());
  EXPECT_EQ(inspector.state(), "No data");
  EXPECT_EQ(inspector.networkState(), "Awaiting telemetry");
  EXPECT_EQ(inspector.reason(), "The host has not reported a decision yet");
  EXPECT_EQ(inspector.severity(), "unknown");
  EXPECT_EQ(inspector.rowCount(), 0);
  EXPECT_EQ(inspector.deliveredMbps(), 0.0);
  EXPECT_EQ(inspector.unitsLost(), 0);
}

TEST(PathInspector, ConvertsTheLatestRecord) {
  PathInspector inspector;
  Record r{};
  r.path_state = 4;
  r.reason = 6;
  r.protected_loss_percent = 12;
  r.flags = 0x02;
  r.shard_loss_permille = 25;
  r.path_loss_permille = 7;
  // Unit conversions traced: 25 permille reads as 2.5 percent, 4500 us as 4.5 ms, 23500000 bps as
  // 23.5 Mbps and 2047 bytes as 1 KB. The kilobyte figure therefore truncates rather than rounds.
  r.delay_above_floor_us = 4500;
  r.delay_gradient_us = -300;
  r.rtt_gradient_us = 250;
  r.minimum_rtt_us = 12500;
  r.delivered_bps = 23500000;
  r.shadow_bps = 30000000;
  r.shadow_maximum_frame_bytes = 2047;
  r.units_lost = 3;
  r.outage_max_us = 80000;
  r.target_bps = 25000000;
  inspector.Ingest(r);
  EXPECT_EQ(inspector.state(), "Repairing");
  EXPECT_EQ(inspector.networkState(), "Repairing");
  EXPECT_EQ(inspector.severity(), "watch");
  EXPECT_EQ(inspector.reason(), "Loss the repair data could not cover, so more of it is being sent");
  EXPECT_EQ(inspector.protectedLossPercent(), 12);
  EXPECT_TRUE(inspector.applicationLimited());
  EXPECT_DOUBLE_EQ(inspector.shardLossPercent(), 2.5);
  EXPECT_DOUBLE_EQ(inspector.pathLossPercent(), 0.7);
  EXPECT_DOUBLE_EQ(inspector.delayAboveFloorMs(), 4.5);
  EXPECT_EQ(inspector.delayGradientUs(), -300);
  EXPECT_EQ(inspector.rttGradientUs(), 250);
  EXPECT_DOUBLE_EQ(inspector.minimumRttMs(), 12.5);
  EXPECT_DOUBLE_EQ(inspector.deliveredMbps(), 23.5);
  EXPECT_DOUBLE_EQ(inspector.shadowMbps(), 30.0);
  EXPECT_EQ(inspector.shadowMaximumFrameKb(), 1);
  EXPECT_EQ(inspector.unitsLost(), 3);
  EXPECT_DOUBLE_EQ(inspector.outageMaxMs(), 80.0);
  EXPECT_DOUBLE_EQ(inspector.targetMbps(), 25.0);

  // Row 0 is the single ingested record and answers only the custom roles. DisplayRole on it and
  // any role on row 1, past the end, both yield an invalid QVariant.
  const QModelIndex row = inspector.index(0);
  EXPECT_EQ(inspector.data(row, PathInspector::SeverityRole).toString(), "watch");
  EXPECT_DOUBLE_EQ(inspector.data(row, PathInspector::ShardLossRole).toDouble(), 2.5);
  EXPECT_DOUBLE_EQ(inspector.data(row, PathInspector::DelayMsRole).toDouble(), 4.5);
  EXPECT_DOUBLE_EQ(inspector.data(row, PathInspector::DeliveredMbpsRole).toDouble(), 23.5);
  EXPECT_EQ(inspector.data(row, PathInspector::ProtectedLossRole).toInt(), 12);
  EXPECT_FALSE(inspector.data(row, Qt::DisplayRole).isValid());
  EXPECT_FALSE(inspector.data(inspector.index(1), PathInspector::SeverityRole).isValid());
  EXPECT_EQ(inspector.roleNames().value(PathInspector::DelayMsRole), "delayMs");
}

// Congestion needs two consecutive records at or above both thresholds (30000 us delay, 10000 us
// RTT gradient). A record that misses either threshold restarts the count. That is why the records
// after the 29999 step and after the negative gradient read only as elevated again.
TEST(PathInspector, CongestionStreakDecidesTheNetworkState) {
  PathInspector inspector;
  const struct {
    Record record;
    const char* networkState;
  } steps[] = {
      {Congested(30000, 10000), "Delivery delay elevated"},  // exactly at both thresholds
      {Congested(30000, 10000), "Congestion likely"},
      {Congested(90000, 50000, 2), "Congestion likely"},     // streak capped, stays likely
      {Congested(29999, 50000, 2), "Recovery needed"},       // below the delay threshold
      {Congested(40000, 10000), "Delivery delay elevated"},
      {Congested(40000, -20000), "Delivery delay elevated"},  // negative gradient never counts
      {Congested(40000, 20000), "Delivery delay elevated"},
  };
  for (const auto& step : steps) {
    inspector.Ingest(step.record);
    EXPECT_EQ(inspector.networkState(), step.networkState)
        << step.record.delay_above_floor_us << " " << step.record.rtt_gradient_us;
  }
  // A zero record apart from path_state 5 reads as Clean and good, whatever streak came before it.
  Record clean{};
  clean.path_state = 5;
  inspector.Ingest(clean);
  EXPECT_EQ(inspector.networkState(), "Clean");
  EXPECT_EQ(inspector.severity(), "good");
}

TEST(PathInspector, HistorySlidesAfterSixtyRowsAndResetEmptiesIt) {
  PathInspector inspector;
  QAbstractItemModelTester tester(&inspector, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy changed(&inspector, &PathInspector::Changed);
  QSignalSpy dataChanged(&inspector, &QAbstractItemModel::dataChanged);
  // 61 records carry protected loss 0 to 60. The 61st pushes out the oldest, so the rows then hold
  // 1 to 60, and a single dataChanged spanning rows 0 to 59 reports the shift.
  for (uint32_t i = 0; i < 61; ++i) {
    Record r{};
    r.path_state = 5;
    r.protected_loss_percent = static_cast<uint8_t>(i);
    inspector.Ingest(r);
  }
  EXPECT_EQ(inspector.rowCount(), 60);
  // Changed fires once per Ingest, and Reset adds exactly one more.
  EXPECT_EQ(changed.count(), 61);
  ASSERT_EQ(dataChanged.count(), 1);
  EXPECT_EQ(dataChanged[0][0].toModelIndex().row(), 0);
  EXPECT_EQ(dataChanged[0][1].toModelIndex().row(), 59);
  EXPECT_EQ(inspector.data(inspector.index(0), PathInspector::ProtectedLossRole).toInt(), 1);
  EXPECT_EQ(inspector.data(inspector.index(59), PathInspector::ProtectedLossRole).toInt(), 60);

  inspector.Reset();
  EXPECT_EQ(changed.count(), 62);
  EXPECT_EQ(inspector.rowCount(), 0);
  EXPECT_FALSE(inspector.live());
  EXPECT_EQ(inspector.protectedLossPercent(), 0);
  // After Reset the model accepts rows again, and an all-zero record reads as Idle.
  inspector.Ingest(Record{});
  EXPECT_EQ(inspector.rowCount(), 1);
  EXPECT_EQ(inspector.state(), "Idle");
}

TEST(PathInspector, UnknownEnumerationValues) {
  // Codes without their own text fall back to fixed strings: state 6, severities 1 and 200, and
  // reason 12. Reason 11 is expected to still have its own text.
  EXPECT_EQ(PathInspector::StateText(6), "Unknown");
  EXPECT_EQ(PathInspector::SeverityText(1), "unknown");
  EXPECT_EQ(PathInspector::SeverityText(200), "unknown");
  EXPECT_EQ(PathInspector::ReasonText(12), "Unknown");
  EXPECT_EQ(PathInspector::ReasonText(11),
            "A clean run, so repair data is being returned toward its baseline");
}

}  // namespace
}  // namespace zorvanesse::diagnostics
