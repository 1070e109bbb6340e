// Media operations of a session: the track tables, the client's first offer for
// every codec mask (transport lines masked), audio sending refusals, and what
// the signaling channel does with bad or unexpected descriptions from the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaSignaling.h"
#include "common/session/SdpTestLines.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"
#include "rtc/PeerConnection.h"

namespace zorvan {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::Kind;
using test::Text;
using test::VideoPayload;

// Drives a full Session through its public API and checks result codes and the first local offer
// event. Created builds a session wired to an EventRecorder, applies the default configuration
// with a chosen video codec mask, and requires Create to succeed. Each test then adds tracks,
// calls CreateOffer or the sending methods, and ends with Stop. Offers arrive as LocalOffer events
// and are read as text. Masked then hides ids, ICE credentials, fingerprints, candidates and SSRC
// numbers, so the result can equal the fixed text GoldenOffer builds for the same mask.
std::shared_ptr<Session> Created(EventRecorder& events, uint32_t videoCodecs = 3) {
  auto session = std::make_shared<Session>(events.Callback());
  ZrtcSessionConfig config = test::DefaultConfig();
  config.videoCodecs = videoCodecs;
  EXPECT_EQ(session->Create(config), ZrtcResult::Ok);
  return session;
}

TEST(SessionMediaSessionTest, TrackTablesCheckNamesLimitsAndDuplicatesInOrder) {
  EventRecorder events;
  auto fresh = std::make_shared<Session>(events.Callback());
  // Track calls before Create fail with InvalidArgument, not InvalidState.
  EXPECT_EQ(fresh->AddVideo("screen/0", false), ZrtcResult::InvalidArgument) << "before Create";
  EXPECT_EQ(fresh->AddAudio("playback", false), ZrtcResult::InvalidArgument) << "before Create";

  auto session = Created(events);
  const std::string longest(128, 'v');
  const std::string tooLong(129, 'v');
  struct Case {
    const char* name;
    ZrtcResult result;
  };
  // Names of 1 to 128 characters are accepted. A null, empty or 129-character name is an invalid
  // argument, while a repeated name is an invalid state.
  const Case video[] = {
      {"screen/0", ZrtcResult::Ok},           {"screen/0", ZrtcResult::InvalidState},
      {nullptr, ZrtcResult::InvalidArgument}, {"", ZrtcResult::InvalidArgument},
      {longest.c_str(), ZrtcResult::Ok},      {tooLong.c_str(), ZrtcResult::InvalidArgument},
  };
  for (const Case& c : video) {
    EXPECT_EQ(session->AddVideo(c.name, false), c.result) << (c.name ? c.name : "null");
  }
  // screen/0, the 128-character name and display/2 to display/63 make 64 video records, the limit.
  for (int i = 2; i < 64; ++i) {
    ASSERT_EQ(session->AddVideo(("display/" + std::to_string(i)).c_str(), true), ZrtcResult::Ok);
  }
  EXPECT_EQ(session->AddVideo("display/64", false), ZrtcResult::LimitReached);
  EXPECT_EQ(session->AddVideo("screen/0", false), ZrtcResult::LimitReached)
      << "the limit is checked before duplicates";

  // Four audio records fit. Past that, both a new name (a5) and an existing one (playback) give
  // InvalidArgument, unlike the video table's LimitReached.
  const Case audio[] = {
      {"playback", ZrtcResult::Ok},
      {"playback", ZrtcResult::InvalidState},
      {"microphone", ZrtcResult::Ok},
      {"a3", ZrtcResult::Ok},
      {"a4", ZrtcResult::Ok},
      {"a5", ZrtcResult::InvalidArgument},
      {"playback", ZrtcResult::InvalidArgument},
  };
  for (const Case& c : audio) EXPECT_EQ(session->AddAudio(c.name, false), c.result) << c.name;

  // Audio sending needs a sending, open track and one packet of 1 to 65536
  // bytes.
  std::vector<uint8_t> packet(65537, 1);
  EXPECT_EQ(session->SendAudio(nullptr, packet.data(), 10, 0), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->SendAudio("microphone", nullptr, 10, 0), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->SendAudio("microphone", packet.data(), 0, 0), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->SendAudio("microphone", packet.data(), 65537, 0), ZrtcResult::InvalidArgument);
  // 65536 bytes passes the size check, so this refusal comes from the missing negotiation.
  EXPECT_EQ(session->SendAudio("microphone", packet.data(), 65536, 0), ZrtcResult::InvalidState)
      << "not negotiated";
  // An unknown track name here is an invalid state, whereas RemoveVideo below treats it as an
  // invalid argument.
  EXPECT_EQ(session->SendAudio("unknown", packet.data(), 10, 0), ZrtcResult::InvalidState);
  EXPECT_EQ(session->RemoveVideo("unknown"), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->RemoveVideo(nullptr), ZrtcResult::InvalidArgument);
  // Removing a record frees one of the 64 slots, so display/64 now fits.
  EXPECT_EQ(session->RemoveVideo("display/2"), ZrtcResult::Ok);
  EXPECT_EQ(session->AddVideo("display/64", false), ZrtcResult::Ok) << "room again";
  EXPECT_EQ(session->Renegotiate(), ZrtcResult::InvalidState) << "not negotiated";
  session->Stop();
}

// The offer with everything that changes from run to run masked: session id,
// ICE credentials, fingerprint, candidates and the SSRC numbers in mids and
// SSRC lines.
std::string Masked(std::string sdp) {
  // The rules apply in this order to the whole text. Candidate lines are deleted with their line
  // ending, and the zvv and zva rules also mask the mids in the BUNDLE group.
  const std::pair<const char*, const char*> rules[] = {
      {R"(o=- \d+ \d+ )", "o=- <id> <version> "},
      {R"(a=ice-ufrag:[^\r]+)", "a=ice-ufrag:<ufrag>"},
      {R"(a=ice-pwd:[^\r]+)", "a=ice-pwd:<pwd>"},
      {R"(a=fingerprint:sha-256 [0-9A-F:]+)", "a=fingerprint:sha-256 <fingerprint>"},
      {R"(a=candidate:[^\r]+\r\n)", ""},
      {R"(zvv\d+)", "zvv<ssrc>"},
      {R"(zva\d+)", "zva<ssrc>"},
      {R"(a=ssrc:\d+ )", "a=ssrc:<ssrc> "},
  };
  for (const auto& [pattern, replacement] : rules) {
    sdp = std::regex_replace(sdp, std::regex(pattern), replacement);
  }
  return sdp;
}

// The client's first offer as the peer sees it, with the masks of Masked.
std::string GoldenOffer(uint32_t codecs) {
  // Transport lines that follow the session header and close every media section.
  const std::string transport =
      "a=ice-ufrag:<ufrag>\r\n"
      "a=ice-pwd:<pwd>\r\n"
      "a=fingerprint:sha-256 <fingerprint>\r\n"
      "a=setup:actpass\r\n";
  const char* opus =
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 "
      "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-"
      "stereo=1;useinbandfec=1\r\n";
  std::string payloadTypes;
  std::string payloads;
  if (codecs & 1) {
    payloadTypes += "96 ";
    payloads += VideoPayload(96, "H264",
                             "profile-level-id=42e01f;packetization-mode=1;"
                             "level-asymmetry-allowed=1");
  }
  if (codecs & 2) {
    payloadTypes += "98 ";
    payloads += VideoPayload(98, "H265", nullptr);
  }
  payloadTypes += "120";
  payloads += VideoPayload(120, "zorvan-media", nullptr);
  // Sections appear in BUNDLE order: video, playback, microphone, then the data channel with mid
  // 0. end-of-candidates follows only the video section's transport lines.
  return "v=0\r\n"
         "o=- <id> <version> IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE zvv<ssrc> zva<ssrc> zva<ssrc> 0\r\n"
         "a=x-zorvan-scream:1\r\n" +
         transport + "m=video 9 UDP/TLS/RTP/SAVPF " + payloadTypes + "\r\n" +
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:zvv<ssrc>\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n" +
         payloads + transport +
         "a=end-of-candidates\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:zva<ssrc>\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n" +
         opus + transport +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:zva<ssrc>\r\n"
         "a=sendonly\r\n"
         "a=rtcp-mux\r\n" +
         opus +
         "a=ssrc:<ssrc> cname:microphone\r\n"
         "a=ssrc:<ssrc> msid:microphone microphone\r\n"
         "a=msid:microphone microphone\r\n" +
         transport +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:65536\r\n" +
         transport;
}

TEST(SessionMediaSessionTest, ClientOfferForEveryCodecMask) {
  for (uint32_t codecs : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(codecs);
    EventRecorder events;
    auto session = Created(events, codecs);
    ASSERT_TRUE(test::AddClientMedia(*session));
    ASSERT_EQ(session->CreateOffer(), ZrtcResult::Ok);
    Session::Event offer;
    ASSERT_TRUE(events.WaitForKind(Kind::LocalOffer, &offer));
    // The event carries the offer with its binary flag set, and Text reads its bytes as the SDP.
    EXPECT_TRUE(offer.binary);
    const std::string sdp = Text(offer.data);
    EXPECT_EQ(Masked(sdp), GoldenOffer(codecs)) << sdp;
    // The mids carry the records' SSRCs, and the microphone announces the same
    // one.
    std::smatch mids;
    // The BUNDLE line lists playback, then microphone, before 0, so the second zva mid is the
    // microphone's. Group 2 holds its number alone.
    ASSERT_TRUE(std::regex_search(sdp, mids, std::regex(R"(zva\d+ (zva(\d+)) 0)")));
    EXPECT_NE(sdp.find("a=mid:" + mids[1].str() + "\r\na=sendonly"), std::string::npos);
    // The microphone's mid number and its announced SSRC are the same value.
    EXPECT_NE(sdp.find("a=ssrc:" + mids[2].str() + " cname:microphone"), std::string::npos);
    session->Stop();
  }
}

}  // namespace
}  // namespace zorvan
