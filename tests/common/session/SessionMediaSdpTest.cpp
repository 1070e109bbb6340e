// Media sections a session writes and reads: the client's offer for every codec mask, the
// sending sections with SSRC lines and the playout-delay extension, reciprocated answers,
// retired and reused sections, and the binding of remote sections to local records.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/session/SessionMediaSdp.h"
#include "common/session/SdpTestLines.h"
#include "rtc/Description.h"

namespace zorvan {
namespace {

using Direction = rtc::Description::Direction;
using Media = rtc::Description::Media;
using test::VideoPayload;

// Tests the helpers that build, filter and read SDP media sections for a session, checking each
// against exact SDP text or parsed rtc::Description values. Sections built by NewVideoSection and
// NewAudioSection are compared line for line. Remote descriptions are parsed from kSessionHead
// plus hand-written media lines and passed to the readers. PlanAnswerSections and the Match
// functions bind offered sections to TrackRecordView lists by index, and RetireSection followed by
// ReuseSection parks a section and then gives it a new track. The three SSRC constants feed the
// mids and SSRC lines of the client's first offer.
constexpr uint32_t kScreenSsrc = 2135587861;
constexpr uint32_t kPlaybackSsrc = 2135587862;
constexpr uint32_t kMicrophoneSsrc = 2135587863;

// Minimal session-level lines; tests put them in front of media text so that it parses as a full
// description.
const char* const kSessionHead =
    "v=0\r\n"
    "o=- 4242 0 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n";

// The three sections of the client's first offer, as the session adds them.
std::string ClientOfferMedia(uint32_t videoCodecs) {
  // For non-native media the video mid is derived from the SSRC: VideoSectionMid with kScreenSsrc
  // yields zvv2135587861, as the expected text shows. The section only receives and carries no
  // playout-delay extension.
  std::string out = NewVideoSection(VideoSectionMid("screen/0", kScreenSsrc, false), "screen/0",
                                    false, kScreenSsrc, videoCodecs, std::nullopt)
                        .generateSdp();
  // Playback is received, so its section has no SSRC lines. The microphone section sends, so it
  // gets cname and msid lines for kMicrophoneSsrc.
  out += NewAudioSection("playback", false, kPlaybackSsrc).generateSdp();
  out += NewAudioSection("microphone", true, kMicrophoneSsrc).generateSdp();
  return out;
}

// Both audio sections as ClientOfferMedia emits them. They are the same for every video mask,
// because only the video section depends on the mask.
const char* const kAudioSections =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:zva2135587862\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:zva2135587863\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n"
    "a=ssrc:2135587863 cname:microphone\r\n"
    "a=ssrc:2135587863 msid:microphone microphone\r\n"
    "a=msid:microphone microphone\r\n";

TEST(SessionMediaSdpTest, ClientOfferForEveryCodecMask) {
  const std::string h264 = VideoPayload(96, "H264", kH264Parameters);
  const std::string h265 = VideoPayload(98, "H265", nullptr);
  const std::string native = VideoPayload(120, "zorvan-media", nullptr);
  struct Case {
    uint32_t videoCodecs;
    std::string payloadTypes;
    std::string payloads;
  };
  // Bit 1 of the mask adds H264 at 96 and bit 2 adds H265 at 98. The native payload 120 is always
  // last, so mask 3 gives 96 98 120 and mask 0 gives 120 alone.
  const Case cases[] = {
      {0, "120", native},
      {1, "96 120", h264 + native},
      {2, "98 120", h265 + native},
      {3, "96 98 120", h264 + h265 + native},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.videoCodecs);
    const std::string expected = "m=video 9 UDP/TLS/RTP/SAVPF " + c.payloadTypes + "\r\n" +
                                 "c=IN IP4 0.0.0.0\r\n"
                                 "a=mid:zvv2135587861\r\n"
                                 "a=recvonly\r\n"
                                 "a=rtcp-mux\r\n" +
                                 c.payloads + kAudioSections;
    EXPECT_EQ(ClientOfferMedia(c.videoCodecs), expected);
  }
}

TEST(SessionMediaSdpTest, WholeOfferCarriesTheScreamAttributeAtSessionLevel) {
  rtc::Description offer(kSessionHead, rtc::Description::Type::Offer);
  offer.addApplication("data");
  offer.addMedia(NewVideoSection("zvv1", "screen/0", false, 1, 3, std::nullopt));
  offer.addMedia(NewAudioSection("playback", false, 2));
  offer.addAttribute(kScreamAttribute);
  offer.addAttribute(kScreamAttribute);  // added once only
  const std::string sdp = offer.generateSdp();
  const size_t attribute = sdp.find("a=x-zorvan-scream:1\r\n");
  ASSERT_NE(attribute, std::string::npos);
  // The attribute must sit at session level, before the first media section.
  EXPECT_LT(attribute, sdp.find("m="));
  // Searching from just past the first hit shows that the second addAttribute call did not add a
  // copy.
  EXPECT_EQ(sdp.find("a=x-zorvan-scream:1", attribute + 1), std::string::npos);
  EXPECT_TRUE(HasScreamMarker(sdp));

  // What the client offers survives a parse by the peer.
  rtc::Description parsed(sdp, rtc::Description::Type::Offer);
  EXPECT_EQ(ActiveVideoMids(parsed), std::vector<std::string>{"zvv1"});
  // Parsing and regenerating yields identical text, so nothing in the offer is lost on the peer's
  // side.
  EXPECT_EQ(parsed.generateSdp(), sdp);
}

TEST(SessionMediaSdpTest, SendingVideoSectionsCarrySsrcLinesAndThePlayoutDelayExtension) {
  // Mid zvv7, name camera, sending, SSRC 7, codec mask 1 and playout-delay id 1. Sending adds the
  // extmap line and the SSRC lines keyed by the name.
  const std::string withExtension = NewVideoSection("zvv7", "camera", true, 7, 1, 1).generateSdp();
  EXPECT_EQ(withExtension,
            "m=video 9 UDP/TLS/RTP/SAVPF 96 120\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=mid:zvv7\r\n"
            "a=sendonly\r\n"
            "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
            "a=rtcp-mux\r\n" +
                VideoPayload(96, "H264", kH264Parameters) +
                VideoPayload(120, "zorvan-media", nullptr) +
                "a=ssrc:7 cname:camera\r\n"
                "a=ssrc:7 msid:camera camera\r\n"
                "a=msid:camera camera\r\n");

  // Native media: the mid is the name, no extension.
  const std::string native =
      NewVideoSection(VideoSectionMid("display/1", 9, true), "display/1", true, 9, 0, std::nullopt)
          .generateSdp();
  // For native media VideoSectionMid returns the name itself, not zvv plus the SSRC.
  EXPECT_NE(native.find("a=mid:display/1\r\n"), std::string::npos);
  // A nullopt extension id leaves the extmap line out.
  EXPECT_EQ(native.find("a=extmap"), std::string::npos);
  EXPECT_NE(native.find("a=ssrc:9 cname:display/1\r\n"), std::string::npos);
}

TEST(SessionMediaSdpTest, PlayoutDelayIdComesFromTheFirstRemoteVideoSectionThatMapsIt) {
  const std::string uri = kPlayoutDelayUri;
  auto remote = [&](const std::string& media) {
    return rtc::Description(std::string(kSessionHead) + media, rtc::Description::Type::Answer);
  };
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n";
  auto video = [&](const std::string& mid, const std::string& extmaps) {
    return "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:" + mid +
           "\r\na=rtpmap:120 zorvan-media/90000\r\n" + extmaps;
  };
  auto audio = [&](const std::string& extmaps) {
    return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n" + extmaps;
  };
  struct Case {
    const char* what;
    std::string media;
    std::optional<int> id;
  };
  // Only the playout-delay URI counts, only in video sections, and an id above 14 is ignored.
  // Across sections the first match wins (v2 gives 6, and v3's 3 is ignored). Within one section
  // the last line wins (3 then 9 gives 9).
  const Case cases[] = {
      {"no video section maps it", app + video("v", ""), std::nullopt},
      {"an audio section does not count", audio("a=extmap:4 " + uri + "\r\n") + video("v", ""),
       std::nullopt},
      {"ids above 14 do not count", video("v", "a=extmap:15 " + uri + "\r\n"), std::nullopt},
      {"the first video section that maps it",
       app + video("v1", "a=extmap:2 urn:other\r\n") + video("v2", "a=extmap:6 " + uri + "\r\n") +
           video("v3", "a=extmap:3 " + uri + "\r\n"),
       6},
      {"the last id of the section wins",
       video("v", "a=extmap:3 " + uri + "\r\na=extmap:9 " + uri + "\r\n"), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rtc::Description description = remote(c.media);
    EXPECT_EQ(PlayoutDelayExtensionId(&description), c.id);
  }
  // With no remote description the id falls back to 1.
  EXPECT_EQ(PlayoutDelayExtensionId(nullptr), 1);
}

TEST(SessionMediaSdpTest, ScreamMarkerIsAPlainSearchOfTheWholeText) {
  struct Case {
    std::string sdp;
    bool found;
  };
  // The search is case-sensitive and needs the full text including the digit 1. It matches
  // anywhere in the text, even inside a media section.
  const Case cases[] = {
      {"", false},
      {"a=x-zorvan-scream:", false},  // 18 characters
      {"a=x-zorvan-scream:1", true},
      {std::string(kSessionHead) + "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=x-zorvan-scream:1\r\n",
       true},
      {"a=x-zorvan-scream:2\r\n", false},
      {"A=X-ZORVAN-SCREAM:1\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasScreamMarker(c.sdp), c.found) << c.sdp;
}

Media ParseSection(const std::string& text) {
  return Media(text);
}

TEST(SessionMediaSdpTest, CodecFiltersKeepOnlyWhatTheSessionSpeaks) {
  const std::string offered =
      "m=video 9 UDP/TLS/RTP/SAVPF 100 101 96 97 98 120 121\r\n"
      "a=mid:screen\r\n"
      "a=sendonly\r\n"
      "a=rtpmap:100 VP8/90000\r\n"
      "a=rtpmap:101 rtx/90000\r\n"
      "a=fmtp:101 apt=100\r\n"
      "a=rtpmap:96 h264/90000\r\n"
      "a=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n"
      "a=rtpmap:98 H265/90000\r\n"
      "a=rtpmap:120 ZORVAN-MEDIA/90000\r\n"
      "a=rtpmap:121 red/90000\r\n";
  // reciprocate turns the offered sendonly into recvonly before filtering. VP8, rtx and red are
  // dropped, and codec names match regardless of case (h264, ZORVAN-MEDIA).
  Media withNative = ParseSection(offered).reciprocate();
  KeepVideoCodecs(withNative, true);
  EXPECT_EQ(withNative.payloadTypes(), (std::vector<int>{96, 98, 120}));
  EXPECT_EQ(withNative.direction(), Direction::RecvOnly);

  // With native off, payload 120 is dropped as well, leaving only H264 and H265.
  Media withoutNative = ParseSection(offered);
  KeepVideoCodecs(withoutNative, false);
  EXPECT_EQ(withoutNative.payloadTypes(), (std::vector<int>{96, 98}));

  Media audio = ParseSection(
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0\r\n"
      "a=mid:a\r\n"
      "a=rtpmap:111 OPUS/48000/2\r\n"
      "a=rtpmap:63 red/48000/2\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n");
  // Only opus is kept, matched regardless of case; red, G722 and PCMU are removed.
  KeepAudioCodecs(audio);
  EXPECT_EQ(audio.payloadTypes(), std::vector<int>{111});
}

TEST(SessionMediaSdpTest, FindPayloadTypeTakesTheLowestMatchIgnoringCase) {
  const Media section = ParseSection(
      "m=video 9 UDP/TLS/RTP/SAVPF 125 102 120\r\n"
      "a=mid:v\r\n"
      "a=rtpmap:125 Zorvan-Media/90000\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtpmap:120 zorvan-media/90000\r\n");
  // Both 125 and 120 map the native codec regardless of case. The lower number, 120, is returned
  // even though 125 is listed first.
  EXPECT_EQ(FindPayloadType(section, "zorvan-media"), 120);
  EXPECT_EQ(FindPayloadType(section, "h264"), 102);
  EXPECT_EQ(FindPayloadType(section, "H265"), std::nullopt);
  // Names must match whole, not as a prefix.
  EXPECT_EQ(FindPayloadType(section, "zorvan"), std::nullopt);
}

TEST(SessionMediaSdpTest, RelayOnlyKeepsTheRelayedCandidates) {
  const std::string media =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:data\r\n";
  const std::string host = "a=candidate:1 1 UDP 2122260223 10.99.0.2 50000 typ host\r\n";
  const std::string srflx =
      "a=candidate:2 1 UDP 1686052607 203.0.113.5 50001 typ srflx raddr 10.99.0.2 rport "
      "50000\r\n";
  const std::string relay =
      "a=candidate:3 1 UDP 41885439 198.51.100.7 3478 typ relay raddr 203.0.113.5 rport "
      "50001\r\n";

  rtc::Description without(kSessionHead + media + host + srflx, rtc::Description::Type::Answer);
  // With no relayed candidate the filter throws instead of leaving an empty candidate list.
  try {
    KeepRelayCandidates(without);
    ADD_FAILURE() << "no relayed candidate, no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "TURN-only connection has no remote UDP relay candidate");
  }

  rtc::Description mixed(kSessionHead + media + host + relay + srflx,
                         rtc::Description::Type::Answer);
  ASSERT_EQ(mixed.candidates().size(), 3u);
  // Host and srflx candidates are removed and the one relay candidate is kept. With no
  // end-of-candidates line, ended stays false.
  KeepRelayCandidates(mixed);
  const auto kept = mixed.candidates();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type(), rtc::Candidate::Type::Relayed);
  EXPECT_FALSE(mixed.ended());

  // The peer's end-of-candidates mark survives the filtering.
  rtc::Description ended(kSessionHead + media + host + relay + "a=end-of-candidates\r\n",
                         rtc::Description::Type::Answer);
  ASSERT_TRUE(ended.ended());
  KeepRelayCandidates(ended);
  EXPECT_TRUE(ended.ended());
  ASSERT_EQ(ended.candidates().size(), 1u);
  EXPECT_NE(ended.generateSdp().find("a=end-of-candidates"), std::string::npos);
}

TEST(SessionMediaSdpTest, RetiredSectionsAreParkedInactiveAndReusedWithNewSsrcLines) {
  // A sending native section with H264 (mask 1). A playout-delay mapping at id 5 is added so that
  // its survival can be checked after reuse.
  Media section = NewVideoSection("display/2", "display/2", true, 11, 1, std::nullopt);
  section.addExtMap({5, kPlayoutDelayUri, "", Direction::Unknown});
  // Retiring sets the section inactive, clears its SSRCs and drops every msid attribute. The mid,
  // payloads and extension map stay, as the reuse checks below show.
  RetireSection(section);
  EXPECT_EQ(section.direction(), Direction::Inactive);
  EXPECT_TRUE(section.ssrcs().empty());
  for (const auto& attribute : section.attributes()) {
    EXPECT_NE(attribute.rfind("msid:", 0), 0u) << attribute;
  }

  // Reuse keeps the original mid display/2, while the new SSRC 12 carries the new name display/3
  // as its cname.
  ReuseSection(section, true, 12, "display/3");
  EXPECT_EQ(section.mid(), "display/2");
  EXPECT_EQ(section.direction(), Direction::SendOnly);
  EXPECT_EQ(section.getSSRCs(), std::vector<uint32_t>{12});
  EXPECT_EQ(section.getCNameForSsrc(12), "display/3");
  EXPECT_EQ(section.payloadTypes(), (std::vector<int>{96, 120}));
  EXPECT_NE(section.extMap(5), nullptr);

  // Reused for receiving, the section gets recvonly and no SSRC lines, so SSRC 13 and its name are
  // not written.
  ReuseSection(section, false, 13, "display/4");
  EXPECT_EQ(section.direction(), Direction::RecvOnly);
  EXPECT_TRUE(section.ssrcs().empty());
}

std::string OfferWith(const std::vector<std::string>& sections) {
  std::string sdp = kSessionHead;
  for (const auto& s : sections) sdp += s;
  return sdp;
}

// A removed section gets port 0 in its m= line. Every section carries H264, the native payload and
// one SSRC line.
std::string VideoOffer(const std::string& mid, const char* direction = "sendonly",
                       bool removed = false) {
  return std::string("m=video ") + (removed ? "0" : "9") + " UDP/TLS/RTP/SAVPF 96 120\r\n" +
         "a=mid:" + mid + "\r\na=" + direction +
         "\r\na=rtpmap:96 H264/90000\r\na=rtpmap:120 zorvan-media/90000\r\n"
         "a=ssrc:99 cname:host\r\n";
}

std::string AudioOffer(const std::string& mid, const char* direction) {
  return "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:" + mid + "\r\na=" + direction +
         "\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=ssrc:98 cname:host\r\n";
}

TEST(SessionMediaSdpTest, ActiveVideoMidsSkipRemovedInactiveAndNonVideoSections) {
  const rtc::Description offer(
      OfferWith({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n",
                 VideoOffer("a"), VideoOffer("b", "inactive"), VideoOffer("c", "sendonly", true),
                 AudioOffer("m", "sendrecv"), VideoOffer("d", "sendrecv")}),
      rtc::Description::Type::Offer);
  // Of the six sections only a (sendonly) and d (sendrecv) count. The data and audio sections are
  // not video, b is inactive and c has port 0. Offer order is kept.
  EXPECT_EQ(ActiveVideoMids(offer), (std::vector<std::string>{"a", "d"}));
}

TEST(SessionMediaSdpTest, AnswerBindsOfferedSectionsToRecords) {
  // The host offers first: one video and three audio sections against the client's one
  // video and two audio records. The third audio section has no record.
  const rtc::Description offer(
      OfferWith({VideoOffer("v0"), AudioOffer("a0", "sendonly"), AudioOffer("a1", "recvonly"),
                 AudioOffer("a2", "sendonly")}),
      rtc::Description::Type::Offer);
  // The last two fields mark a record already bound to a track and that track's mid; here no
  // record is bound.
  const std::vector<TrackRecordView> video{{"screen/0", false, 21, false, ""}};
  const std::vector<TrackRecordView> audio{{"playback", false, 22, false, ""},
                                           {"microphone", true, 23, false, ""}};
  // Native media off and not in session. The empty predicate means no section counts as retired.
  const auto plan = PlanAnswerSections(offer, video, audio, false, false, {});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_TRUE(plan[0].video);
  EXPECT_EQ(plan[0].section.mid(), "v0");
  // The offered sendonly is answered recvonly because the only video record receives. Without
  // native media, payload 120 is stripped.
  EXPECT_EQ(plan[0].section.direction(), Direction::RecvOnly);
  EXPECT_EQ(plan[0].section.payloadTypes(), std::vector<int>{96});  // no native payload
  EXPECT_TRUE(plan[0].section.ssrcs().empty());
  EXPECT_FALSE(plan[0].reuseRetired);

  EXPECT_FALSE(plan[1].video);
  // record indexes the audio list: a0 binds to playback (0) and a1 to microphone (1). a2 finds no
  // record left, so the plan has three entries.
  EXPECT_EQ(plan[1].record, 0u);
  EXPECT_EQ(plan[1].section.mid(), "a0");
  EXPECT_EQ(plan[1].section.payloadTypes(), std::vector<int>{111});
  EXPECT_TRUE(plan[1].section.ssrcs().empty());

  EXPECT_EQ(plan[2].record, 1u);
  EXPECT_EQ(plan[2].section.mid(), "a1");
  // a1 was offered recvonly and the microphone sends, so the answer sends with the record's SSRC
  // 23.
  EXPECT_EQ(plan[2].section.direction(), Direction::SendOnly);
  EXPECT_EQ(plan[2].section.getSSRCs(), std::vector<uint32_t>{23});
}

TEST(SessionMediaSdpTest, InSessionAnswerWithNativeMediaBindsByNameAndReusesRetiredTracks) {
  const rtc::Description offer(
      OfferWith({VideoOffer("display/0"), VideoOffer("display/1"), VideoOffer("display/2"),
                 VideoOffer("display/9", "inactive")}),
      rtc::Description::Type::Offer);
  // display/0 is bound already; display/2 and display/1 were just added (out of order).
  const std::vector<TrackRecordView> video{{"display/0", false, 1, true, "display/0"},
                                           {"display/2", false, 2, false, ""},
                                           {"display/1", false, 3, false, ""}};
  // Section mids the predicate reports as retired. display/1 is one of them, so its plan entry is
  // flagged for reuse.
  const std::set<std::string> retired{"display/1"};
  const auto plan = PlanAnswerSections(
      offer, video, {}, true, true, [&](const std::string& mid) { return retired.count(mid) > 0; });
  // display/0 is skipped as already bound and display/9 as inactive. The rest follow offer order,
  // not record order, so display/1 maps to record 2 and display/2 to record 1.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].record, 2u);
  EXPECT_EQ(plan[0].section.mid(), "display/1");
  EXPECT_TRUE(plan[0].reuseRetired);
  EXPECT_EQ(plan[0].section.payloadTypes(), (std::vector<int>{96, 120}));
  EXPECT_EQ(plan[1].record, 1u);
  EXPECT_EQ(plan[1].section.mid(), "display/2");
  EXPECT_FALSE(plan[1].reuseRetired);

  // A section without a record of its name gets none.
  const std::vector<TrackRecordView> unnamed{{"screen/0", false, 4, false, ""}};
  // In native mode binding is by name only, so screen/0 matches none of the offered mids and the
  // plan is empty.
  EXPECT_TRUE(PlanAnswerSections(offer, unnamed, {}, true, true, {}).empty());
}

TEST(SessionMediaSdpTest, RemoteTracksBindOnlyToReceivingRecords) {
  const std::vector<TrackRecordView> video{{"sender", true, 1, false, ""},
                                           {"screen/0", false, 2, true, "zvv2"},
                                           {"display/1", false, 3, false, ""}};
  struct Case {
    const char* mid;
    bool native;
    std::optional<size_t> record;
  };
  // Record 0 sends and never matches. A track mid wins first (zvv2 goes to record 1). Otherwise
  // non-native media takes the first receiving record without a track, skipping record 1, and
  // native media needs a record named like the mid.
  const Case cases[] = {
      {"zvv2", false, 1},      // the record whose track has the mid
      {"anything", false, 2},  // the first receiving record without a track
      {"display/1", true, 2},  // native media: named after the mid
      {"display/5", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mid);
    EXPECT_EQ(MatchRemoteVideoTrack(video, c.mid, c.native), c.record);
  }

  const std::vector<TrackRecordView> audio{{"microphone", true, 4, false, ""},
                                           {"playback", false, 5, true, "zva5"},
                                           {"second", false, 6, false, ""}};
  // Audio follows the same order: the bound track's mid first, then the first free receiving
  // record. With only a sending record nothing matches.
  EXPECT_EQ(MatchRemoteAudioTrack(audio, "zva5"), 1u);
  EXPECT_EQ(MatchRemoteAudioTrack(audio, "zva9"), 2u);
  const std::vector<TrackRecordView> sendingOnly{{"microphone", true, 4, false, ""}};
  EXPECT_EQ(MatchRemoteAudioTrack(sendingOnly, "zva9"), std::nullopt);
}

}  // namespace
}  // namespace zorvan

namespace zorvan {
namespace {

TEST(SessionMediaSdpTest, NegotiatedSectionKeepsTheFormatsBothSidesCarry) {
  // The local section offers H264, H265 and native (mask 3) under mid zvv1.
  const Media local = NewVideoSection("zvv1", "screen/0", false, 1, 3, std::nullopt);
  auto answer = [](const std::string& media) {
    return rtc::Description(std::string(kSessionHead) + media, rtc::Description::Type::Answer);
  };
  struct Case {
    const char* what;
    std::string media;
    std::vector<int> kept;
  };
  // Payload types that the answer's zvv1 section does not carry are dropped, and codec names
  // compare regardless of case. An answer with no zvv1 section leaves the local list as it was.
  const Case cases[] = {
      {"everything answered",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 98 120\r\na=mid:zvv1\r\na=rtpmap:96 H264/90000\r\n"
       "a=rtpmap:98 H265/90000\r\na=rtpmap:120 zorvan-media/90000\r\n",
       {96, 98, 120}},
      {"the native payload refused, case ignored",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:zvv1\r\na=rtpmap:96 h264/90000\r\n",
       {96}},
      {"another mid only: unchanged",
       "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:zvv2\r\na=rtpmap:120 zorvan-media/90000\r\n",
       {96, 98, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rtc::Description remote = answer(c.media);
    EXPECT_EQ(NegotiatedSection(local, &remote).payloadTypes(), c.kept);
  }
  // Without a remote description the local section is returned with all its payloads.
  EXPECT_EQ(NegotiatedSection(local, nullptr).payloadTypes(), (std::vector<int>{96, 98, 120}));
}

}  // namespace
}  // namespace zorvan
