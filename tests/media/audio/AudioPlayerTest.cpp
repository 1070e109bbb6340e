// The player's state machine without a sound server (the test runs with PULSE_SERVER
// pointing nowhere, so Qt lists no output): the retry path with its back-off texts,
// configuration changes and repeats, the invalid configuration, stop and volume.
#include "media/audio/AudioPlayer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>

#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

using State = AudioPlayer::PlaybackState;

// The text the player puts in its RetryWaiting detail when Qt lists no default output; the
// expected details below are built from it.
constexpr const char* kNoOutput = "No default PulseAudio output device is available.";

// Processes events until `condition` holds or 20 s pass.
template <typename Condition>
bool Await(Condition condition) {
  // QTest::qWaitFor processes events between checks, so the player's queued calls and retry timers
  // run while the test waits; the result is false after 20 s.
  return QTest::qWaitFor(condition, 20000);
}

class AudioPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an output present the player would reach Ready, and none of the retry texts checked
    // below would appear; ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(QMediaDevices::defaultAudioOutput().isNull())
        << "this test needs a process without audio outputs (PULSE_SERVER pointing nowhere)";
  }
  // Waits for the next state change and returns it.
  std::pair<State, QString> NextChange(QSignalSpy& spy, int index) {
    EXPECT_TRUE(Await([&] { return spy.count() > index; })) << "no state change " << index;
    // If the change never came, a placeholder is returned so the caller's EXPECT_EQ reports a
    // mismatch instead of indexing the spy out of range.
    if (spy.count() <= index) return {State::Stopped, {}};
    return {spy.at(index).at(0).value<State>(), spy.at(index).at(1).toString()};
  }
  AudioPlayer player_;
};

TEST_F(AudioPlayerTest, RetriesWithBackOffWhileNoOutputExists) {
  QSignalSpy spy(&player_, &AudioPlayer::PlaybackStateChanged);
  player_.ConfigureStream(3, 1, 48000, 2, 20000, 40, true);
  // Each failed open doubles the wait (250, 500, then 1000 ms), and each Starting detail names the
  // attempt, counting from 1.
  const std::pair<State, QString> expected[] = {
      {State::Starting, "Opening PulseAudio output for stream 3 generation 1 (attempt 1)."},
      {State::RetryWaiting,
       QString("Stream 3 generation 1: ") + kNoOutput +
           " Retrying in 250 ms; incoming audio is discarded until the sink is ready."},
      {State::Starting, "Opening PulseAudio output for stream 3 generation 1 (attempt 2)."},
      {State::RetryWaiting, QString("Stream 3 generation 1: ") + kNoOutput +
                                " Retrying in 500 ms; incoming audio is discarded until the sink "
                                "is ready."},
      {State::Starting, "Opening PulseAudio output for stream 3 generation 1 (attempt 3)."},
      {State::RetryWaiting, QString("Stream 3 generation 1: ") + kNoOutput +
                                " Retrying in 1000 ms; incoming audio is discarded until the "
                                "sink is ready."},
  };
  // Only the first six changes are checked; the player keeps retrying after them.
  for (int i = 0; i < 6; ++i) {
    const auto change = NextChange(spy, i);
    EXPECT_EQ(change.first, expected[i].first) << i;
    EXPECT_EQ(change.second, expected[i].second) << i;
  }
  EXPECT_EQ(player_.RetryIntervalMs(), 1000);
  EXPECT_EQ(player_.Attempts(), 3u);
  // While the player is RetryWaiting, a pushed packet is refused whatever its payload.
  auto unit = testing::MakeAudioUnit({0xF8, 0xFF, 0xFE}, 1, 3, 1, 960);
  EXPECT_FALSE(player_.PushPacket(unit)) << "audio is discarded until the sink is ready";

  // A new configuration starts the count again.
  player_.ConfigureStream(3, 2, 48000, 2, 20000, 40, true);
  // Generation 2 counts as a new configuration: the player is Starting again as soon as
  // ConfigureStream returns, with the attempt count reset and no retry pending (-1).
  EXPECT_EQ(player_.State(), State::Starting);
  EXPECT_EQ(player_.Detail(), "Opening PulseAudio output for stream 3 generation 2 (attempt 1).");
  EXPECT_EQ(player_.Attempts(), 0u);
  EXPECT_EQ(player_.RetryRemainingMs(), -1);
}

