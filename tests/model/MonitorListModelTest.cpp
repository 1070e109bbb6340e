// The monitor list model: rows from stream configurations, in-place reconfiguration,
// removal and reset with the model's signals checked by QAbstractItemModelTester, the role
// table and the snapshot QML reads.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "model/MonitorListModel.h"

namespace zorvanesse::model {
namespace {

using zorvan::protocol::StreamConfigurationEvent;

// Builds an event with only the fields the tests vary. generation is fixed at 7 so the row's copy
// of it can be checked, and every other configuration field keeps the event's default.
StreamConfigurationEvent Configuration(uint32_t stream, uint32_t numerator, uint32_t denominator,
                                       uint32_t bitrate, uint8_t codec) {
  StreamConfigurationEvent e;
  e.stream_id = stream;
  e.generation = 7;
  e.configuration.frame_rate_numerator = numerator;
  e.configuration.frame_rate_denominator = denominator;
  e.configuration.bitrate_bps = bitrate;
  e.configuration.codec = codec;
  return e;
}

// fps is numerator / denominator rounded down, and 0 when the denominator is 0, so 60000 / 1001 =
// 59.94 gives 59. bitrateMbps is the bit rate in whole megabits rounded down, but at least 1:
// 25,600,000 gives 25, while 500,000 and 0 both give 1. Codec 1, 2, 3 and 4 give H.264, H.265, AV1
// and QOI, and both 0 and the unknown 9 fall back to H.264.
TEST(MonitorListModelTest, RowFromStreamConfiguration) {
  const struct {
    const char* name;
    uint32_t numerator, denominator, bitrate;
    uint8_t codec;
    int fps, mbps;
    const char* label;
  } table[] = {
      {"59.94 Hz rounds down", 60000, 1001, 20000000, 1, 59, 20, "H.264"},
      {"zero denominator", 60, 0, 20000000, 2, 0, 20, "H.265"},
      {"half a megabit", 60, 1, 500000, 3, 60, 1, "AV1"},
      {"no bit rate", 60, 1, 0, 4, 60, 1, "QOI"},
      {"25.6 Mbit/s", 144, 1, 25600000, 0, 144, 25, "H.264"},
      {"unknown codec", 30, 1, 1000000, 9, 30, 1, "H.264"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    StreamConfigurationEvent e =
        Configuration(2, row.numerator, row.denominator, row.bitrate, row.codec);
    e.configuration.width = 2560;
    e.configuration.height = 1440;
    // A negative desktop X must survive the conversion, as for a monitor left of the primary one.
    e.configuration.desktop_x = -2560;
    e.configuration.desktop_y = 12;
    e.configuration.chroma = 1;
    e.configuration.bit_depth = 10;
    e.configuration.quality = 2;
    // hdr is a number in the event but a bool in the row, and 3 reads as true.
    e.configuration.hdr = 3;
    // The second argument sets the row's primary flag, which the event itself doesn't carry.
    const MonitorRow r = MonitorRowFromStreamConfiguration(e, true);
    EXPECT_EQ(r.streamId, 2u);
    EXPECT_EQ(r.generation, 7u);
    EXPECT_EQ(r.pixelWidth, 2560);
    EXPECT_EQ(r.pixelHeight, 1440);
    EXPECT_EQ(r.fps, row.fps);
    EXPECT_EQ(r.desktopX, -2560);
    EXPECT_EQ(r.desktopY, 12);
    EXPECT_EQ(r.bitrateMbps, row.mbps);
    EXPECT_EQ(r.chroma, 1);
    EXPECT_EQ(r.bitDepth, 10);
    EXPECT_EQ(r.quality, 2);
    EXPECT_EQ(r.codec, QString::fromLatin1(row.label));
    EXPECT_TRUE(r.hdr);
    EXPECT_TRUE(r.primary);
  }
}

TEST(MonitorListModelTest, RowsChangeInPlaceAndSignalOnlyRealChanges) {
  MonitorListModel model;
  // The tester checks every signal the model emits against QAbstractItemModel's rules and fails
  // the test at once on any breach, such as a dataChanged range outside the rows.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

  MonitorRow first;
  first.streamId = 0;
  first.primary = true;
  MonitorRow second;
  second.streamId = 3;
  second.pixelWidth = 1280;
  // Upsert appends a row for a streamId not yet listed, in call order.
  model.Upsert(first);
  model.Upsert(second);
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(inserted.count(), 2);
  EXPECT_EQ(model.rowCount(model.index(0)), 0);

  // A reconfiguration of the first stream keeps its row and changes it alone.
  first.pixelWidth = 3840;
  // Same streamId 0: the row is updated in place, not removed and reinserted.
  model.Upsert(first);
  ASSERT_EQ(model.rowCount(), 2);
  // Exactly one dataChanged, covering row 0 to row 0. Row 1 is untouched.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 0);
  // An empty role list in dataChanged means that every role of the row may have changed.
  EXPECT_TRUE(changed[0][2].value<QList<int>>().isEmpty());
  EXPECT_EQ(model.data(model.index(0), MonitorListModel::PixelWidthRole).toInt(), 3840);
  // Find looks a row up by stream id, not by position. Stream 1 was never added, so it gives null.
  ASSERT_NE(model.Find(3), nullptr);
  EXPECT_EQ(model.Find(3)->pixelWidth, 1280);
  EXPECT_EQ(model.Find(1), nullptr);

  // Removing a stream that is not listed emits nothing.
  model.Remove(9);
  EXPECT_EQ(removed.count(), 0);
  // Removing stream 0 shifts stream 3 up to row 0.
  model.Remove(0);
  ASSERT_EQ(removed.count(), 1);
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.data(model.index(0), MonitorListModel::StreamIdRole).toULongLong(), 3u);

  model.Clear();
  EXPECT_EQ(model.rowCount(), 0);
  // Clear resets even a model that is already empty, so the two calls give two resets.
  model.Clear();
  EXPECT_EQ(reset.count(), 2);
}

// An empty model's snapshot is an empty list, not a null value.
TEST(MonitorListModelTest, RolesAndSnapshot) {
  MonitorListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_TRUE(model.snapshot().isEmpty());

  const QHash<int, QByteArray> names = model.roleNames();
  // Fourteen roles run from 257 (streamId) to 270 (primary), with desktopX at 262 and codec at
  // 268.
  ASSERT_EQ(names.size(), 14);
  EXPECT_EQ(names.value(257), "streamId");
  EXPECT_EQ(names.value(262), "desktopX");
  EXPECT_EQ(names.value(268), "codec");
  EXPECT_EQ(names.value(270), "primary");

  MonitorRow a;
  a.streamId = 1;
  MonitorRow b;
  b.streamId = 2;
  b.hdr = true;
  b.codec = QStringLiteral("H.265");
  model.Upsert(a);
  model.Upsert(b);

  // 256 and 271 lie just outside the role table. DisplayRole isn't served either, so a view must
  // ask by role name.
  EXPECT_FALSE(model.data(model.index(0), 256).isValid());
  EXPECT_FALSE(model.data(model.index(0), 271).isValid());
  EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());

