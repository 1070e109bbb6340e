// Two media transports back to back: SRTP in both profiles, routing, tracks and
// handler chains end to end.
#include <gtest/gtest.h>

#include <link.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "MediaTestUtil.h"
#include "rtc/H264RtpDepacketizer.h"
#include "rtc/PliHandler.h"
#include "rtc/Rtcp.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "rtc/Track.h"
#include "rtc/impl/MediaTransport.h"
#include "rtc/impl/SrtpSession.h"
#include "support/Wait.h"

using namespace rtc;
using namespace mediatest;
using impl::MediaTransport;

namespace {

constexpr const char* kSessionHeader = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

Description::Media audioSection(const std::string& mid, Description::Direction direction,
                                std::optional<uint32_t> ssrc = std::nullopt) {
  Description::Audio audio(mid, direction);
  audio.addOpusCodec(111);
  if (ssrc) audio.addSSRC(*ssrc, "cname-" + mid);
  return audio;
}

Description::Media videoSection(const std::string& mid, Description::Direction direction,
                                std::optional<uint32_t> ssrc = std::nullopt) {
  Description::Video video(mid, direction);
  video.addH264Codec(96);
  if (ssrc) video.addSSRC(*ssrc, "cname-" + mid);
  return video;
}

Description describe(std::initializer_list<Description::Media> sections) {
  Description description(kSessionHeader, Description::Type::Offer);
  for (const auto& s : sections) description.addMedia(s);
  return description;
}

std::vector<uint8_t> material(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{7});
  return bytes;
}

// Hands a datagram to a transport. A datagram sent while this thread is already
// delivering one waits until that delivery is over, as it would on a network: a
// transport is never entered from inside the other's delivery.
void deliver(MediaTransport* to, std::vector<uint8_t> datagram) {
  thread_local std::deque<std::pair<MediaTransport*, std::vector<uint8_t>>> queue;
  thread_local bool delivering = false;
  queue.emplace_back(to, std::move(datagram));
  if (delivering) return;
  delivering = true;
  while (!queue.empty()) {
    auto [target, bytes] = std::move(queue.front());
    queue.pop_front();
    target->receive(bytes.data(), bytes.size());
  }
  delivering = false;
}

// Two transports whose datagrams go to each other, optionally through a hook that may
// change or drop them.
struct Pair {
  std::function<bool(std::vector<uint8_t>&)> fromA;  // return false to drop
  std::vector<std::vector<uint8_t>> wireA;           // what A sent, as sent
  std::mutex wireMutex;
  MediaTransport a{[this](const uint8_t* d, size_t n) {
    std::vector<uint8_t> datagram(d, d + n);
    {
      std::lock_guard lock(wireMutex);
      wireA.push_back(datagram);
    }
    if (fromA && !fromA(datagram)) return true;
    deliver(&b, std::move(datagram));
    return true;
  }};
  MediaTransport b{[this](const uint8_t* d, size_t n) {
    deliver(&a, std::vector<uint8_t>(d, d + n));
    return true;
  }};
  void start(unsigned long profile) {
    const auto keys = material(impl::SrtpSession::keyingMaterialSize(profile));
    ASSERT_TRUE(a.start(profile, keys, true));
    ASSERT_TRUE(b.start(profile, keys, false));
  }
};

class MediaTransportProfiles : public ::testing::TestWithParam<unsigned long> {};

}  // namespace

