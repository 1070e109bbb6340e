// Audio on real devices of the test sound server (PulseAudio with the null sink "ci_sink"
// and the null source "ci_source", started by scripts/with-test-services): a 440 Hz Opus
// tone pushed into the player is read back from the sink's monitor at 440 Hz and at the
// level it was sent, with and without 5 % packet loss; a 1 kHz sine source captured by the
// microphone and encoded decodes back at 1 kHz, with the stop grace and the refusal of
// formats Opus cannot encode on a real input.
#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QElapsedTimer>
#include <opus.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "media/audio/AudioPlayer.h"
#include "media/audio/MicrophoneCapture.h"
#include "support/AudioDevices.h"
#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

using State = AudioPlayer::PlaybackState;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;
constexpr int kPackets = 100;           // 2 s of 20 ms packets
// The feeder keeps the player's queue at most this full, so that a busy test machine
// starves neither side of it (a real host paces in real time; the test cannot rely on
// its own timing under load). It adds a packet only to an empty queue: one packet is the
// catch-up target, so the player never trims what the feeder sends ahead, and the device
// buffer carries the feeder over its delays.
constexpr int64_t kFeedLevelUs = 10000;
constexpr int kDeviceBufferMs = 80;

using testing::Listed;
using testing::LongestGap;
using testing::MonitorRecorder;
using testing::PulseModule;
using testing::SineSource;

template <typename Condition>
bool Await(Condition condition, int timeoutMs = 20000) {
  return QTest::qWaitFor(condition, timeoutMs);
}

class PlaybackToMonitor : public ::testing::TestWithParam<int> {};

TEST_P(PlaybackToMonitor, ToneIsHeardAtItsFrequencyAndLevel) {
  const int lossEvery = GetParam();  // 0: no loss; 20: every 20th packet lost (5 %)
  ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
      << "needs the test sound server's null sink (run under scripts/with-test-services)";
  MonitorRecorder monitor;
  ASSERT_TRUE(monitor.Start()) << "parec could not read ci_sink.monitor";

  AudioPlayer player;
  player.ConfigureStream(3, 1, kRate, 2, 20000, kDeviceBufferMs, true);
  ASSERT_TRUE(Await([&] { return player.State() == State::Ready; })) << player.Detail().toStdString();
  EXPECT_TRUE(player.Detail().endsWith("at 48000 Hz, 2 channel(s), 80 ms device buffer."))
      << player.Detail().toStdString();

  // Encoded ahead, pushed from another thread as the transport would, as fast as the
  // device takes them.
  testing::OpusToneEncoder encoder(kToneHz, kRate, 2, 960, true, kToneAmplitude);
  std::vector<std::shared_ptr<CompletedAccessUnit>> units;
  for (int i = 0; i < kPackets; ++i)
    units.push_back(testing::MakeAudioUnit(encoder.NextPacket(), uint64_t(i + 1), 3, 1, 960));
  int refused = 0;
  std::thread feeder([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kPackets; ++i) {
      while (player.QueuedAudioUs() > kFeedLevelUs && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  monitor.DrainUntilQuiet(100, 20000);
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
  // Every lost packet must be filled (FEC or concealment): the tone is as long as what was
  // sent, give or take its onset. Silence cannot be asserted away here, since a null sink
  // starved on a loaded machine inserts some of its own; it is printed above.
  EXPECT_GE(tone.size(), size_t(kPackets - 2) * 960) << "lost packets left holes";
  player.Stop();
  EXPECT_EQ(player.State(), State::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Loss, PlaybackToMonitor, ::testing::Values(0, 20),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("NoLoss") : std::string("FivePercent");
                         });

TEST(PlaybackDevices, BufferClampOutputSelectionAndUnplug) {
  ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
      << "needs the test sound server's null sink (run under scripts/with-test-services)";
  const QByteArray defaultId = QMediaDevices::defaultAudioOutput().id();
  constexpr const char* kSecond = "zv_test_second_sink";
  PulseModule second;
  ASSERT_TRUE(second.Load({"module-null-sink", QString("sink_name=") + kSecond}));
  ASSERT_TRUE(Await([&] { return Listed(QMediaDevices::audioOutputs(), kSecond); }));


  AudioPlayer player;
  player.ConfigureStream(3, 1, kRate, 2, 20000, 500, true);
  ASSERT_TRUE(Await([&] { return player.State() == State::Ready; })) << player.Detail().toStdString();
  EXPECT_TRUE(player.Detail().endsWith("80 ms device buffer.")) << player.Detail().toStdString();
  EXPECT_EQ(player.ActiveDeviceId(), defaultId);
  player.ConfigureStream(3, 1, kRate, 2, 20000, 5, true);
  ASSERT_TRUE(Await([&] { return player.State() == State::Ready; })) << player.Detail().toStdString();
  EXPECT_TRUE(player.Detail().endsWith("20 ms device buffer.")) << player.Detail().toStdString();

  player.SetOutputDevice(kSecond);
  ASSERT_TRUE(Await([&] { return player.State() == State::Ready && player.ActiveDeviceId() == kSecond; }))
      << player.Detail().toStdString();

  // The playing output goes away: the player reopens on the default output.
  const quint64 serial = player.RequestSerial();
  ASSERT_TRUE(second.Unload());

  ASSERT_TRUE(Await([&] {
    return player.RequestSerial() > serial && player.State() == State::Ready &&
           player.ActiveDeviceId() == defaultId;
  })) << player.Detail().toStdString();
  EXPECT_EQ(player.Attempts(), 0u);
}

class MicrophoneOnSineSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(QMediaDevices::defaultAudioInput().isNull())
        << "needs the test sound server's null source (run under scripts/with-test-services)";
    ASSERT_TRUE(sine_.Load()) << "pactl could not load module-sine-source";
  }
  // Enables capture of the sine source with the host's microphone format.
  void Want(const zorvan::protocol::AudioFormat& format) {
    capture_.SetDevice(SineSource::kName);
    capture_.SetEnabled(true);
    capture_.ConfigureStream(2, 1, format, 0x02);
    capture_.ApplyMicrophoneState(2, 1, 1, format);
  }
  SineSource sine_;
  std::vector<std::pair<QByteArray, quint32>> packets_;
  MicrophoneCapture capture_{MicrophoneTransport{
      [] { return true; },
      [this](const QByteArray& packet, quint32 timestamp) {
        packets_.emplace_back(packet, timestamp);
        return true;
      }}};
};

TEST_F(MicrophoneOnSineSource, CapturedToneDecodesBackAt1kHz) {
  QSignalSpy spy(&capture_, &MicrophoneCapture::StateChanged);
  zorvan::protocol::AudioFormat format;  // 48 kHz stereo, 10 ms, in-band FEC
  Want(format);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  EXPECT_EQ(spy.at(0).at(1).toString(), "");
  ASSERT_TRUE(Await([&] { return packets_.size() >= 100; })) << packets_.size() << " packets";

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> decoded;
  std::vector<int16_t> pcm(5760);
  for (size_t i = 0; i < packets_.size(); ++i) {
    if (i > 0) EXPECT_EQ(packets_[i].second - packets_[i - 1].second, 480u) << i;
    EXPECT_LE(packets_[i].first.size(), kMicrophonePacketBytes);
    const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packets_[i].first.constData()),
                              int(packets_[i].first.size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; ++k) decoded.push_back(float(pcm[size_t(k)]) / 32768.0f);
  }
  opus_decoder_destroy(decoder);
  EXPECT_EQ(packets_.front().second, 0u) << "time stamps start at 0";
  const std::vector<float> settled(decoded.begin() + 4800, decoded.end());
  const double frequency = testing::DominantFrequency(settled, 48000, 950, 1050);
  std::printf("microphone: %.1f Hz over %zu packets\n", frequency, packets_.size());
  EXPECT_NEAR(frequency, 1000.0, 2.0);
}

