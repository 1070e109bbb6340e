// A client session against a host role in the same process, inside the test
// network namespace. The client offers as the transport does (video "screen/0"
// and audio "playback" receiving, audio "microphone" sending, the data
// channels); the host role, a bare peer connection with the session library's
// sending pieces, answers with native media, sends units cut by the test
// packetizer through the SCReAM sender and Opus frames, and renegotiates
// in-session to add, retire and reuse a second video section. Packet loss is
// injected between the host's pacer and its transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/session/SessionMediaHostRole.h"
#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaSignaling.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"
#include "common/video/FrameDiscardCounters.h"
#include "support/TestNetwork.h"

namespace zorvan {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::HostRole;
using test::Kind;
using test::Text;
using test::UnitPayload;
using test::WaitFor;

// What the client's media callbacks delivered.
struct ClientMedia {
  struct Unit {
    std::string stream;
    uint32_t frameId;
    uint32_t keyFrame;
    std::vector<uint8_t> bytes;
  };
  std::mutex mutex;
  std::vector<Unit> units;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> audio;

  static void OnUnit(void* user, const ZrtcAccessUnit* unit) {
    auto* self = static_cast<ClientMedia*>(user);
    Unit u{unit->stream, unit->frameId, unit->keyFrame, {}};
    if (unit->data) u.bytes.assign(unit->data, unit->data + unit->size);
    std::lock_guard lock(self->mutex);
    self->units.push_back(std::move(u));
  }
  static void OnAudio(void* user, const ZrtcAudioFrame* frame) {
    auto* self = static_cast<ClientMedia*>(user);
    EXPECT_STREQ(frame->track, "playback");
    std::lock_guard lock(self->mutex);
    self->audio.emplace_back(frame->timestamp,
                             std::vector<uint8_t>(frame->data, frame->data + frame->size));
  }
  // The frame numbers of `stream` that did not arrive, for failure messages.
  std::string Missing(const std::string& stream, uint64_t first, uint64_t count) {
    std::lock_guard lock(mutex);
    std::vector<bool> arrived(count, false);
    for (const auto& u : units) {
      if (u.stream == stream && u.frameId >= first && u.frameId - first < count)
        arrived[u.frameId - first] = true;
    }
    std::string text;
    for (uint64_t i = 0; i < count; ++i) {
      if (!arrived[i]) text += ' ' + std::to_string(first + i);
    }
    return text.empty() ? " none" : text;
  }
  // Units of `stream` delivered with frame numbers first to first + count - 1.
  size_t UnitCount(const std::string& stream, uint64_t first = 1, uint64_t count = UINT64_MAX) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& u : units)
      n += u.stream == stream && u.frameId >= first && u.frameId - first < count;
    return n;
  }
};

// The units of `stream` numbered first to first + count - 1 that arrived came whole and in
// frame order, each once.
void ExpectUnitsInOrder(ClientMedia& media, const std::string& stream, uint64_t first,
                        uint64_t count, size_t bytes) {
  std::lock_guard lock(media.mutex);
  std::vector<const ClientMedia::Unit*> seen;
  for (const auto& u : media.units) {
    if (u.stream == stream && u.frameId >= first && u.frameId - first < count) seen.push_back(&u);
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    const uint64_t frame = seen[i]->frameId;
    if (i > 0) ASSERT_GT(frame, seen[i - 1]->frameId) << stream << ": out of order or twice";
    const auto payload = UnitPayload(frame, bytes);
    ASSERT_EQ(seen[i]->bytes.size(), payload.size()) << stream << " frame " << frame;
    ASSERT_EQ(std::memcmp(seen[i]->bytes.data(), payload.data(), payload.size()), 0)
        << stream << " frame " << frame;
  }
}

// Units the client's receivers gave up since the frame-discard counters were last cleared:
// incomplete past their hold, never arrived, pushed out of the assembly window or superseded
// by a key unit.
uint64_t UnitsGivenUp() {
  auto& counters = FrameDiscardCounters::Instance();
  const auto totals = counters.WindowTotals(FrameDiscardCounters::NowMs());
  return totals[ClientAuAssemblyExpired] + totals[ClientAuSequenceGap] +
         totals[ClientAuAssemblyWindow] + totals[ClientAuSupersededByKeyUnit];
}

