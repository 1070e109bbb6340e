// Audio both ways through a real session, without the application controller: the local
// test host sends its audio records and a 440 Hz Opus tone on "playback", the transport
// delivers the units to an AudioPlayer on the test sound server's null sink, and the tone
// is read back from the sink's monitor at its frequency and level, with and without 5 %
// of the host's playback packets dropped on its way out. A 1 kHz sine source captured by
// MicrophoneCapture goes out on "microphone" and the host decodes it at 1 kHz, with time
// stamps at 48 kHz advancing by 480 per 10 ms packet from 0.
#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <cstdio>

#include "support/AudioDevices.h"
#include "support/AudioSessionWiring.h"
#include "support/TestAudio.h"
#include "support/TestHostSession.h"
#include "support/TestNetwork.h"

namespace zorvanesse::media {
namespace {

using State = AudioPlayer::PlaybackState;

constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;  // the test host's tone, peak
constexpr int kToneSeconds = 3;
constexpr int kMicrophoneHz = 1000;
constexpr int kRate = 48000;
constexpr int kMicrophoneFrameSamples = 480;  // 10 ms at 48 kHz
constexpr int kPlaybackFrameSamples = 960;    // 20 ms at 48 kHz
constexpr int kSpanMarginPackets = 4;
constexpr int kSessionTimeoutMs = 60000;

class AudioEndToEnd : public ::testing::TestWithParam<int> {};

TEST_P(AudioEndToEnd, ToneBothWaysThroughTheSession) {
  const int lossPercent = GetParam();
  ASSERT_FALSE(zorvan::test::TestNetworkAddress().empty()) << zorvan::test::kNoTestNetwork;
  ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull())
      << "needs the test sound server's null sink (run under scripts/with-test-services)";
  testing::SineSource sine;
  ASSERT_TRUE(sine.Load(kMicrophoneHz)) << "pactl could not load module-sine-source";
  testing::MonitorRecorder monitor;
  ASSERT_TRUE(monitor.Start()) << "parec could not read ci_sink.monitor";

  std::vector<std::string> hostArguments = {"--audio", "--audio-seconds",
                                            std::to_string(kToneSeconds)};
  if (lossPercent > 0) {
    hostArguments.push_back("--loss");
    hostArguments.push_back(std::to_string(lossPercent));
  }
  // Declared in this order so that the session ends (its media threads with it) before the
  // player and what its sink counts go, and the microphone ends before the session.
  AudioPlayer player;
  std::atomic<int> refused{0};
  std::atomic<uint64_t> firstTaken{0}, lastTaken{0};
  zorvan::test::TestHostSession session("audio-" + std::to_string(lossPercent), hostArguments,
                                        ZV_TEST_HOST_PATH);
  auto* transport = session.transport();
  MicrophoneCapture microphone(testing::MicrophoneThrough(transport));
  microphone.SetDevice(testing::SineSource::kName);
  microphone.SetEnabled(true);
  QSignalSpy microphoneStates(&microphone, &MicrophoneCapture::StateChanged);
  // The transport numbers audio units by elapsed packet intervals, so the first and last
  // frame numbers the player took span every packet it had to play, lost ones included.
  transport->SetMediaSinks(
      [&](std::shared_ptr<CompletedAccessUnit> unit) {
        if (unit->kind != zorvan::protocol::MediaKind::Audio) return;
        const uint64_t number = unit->frameNumber;
        if (!player.PushPacket(std::move(unit))) {
          ++refused;
          return;
        }
        if (firstTaken.load() == 0) firstTaken = number;
        lastTaken = number;
      },
      nullptr, nullptr);
  QObject::connect(
      transport, &transport::RtcTransport::ControlRecord, &microphone,
      [&](const QByteArray& record) { testing::RouteAudioRecord(record, &player, &microphone); });
  const std::string error = session.Connect();
  ASSERT_EQ(error, "");

