// MicrophoneCapture without a sound server (PULSE_SERVER points nowhere, so Qt lists no
// input): the stored stream values, the host's request bits, a wanted capture that cannot
// start, the volume, and calls made from another thread.
#include "media/audio/MicrophoneCapture.h"

#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <limits>

namespace zorvanesse::media {
namespace {

using zorvan::protocol::AudioFormat;

class MicrophoneCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-failure test relies on there being no input device, so the whole fixture refuses
    // to run on a machine that has one.
    ASSERT_TRUE(QMediaDevices::defaultAudioInput().isNull())
        << "this test needs a process without audio inputs (PULSE_SERVER pointing nowhere)";
  }
  std::atomic<bool> connected_{true};
  int sent_ = 0;
  // The transport reports connected_ as its connection state and counts each packet it is handed
  // in sent_. It reports every send as a success.
  MicrophoneCapture capture_{MicrophoneTransport{
      [this] { return connected_.load(); },
      [this](const QByteArray&, quint32) {
        ++sent_;
        return true;
      }}};
};

// Zero ids in ConfigureStream fall back to the defaults 2 and 1 (case two, which comes after 5/3).
// Bit 0x02 sets Requested, bit 0x01 does not matter (0x03), and 0x08 clears the request even
// alongside 0x02 (0x0A).
TEST_F(MicrophoneCaptureTest, StreamValuesAndRequestBits) {
  EXPECT_EQ(capture_.StreamId(), 2u);
  EXPECT_EQ(capture_.Generation(), 1u);
  EXPECT_EQ(capture_.TargetFormat().sample_rate, 48000u);
  EXPECT_EQ(capture_.TargetFormat().frame_duration_us, 10000u);
  struct Case {
    int streamId, generation;
    uint flags;
    quint32 storedStream, storedGeneration;
    bool requested;
  };
  const Case cases[] = {
      {5, 3, 0x02, 5, 3, true},  {0, 0, 0x02, 2, 1, true},  {7, 9, 0x0A, 7, 9, false},
      {7, 9, 0x03, 7, 9, true},  {7, 9, 0x08, 7, 9, false}, {7, 9, 0x00, 7, 9, false},
  };
  // The cases share one capture object, so each case starts from the values the previous case
  // stored.
  for (const Case& c : cases) {
    capture_.ConfigureStream(c.streamId, c.generation, AudioFormat{}, c.flags);
    EXPECT_EQ(capture_.StreamId(), c.storedStream) << c.streamId;
    EXPECT_EQ(capture_.Generation(), c.storedGeneration) << c.generation;
    EXPECT_EQ(capture_.Requested(), c.requested) << std::hex << c.flags;
  }
  // A microphone state with zero ids keeps the stored ones.
  capture_.ApplyMicrophoneState(0, 0, 0, AudioFormat{});
  EXPECT_EQ(capture_.StreamId(), 7u);
  EXPECT_EQ(capture_.Generation(), 9u);
}

// Capture is wanted only when it is enabled, requested, the host is recording and the transport is
// connected. The first two calls each leave one condition unmet, so no signal is sent. Toggling
// enabled with all conditions met makes one start attempt, which fails because there is no input.
TEST_F(MicrophoneCaptureTest, WantedCaptureWithoutAnInputFailsWithTheFormatMessage) {
  QSignalSpy spy(&capture_, &MicrophoneCapture::StateChanged);
  capture_.SetEnabled(true);
  capture_.ConfigureStream(2, 1, AudioFormat{}, 0x02);
  EXPECT_EQ(spy.count(), 0) << "not wanted while the host is not recording";
  connected_ = false;
  capture_.ApplyMicrophoneState(2, 1, 1, AudioFormat{});
  EXPECT_EQ(spy.count(), 0) << "not wanted while the transport is not connected";
  connected_ = true;
  capture_.SetEnabled(false);
  capture_.SetEnabled(true);
  ASSERT_EQ(spy.count(), 1);
  // The first signal argument is the capturing state, which stays false. The second is the failure
  // message.
  EXPECT_FALSE(spy.at(0).at(0).toBool());
  EXPECT_EQ(spy.at(0).at(1).toString(), MicrophoneCapture::kStartFailure);
  EXPECT_FALSE(capture_.Capturing());
  EXPECT_EQ(sent_, 0);
}

// Volume is clamped to [0, 1], and NaN becomes 0.
TEST_F(MicrophoneCaptureTest, VolumeIsClamped) {
  const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.5f, 0.5f},
                                           {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [in, out] : cases) {
    capture_.SetVolume(in);
    EXPECT_EQ(capture_.Volume(), out) << in;
  }
}

TEST_F(MicrophoneCaptureTest, CallsFromAnotherThreadHopToTheCaptureThread) {
  QThread other;
  other.start();
  QObject context;
  context.moveToThread(&other);
  // BlockingQueuedConnection makes the test thread wait until the lambda has run on the other
  // thread.
  QMetaObject::invokeMethod(
      &context,
      [this] {
        capture_.SetVolume(0.25f);
        capture_.ConfigureStream(11, 12, AudioFormat{}, 0x02);
      },
      Qt::BlockingQueuedConnection);
  // Both calls are queued to the capture object's thread, which is this test thread. Nothing has
  // run yet, so the volume still shows its initial 1.0.
  EXPECT_EQ(capture_.Volume(), 1.0f) << "nothing happens on the calling thread";
  // qWaitFor runs this thread's event loop, and that lets the queued calls execute. The limit is
  // 20 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return capture_.StreamId() == 11u; }, 20000));
  // The volume call was queued before the stream call, so once stream 11 is visible the volume
  // must already be 0.25.
  EXPECT_EQ(capture_.Volume(), 0.25f) << "calls take effect in call order";
  other.quit();
  other.wait();
}

}  // namespace
}  // namespace zorvanesse::media