  // snapshot gives one QVariantMap per row, keyed by role name. Each value must equal what data()
  // returns for that role, so QML sees the same values either way.
  const QVariantList snapshot = model.snapshot();
  ASSERT_EQ(snapshot.size(), 2);
  for (int r = 0; r < 2; ++r) {
    const QVariantMap entry = snapshot[r].toMap();
    ASSERT_EQ(entry.size(), 14);
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
      EXPECT_EQ(entry.value(QString::fromLatin1(it.value())), model.data(model.index(r), it.key()))
          << it.value().constData();
    }
  }
  const QVariantMap second = snapshot[1].toMap();
  // streamId and generation keep their integer widths in the map, as ULongLong and UInt.
  EXPECT_EQ(second.value("streamId").typeId(), QMetaType::ULongLong);
  EXPECT_EQ(second.value("generation").typeId(), QMetaType::UInt);
  // b sets only streamId, hdr and codec, so 120 fps and 20 Mbit/s are MonitorRow's defaults.
  EXPECT_EQ(second.value("fps").toInt(), 120);
  EXPECT_EQ(second.value("bitrateMbps").toInt(), 20);
  EXPECT_EQ(second.value("codec").toString(), QStringLiteral("H.265"));
  EXPECT_TRUE(second.value("hdr").toBool());
  // primary is false unless set, even on a second row.
  EXPECT_FALSE(second.value("primary").toBool());
}

}  // namespace
}  // namespace zorvanesse::model
