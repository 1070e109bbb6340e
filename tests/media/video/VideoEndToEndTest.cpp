// The decode path end to end inside the test network namespace: a host role sends
// H.264, H.265 or AV1 made by FFmpeg's encoders over a real session with packet loss
// repaired by parity and NACK; the client's session library hands completed units to the
// video pipeline, whose frames come out of the latest-frame slot in order, at their size
// and in their colours. A unit the host drops on purpose breaks the reference chain: the
// pipeline asks the host for a key frame on the control channel and recovers with it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "common/session/SessionMediaHostRole.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"
#include "diagnostics/RecoveryJournal.h"
#include "media/video/VideoPipeline.h"
#include "support/DecodedPicture.h"
#include "support/QtWait.h"
#include "support/TestVideoStreams.h"

namespace zorvanesse::app {
namespace {

using zorvan::Session;
using zorvan::test::EventRecorder;
using zorvan::test::HostRole;
using zorvan::test::Kind;
using zorvanesse::testing::TestCodec;

constexpr int kWaitMs = 30000;
using zorvan::test::ProcessEventsUntil;

struct Case {
  const char* name;
  TestCodec codec;
  double loss;
  bool fullRange;
};

class VideoEndToEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(VideoEndToEndTest, FramesArriveInOrderAndABrokenChainRecovers) {
  ASSERT_NE(std::getenv("ZV_TEST_ADDR_A"), nullptr)
      << "needs the network namespace of scripts/with-test-services";
  const Case& param = GetParam();
  // AV1 is decoded only by the software backend pinned through the environment.
  qputenv("ZORVANESSE_VIDEO_BACKEND", param.codec == TestCodec::AV1 ? "software" : "auto");

  testing::TestStreamOptions options;
  options.codec = param.codec;
  options.frames = 40;
  options.gop = 30;  // key units at 1 and 31
  options.fullRange = param.fullRange;
  std::string error;
  const auto encoded = testing::EncodeTestStream(options, &error);
  ASSERT_EQ(encoded.size(), 40u) << error;
  ASSERT_TRUE(encoded[30].key);