// The frame-discard rows that are not zero, for failure messages: the client's losses and
// the host pacer's.
std::string DiscardRows() {
  const auto totals =
      FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs());
  std::string text;
  for (size_t row = 0; row < totals.size(); ++row) {
    if (totals[row] != 0)
      text += "; " + std::string(FrameDiscardReasonTexts[row]) + " " + std::to_string(totals[row]);
  }
  return text;
}

// Sends `count` units on `stream` (the next frame numbers, from `first`) and checks what the
// client made of them. A real-time receiver gives up a unit still incomplete 100 ms after
// its last packet came: on a loaded machine even the lossless path loses a unit now and then
// (two packets of one unit reach it more than 100 ms apart), and a retransmission, paced
// behind the host's queued media, can come too late. What holds: every unit either arrives whole, in
// frame order and once, or is counted as given up by the receiver, which then asks for a
// key frame; most arrive. (That losses are repaired unit for unit when nothing comes late
// is ScreamSimulationTest's, in virtual time.)
void SendAndExpectUnits(HostRole& host, ClientMedia& media, EventRecorder& events,
                        const std::string& stream, uint64_t first, uint64_t count, size_t bytes) {
  auto arrived = [&] { return media.UnitCount(stream, first, count); };
  FrameDiscardCounters::Instance().Clear();
  host.SendUnits(stream, static_cast<int>(count), bytes);
  ASSERT_TRUE(WaitFor([&] { return arrived() + UnitsGivenUp() >= count; }))
      << arrived() << " units arrived, " << UnitsGivenUp() << " given up, missing"
      << media.Missing(stream, first, count) << DiscardRows();
  const size_t got = arrived();
  const uint64_t givenUp = UnitsGivenUp();
  std::printf("%s: %zu of %llu units arrived, %llu given up (%llu packets dropped so far, %llu "
              "sent again)\n",
              stream.c_str(), got, static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(givenUp),
              static_cast<unsigned long long>(host.Dropped()),
              static_cast<unsigned long long>(host.Retransmitted()));
  EXPECT_EQ(got + givenUp, count) << "missing" << media.Missing(stream, first, count);
  ExpectUnitsInOrder(media, stream, first, count, bytes);
  if (givenUp > 0) {
    EXPECT_TRUE(events.WaitFor([&](const Session::Event& e) {
      return e.kind == Kind::KeyframeNeeded && e.text == stream;
    })) << "units were given up without a key-frame request";
  }
  EXPECT_GT(got * 2, count) << "most units arrive";
}

class SessionMediaEndToEndTest : public ::testing::TestWithParam<double> {};