TEST_F(MicrophoneOnSineSource, RecordingOffStopsAfterTheGrace) {
  QSignalSpy spy(&capture_, &MicrophoneCapture::StateChanged);
  zorvan::protocol::AudioFormat format;
  Want(format);
  ASSERT_TRUE(capture_.Capturing());
  // Off and on again within the grace: capture goes on, nothing is signalled.
  capture_.ApplyMicrophoneState(2, 1, 0, format);
  EXPECT_TRUE(capture_.StopPending());
  EXPECT_TRUE(capture_.Capturing());
  capture_.ApplyMicrophoneState(2, 1, 1, format);
  EXPECT_FALSE(capture_.StopPending());
  EXPECT_EQ(spy.count(), 1);
  // Off for good: stopped once the grace has passed.
  QElapsedTimer elapsed;
  elapsed.start();
  capture_.ApplyMicrophoneState(2, 1, 0, format);
  ASSERT_TRUE(Await([&] { return spy.count() == 2; }));
  EXPECT_GE(elapsed.elapsed(), kMicrophoneStopDelayMs);
  EXPECT_FALSE(spy.at(1).at(0).toBool());
  EXPECT_EQ(spy.at(1).at(1).toString(), "");
  EXPECT_FALSE(capture_.Capturing());
}

TEST_F(MicrophoneOnSineSource, DeviceChangeRestartsAndTheSameDeviceDoesNothing) {
  QSignalSpy spy(&capture_, &MicrophoneCapture::StateChanged);
  Want(zorvan::protocol::AudioFormat{});
  ASSERT_EQ(spy.count(), 1);
  capture_.SetDevice(SineSource::kName);
  EXPECT_EQ(spy.count(), 1);
  capture_.SetDevice("ci_source");
  ASSERT_EQ(spy.count(), 2);
  EXPECT_TRUE(spy.at(1).at(0).toBool());
  EXPECT_TRUE(capture_.Capturing());
}

TEST_F(MicrophoneOnSineSource, FormatsOpusCannotEncodeFailTheStart) {
  struct Case {
    uint32_t rate, durationUs;
  };
  for (const Case c : {Case{48000, 15000}, Case{44100, 10000}, Case{7999, 10000}, Case{48001, 10000}}) {
    MicrophoneCapture capture{MicrophoneTransport{[] { return true; },
                                                  [](const QByteArray&, quint32) { return true; }}};
    QSignalSpy spy(&capture, &MicrophoneCapture::StateChanged);
    zorvan::protocol::AudioFormat format;
    format.sample_rate = c.rate;
    format.frame_duration_us = c.durationUs;
    capture.SetDevice(SineSource::kName);
    capture.SetEnabled(true);
    capture.ConfigureStream(2, 1, format, 0x02);
    capture.ApplyMicrophoneState(2, 1, 1, format);
    ASSERT_EQ(spy.count(), 1) << c.rate << " Hz, " << c.durationUs << " us";
    EXPECT_FALSE(spy.at(0).at(0).toBool());
    EXPECT_EQ(spy.at(0).at(1).toString(), MicrophoneCapture::kStartFailure);
    EXPECT_FALSE(capture.Capturing());
  }
}

}  // namespace
}  // namespace zorvanesse::media
