// The fuzz harness of the display mirror run in the ordinary build: its seed inputs, then
// pseudo-random operation sequences from a fixed seed, each of which must keep the mirror's
// invariants (one record per answer, at most four monitors and displays).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <random>

#include "support/HostMonitorRecordsHarness.h"

namespace {

constexpr int kRandomInputs = 3000;
constexpr size_t kMaxInputBytes = 1200;

TEST(HostMonitorRecordsTest, SeedsAndFixedSeedInputsKeepTheInvariants) {
  const QDir seeds(QStringLiteral(ZV_HOST_MONITOR_SEEDS));
  const QStringList names = seeds.entryList(QDir::Files);
  ASSERT_GE(names.size(), 4) << "seed corpus missing: " << ZV_HOST_MONITOR_SEEDS;
  for (const QString& name : names) {
    QFile file(seeds.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(zorvan::test::HostMonitorRecordsHold(
        reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())))
        << name.toStdString();
  }

  // Operations biased towards valid op codes with answers to the request in flight, so that
  // the inputs reach deep states of the convergence.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int run = 0; run < kRandomInputs; ++run) {
    std::vector<uint8_t> input;
    const size_t length = size_t(random() % kMaxInputBytes);
    while (input.size() < length) {
      const int kind = int(random() % 5);
      static constexpr uint8_t kOps[] = {0x00, 0x11, 0x02, 0x03, 0x04};
      input.push_back(kind == 1 ? uint8_t(kOps[1] | (random() % 2 ? 0x20 : 0)) : kOps[kind]);
      const size_t body = kind == 0 ? 92 : kind == 1 ? 48 : kind == 2 ? 196 : kind == 3 ? 1 + 12 * 3 : 0;
      for (size_t i = 0; i < body; ++i) {
        uint8_t b = uint8_t(byte(random));
        // Small stream ids and sizes that pass the display filter, now and then.
        if (kind == 0 && i == 24) b = uint8_t(random() % 5);
        if (kind == 0 && i >= 25 && i < 28) b = 0;
        if (kind == 1 && i == 36) b = uint8_t(random() % 5);
        if (kind == 1 && i >= 32 && i < 36) b = random() % 4 ? 0 : b;
        if (kind == 3 && i == 0) b = uint8_t(random() % 5);
        input.push_back(b);
      }
    }
    ASSERT_TRUE(zorvan::test::HostMonitorRecordsHold(input.data(), input.size())) << "run " << run;
  }
}

}  // namespace