TEST_P(MediaTransportProfiles, OpusFramesAndReportsFlowBothWays) {
  Pair pair;
  auto sender = pair.a.createTrack(audioSection("mic", Description::Direction::SendOnly, 0xA1));
  auto receiver = pair.b.createTrack(audioSection("mic", Description::Direction::RecvOnly));
  EXPECT_FALSE(sender->isOpen());
  EXPECT_THROW(sender->sendFrame(bytes({1}), FrameInfo(0)), std::runtime_error);

  auto config = std::make_shared<RtpPacketizationConfig>(0xA1, "mic", 111, 48000);
  auto packetizer = std::make_shared<AudioRtpPacketizer<48000>>(config);
  auto reporter = std::make_shared<RtcpSrReporter>(config);
  auto responder = std::make_shared<RtcpNackResponder>(64);
  packetizer->addToChain(reporter);
  packetizer->addToChain(responder);
  sender->setMediaHandler(packetizer);
  std::vector<binary> rtcpAtSender;
  sender->onMessage([&](message_ptr m) { rtcpAtSender.emplace_back(m->begin(), m->end()); });

  auto depacketizer = std::make_shared<RtpDepacketizer>(48000);
  auto session = std::make_shared<RtcpReceivingSession>();
  depacketizer->addToChain(session);
  receiver->setMediaHandler(depacketizer);
  std::vector<std::pair<binary, uint32_t>> frames;
  receiver->onFrame(
      [&](binary data, FrameInfo info) { frames.emplace_back(data, info.timestamp); });
  std::vector<binary> other;
  receiver->onMessage([&](message_ptr m) { other.emplace_back(m->begin(), m->end()); });

  int opened = 0;
  sender->onOpen([&] { ++opened; });
  pair.start(GetParam());
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(sender->isOpen());

  for (uint32_t i = 0; i < 3; ++i)
    sender->sendFrame(bytes({int(i), 0xAA, 0xBB}), FrameInfo(960 * i));
  ASSERT_EQ(frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].first, bytes({int(i), 0xAA, 0xBB}));
    EXPECT_EQ(frames[i].second, 960 * i);
  }
  EXPECT_TRUE(other.empty()) << "the sender report is taken by the receiving session";
  EXPECT_EQ(pair.b.stats().rtcpReceived, 1u);
  // The receiving session's first receiver report reached the sender's track.
  ASSERT_FALSE(rtcpAtSender.empty());
  EXPECT_EQ(std::to_integer<int>(rtcpAtSender[0][1]), kRtcpRr);
  // The wire carries no plain payload and grows by the authentication tag.
  for (const auto& datagram : pair.wireA) EXPECT_GT(datagram.size(), 12u + 3u);

  // SRTCP to the sender: a key-frame request from the receiver and a NACK answered
  // with a retransmission that the receiver's replay window lets through once only.
  EXPECT_TRUE(receiver->requestKeyframe());
  const auto before = pair.b.stats();
  binary nack;
  const uint16_t lost[] = {static_cast<uint16_t>(config->sequenceNumber - 1)};
  appendGenericNack(nack, session->localSsrc(), 0xA1, lost);
  ASSERT_TRUE(receiver->send(controlMessage(nack)));
  EXPECT_EQ(responder->retransmitted(), 1u);
  EXPECT_EQ(pair.b.stats().unprotectFailed, before.unprotectFailed + 1)
      << "a retransmission of a packet already received is a replay";
  EXPECT_EQ(frames.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, MediaTransportProfiles,
                         ::testing::Values(impl::SrtpSession::kAes128CmSha1_80,
                                           impl::SrtpSession::kAeadAes128Gcm));

// The shared objects loaded in the process.
int LoadedModules() {
  int count = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* data) { return ++*static_cast<int*>(data), 0; },
                  &count);
  return count;
}

