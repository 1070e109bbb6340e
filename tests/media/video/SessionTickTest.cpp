// The session tick's judgements over the recovery journal's metrics: delivery health
// (unrecoverable loss over 3 s windows after a 3 s warm-up) and network health (missing
// shards over 1 s windows), and the stall watch.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "diagnostics/RecoveryJournal.h"
#include "media/video/VideoPipeline.h"

namespace zorvanesse::app {
namespace {

using zorvan::protocol::CompletedAccessUnit;

class SessionTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline.reset();
    journal.ForgetStream(0);
    journal.SetClockForTesting([this] { return static_cast<int64_t>(nowUs.load()) * 1000; });
    VideoPipelineHooks hooks;
    hooks.sendControl = [this](const QByteArray& bytes) {
      zorvan::protocol::RecordHeader header{};
      std::memcpy(&header, bytes.constData(), sizeof(header));
      if (header.type == zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR) ++keyRequests;
      if (header.type == zorvan::protocol::MESSAGE_TYPE_QUALITY_REPORT) ++reports;
      return true;
    };
    hooks.connected = [] { return true; };
    hooks.steadyUs = [this] { return nowUs.load(); };
    hooks.createDecoder = [](uint32_t, uint8_t, auto, auto) { return nullptr; };
    pipeline = std::make_unique<VideoPipeline>(journal, std::move(hooks));
    zorvan::protocol::StreamConfigurationEvent event;
    event.stream_id = 0;
    event.generation = 1;
    // No decoder: the configuration fails, but the stream is in the configuration table.
    ASSERT_TRUE(pipeline->ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>()));
  }

  // One tick 500 ms after the previous one, with `completed` units (each of `shards` data
  // shards of which `missing` did not arrive, repaired when `repaired`) and `lost` units.
  void Tick(uint64_t completed, uint64_t lost, uint16_t shards = 10, uint16_t missing = 0,
            bool repaired = false) {
    nowUs += 500'000;
    CompletedAccessUnit unit;
    unit.dataShards = shards;
    unit.dataShardsReceived = static_cast<uint16_t>(shards - missing);
    unit.fecRepaired = repaired;
    for (uint64_t i = 0; i < completed; ++i) journal.RecordCompletedUnit(0, unit);
    if (lost != 0) journal.AssemblyLoss(0, zorvan::protocol::PushResult{}, 0, lost, 0, 0, false);
    pipeline->SessionTick();
  }

  // Six ticks: one 3 s window with the given units spread over it.
  void Window(uint64_t completed, uint64_t lost) {
    for (int i = 0; i < 6; ++i) Tick(i == 0 ? completed : 0, i == 0 ? lost : 0);
  }

  std::atomic<uint64_t> nowUs{100'000'000};
  diagnostics::RecoveryJournal journal;
  std::unique_ptr<VideoPipeline> pipeline;
  int keyRequests = 0;
  int reports = 0;
};

struct DeliveryRow {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // completed, lost
  std::vector<bool> degradedAfter;
};

TEST_F(SessionTickTest, DeliveryHealthWindows) {
  const DeliveryRow rows[] = {
      {"all lost, then clean", {{0, 12}, {95, 5}}, {true, false}},
      {"20 % once leaves it, twice degrades", {{80, 20}, {80, 20}}, {false, true}},
      {"30 % at once", {{70, 30}}, {true}},
      {"degraded stays through 10 %", {{0, 12}, {90, 10}, {96, 4}}, {true, true, false}},
      {"fewer than ten units are not judged", {{0, 9}, {0, 9}}, {false, false}},
      {"15 % then few units then 15 %", {{85, 15}, {0, 5}, {85, 15}}, {false, false, false}},
  };
  for (const DeliveryRow& row : rows) {
    SetUp();
    Tick(1, 0);  // first metrics: no interval yet
    // Warm-up: the first 3 s are not judged, even when everything is lost.
    for (int i = 0; i < 6; ++i) Tick(0, 50);
    EXPECT_FALSE(pipeline->networkPoor()) << row.name;
    for (size_t w = 0; w < row.windows.size(); ++w) {
      Window(row.windows[w].first, row.windows[w].second);
      EXPECT_EQ(pipeline->networkPoor(), row.degradedAfter[w]) << row.name << " window " << w;
      // Per stream: stream 0 carries the judgement, a stream without an entry reads false.
      EXPECT_EQ(pipeline->networkPoor(0), row.degradedAfter[w]) << row.name << " window " << w;
      EXPECT_FALSE(pipeline->networkPoor(1)) << row.name;
    }
  }
}

struct NetworkRow {
  const char* name;
  uint16_t shards;
  uint16_t missing;
  bool repaired;
  int windows;
  int level;
};

TEST_F(SessionTickTest, NetworkHealthWindows) {
  const NetworkRow rows[] = {
      {"poor twice in a row: warning", 100, 1, true, 2, 1},
      {"poor once: nothing", 100, 1, true, 1, 0},
      {"severe twice in a row: critical", 100, 10, true, 2, 2},
      {"missing without repairs is not poor", 100, 10, false, 3, 0},
      {"under 100 shards is never judged", 49, 25, true, 4, 0},
  };
  for (const NetworkRow& row : rows) {
    SetUp();
    Tick(1, 0);
    for (int w = 0; w < row.windows; ++w) {
      // Two ticks of 500 ms make a 1 s window; two units per window.
      Tick(1, 0, row.shards, row.missing, row.repaired);
      Tick(1, 0, row.shards, row.missing, row.repaired);
    }
    EXPECT_EQ(pipeline->networkWarningLevel(), row.level) << row.name;
    EXPECT_EQ(pipeline->networkWarningLevel(0), row.level) << row.name;
    EXPECT_EQ(pipeline->networkWarningLevel(1), 0) << row.name;
  }
}

TEST_F(SessionTickTest, WarningLapsesAfterFiveSecondsWithoutLoss) {
  Tick(1, 0);
  for (int w = 0; w < 2; ++w) {
    Tick(1, 0, 100, 1, true);
    Tick(1, 0, 100, 1, true);
  }
  ASSERT_EQ(pipeline->networkWarningLevel(), 1);
  for (int i = 0; i < 9; ++i) Tick(1, 0);  // 4.5 s clean
  EXPECT_EQ(pipeline->networkWarningLevel(), 1);
  Tick(1, 0);
  EXPECT_EQ(pipeline->networkWarningLevel(), 0);
}

// The fixture's stream has no decoder (its set-up failed): its health is judged, but the
// host gets no quality report for it.
TEST_F(SessionTickTest, AStreamWithoutADecoderGetsNoQualityReports) {
  Tick(0, 0);
  Tick(0, 0);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace zorvanesse::app
