// The discard statistics for the overlay: the client rows from the registry, the host's
// counters per stream from its latest encoder-control record (with the stale and missing
// cases shown as an em dash), and the FEC summary without divisions by zero.
#include <gtest/gtest.h>

#include <QSet>

#include "app/FrameDiscardMetrics.h"

namespace zorvanesse::app {
namespace {

using zorvan::protocol::EncoderControlEvent;
// The text a host row shows instead of a count when its stream's record is too old or lacks that
// counter.
const QString kDash(QChar(0x2014));

// Serialises an encoder-control record for one stream in which counter i holds base + i, so a
// row's expected count can be read back from its index.
QByteArray EncoderControl(uint32_t stream, uint8_t flags, uint64_t base) {
  EncoderControlEvent e;
  e.header = zorvan::protocol::MakeRecordHeader(EncoderControlEvent::kType, 1);
  e.stream_id = stream;
  e.flags = flags;
  for (size_t i = 0; i < zorvan::protocol::kEncoderControlValueCount; ++i) e.value_20[i] = base + i;
  QByteArray bytes(sizeof e, Qt::Uninitialized);
  zorvan::protocol::StoreRecord(e, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

TEST(FrameDiscardMetricsTest, ClientRowsWithoutASession) {
  FrameDiscardMetrics metrics;
  zorvan::FrameDiscardCounters::Totals totals{};
  for (uint32_t row = 0; row < zorvan::kFrameDiscardReasonCount; ++row) totals[row] = 100 + row;
  // With no host record stored, only the client rows come back: registry rows 8 to 25, each with a
  // reason and an unsigned count, so list[0] is row 8 with count 108.
  const QVariantList list = metrics.Metrics(totals, 5000);
  ASSERT_EQ(list.size(), 18);
  for (int i = 0; i < 18; ++i) {
    const QVariantMap entry = list[i].toMap();
    ASSERT_EQ(entry.size(), 2);
    const uint32_t row = 8 + uint32_t(i);
    EXPECT_EQ(entry.value("reason").toString().toStdString(), zorvan::FrameDiscardReasonTexts[row]);
    EXPECT_EQ(entry.value("count").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(entry.value("count").toULongLong(), 100u + row);
  }
  EXPECT_EQ(list[0].toMap().value("reason").toString(), "Client / AU / assembly expired");
  EXPECT_EQ(list[17].toMap().value("reason").toString(), "Client / AU / superseded by key unit");
}

TEST(FrameDiscardMetricsTest, HostRowsPerStream) {
  FrameDiscardMetrics metrics;
  // A record cut short to 195 bytes is refused; the next one, received at 1000 ms, is stored with
  // counters 10, 11, 12 and so on.
  EXPECT_FALSE(metrics.UpdateEncoderControl(EncoderControl(1, 0, 0).left(195), 0));
  ASSERT_TRUE(metrics.UpdateEncoderControl(EncoderControl(1, 0, 10), 1000));
  const zorvan::FrameDiscardCounters::Totals totals{};

  // The age is now minus 1000: at 2999 the record is 1999 ms old and its eight basic counters
  // show; at 3000 it is 2000 ms old and every host row shows the dash.
  const struct { const char* name; int64_t now; int numbers; } table[] = {
      {"1999 ms old, short record", 2999, 8},
      {"2000 ms old", 3000, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const QVariantList list = metrics.Metrics(totals, row.now);
    // The 13 host rows for the stream come before the 18 client rows.
    ASSERT_EQ(list.size(), 13 + 18);
    int numbers = 0;
    for (int i = 0; i < 13; ++i) {
      const QVariantMap entry = list[i].toMap();
      // Host rows 0 to 7 use reason texts 0 to 7 and rows 8 to 12 use texts 26 to 30, past the
      // client block; for example, i = 9 takes text 27.
      const uint32_t reasonRow = i < 8 ? uint32_t(i) : uint32_t(i) + 18;
      EXPECT_EQ(entry.value("reason").toString(),
                QString::fromUtf8(zorvan::FrameDiscardReasonTexts[reasonRow].data()) +
                    QString::fromUtf8(" \xC2\xB7 stream 1"));
      if (entry.value("count").typeId() == QMetaType::ULongLong) {
        ++numbers;
        // A count that shows is the record's counter at that row, 10 + i.
        EXPECT_EQ(entry.value("count").toULongLong(), 10u + uint64_t(i));
      } else {
        EXPECT_EQ(entry.value("count").toString(), kDash);
      }
    }
    EXPECT_EQ(numbers, row.numbers);
  }
  EXPECT_EQ(metrics.Metrics(totals, 2999)[12].toMap().value("reason").toString(),
            QString::fromUtf8("Host / source frame / capture publication failed \xC2\xB7 stream 1"));

  // The extended flag brings the last five counters; a second stream adds 13 rows of its own.
  ASSERT_TRUE(metrics.UpdateEncoderControl(EncoderControl(1, 0x08, 10), 2000));
  ASSERT_TRUE(metrics.UpdateEncoderControl(EncoderControl(4, 0x08, 50), 2000));
  const QVariantList list = metrics.Metrics(totals, 2500);
  ASSERT_EQ(list.size(), 26 + 18);
  // The last word of each reason is the stream number, so one distinct suffix per block of 13
  // shows that a stream's rows are not mixed with the other stream's.
  for (int block = 0; block < 2; ++block) {
    QSet<QString> suffixes;
    for (int i = 0; i < 13; ++i) {
      const QVariantMap entry = list[block * 13 + i].toMap();
      EXPECT_EQ(entry.value("count").typeId(), QMetaType::ULongLong);
      suffixes.insert(entry.value("reason").toString().section(' ', -1));
    }
    EXPECT_EQ(suffixes.size(), 1) << "each stream's 13 rows stay together";
  }
  // Clear drops the stored host records, leaving only the client rows.
  metrics.Clear();
  EXPECT_EQ(metrics.Metrics(totals, 2500).size(), 18);
}

TEST(FrameDiscardMetricsTest, FecRepairSummary) {
  zorvan::FrameDiscardCounters::Totals totals{};
  totals[31] = 2;
  totals[32] = 3;
  totals[33] = 4;
  // Empty input still gives all nine keys, with both percentages at 0 rather than a division by
  // zero.
  const QVariantMap empty = FrameDiscardMetrics::FecRepair({}, zorvan::FrameDiscardCounters::Totals{});
  ASSERT_EQ(empty.size(), 9);
  EXPECT_EQ(empty.value("percent").toDouble(), 0.0);
  EXPECT_EQ(empty.value("lossPercent").toDouble(), 0.0);
  EXPECT_EQ(empty.value("total").toULongLong(), 0u);
  EXPECT_EQ(empty.value("idr").toULongLong(), 0u);

  // percent is repaired over completed, 30 / 300 = 10; total is completed plus lost, 400;
  // lossPercent is 100 / 400 = 25; idr, rfi and pli come from registry rows 31, 32 and 33.
  const QVariantMap summary = FrameDiscardMetrics::FecRepair({300, 30, 100}, totals);
  EXPECT_EQ(summary.value("completed").toULongLong(), 300u);
  EXPECT_EQ(summary.value("repaired").toULongLong(), 30u);
  EXPECT_DOUBLE_EQ(summary.value("percent").toDouble(), 10.0);
  EXPECT_EQ(summary.value("lost").toULongLong(), 100u);
  EXPECT_EQ(summary.value("total").toULongLong(), 400u);
  EXPECT_DOUBLE_EQ(summary.value("lossPercent").toDouble(), 25.0);
  EXPECT_EQ(summary.value("idr").toULongLong(), 2u);
  EXPECT_EQ(summary.value("rfi").toULongLong(), 3u);
  EXPECT_EQ(summary.value("pli").toULongLong(), 4u);
  EXPECT_EQ(summary.value("lossPercent").typeId(), QMetaType::Double);
  EXPECT_EQ(summary.value("pli").typeId(), QMetaType::ULongLong);

  // From the process-wide registry and a journal: cleared, the request counters read 0.
  zorvan::FrameDiscardCounters::Instance().Clear();
  // The registry is process-wide, so it is cleared before the live readings and again at the end,
  // keeping this test's counts out of other tests.
  diagnostics::RecoveryJournal journal;
  const QVariantMap live = FrameDiscardMetrics::fecRepair(journal);
  EXPECT_EQ(live.value("idr").toULongLong(), 0u);
  EXPECT_EQ(live.value("rfi").toULongLong(), 0u);
  EXPECT_EQ(live.value("pli").toULongLong(), 0u);
  // One recorded IDR request raises the live idr reading from 0 to 1.
  zorvan::CountFrameDiscard(zorvan::ClientRecoveryIdrRequested, 1);
  EXPECT_EQ(FrameDiscardMetrics::fecRepair(journal).value("idr").toULongLong(), 1u);
  EXPECT_EQ(FrameDiscardMetrics().frameDiscardMetrics().size(), 18);
  zorvan::FrameDiscardCounters::Instance().Clear();
}

}  // namespace
}  // namespace zorvanesse::app