TEST_P(SessionMediaEndToEndTest, NativeVideoAudioAndInSessionRenegotiation) {
  ASSERT_FALSE(test::TestNetworkAddress().empty()) << test::kNoTestNetwork;
  const double loss = GetParam();
  ClientMedia media;
  EventRecorder events;
  auto client = std::make_shared<Session>(events.Callback());
  ZrtcSessionConfig config = test::DefaultConfig();
  config.userData = &media;
  config.onVideoAccessUnit = &ClientMedia::OnUnit;
  config.onAudioFrame = &ClientMedia::OnAudio;
  ASSERT_EQ(client->Create(config), ZrtcResult::Ok);
  ASSERT_TRUE(test::AddClientMedia(*client));
  ASSERT_EQ(client->AddChannel("zorvanesse/control/1", true, -1), ZrtcResult::Ok);
  ASSERT_EQ(client->CreateOffer(), ZrtcResult::Ok);
  Session::Event event;
  ASSERT_TRUE(events.WaitForKind(Kind::LocalOffer, &event));
  const std::string offer = Text(event.data);

  HostRole host(loss);
  const std::string answer = host.Answer(offer);
  ASSERT_EQ(client->SetRemote(false, answer.c_str()), ZrtcResult::Ok)
      << (events.WaitForKind(Kind::Error, &event, 1s) ? Text(event.data) : "");
  ASSERT_TRUE(events.WaitForKind(Kind::Connected));
  ASSERT_TRUE(WaitFor([&] { return host.MediaOpen(); }));

  // Video on the first section, with losses repaired by parity and NACK.
  constexpr int kUnits = 120;
  constexpr size_t kBytes = 6000;
  ASSERT_NO_FATAL_FAILURE(SendAndExpectUnits(host, media, events, "screen/0", 1, kUnits, kBytes));
  EXPECT_GT(host.FeedbackMessages(), 0u);
  EXPECT_GT(client->NetworkStats().rttUs, 0u) << "the host echoes the receiver's probes";
  if (loss > 0) {
    EXPECT_GT(host.Dropped(), 0u);
    EXPECT_GT(host.Retransmitted(), 0u) << "the client asked for lost packets";
    // Units that lost a packet on the way and still arrived: parity rebuilds one lost shard
    // of a block whenever it comes, so some always do (timing only decides how many more
    // a retransmission saves).
    size_t repaired = 0;
    for (uint64_t frame : host.DamagedUnits("screen/0")) {
      repaired += media.UnitCount("screen/0", frame, 1);
    }
    EXPECT_GT(repaired, 0u) << "no unit that lost a packet was repaired";
  }

  // Audio both ways.
  host.SendAudio(20);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(media.mutex);
    return media.audio.size() >= 20;
  }));
  const uint8_t opus[] = {0xFC, 0x11, 0x22};
  ASSERT_TRUE(WaitFor(
      [&] { return client->SendAudio("microphone", opus, sizeof opus, 960) == ZrtcResult::Ok; }));
  for (unsigned i = 2; i <= 20; ++i) {
    EXPECT_EQ(client->SendAudio("microphone", opus, sizeof opus, 960 * i), ZrtcResult::Ok);
  }
  EXPECT_TRUE(WaitFor([&] { return host.MicrophoneFrames() >= 20; })) << host.MicrophoneFrames();

  // A second video section, added in-session by the host.
  host.OfferVideo("display/1", true);
  ASSERT_TRUE(host.ApplyAnswer());
  ASSERT_TRUE(WaitFor([&] { return host.MediaOpen(); }));
  ASSERT_NO_FATAL_FAILURE(SendAndExpectUnits(host, media, events, "display/1", 1, 30, kBytes));

  // Retired, then reused: the client binds the same section to a new record.
  host.OfferVideo("display/1", false);
  ASSERT_TRUE(host.ApplyAnswer());
  host.OfferVideo("display/1", true);
  ASSERT_TRUE(host.ApplyAnswer());
  ASSERT_TRUE(WaitFor([&] { return host.MediaOpen(); }));
  EXPECT_EQ(host.AnswersWithMarker(), 3) << "the client offered first";
  ASSERT_NO_FATAL_FAILURE(SendAndExpectUnits(host, media, events, "display/1", 31, 30, kBytes));
  EXPECT_EQ(events.Count([](const Session::Event& e) { return e.kind == Kind::Error; }), 0u);
  for (const auto& e : events.Events()) {
    if (e.kind == Kind::Error) ADD_FAILURE() << e.text << ": " << Text(e.data);
  }
  client->Stop();
}

rtc::binary Binary(const std::vector<std::byte>& bytes) {
  return rtc::binary(bytes.begin(), bytes.end());
}

// The host's answer with one change applied to each section of a kind.
std::string Changed(const std::string& answer, bool keepMarker, const std::string& kind,
                    const std::function<void(rtc::Description::Media&)>& change) {
  rtc::Description description(answer, rtc::Description::Type::Answer);
  if (!keepMarker) description.removeAttribute(kScreamAttribute);
  for (unsigned int i = 0; i < description.mediaCount(); ++i) {
    auto entry = description.media(i);
    if (auto** media = std::get_if<rtc::Description::Media*>(&entry)) {
      if ((*media)->type() == kind) change(**media);
    }
  }
  return description.generateSdp();
}

