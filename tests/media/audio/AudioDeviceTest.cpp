// Audio on real devices of the test sound server (PulseAudio with the null sink "ci_sink"
// and the null source "ci_source", started by scripts/with-test-services): a 440 Hz Opus
// tone pushed into the player is read back from the sink's monitor at 440 Hz and at the
// level it was sent, with and without 5 % packet loss.
#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "media/audio/AudioPlayer.h"
#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

using State = AudioPlayer::PlaybackState;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;
constexpr int kPackets = 100;           // 2 s of 20 ms packets
constexpr int kPrefillPackets = 3;      // 60 ms ahead, within the 80 ms queue
constexpr float kSilence = 0.02f;       // below this a sample counts as silent
constexpr int kMaxGapSamples = kRate * 60 / 1000;

template <typename Condition>
bool Await(Condition condition, int timeoutMs = 20000) {
  return QTest::qWaitFor(condition, timeoutMs);
}

// Reads the null sink's monitor as 48 kHz mono float through parec.
class MonitorRecorder {
 public:
  bool Start() {
    process_.setProgram("parec");
    process_.setArguments({"-d", "ci_sink.monitor", "--raw", "--format=s16le", "--channels=1",
                           "--rate=48000", "--latency-msec=10"});
    process_.start();
    if (!process_.waitForStarted(20000)) return false;
    return Await([&] { return Drain() > 0; });
  }
  ~MonitorRecorder() {
    process_.kill();
    process_.waitForFinished(20000);
  }
  // Moves what parec wrote into the samples; returns their count.
  size_t Drain() {
    pending_ += process_.readAllStandardOutput();
    const qsizetype whole = pending_.size() / 2;
    for (qsizetype i = 0; i < whole; ++i) {
      int16_t v;
      std::memcpy(&v, pending_.constData() + 2 * i, 2);
      samples_.push_back(float(v) / 32768.0f);
    }
    pending_.remove(0, whole * 2);
    return samples_.size();
  }
  // Samples from the first to the last loud sample.
  std::vector<float> Tone() const {
    size_t first = 0, last = samples_.size();
    while (first < samples_.size() && std::fabs(samples_[first]) < kSilence) ++first;
    while (last > first && std::fabs(samples_[last - 1]) < kSilence) --last;
    return {samples_.begin() + ptrdiff_t(first), samples_.begin() + ptrdiff_t(last)};
  }
  size_t LoudSamples() const {
    size_t n = 0;
    for (float x : samples_) n += std::fabs(x) >= kSilence;
    return n;
  }

 private:
  QProcess process_;
  QByteArray pending_;
  std::vector<float> samples_;
};

// The longest run of silent samples inside the tone.
size_t LongestGap(const std::vector<float>& tone) {
  size_t longest = 0, run = 0;
  for (float x : tone) {
    run = std::fabs(x) < kSilence ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class PlaybackToMonitor : public ::testing::TestWithParam<int> {};

TEST_P(PlaybackToMonitor, ToneIsHeardAtItsFrequencyAndLevel) {
  const int lossEvery = GetParam();  // 0: no loss; 20: every 20th packet lost (5 %)
  ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
      << "needs the test sound server's null sink (run under scripts/with-test-services)";
  MonitorRecorder monitor;
  ASSERT_TRUE(monitor.Start()) << "parec could not read ci_sink.monitor";

  AudioPlayer player;
  player.ConfigureStream(3, 1, kRate, 2, 20000, 40, true);
  ASSERT_TRUE(Await([&] { return player.State() == State::Ready; })) << player.Detail().toStdString();
  EXPECT_TRUE(player.Detail().endsWith("at 48000 Hz, 2 channel(s), 40 ms device buffer."))
      << player.Detail().toStdString();

  // Encoded ahead, pushed in real time from another thread as the transport would.
  testing::OpusToneEncoder encoder(kToneHz, kRate, 2, 960, true, kToneAmplitude);
  std::vector<std::shared_ptr<CompletedAccessUnit>> units;
  for (int i = 0; i < kPackets; ++i)
    units.push_back(testing::MakeAudioUnit(encoder.NextPacket(), uint64_t(i + 1), 3, 1, 960));
  int refused = 0;
  std::thread feeder([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      if (i >= kPrefillPackets)
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (i - kPrefillPackets)));
      if (lossEvery != 0 && i % lossEvery == lossEvery / 2) continue;  // lost on the way
      if (!player.PushPacket(units[size_t(i)])) ++refused;
    }
  });
  // Wait for 1.5 s of tone at the monitor (its delivery comes in bursts).
  const bool heard = Await([&] {
    monitor.Drain();
    return monitor.LoudSamples() >= size_t(kRate) * 3 / 2;
  });
  feeder.join();
  // Let the rest of the tone arrive, then stop.
  Await([&] {
    const size_t before = monitor.LoudSamples();
    QTest::qWait(100);
    monitor.Drain();
    return monitor.LoudSamples() == before;
  });
  ASSERT_TRUE(heard) << "only " << monitor.LoudSamples() << " loud samples at the monitor";
  EXPECT_EQ(refused, 0);

  const auto tone = monitor.Tone();
  const double frequency = testing::DominantFrequency(tone, kRate, 400, 480);
  std::printf("monitor: %.1f Hz, %.2f dB, longest gap %zu samples, %zu tone samples\n", frequency,
              20 * std::log10(testing::Rms(tone) / (kToneAmplitude / std::sqrt(2.0))),
              LongestGap(tone), tone.size());
  EXPECT_NEAR(frequency, kToneHz, 2.0);
  const double levelDb = 20 * std::log10(testing::Rms(tone) / (kToneAmplitude / std::sqrt(2.0)));
  EXPECT_NEAR(levelDb, 0.0, 3.0);
  EXPECT_LE(LongestGap(tone), size_t(kMaxGapSamples)) << "the tone has a gap over 60 ms";
  player.Stop();
  EXPECT_EQ(player.State(), State::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Loss, PlaybackToMonitor, ::testing::Values(0, 20),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("NoLoss") : std::string("FivePercent");
                         });

}  // namespace
}  // namespace zorvanesse::media