  // Playback: opened as the host configured it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return player.State() == State::Ready; }, kSessionTimeoutMs))
      << player.Detail().toStdString();
  EXPECT_TRUE(player.Detail().endsWith("at 48000 Hz, 2 channel(s), 40 ms device buffer."))
      << player.Detail().toStdString();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !session.Events("playback-done").empty(); }, kSessionTimeoutMs));
  // Let the rest of the tone arrive at the monitor (its delivery comes in bursts).
  const bool settled = monitor.DrainUntilQuiet(150, 5000);
  if (!settled) std::printf("the monitor still delivered tone after the wait\n");
  const QJsonObject done = session.Events("playback-done").front();
  const auto tone = monitor.Tone();
  ASSERT_GT(tone.size(), size_t(kRate)) << "no tone at the monitor";
  const double frequency = testing::DominantFrequency(tone, kRate, kToneHz - 40, kToneHz + 40);
  const double levelDb = 20 * std::log10(testing::Rms(tone) / (kToneAmplitude / std::sqrt(2.0)));
  const size_t gap = testing::LongestGap(tone);
  std::printf(
      "playback, %d %% loss: %.1f Hz, %.2f dB, %zu tone samples, longest gap %zu samples, "
      "%lld packets sent, %lld dropped, %d refused, %lld to play\n",
      lossPercent, frequency, levelDb, tone.size(), gap, done.value("packets").toInteger(),
      done.value("dropped_packets").toInteger(), refused.load(),
      (long long)(lastTaken.load() - firstTaken.load() + 1));
  EXPECT_NEAR(frequency, kToneHz, 2.0);
  EXPECT_NEAR(levelDb, 0.0, 3.0);
  // Every packet from the first the player took to the last is played, FEC and concealment
  // filling the lost ones: the tone lasts that long, give or take its onset and end and a
  // packet or two the queue may drop when a loaded machine delays the device (four packets
  // in all, fewer than the nine the host's loss injection drops with its fixed seed). Silence
  // inside the tone is printed, not asserted: a null sink starved on a loaded machine inserts its
  // own (gaps of up to 90 ms were seen at a load of twice the cores, with and without loss), which
  // the player cannot tell from a hole.
  const int64_t played = int64_t(lastTaken.load() - firstTaken.load()) + 1;
  EXPECT_GT(played, done.value("packets").toInteger() / 2);
  EXPECT_GE(int64_t(tone.size()), (played - kSpanMarginPackets) * kPlaybackFrameSamples)
      << "lost packets left holes";
  if (lossPercent > 0) EXPECT_GT(done.value("dropped_packets").toInteger(), 0);

  // Microphone: the host asked for it and a remote application records, so capture runs.
  ASSERT_GE(microphoneStates.count(), 1);
  EXPECT_TRUE(microphoneStates.at(0).at(0).toBool())
      << microphoneStates.at(0).at(1).toString().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.Events("microphone-audio").size() >= 3; },
                              kSessionTimeoutMs));
  const QJsonObject heard = session.Events("microphone-audio").back();
  std::printf("microphone: %.2f Hz, %.2f dBFS, %lld frames, steps %lld..%lld\n",
              heard.value("frequency_hz").toDouble(), heard.value("level_dbfs").toDouble(),
              heard.value("frames").toInteger(), heard.value("step_min").toInteger(),
              heard.value("step_max").toInteger());
  EXPECT_NEAR(heard.value("frequency_hz").toDouble(), kMicrophoneHz, 2.0);
  EXPECT_GT(heard.value("level_dbfs").toDouble(), -30.0);
  EXPECT_EQ(heard.value("decode_errors").toInteger(), 0);
  EXPECT_EQ(heard.value("first_timestamp").toInteger(), 0) << "time stamps start at 0";
  EXPECT_EQ(heard.value("step_min").toInteger(), kMicrophoneFrameSamples);
  EXPECT_EQ(heard.value("step_max").toInteger(), kMicrophoneFrameSamples);
  EXPECT_EQ(heard.value("samples").toInteger(),
            heard.value("frames").toInteger() * kMicrophoneFrameSamples);

  microphone.Stop();
  player.Stop();
}

INSTANTIATE_TEST_SUITE_P(Loss, AudioEndToEnd, ::testing::Values(0, 5), [](const auto& info) {
  return info.param == 0 ? std::string("NoLoss") : std::string("FivePercentPlaybackLoss");
});

}  // namespace
}  // namespace zorvanesse::media
