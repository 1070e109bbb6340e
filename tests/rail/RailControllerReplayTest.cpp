// The fuzz harness of the applications controller run in the ordinary build: its seed inputs,
// then pseudo-random operation sequences from a fixed seed, each of which must keep the
// controller's bounds (pending requests, pixel assemblies, window list).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <random>

#include "support/RailControllerHarness.h"

namespace {

constexpr int kRandomInputs = 1500;
constexpr std::size_t kMaxInputBytes = 600;

int reachedWindows = 0;

bool Holds(const std::vector<std::uint8_t>& input) {
  zorvan::test::RailControllerHarness harness;
  const bool held = harness.Run(input.data(), input.size());
  reachedWindows += harness.ReachedWindows();
  return held;
}

TEST(RailControllerReplayTest, SeedsAndFixedSeedInputsKeepTheBounds) {
  QLoggingCategory::setFilterRules(QStringLiteral("zorvanesse.*=false\ndefault.warning=false"));
  const QDir seeds(QStringLiteral(ZV_RAIL_CONTROLLER_SEEDS));
  const QStringList names = seeds.entryList(QDir::Files);
  ASSERT_GE(names.size(), 3) << "seed corpus missing: " << ZV_RAIL_CONTROLLER_SEEDS;
  for (const QString& name : names) {
    QFile file(seeds.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(Holds(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) << name.toStdString();
  }

  EXPECT_GE(reachedWindows, 2) << "the seeds no longer reach a window list";

  // Op bytes biased towards the structured operations, so that most inputs get past the
  // catalog and the subscription.
  std::mt19937 random(1);
  for (int run = 0; run < kRandomInputs; ++run) {
    std::vector<std::uint8_t> input = {7, 5, 1, 2, 0, 2, 3, 1, 0, 2, 1, 4, 0, 1, 0};
    const std::size_t length = random() % kMaxInputBytes;
    while (input.size() < length) {
      const std::uint8_t op = std::uint8_t(random() % 8);
      input.push_back(op == 0 && random() % 4 ? std::uint8_t(1 + random() % 7) : op);
      const int arguments = 1 + int(random() % 6);
      for (int i = 0; i < arguments; ++i) input.push_back(std::uint8_t(random()));
    }
    ASSERT_TRUE(Holds(input)) << "run " << run;
  }
  // Most inputs begin with a catalog and a snapshot, so a good share must show windows.
  EXPECT_GE(reachedWindows, kRandomInputs / 4);
  QLoggingCategory::setFilterRules(QString());
}

}  // namespace