TEST(SessionMediaAnswerTest, AnswersWithoutTheNeededFormatFailTheirTrack) {
  ASSERT_FALSE(test::TestNetworkAddress().empty()) << test::kNoTestNetwork;
  struct Case {
    const char* what;
    bool keepMarker;
    std::string kind;
    std::function<void(rtc::Description::Media&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"native media without its payload", true, "video",
       [](auto& m) { m.removeFormat("zorvan-media"); }, "Native SCReAM payload was not negotiated"},
      {"no native media and no H.264 or H.265", false, "video",
       [](auto& m) {
         m.removeFormat("H264");
         m.removeFormat("H265");
       },
       "No supported video codec was negotiated"},
      {"audio without Opus", true, "audio",
       [](auto& m) {
         m.addRtpMap(rtc::Description::Media::RtpMap("0 PCMU/8000"));
         m.removeFormat("opus");
       },
       "Opus was not negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRecorder events;
    auto client = std::make_shared<Session>(events.Callback());
    ASSERT_EQ(client->Create(test::DefaultConfig()), ZrtcResult::Ok);
    ASSERT_TRUE(test::AddClientMedia(*client));
    ASSERT_EQ(client->CreateOffer(), ZrtcResult::Ok);
    Session::Event event;
    ASSERT_TRUE(events.WaitForKind(Kind::LocalOffer, &event));
    HostRole host(0);
    const std::string answer =
        Changed(host.Answer(Text(event.data)), c.keepMarker, c.kind, c.change);
    EXPECT_EQ(client->SetRemote(false, answer.c_str()), ZrtcResult::Failed);
    ASSERT_TRUE(events.WaitForKind(Kind::Error, &event));
    EXPECT_EQ(event.text, "webrtc-remote-description-failed");
    EXPECT_EQ(Text(event.data), c.message);
    client->Stop();
  }
}

// Both roles as sessions: the host answers the first offer, then offers two more video
// sections in-session; the second Renegotiate comes while the first exchange is open and
// runs once its answer is applied.
TEST(SessionMediaRenegotiationTest, QueuedOfferRunsAfterTheOpenExchange) {
  ASSERT_FALSE(test::TestNetworkAddress().empty()) << test::kNoTestNetwork;
  EventRecorder clientEvents;
  EventRecorder hostEvents;
  auto client = std::make_shared<Session>(clientEvents.Callback());
  auto host = std::make_shared<Session>(hostEvents.Callback());
  ASSERT_EQ(client->Create(test::DefaultConfig()), ZrtcResult::Ok);
  ASSERT_EQ(host->Create(test::DefaultConfig()), ZrtcResult::Ok);
  ASSERT_TRUE(test::AddClientMedia(*client));
  ASSERT_EQ(host->AddVideo("screen/0", true), ZrtcResult::Ok);
  ASSERT_EQ(host->AddAudio("playback", true), ZrtcResult::Ok);
  ASSERT_EQ(host->AddAudio("microphone", false), ZrtcResult::Ok);
  EXPECT_EQ(host->Renegotiate(), ZrtcResult::InvalidState) << "before the first exchange";

  ASSERT_EQ(client->CreateOffer(), ZrtcResult::Ok);
  Session::Event event;
  ASSERT_TRUE(clientEvents.WaitForKind(Kind::LocalOffer, &event));
  ASSERT_EQ(host->SetRemote(true, Text(event.data).c_str()), ZrtcResult::Ok);
  ASSERT_TRUE(hostEvents.WaitForKind(Kind::LocalAnswer, &event));
  const std::string answer = Text(event.data);
  EXPECT_NE(answer.find("a=x-zorvan-scream:1"), std::string::npos);
  ASSERT_EQ(client->SetRemote(false, answer.c_str()), ZrtcResult::Ok);
  ASSERT_TRUE(hostEvents.WaitFor([](const Session::Event& e) {
    return e.kind == Kind::ChannelOpen && e.text == "zorvanesse/rtc-signaling/1";
  }));

  ASSERT_EQ(host->AddVideo("display/1", true), ZrtcResult::Ok);
  ASSERT_EQ(host->Renegotiate(), ZrtcResult::Ok);
  ASSERT_EQ(host->AddVideo("display/2", true), ZrtcResult::Ok);
  ASSERT_EQ(host->Renegotiate(), ZrtcResult::Ok);
  // The client holds a receiving record for each new section once both exchanges are done;
  // removing it is the one way to look.
  EXPECT_TRUE(WaitFor([&] { return client->RemoveVideo("display/2") == ZrtcResult::Ok; }));
  EXPECT_EQ(client->RemoveVideo("display/1"), ZrtcResult::Ok);
  for (auto* events : {&clientEvents, &hostEvents}) {
    for (const auto& e : events->Events()) {
      if (e.kind == Kind::Error) ADD_FAILURE() << e.text << ": " << Text(e.data);
    }
  }
  client->Stop();
  host->Stop();
}

TEST(SessionMediaSignalingChannelTest, BadOrUnexpectedDescriptionsAreReported) {
  ASSERT_FALSE(test::TestNetworkAddress().empty()) << test::kNoTestNetwork;
  EventRecorder events;
  auto client = std::make_shared<Session>(events.Callback());
  ASSERT_EQ(client->Create(test::DefaultConfig()), ZrtcResult::Ok);
  ASSERT_TRUE(test::AddClientMedia(*client));
  ASSERT_EQ(client->CreateOffer(), ZrtcResult::Ok);
  Session::Event event;
  ASSERT_TRUE(events.WaitForKind(Kind::LocalOffer, &event));
  HostRole host(0);
  const std::string answer = host.Answer(Text(event.data));
  ASSERT_EQ(client->SetRemote(false, answer.c_str()), ZrtcResult::Ok);
  ASSERT_TRUE(WaitFor([&] { return host.MediaOpen(); }));

  auto video = [](const std::string& mid) {
    return NewVideoSection(mid, mid, true, 4242, 0, std::nullopt);
  };
  std::vector<rtc::Description::Media> tooMany;
  for (int i = 0; i < 65; ++i) tooMany.push_back(video("display/" + std::to_string(i)));

  struct Case {
    const char* what;
    rtc::message_variant message;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"a text message", std::string("v=0"), "webrtc-invalid-media-signaling",
       "Expected protobuf media signaling"},
      {"not a description", rtc::binary{std::byte{0xFF}, std::byte{0xFF}},
       "webrtc-invalid-media-signaling", "Invalid in-session media negotiation"},
      // Refused by our SDP model before anything changed: logged and counted, no error.
      {"an offer that is not SDP", Binary(SerializeSignalingDescription(true, "hello")), nullptr,
       nullptr},
      {"an answer nobody asked for", Binary(SerializeSignalingDescription(false, answer)),
       "webrtc-remote-description-failed", nullptr},
      {"65 active video sections",
       Binary(SerializeSignalingDescription(true, host.LocalSdpWith(tooMany))),
       "webrtc-video-stream-limit", "The host exceeded the active video stream limit"},
      {"a mid that cannot name a record",
       Binary(
           SerializeSignalingDescription(true, host.LocalSdpWith({video(std::string(129, 'm'))}))),
       "webrtc-add-monitor-failed", "Could not add negotiated monitor"},
      {"an offer while that exchange stays open",
       Binary(SerializeSignalingDescription(true, host.LocalSdpWith({video("display/1")}))),
       "webrtc-unexpected-media-offer", "Unexpected media offer"},
  };
  size_t errors = 0;
  uint64_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
    // The peer connection's refusal crosses from its network thread as an exception whose
    // message string is reference-counted inside the uninstrumented C++ library, which
    // ThreadSanitizer reports as a race.
    if (c.code && std::string_view(c.code) == "webrtc-remote-description-failed") continue;
#endif
    host.SendSignaling(c.message);
    if (!c.code) {
      ++failed;
      ASSERT_TRUE(WaitFor([&] { return client->SignalingMessagesFailed() == failed; }));
      continue;
    }
    ++errors;
    ASSERT_TRUE(
        events.WaitForCount([](const Session::Event& e) { return e.kind == Kind::Error; }, errors));
    const auto all = events.Events();
    const Session::Event* last = nullptr;
    for (const auto& e : all) {
      if (e.kind == Kind::Error) last = &e;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text, c.code);
    if (c.text) EXPECT_EQ(Text(last->data), c.text);
    EXPECT_TRUE(last->binary);
  }
  EXPECT_EQ(events.Count([](const Session::Event& e) { return e.kind == Kind::ChannelMessage; }),
            0u);
  EXPECT_EQ(events.Count([](const Session::Event& e) { return e.kind == Kind::Error; }), errors)
      << "a counted failure raised an error too";
  client->Stop();
}

INSTANTIATE_TEST_SUITE_P(Loss, SessionMediaEndToEndTest, ::testing::Values(0.0, 0.05),
                         [](const auto& info) {
                           return info.param == 0.0 ? "None" : "FivePercent";
                         });

}  // namespace
}  // namespace zorvan