// libsrtp's set-up (its cipher self-tests; in Debian's build, NSS loading its modules) takes
// half a second on a loaded machine and many seconds under ThreadSanitizer, and its NSS
// back end loads its modules again for a session that starts after every earlier one
// ended. Left to the sessions, that would happen on the network thread inside a DTLS
// handshake, stalling every ICE check and consent reply of the process (under load, long
// enough for consent to expire and the connection to fail). So a track, the first sign
// that SRTP will be needed, starts the set-up on a thread of its own; a handshake that ends
// first waits for it without holding up its thread; and the set-up leaves the back end
// loaded: a session, the first or one after a spell without any, loads nothing. In a
// process of its own, as the set-up happens once per process. Exit status: 2 set up before
// any track, 3 not set up after it, 4 a session loaded modules, 5 a waiter ran too soon or
// on the wrong thread.
TEST(MediaTransport, ATrackSetsUpSrtpAheadAndSessionsLoadNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using impl::SrtpSession;
        MediaTransport transport([](const uint8_t*, size_t) { return true; });
        if (SrtpSession::libraryReady()) std::_Exit(2);
        transport.createTrack(audioSection("a", Description::Direction::SendRecv, 1));
        const auto self = std::this_thread::get_id();
        std::atomic<int> waiters{0};
        SrtpSession::afterLibrarySetUp([&] {
          if (!SrtpSession::libraryReady() || std::this_thread::get_id() == self) std::_Exit(5);
          ++waiters;
        });
        if (!zorvan::test::WaitFor([&] { return waiters == 1; })) std::_Exit(3);
        SrtpSession::afterLibrarySetUp([&] {
          if (std::this_thread::get_id() != self) std::_Exit(5);
          ++waiters;
        });
        if (waiters != 2) std::_Exit(5);
        const int modules = LoadedModules();
        for (unsigned long profile : {SrtpSession::kAes128CmSha1_80, SrtpSession::kAeadAes128Gcm}) {
          const auto keys = material(SrtpSession::keyingMaterialSize(profile));
          auto session = std::make_unique<SrtpSession>(profile, keys, true);
          if (LoadedModules() != modules) std::_Exit(4);
        }
        std::_Exit(LoadedModules() == modules ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MediaTransport, DropsTamperedReplayedAndEarlyDatagrams) {
  Pair pair;
  auto sender = pair.a.createTrack(audioSection("a", Description::Direction::SendOnly));
  auto receiver = pair.b.createTrack(audioSection("a", Description::Direction::RecvOnly));
  int delivered = 0;
  receiver->onMessage([&](message_ptr) { ++delivered; });

  const auto rtp = rtpMessage({.seq = 1, .pt = 111, .payload = bytes({1, 2, 3, 4})});
  pair.b.receive(reinterpret_cast<const uint8_t*>(rtp->data()), rtp->size());
  EXPECT_EQ(pair.b.stats().droppedBeforeStart, 1u);

  pair.start(impl::SrtpSession::kAes128CmSha1_80);
  ASSERT_TRUE(sender->send(rtp));
  EXPECT_EQ(delivered, 1);
  auto datagram = pair.wireA.back();
  pair.b.receive(datagram.data(), datagram.size());  // replay
  datagram[14] ^= 0x01;                              // tampered payload
  pair.b.receive(datagram.data(), datagram.size());
  pair.b.receive(datagram.data(), 5);  // truncated
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(pair.b.stats().unprotectFailed, 3u);

  // The wrong keys or profile never start.
  MediaTransport other([](const uint8_t*, size_t) { return true; });
  EXPECT_FALSE(other.start(impl::SrtpSession::kAeadAes128Gcm, material(60), true));
  EXPECT_FALSE(other.start(0x0002, material(60), true));
}

TEST(MediaTransport, RoutesRtpBySsrcAndRtcpToEveryNamedTrack) {
  Pair pair;
  // A sends audio (SSRC 0xA0) and video (0xB0); B receives both and sends nothing, and
  // has a send-only third track.
  auto aAudio = pair.a.createTrack(audioSection("au", Description::Direction::SendOnly, 0xA0));
  auto aVideo = pair.a.createTrack(videoSection("vi", Description::Direction::SendOnly, 0xB0));
  auto bAudio = pair.b.createTrack(audioSection("au", Description::Direction::RecvOnly));
  auto bVideo = pair.b.createTrack(videoSection("vi", Description::Direction::RecvOnly));
  auto bOut = pair.b.createTrack(audioSection("out", Description::Direction::SendOnly, 0xC0));
  const Description offerA =
      describe({aAudio->description(), aVideo->description(),
                audioSection("out", Description::Direction::SendRecv, 0xE0)});
  const Description answerB =
      describe({bAudio->description(), bVideo->description(), bOut->description()});
  pair.a.updateRouting(offerA, answerB);
  pair.b.updateRouting(answerB, offerA);
  pair.start(impl::SrtpSession::kAeadAes128Gcm);

  std::map<std::string, std::vector<int>> seen;  // mid -> second bytes of what arrived
  for (const auto& track : {bAudio, bVideo, bOut, aAudio, aVideo})
    track->onMessage(
        [&seen, mid = track->mid(),
         side = track.get() == aAudio.get() || track.get() == aVideo.get()](message_ptr m) {
          seen[(side ? "a:" : "b:") + mid].push_back(std::to_integer<int>((*m)[1]));
        });

  // The video SSRC uses the audio payload type: SSRC decides, not payload type.
  ASSERT_TRUE(aVideo->send(rtpMessage({.seq = 1, .pt = 111, .ssrc = 0xB0, .payload = bytes({9})})));
  ASSERT_TRUE(aAudio->send(rtpMessage({.seq = 1, .pt = 111, .ssrc = 0xA0, .payload = bytes({9})})));
  // An SSRC nobody announced is bound by payload type when that is unambiguous.
  ASSERT_TRUE(aVideo->send(rtpMessage({.seq = 1, .pt = 96, .ssrc = 0xDD, .payload = bytes({9})})));
  EXPECT_EQ(seen["b:vi"], (std::vector<int>{111, 96}));
  EXPECT_EQ(seen["b:au"], (std::vector<int>{111}));
  EXPECT_TRUE(seen["b:out"].empty());

  // RTCP from B: a PLI for the video SSRC reaches A's video track only; a compound with
  // receiver reports about both streams reaches both.
  binary pli;
  appendPli(pli, 0x5, 0xB0);
  ASSERT_TRUE(bVideo->send(controlMessage(pli)));
  ReportBlock blocks[2];
  blocks[0].ssrc = 0xA0;
  blocks[1].ssrc = 0xB0;
  binary rr;
  appendReceiverReport(rr, 0x5, blocks);
  ASSERT_TRUE(bVideo->send(controlMessage(rr)));
  EXPECT_EQ(seen["a:vi"], (std::vector<int>{kRtcpPsfb, kRtcpRr}));
  EXPECT_EQ(seen["a:au"], (std::vector<int>{kRtcpRr}));

  // RTP for B's send-only section is dropped, and B's own SSRC is never taken for a
  // remote one.
  ASSERT_TRUE(aAudio->send(rtpMessage({.seq = 2, .pt = 111, .ssrc = 0xE0, .payload = bytes({9})})));
  EXPECT_EQ(pair.b.stats().droppedByDirection, 1u);
  ASSERT_TRUE(aAudio->send(rtpMessage({.seq = 3, .pt = 111, .ssrc = 0xC0, .payload = bytes({9})})));
  EXPECT_EQ(pair.b.stats().unroutable, 1u);
  EXPECT_EQ(seen["b:au"].size(), 1u);
}

TEST(MediaTransport, HandlerExceptionsDropTheBatchAndCloseStopsDelivery) {
  Pair pair;
  auto sender = pair.a.createTrack(videoSection("v", Description::Direction::SendOnly));
  auto receiver = pair.b.createTrack(videoSection("v", Description::Direction::RecvOnly));
  receiver->setMediaHandler(std::make_shared<H264RtpDepacketizer>());
  std::vector<binary> frames;
  receiver->onFrame([&](binary data, FrameInfo) {
    frames.push_back(data);
    if (frames.size() == 2) pair.b.close();  // closing from a callback must not deadlock
  });
  int closed = 0;
  receiver->onClosed([&] { ++closed; });
  pair.start(impl::SrtpSession::kAes128CmSha1_80);

  ASSERT_TRUE(sender->send(rtpMessage({.seq = 1, .ts = 1, .payload = bytes({0x78, 0, 9})})));
  EXPECT_EQ(receiver->droppedBatches(), 1u);
  for (uint16_t seq = 2; seq < 5; ++seq)
    sender->send(
        rtpMessage({.seq = seq, .ts = seq, .marker = true, .payload = bytes({0x41, seq})}));
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(receiver->isOpen());
  EXPECT_THROW(receiver->setDescription(videoSection("other", Description::Direction::RecvOnly)),
               std::invalid_argument);
}

// The plain H.264 path hands each frame to the session from the network thread: a frame
// callback that runs out of memory loses that frame, counted, and the next one arrives.
TEST(MediaTransport, AFrameCallbackOutOfMemoryDropsThatFrameOnly) {
  Pair pair;
  auto sender = pair.a.createTrack(videoSection("v", Description::Direction::SendOnly));
  auto receiver = pair.b.createTrack(videoSection("v", Description::Direction::RecvOnly));
  receiver->setMediaHandler(std::make_shared<H264RtpDepacketizer>());
  int calls = 0;
  std::vector<binary> frames;
  receiver->onFrame([&](binary data, FrameInfo) {
    if (++calls == 1) throw std::bad_alloc();
    frames.push_back(std::move(data));
  });
  pair.start(impl::SrtpSession::kAes128CmSha1_80);
  for (uint16_t seq = 1; seq < 3; ++seq)
    ASSERT_NO_THROW(sender->send(
        rtpMessage({.seq = seq, .ts = seq, .marker = true, .payload = bytes({0x41, uint8_t(seq)})})));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(receiver->droppedBatches(), 1u);
}

TEST(Track, SetDescriptionKeepsMidAndTellsTheChain) {
  struct Watcher : MediaHandler {
    std::vector<Description::Direction> seen;
    void media(const Description::Media& d) override { seen.push_back(d.direction()); }
  };
  auto track = std::make_shared<Track>(videoSection("v", Description::Direction::SendOnly, 7),
                                       std::weak_ptr<impl::TrackTransport>{});
  auto watcher = std::make_shared<Watcher>();
  track->setMediaHandler(watcher);
  auto retired = track->description();
  retired.setDirection(Description::Direction::Inactive);
  retired.clearSSRCs();
  track->setDescription(retired);
  EXPECT_EQ(track->description().direction(), Description::Direction::Inactive);
  EXPECT_TRUE(track->description().getSSRCs().empty());
  EXPECT_EQ(watcher->seen, (std::vector<Description::Direction>{Description::Direction::SendOnly,
                                                                Description::Direction::Inactive}));
  EXPECT_FALSE(track->isOpen()) << "no transport";
  EXPECT_FALSE(track->send(rtpMessage({})));
}

TEST(MediaTransport, SendingAndAnsweringNacksFromTwoThreads) {
  Pair pair;
  auto sender = pair.a.createTrack(audioSection("m", Description::Direction::SendOnly, 0xA1));
  auto receiver = pair.b.createTrack(audioSection("m", Description::Direction::RecvOnly));
  auto config = std::make_shared<RtpPacketizationConfig>(0xA1, "m", 111, 48000);
  auto packetizer = std::make_shared<AudioRtpPacketizer<48000>>(config);
  auto responder = std::make_shared<RtcpNackResponder>(256);
  packetizer->addToChain(responder);
  sender->setMediaHandler(packetizer);
  receiver->setMediaHandler(std::make_shared<RtpDepacketizer>(48000));
  std::atomic<int> frames{0};
  receiver->onFrame([&](binary, FrameInfo) { ++frames; });
  pair.start(impl::SrtpSession::kAes128CmSha1_80);

  constexpr int kFrames = 1000;
  const uint16_t first = config->sequenceNumber;
  std::thread nacker([&] {
    for (int i = 0; i < kFrames; ++i) {
      binary nack;
      const uint16_t seq[] = {static_cast<uint16_t>(first + i / 2)};
      appendGenericNack(nack, 1, 0xA1, seq);
      receiver->send(controlMessage(nack));
    }
  });
  for (int i = 0; i < kFrames; ++i) sender->sendFrame(bytes({i & 0xFF}), FrameInfo(960 * i));
  nacker.join();
  EXPECT_EQ(frames.load(), kFrames);
  const auto stats = pair.b.stats();
  EXPECT_GT(responder->retransmitted(), 0u);
  EXPECT_EQ(stats.rtpReceived + stats.unprotectFailed,
            uint64_t(kFrames) + responder->retransmitted());
}