TEST_F(AudioPlayerTest, RepeatedConfigurationChangesNothingButAnyValueReopens) {
  player_.ConfigureStream(3, 1, 48000, 2, 20000, 40, true);
  const quint64 serial = player_.RequestSerial();
  // The spy is created after the first configuration, so it counts only the changes made by the
  // repeats.
  QSignalSpy spy(&player_, &AudioPlayer::PlaybackStateChanged);
  player_.ConfigureStream(3, 1, 48000, 2, 20000, 40, true);
  EXPECT_EQ(player_.RequestSerial(), serial);
  EXPECT_EQ(spy.count(), 0);
  player_.ConfigureStream(3, 1, 48000, 2, 20000, 40, false);  // only in-band FEC differs
  // Any one differing value, here only the FEC flag, reopens the output and raises the request
  // serial by exactly one.
  EXPECT_EQ(player_.RequestSerial(), serial + 1);
  EXPECT_EQ(player_.State(), State::Starting);
}

TEST_F(AudioPlayerTest, InvalidConfigurationFailsWithoutRetry) {
  struct Case {
    int sampleRate, channels;
  };
  // A 96 kHz rate and three channels are each refused outright, so the player goes to Failed with
  // no retry pending.
  for (const Case c : {Case{96000, 2}, Case{48000, 3}}) {
    AudioPlayer player;
    QSignalSpy spy(&player, &AudioPlayer::PlaybackStateChanged);
    player.ConfigureStream(4, 9, c.sampleRate, c.channels, 20000, 40, true);
    ASSERT_TRUE(Await([&] { return player.State() == State::Failed; })) << c.sampleRate;
    EXPECT_EQ(player.Detail(),
              "Stream 4 generation 9: The host supplied an invalid Opus playback configuration.");
    EXPECT_EQ(player.RetryRemainingMs(), -1);
    const int changes = spy.count();
    const quint64 serial = player.RequestSerial();
    player.ConfigureStream(4, 9, c.sampleRate, c.channels, 20000, 40, true);
    EXPECT_EQ(spy.count(), changes) << "the same configuration after Failed changes nothing";
    EXPECT_EQ(player.RequestSerial(), serial);
    // A new output device starts another attempt even though the configuration is unchanged; it
    // fails again because the configuration is still invalid.
    player.SetOutputDevice("some-other-output");
    EXPECT_EQ(player.State(), State::Starting) << "a new output device tries again";
    ASSERT_TRUE(Await([&] { return player.State() == State::Failed; }));
  }
}

TEST_F(AudioPlayerTest, StopOnceThenNothing) {
  QSignalSpy spy(&player_, &AudioPlayer::PlaybackStateChanged);
  // Stop on a player that was never configured emits nothing.
  player_.Stop();
  EXPECT_EQ(spy.count(), 0) << "unconfigured and already stopped";
  player_.ConfigureStream(3, 1, 48000, 2, 20000, 40, true);
  ASSERT_TRUE(Await([&] { return player_.State() == State::RetryWaiting; }));
  const quint64 serial = player_.RequestSerial();
  player_.Stop();
  EXPECT_EQ(player_.State(), State::Stopped);
  EXPECT_EQ(player_.Detail(), "Remote playback is inactive.");
  // A real stop raises the serial by one and clears the pending retry; a second Stop emits
  // nothing.
  EXPECT_EQ(player_.RequestSerial(), serial + 1);
  EXPECT_EQ(player_.RetryRemainingMs(), -1);
  const int changes = spy.count();
  player_.Stop();
  EXPECT_EQ(spy.count(), changes);
}

TEST_F(AudioPlayerTest, CallsFromAnotherThreadHopToThePlayer) {
  QThread other;
  other.start();
  QObject context;
  context.moveToThread(&other);
  // BlockingQueuedConnection runs the lambda on the other thread and waits for it, yet the state
  // is still Stopped afterwards: the player applies the call later on its own thread, which the
  // Await below lets run.
  QMetaObject::invokeMethod(
      &context, [this] { player_.ConfigureStream(5, 1, 48000, 1, 10000, 20, true); },
      Qt::BlockingQueuedConnection);
  EXPECT_EQ(player_.State(), State::Stopped) << "nothing happens on the other thread";
  ASSERT_TRUE(Await([&] { return player_.State() != State::Stopped; }));
  QMetaObject::invokeMethod(&context, [this] { player_.Stop(); }, Qt::BlockingQueuedConnection);
  ASSERT_TRUE(Await([&] { return player_.State() == State::Stopped; }));
  // The thread is quit and joined before the QThread is destroyed at the end of the test.
  other.quit();
  other.wait();
}

TEST_F(AudioPlayerTest, VolumeIsClamped) {
  // Volume is clamped to 0..1, and NaN becomes 0.
  const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f},
                                           {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [in, out] : cases) {
    player_.SetVolume(in);
    EXPECT_EQ(player_.Volume(), out) << in;
  }
}

}  // namespace
}  // namespace zorvanesse::media