  // The pipeline, fed from the session library's media thread.
  EventRecorder events;
  diagnostics::RecoveryJournal journal;
  std::shared_ptr<Session> client;
  std::mutex framesMutex;
  std::vector<std::shared_ptr<media::VideoFrame>> frames;
  VideoPipelineHooks hooks;
  hooks.connected = [] { return true; };
  hooks.sendControl = [&client](const QByteArray& record) {
    return client && client->Send(zorvan::test::kControlChannelLabel, record.constData(),
                                  static_cast<size_t>(record.size()), true) == zorvan::ZrtcResult::Ok;
  };
  hooks.frameAvailable = [&](const std::shared_ptr<media::VideoFrame>& frame, const auto&) {
    std::lock_guard lock(framesMutex);
    frames.push_back(frame);
  };
  VideoPipeline pipeline(journal, std::move(hooks));
  zorvan::protocol::StreamConfigurationEvent event;
  event.stream_id = 0;
  event.generation = 1;
  event.configuration.width = 320;
  event.configuration.height = 240;
  event.configuration.frame_rate_numerator = 30;
  event.configuration.codec = static_cast<uint8_t>(param.codec);
  ASSERT_TRUE(pipeline.ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>()));
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline.generationsForTesting().IsCurrent(0, 1); }, kWaitMs));

  struct Feed {
    VideoPipeline* pipeline;
    uint8_t codec;
  } feed{&pipeline, static_cast<uint8_t>(param.codec)};
  client = std::make_shared<Session>(events.Callback());
  // The session stops before the pipeline and the feed it calls go, however the test ends.
  struct StopSession {
    std::shared_ptr<Session>& session;
    ~StopSession() { session->Stop(); }
  } stopSession{client};
  zorvan::ZrtcSessionConfig config = zorvan::test::DefaultConfig();
  config.userData = &feed;
  config.onVideoAccessUnit = [](void* user, const zorvan::ZrtcAccessUnit* unit) {
    auto* feed = static_cast<Feed*>(user);
    auto access = std::make_shared<zorvan::protocol::CompletedAccessUnit>();
    access->streamId = 0;
    access->generation = 1;
    access->codec = feed->codec;
    access->frameNumber = unit->frameId;
    access->pts = uint64_t{unit->frameId} * 33'333;
    access->flags = unit->keyFrame ? zorvan::protocol::AccessUnitFlags::Key : 0;
    const auto* bytes = reinterpret_cast<const std::byte*>(unit->data);
    if (bytes) access->bytes.assign(bytes, bytes + unit->size);
    feed->pipeline->DispatchAccessUnit(std::move(access));
  };
  config.onAudioFrame = [](void*, const zorvan::ZrtcAudioFrame*) {};
  ASSERT_EQ(client->Create(config), zorvan::ZrtcResult::Ok);
  ASSERT_EQ(client->AddVideo("screen/0", false), zorvan::ZrtcResult::Ok);
  ASSERT_EQ(client->AddAudio("playback", false), zorvan::ZrtcResult::Ok);
  ASSERT_EQ(client->AddAudio("microphone", true), zorvan::ZrtcResult::Ok);
  ASSERT_EQ(client->AddChannel(zorvan::test::kControlChannelLabel, true, -1), zorvan::ZrtcResult::Ok);
  ASSERT_EQ(client->CreateOffer(), zorvan::ZrtcResult::Ok);
  Session::Event offer;
  ASSERT_TRUE(events.WaitForKind(Kind::LocalOffer, &offer));
  HostRole host(param.loss);
  const std::string answer = host.Answer(zorvan::test::Text(offer.data));
  ASSERT_EQ(client->SetRemote(false, answer.c_str()), zorvan::ZrtcResult::Ok);
  ASSERT_TRUE(events.WaitForKind(Kind::Connected));
  ASSERT_TRUE(zorvan::test::WaitFor([&] { return host.MediaOpen(); }));

  // Sends a unit of the stream as the host's next frame; returns that frame number.
  auto send = [&](size_t index) {
    const auto& unit = encoded[index];
    const uint64_t frame =
        host.SendUnit("screen/0", unit.bytes, unit.key, static_cast<uint8_t>(param.codec));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    return frame;
  };
  // Units 1 to 20 of the stream as host frames 1 to 20.
  for (size_t i = 0; i < 20; ++i) send(i);
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline.PresentedFrames(0) == 20; }, kWaitMs))
      << "presented " << pipeline.PresentedFrames(0) << ", dropped " << pipeline.framesDropped()
      << ", lost by the host " << host.Dropped();
  {
    std::lock_guard lock(framesMutex);
    uint64_t lastPts = 0;
    for (const auto& frame : frames) {
      EXPECT_GT(frame->pts, lastPts) << "frames in order";
      lastPts = frame->pts;
      EXPECT_EQ(frame->textureSize, QSize(320, 240));
    }
    EXPECT_EQ(lastPts, 20u * 33'333);
    const QImage image = testing::DecodedPicture(*frames.back());
    for (int bar = 0; bar < 4; ++bar) {
      const QColor pixel = image.pixelColor(bar * 80 + 40, 60);
      EXPECT_NEAR(pixel.red(), testing::kTestBars[size_t(bar)].r, 8) << bar;
      EXPECT_NEAR(pixel.green(), testing::kTestBars[size_t(bar)].g, 8) << bar;
      EXPECT_NEAR(pixel.blue(), testing::kTestBars[size_t(bar)].b, 8) << bar;
    }
  }

  // Host frame 21 is dropped on purpose; the units after it have lost their reference.
  host.SkipUnit("screen/0");
  auto keyRequests = [&] {
    size_t count = 0;
    for (const auto& record : host.ControlRecords()) {
      zorvan::protocol::RecordHeader header{};
      if (record.size() < sizeof header) continue;
      std::memcpy(&header, record.data(), sizeof header);
      count += header.type == zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR;
    }
    return count;
  };
  // The host keeps sending delta units until the client asks for a key frame.
  size_t next = 21;
  while (keyRequests() == 0 && next < 30) {
    send(next++);
    ProcessEventsUntil([&] { return keyRequests() != 0; }, 50);
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return keyRequests() >= 1; }, kWaitMs))
      << "no key-frame request reached the host; dropped " << pipeline.framesDropped();
  const uint64_t presentedBeforeKey = pipeline.PresentedFrames(0);
  // The host answers with the stream's next key unit (31) and what follows it.
  const uint64_t keyFrame = send(30);
  for (size_t i = 31; i < 35; ++i) send(i);
  ASSERT_TRUE(ProcessEventsUntil([&] {
    std::lock_guard lock(framesMutex);
    return !frames.empty() && frames.back()->pts == (keyFrame + 4) * 33'333;
  }, kWaitMs)) << "no picture after the key unit";
  EXPECT_EQ(pipeline.PresentedFrames(0), presentedBeforeKey + 5);
  EXPECT_EQ(presentedBeforeKey, 20u) << "no frame after the lost unit was shown";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VideoEndToEndTest,
    ::testing::Values(Case{"H264Lossless709Full", TestCodec::H264, 0.0, true},
                      Case{"H264Loss3Percent709Limited", TestCodec::H264, 0.03, false},
                      Case{"H265Loss3Percent", TestCodec::H265, 0.03, false},
                      Case{"AV1Loss3Percent", TestCodec::AV1, 0.03, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvanesse::app
